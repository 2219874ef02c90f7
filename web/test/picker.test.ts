import { test } from "node:test";
import assert from "node:assert/strict";
import { fitDropdownHeight } from "../src/free/picker";

test("the instrument list fits the room below it in the window", () => {
  const cases: [wanted: number, top: number, viewport: number, scale: number, want: number][] = [
    [320, 92, 380, 1, 280], // the program's own window: 320 px would run 32 px past its edge
    [320, 92, 800, 1, 320], // room enough: the list keeps its height
    [200, 92, 380, 1, 200],
    [320, 92, 380, 0.5, 320], // drawn at half size, 280 window px hold 560 layout px
    [320, 300, 380, 1, 120], // hardly any room: a short list that scrolls, never a negative one
    [100, 300, 380, 1, 100],
    [320, 92, 380, 0, 280], // an unusable scale counts as 1
  ];
  for (const [wanted, top, viewport, scale, want] of cases) assert.equal(fitDropdownHeight(wanted, top, viewport, scale), want, JSON.stringify({ wanted, top, viewport, scale }));
});
