import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { installMemoryStorage } from "./support/fake";
import {
  GROUP_ACTIONS, actionLabel, buildLayout, chordTarget, isFillerNote, loadLayout, loadMidiMap, melodyTarget, midiMap, noteName,
  resetMidiMap, setLayoutProtocolHook, setNoteAction, setPads4Start,
} from "../src/free/midiMap";

let mem: Map<string, string>;
beforeEach(() => {
  mem = installMemoryStorage();
  resetMidiMap();
});

test("the default layout", () => {
  const m = buildLayout("default").map;
  const cases: [number, string][] = [[49, "1"], [85, "cmd4"], [48, "space"], [69, "M00"], [71, "M01"], [108, "M23"], [47, "M-1"], [31, "M-10"], [21, "8"], [30, "8"], [87, "8"]];
  for (const [n, a] of cases) assert.equal(m[n], a, String(n));
  assert.equal(m[20], undefined);
  assert.equal(m[109], undefined);
  assert.equal(isFillerNote("default", 21), true);
  assert.equal(isFillerNote("default", 66), false, "66 is a real shift key");
});

test("device layouts place the grid", () => {
  const lp = buildLayout("launchpad").map;
  assert.deepEqual([lp[11], lp[12], lp[21], lp[28], lp[81], lp[88], lp[91], lp[92]], ["space", "8", "1", "^7", "M15", "M22", "-", "="]);
  assert.equal(isFillerNote("launchpad", 12), true);
  const push = buildLayout("push").map;
  assert.deepEqual([push[36], push[44], push[99]], ["space", "1", "M22"]);
  const apc = buildLayout("apc25").map;
  assert.deepEqual([apc[0], apc[32], apc[39], apc[48], apc[72], apc[49]], ["space", "M-10", "M-3", "M01", "M15", "8"]);
  const lpb = buildLayout("lightpad").map;
  assert.deepEqual([lpb[0], lpb[4], lpb[16], lpb[20], lpb[24]], ["9", "cmd4", "8", "space", "right"]);
  const fire = buildLayout("fire").map;
  assert.deepEqual([fire[102], fire[103], fire[54 + 3], fire[57 - 3 + 0 + 0], fire[106], fire[113], fire[114], fire[69]], ["M-10", "M-9", "B05", "B02", "space", "enter", "M01", "M16"]);
  assert.deepEqual([fire[31], fire[32], fire[44], fire[48], fire[53], fire[16], fire[50]], ["=", "-", "esc", "8", "cmd0", "none", "none"]);
  assert.deepEqual([fire[54 + 16 * 0 + 6], fire[54 + 4]], ["cmd1", "8"], "top row of the middle block");
});

test("4x4 pads at note 36; first notes past 112 are refused", () => {
  loadLayout("pads4");
  const m = midiMap.value.map;
  assert.deepEqual([36, 37, 38, 39, 48, 49, 50, 51].map((n) => m[n]), ["space", "left", "down", "right", "9", "0", "cmd9", "cmd0"]);
  assert.equal(setPads4Start(113), false);
  assert.equal(setPads4Start(112), true);
  assert.equal(midiMap.value.map[127], "cmd0");
  assert.equal(mem.get("velmora-free.midiMapPads4Start"), "112");
});

test("stored maps drop invalid entries; a changed layout note makes the preset custom", () => {
  mem.set("velmora-free.midiMap", JSON.stringify({ "60": "1", "200": "2", "61": "fly" }));
  loadMidiMap();
  assert.deepEqual(midiMap.value.map, { 60: "1" });
  assert.equal(midiMap.value.preset, "custom");
  assert.equal(midiMap.value.base, "default");
  let protocol = "";
  setLayoutProtocolHook((p) => (protocol = p));
  loadLayout("launchpad");
  assert.equal(protocol, "launchpad");
  setNoteAction(21, undefined);
  assert.deepEqual([midiMap.value.preset, midiMap.value.base], ["custom", "launchpad"]);
  loadMidiMap();
  assert.deepEqual([midiMap.value.preset, midiMap.value.base, midiMap.value.map[21]], ["custom", "launchpad", undefined]);
  mem.set("velmora-free.midiMap", JSON.stringify(buildLayout("default").map));
  mem.delete("velmora-free.midiMapPreset");
  loadMidiMap();
  assert.equal(midiMap.value.preset, "default");
});

test("melody and chord targets, labels and note names", () => {
  const cases: [string, unknown][] = [["M01", { row: "low", index: 0 }], ["M12", { row: "low", index: 11 }], ["M13", { row: "high", index: 5 }], ["M30", { row: "high", index: 22 }], ["M00", { row: "bass", index: 10 }], ["M-10", { row: "bass", index: 0 }], ["B03", { row: "bass", index: 13 }], ["M31", undefined], ["M1", undefined]];
  for (const [a, want] of cases) assert.deepEqual(melodyTarget(a), want, a);
  assert.deepEqual(chordTarget("^7", true), { slot: 5, shift: true });
  assert.deepEqual(chordTarget("^7", false), { slot: 7, shift: true });
  assert.deepEqual([actionLabel("M-3"), actionLabel("M00"), actionLabel("M12"), actionLabel("B02"), actionLabel("4")], ["mel -3", "mel 0", "mel 12", "bass +2", "chord 4"]);
  const mel = GROUP_ACTIONS.melody.map(([a]) => a);
  assert.deepEqual([mel[0], mel[10], mel[11], mel[15], mel[16], mel.at(-1)], ["M-10", "M00", "B01", "B05", "M01", "M30"]);
  assert.deepEqual([noteName(60), noteName(61), noteName(0)], ["C4", "C♯4", "C-1"]);
});
