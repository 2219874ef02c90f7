import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { installMemoryStorage } from "./support/fake";
import { PadColour } from "../src/free/labels";
import { DragStepper, isBetaVersion, searchChar, searchEntries, stepIn } from "../src/free/picker";
import { bodyBackground, highContrastColour, loadTheme, padStyle, pageClasses, pageStyle, setTheme, themeState, translucentColour } from "../src/free/theme";
import { pressHandlers, samePointer } from "../src/free/ui/PadButton";

let mem: Map<string, string>;
beforeEach(() => {
  mem = installMemoryStorage();
  themeState.value = { theme: 0 };
});

test("stored themes: one known digit only", () => {
  for (const [stored, want] of [["7", 0], ["12", 0], ["1", 0], ["5", 5], ["x", 0]] as const) {
    themeState.value = { theme: 0 };
    mem.set("velmora-free.theme", stored);
    loadTheme();
    assert.equal(themeState.value.theme, want, stored);
  }
  setTheme(5);
  setTheme(2);
  assert.equal(themeState.value.theme, 5, "unknown ids are refused");
  setTheme(6);
  assert.equal(mem.get("velmora-free.theme"), "6");
});

test("page classes, style and body background per theme", () => {
  assert.deepEqual(pageClasses(5), ["theme-glass", "theme-light", "theme-mono", "has-bg-image"]);
  assert.deepEqual(pageClasses(3), ["theme-glass", "theme-dark", "theme-mono", "has-bg-image"]);
  assert.deepEqual(pageClasses(4), ["theme-glass", "theme-light", "has-bg-image"]);
  assert.deepEqual(pageClasses(6), ["theme-highcontrast"]);
  assert.deepEqual(pageClasses(0), []);
  assert.deepEqual(pageStyle(3), { "--theme-bg-image": "url('/gfx/dark/wood.jpg')" });
  assert.deepEqual([0, 3, 6].map(bodyBackground), ["#595959", "transparent", "#494949"]);
});

test("pad colours by theme", () => {
  assert.deepEqual(padStyle(0, "chord", PadColour.BLUE, true), {
    background: "var(--color-button-blue-selected)",
    color: "var(--color-button-selected-text)",
    border: "2px solid var(--color-button-black)",
  });
  assert.deepEqual(padStyle(0, "fn", PadColour.BLACK, true), {
    background: "var(--color-button-black-selected)",
    color: "var(--color-button-yellow-selected)",
    border: undefined,
  });
  assert.deepEqual(padStyle(6, "chord", PadColour.RED, false), { background: "#ffb8b8", color: "#000000" });
  assert.deepEqual(padStyle(6, "chord", PadColour.RED, true), { background: "#000000", color: "#ffffff" });
  assert.equal(padStyle(5, "chord", PadColour.YELLOW, false).color, "#ffff66");
  assert.equal(padStyle(3, "chord", PadColour.BLACK, false).color, "#999999");
  assert.equal(padStyle(3, "fn", PadColour.BLACK, false).background, "rgba(0, 0, 0, 0)");
  assert.equal(padStyle(4, "fn", PadColour.BLACK, true).background, "rgba(120, 120, 120, 0.85)");
  assert.equal(highContrastColour(PadColour.PINK_LIT), PadColour.RED);
  assert.equal(translucentColour("#F06E6E"), "rgba(255, 101, 102, 0.6)");
});

test("one click presses once whether pointer events, mouse events or both arrive", () => {
  let t = 0;
  let presses = 0;
  const ev = () => ({ preventDefault() {} }) as Event;
  const last = { current: -Infinity };
  const h = pressHandlers(() => presses++, () => false, last, () => t);
  h.onPointerDown(ev());
  h.onMouseDown(ev());
  assert.equal(presses, 1);
  t = 1500;
  h.onMouseDown(ev());
  assert.equal(presses, 2, "mouse events alone press");
  const off = pressHandlers(() => presses++, () => true, { current: -Infinity }, () => t);
  off.onPointerDown(ev());
  assert.equal(presses, 2, "disabled");
  assert.equal(samePointer(undefined, 3), true);
  assert.equal(samePointer(2, 3), false);
});

test("picker search, beta tag and steppers", () => {
  const e = (name: string) => ({ id: name, name, category: "" });
  const list = [e("upright piano"), e("pipe organ"), e("grand_piano"), e("spinet")];
  assert.deepEqual(searchEntries(list, "pi").map((x) => x.name), ["pipe organ", "upright piano", "grand_piano", "spinet"]);
  assert.deepEqual(searchEntries(list, "grand piano").map((x) => x.name), ["grand_piano"]);
  assert.deepEqual(searchEntries(list, "x"), []);
  assert.equal(searchChar(" ", false), "");
  assert.equal(searchChar(" ", true), " ");
  assert.equal(searchChar("-", false), "-");
  assert.equal(searchChar("Enter", false), "");
  assert.deepEqual(["0.9.0", "1.0.0", "1.0.0-rc1", "2.1.0", "abc", "0.999.20"].map(isBetaVersion), [true, false, true, false, true, true]);
  assert.equal(stepIn(["a", "b", "c"], "a", -1), "c");
  const d = new DragStepper();
  d.start(100);
  assert.equal(d.move(97), 0);
  assert.equal(d.move(75), 2, "25 px up: two steps");
  assert.equal(d.move(90), -1);
  assert.equal(d.end(), true);
  d.start(0);
  assert.equal(d.end(), false);
});
