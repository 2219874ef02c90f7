import { test } from "node:test";
import assert from "node:assert/strict";
import { dragSteps, listPlacement, openChooser, stepValue } from "../src/free/chooser";
import { escapeTarget, menuPages, onAppMenu, onMenuEscape, setMenuPage } from "../src/free/menu";
import { ui } from "../src/free/store";
import { menuZoom } from "../src/free/ui/SettingsMenu";

test("steps wrap around; an unknown value counts as the first", () => {
  const v = ["a", "b", "c"];
  const cases: [string, number, string][] = [["a", 1, "b"], ["c", 1, "a"], ["a", -1, "c"], ["zz", 1, "b"], ["zz", -1, "c"], ["b", 7, "c"]];
  for (const [cur, d, want] of cases) assert.equal(stepValue(v, cur, d), want, `${cur} ${d}`);
  assert.equal(stepValue([], "a", 1), undefined);
});

test("drags step after 6 px, one entry per 10 px, upward to the next", () => {
  const cases: [number, number][] = [[-5, 0], [5, 0], [-9, 0], [-10, 1], [-25, 2], [10, -1], [31, -3]];
  for (const [dy, want] of cases) assert.equal(dragSteps(dy), want, String(dy));
});

test("the list opens below unless the room there is short and more is above", () => {
  const cases: [number, number, number, { above: boolean; height: number }][] = [
    [400, 100, 20, { above: false, height: 360 }],
    [200, 500, 20, { above: true, height: 360 }],
    [200, 150, 20, { above: false, height: 188 }],
    [60, 40, 2, { above: false, height: 90 }],
    [70, 300, 2, { above: false, height: 90 }],
    [50, 300, 3, { above: true, height: 288 }],
  ];
  for (const [below, above, n, want] of cases) assert.deepEqual(listPlacement(below, above, n), want, `${below} ${above} ${n}`);
});

test("Escape closes the topmost thing first", () => {
  const none = { credits: false, mapEditor: false, guide: false };
  const cases: [Parameters<typeof escapeTarget>[0], string][] = [
    [{ bugOpen: true, chooserOpen: true, menuOpen: true, pages: none }, "bugReport"],
    [{ bugOpen: false, chooserOpen: true, menuOpen: true, pages: { ...none, credits: true } }, "chooser"],
    [{ bugOpen: false, chooserOpen: false, menuOpen: true, pages: { credits: true, mapEditor: true, guide: true } }, "credits"],
    [{ bugOpen: false, chooserOpen: false, menuOpen: true, pages: { ...none, mapEditor: true, guide: true } }, "mapEditor"],
    [{ bugOpen: false, chooserOpen: false, menuOpen: true, pages: { ...none, guide: true } }, "guide"],
    [{ bugOpen: false, chooserOpen: false, menuOpen: true, pages: none }, "menu"],
    [{ bugOpen: false, chooserOpen: false, menuOpen: false, pages: none }, "none"],
  ];
  for (const [s, want] of cases) assert.equal(escapeTarget(s), want);
});

function escape(repeat = false) {
  let stopped = false;
  const e = { code: "Escape", key: "Escape", repeat, preventDefault() {}, stopImmediatePropagation: () => (stopped = true) } as unknown as KeyboardEvent;
  onMenuEscape(e);
  return stopped;
}

test("with a chooser list open, the first Escape closes only the list, the second the menu", () => {
  ui.value = { ...ui.value, menuOpen: true };
  let listOpen = true;
  openChooser.value = () => {
    listOpen = false;
    openChooser.value = undefined;
  };
  assert.equal(escape(), true);
  assert.deepEqual([listOpen, ui.value.menuOpen], [false, true]);
  assert.equal(escape(true), true, "auto-repeat is consumed but does nothing");
  assert.equal(ui.value.menuOpen, true);
  escape();
  assert.equal(ui.value.menuOpen, false);
  assert.equal(escape(), false, "nothing open: the key goes on to keyboard play");
});

test("pages over the menu keep keyboard play off; the app menu opens the menu or the bug report", () => {
  setMenuPage("guide", true);
  assert.equal(ui.value.menuPageOpen, true);
  setMenuPage("credits", true);
  setMenuPage("guide", false);
  assert.equal(ui.value.menuPageOpen, false);
  assert.equal(menuPages.value.credits, true);
  let bug = 0;
  onAppMenu("bug_report", () => bug++);
  onAppMenu("other", () => bug++);
  assert.equal(bug, 1);
  onAppMenu("preferences", () => bug++);
  assert.equal(ui.value.menuOpen, true);
});

test("the menu zoom follows the page scale, at least 0.6", () => {
  const cases: [number, number][] = [[1.2, 1.2], [0.4, 0.6], [NaN, 1], [-2, 1], [0, 1]];
  for (const [s, want] of cases) assert.equal(menuZoom(s), want);
});
