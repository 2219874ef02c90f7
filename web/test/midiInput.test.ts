import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage } from "./support/fake";
import { resetKeyboard } from "../src/free/keyboard";
import { handleMidiInput, launchpadModel, setLedHooks, stopMidiInput, trackVelocity } from "../src/free/midiInput";
import { loadLayout, midiMap, resetMidiMap, setDirect } from "../src/free/midiMap";
import { resetPresses, setRandomSource } from "../src/free/presses";
import { resetRecorder } from "../src/free/recorder";
import { patchUi, resetStore, session, setAudioInvoker, setKey } from "../src/free/store";

let inv: ReturnType<typeof fakeInvoker>;
let leds: string[];
beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  resetRecorder();
  resetKeyboard();
  resetMidiMap();
  stopMidiInput();
  patchUi({ menuOpen: false, menuPageOpen: false, instMenuOpen: false });
  mock.timers.enable({ apis: ["setTimeout", "Date"], now: 1000 });
  inv = fakeInvoker();
  setAudioInvoker(inv.fn);
  setRandomSource(() => 0.5);
  leds = [];
  setLedHooks({ setPort: (p) => leds.push("port " + p), setPressed: (n, on) => leds.push(n + (on ? " on" : " off")) });
});
afterEach(() => mock.timers.reset());

const on = (note: number, velocity = 100, port = "Keys") => handleMidiInput({ status: 0x90, note, velocity, port });
const off = (note: number, port = "Keys") => handleMidiInput({ status: 0x80, note, velocity: 0, port });
const cc = (note: number, velocity: number, port = "Keys") => handleMidiInput({ status: 0xb0, note, velocity, port });
const presses = () => inv.of("free_press").map((c) => c.args as any);
const ends = () => inv.of("free_press_end").map((c) => (c.args as any).id);

test("velocities: fixed-velocity pads get the page's own from the third note; 127 at once; varied ports keep theirs", () => {
  assert.deepEqual([100, 100, 100, 100].map((v) => trackVelocity("pad", v)), [100, 100, undefined, undefined]);
  assert.deepEqual([127, 127].map((v) => trackVelocity("hit", v)), [undefined, undefined]);
  assert.deepEqual([90, 80, 90, 90].map((v) => trackVelocity("kbd", v)), [90, 80, 90, 90]);
});

test("an unmapped note plays as a direct melody note at its own pitch, also with the map in use", () => {
  loadLayout("pads4");
  on(100, 90);
  assert.deepEqual(presses()[0].source, { kind: "note", note: 100 });
  assert.deepEqual(presses()[0].velocities, [90]);
  off(100);
  assert.equal(ends().length, 1);
  assert.deepEqual(leds, ["port Keys", "100 on", "port Keys", "100 off"]);
});

test("chord pads through the map; the sustain defers their release, shift releases at once", () => {
  on(49);
  assert.equal(presses()[0].group, "chord");
  cc(64, 127);
  off(49);
  assert.equal(ends().length, 0, "deferred");
  on(66);
  assert.equal(session.value.shiftHeld, true);
  off(66);
  assert.equal(session.value.shiftHeld, false, "a function key releases at once");
  cc(64, 0);
  assert.equal(ends().length, 1, "the pedal released the deferred chord");
});

test("pressing a deferred note again ends its old press first; a held note survives the pedal", () => {
  on(49);
  cc(64, 100);
  off(49);
  on(49);
  assert.equal(ends().length, 1);
  assert.equal(presses().length, 2);
  cc(64, 10);
  assert.equal(ends().length, 1, "held again: not released by the pedal");
});

test("melody steps, shifted chords and 'none'", () => {
  setKey("C");
  on(71);
  assert.equal(presses()[0].group, "melody");
  const m = presses()[0].source.note;
  on(72);
  assert.equal(presses()[1].source.note, m + 2, "M01 then M02 steps up the low row");
  midiMap.value = { ...midiMap.value, map: { ...midiMap.value.map, 10: "none", 11: "^7" } };
  const n = presses().length;
  on(10);
  off(10);
  assert.equal(presses().length, n);
  on(11);
  assert.equal(presses().at(-1).group, "chord");
});

test("Launchpad side buttons come as controller changes; other controllers are ignored", () => {
  assert.deepEqual(["Launchpad X LPX MIDI", "Launchpad Mini MK3", "Launchpad Pro MK3", "Launchpad MK2", "Launchpad Pro", "Launchpad S", "Keys"].map(launchpadModel),
    ["lp_x", "lp_mini_mk3", "lp_pro_mk3", "lp_mk2", "lp_pro_mk1", "lp_mini_mk3", undefined]);
  midiMap.value = { ...midiMap.value, map: { 89: "1", 91: "2" } };
  cc(89, 127, "Launchpad X MIDI");
  assert.equal(presses().length, 1);
  cc(90, 127, "Launchpad X MIDI");
  cc(19, 127, "Keys");
  assert.equal(presses().length, 1);
  cc(89, 0, "Launchpad X MIDI");
  assert.equal(ends().length, 1);
  cc(104, 127, "Launchpad MK2");
  assert.equal(presses().length, 2);
  cc(105, 127, "Launchpad MK2");
  assert.equal(presses().length, 2, "92 has no action");
});

test("direct mode plays every note as a melody note", () => {
  setDirect(true);
  on(49, 64);
  assert.equal(presses()[0].group, "melody");
  assert.deepEqual(presses()[0].source, { kind: "note", note: 49 });
});
