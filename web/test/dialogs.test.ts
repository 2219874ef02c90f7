import { test } from "node:test";
import assert from "node:assert/strict";
import { cleanTakeName, fileManagerName, platformLabel } from "../src/free/ui/Dialogs";

test("take names keep letters, digits, space, _ ( ) and -", () => {
  assert.equal(cleanTakeName("my take/../x:1 (B♭)_ok-2"), "my takex1 (B)_ok-2");
  assert.equal(cleanTakeName("Größe 7"), "Größe 7");
  assert.equal(cleanTakeName('<script>"'), "script");
});

test("the file manager and platform names of the saved notice and the touch warning", () => {
  assert.deepEqual(["windows", "mac", "linux"].map((p) => fileManagerName(p as "linux")), ["Explorer", "Finder", "file manager"]);
  assert.equal(platformLabel("linux"), "Linux");
});
