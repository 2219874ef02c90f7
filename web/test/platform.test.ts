import { test } from "node:test";
import assert from "node:assert/strict";
import { detectPlatform, isAltGr, isPlayKeyCode, shouldSwallowKey, type KeyLike } from "../src/shell/platform";
import { checkAndFillNatives, deepClone } from "../src/shell/polyfills";
import { closeAction, computeScale } from "../src/AppRoot";

const key = (code: string, mods: Partial<KeyLike> = {}): KeyLike => ({ code, key: code, ctrlKey: false, altKey: false, metaKey: false, ...mods });

test("platform detection", () => {
  assert.equal(detectPlatform({ platform: "MacIntel" }), "mac");
  assert.equal(detectPlatform({ platform: "", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }), "linux");
  assert.equal(detectPlatform({ platform: "Win32", userAgent: "Windows NT" }), "windows");
});

test("play key codes", () => {
  for (const c of ["KeyA", "KeyZ", "Digit0", "Numpad9", "ArrowUp", "Minus", "IntlBackslash", "Space", "NumpadDecimal"]) assert.ok(isPlayKeyCode(c), c);
  for (const c of ["F1", "ShiftLeft", "Numpad10", "Keya", "Tab"]) assert.ok(!isPlayKeyCode(c), c);
});

test("which key presses lose the web view's default", () => {
  const cases: [KeyLike, boolean, boolean, boolean][] = [
    [key("F5"), false, false, true],
    [key("F4", { altKey: true }), false, false, false],
    [key("ArrowLeft", { altKey: true }), false, false, true],
    [key("ArrowLeft"), true, false, true],
    [key("KeyR", { ctrlKey: true }), false, true, true],
    [key("KeyA", { ctrlKey: true }), false, true, false],
    [key("KeyR", { ctrlKey: true, altKey: true }), false, true, false],
    [{ ...key("AltLeft"), key: "Alt" }, false, false, true],
    [key("KeyQ", { ctrlKey: true }), false, false, true],
    [key("KeyQ"), false, false, false],
    [key("KeyQ"), true, false, true],
  ];
  for (const [e, force, editing, want] of cases) assert.equal(shouldSwallowKey(e, force, editing, false), want, JSON.stringify([e.code, e.ctrlKey, e.altKey, force, editing]));
  assert.equal(shouldSwallowKey(key("F5"), false, false, true), false, "never on mac");
  assert.ok(isAltGr(key("AltRight")));
  assert.ok(isAltGr(key("KeyE", { ctrlKey: true, altKey: true })));
});

test("page scale", () => {
  assert.equal(computeScale(970, 380, 0.5), 1);
  assert.equal(Math.round(computeScale(600, 250, 1) * 100) / 100, 0.61);
  assert.equal(computeScale(1920, 1080, 1), 2);
  assert.equal(computeScale(20, 500, 0.7), 0.7);
});

test("close button order", () => {
  assert.equal(closeAction({ settingsOpen: true, fxPanelOpen: true }), "settings");
  assert.equal(closeAction({ settingsOpen: false, fxPanelOpen: true }), "fx");
  assert.equal(closeAction({ settingsOpen: false, fxPanelOpen: false }), "window");
});

test("fill-ins for missing natives", () => {
  const fake: any = {
    Array: function () {},
    String: function () {},
    Object: function () {},
    Int8Array: function () {},
  };
  fake.Array.prototype = [];
  Object.setPrototypeOf(fake.Array.prototype, null);
  fake.String.prototype = {};
  fake.Int8Array.prototype = Object.create({});
  const missing = checkAndFillNatives(fake);
  assert.deepEqual(missing, [
    "structuredClone", "Array.prototype.at", "String.prototype.at", "TypedArray.prototype.at", "Object.hasOwn",
    "Array.prototype.findLast", "Array.prototype.findLastIndex",
  ]);
  const at = fake.Array.prototype.at;
  assert.equal(at.call([1, 2, 3], -1), 3);
  assert.equal(at.call([1, 2, 3], 1.7), 2);
  assert.equal(at.call([1, 2, 3], 3), undefined);
  assert.equal(fake.Array.prototype.findLastIndex.call([1, 2, 1], (v: number) => v === 1), 2);
  assert.equal(Object.getOwnPropertyDescriptor(fake.Array.prototype, "at")!.enumerable, false);
});

test("deep copy keeps shared and circular references", () => {
  const shared = { n: 1 };
  const src: any = { a: shared, b: shared, d: new Date(5), r: /x/gi, m: new Map([[1, shared]]), s: new Set([2]), t: new Uint8Array([1, 2]) };
  src.self = src;
  const c: any = deepClone(src);
  assert.notEqual(c, src);
  assert.equal(c.a, c.b);
  assert.equal(c.self, c);
  assert.equal(c.d.getTime(), 5);
  assert.equal(c.r.flags, "gi");
  assert.equal(c.m.get(1), c.a);
  assert.deepEqual([...c.t], [1, 2]);
  assert.throws(() => deepClone(() => 1), { name: "TypeError", message: "function could not be cloned" });
  assert.throws(() => deepClone(Symbol("s")), { message: "symbol could not be cloned" });
});
