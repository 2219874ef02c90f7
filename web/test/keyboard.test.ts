import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage } from "./support/fake";
import { hasSectionKey, onKeyDown, onKeyUp, pressShiftedChord, releaseAll, releaseAllHeld, resetKeyboard } from "../src/free/keyboard";
import { resetPresses, setRandomSource } from "../src/free/presses";
import { recorder, resetRecorder } from "../src/free/recorder";
import { patch, patchUi, resetStore, session, setAudioInvoker, setKey, ui } from "../src/free/store";

let inv: ReturnType<typeof fakeInvoker>;
beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  resetRecorder();
  resetKeyboard();
  patchUi({ menuOpen: false, menuPageOpen: false, instMenuOpen: false });
  mock.timers.enable({ apis: ["setTimeout", "Date"], now: 1000 });
  inv = fakeInvoker();
  setAudioInvoker(inv.fn);
  setRandomSource(() => 0.5);
});
afterEach(() => mock.timers.reset());

interface Ev {
  code: string;
  key?: string;
  repeat?: boolean;
  ctrlKey?: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  caps?: boolean;
  target?: unknown;
}
function key(e: Ev, up = false) {
  let prevented = false;
  const ev = {
    key: e.key ?? "",
    repeat: false,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    target: null,
    ...e,
    getModifierState: (m: string) => m === "CapsLock" && e.caps === true,
    preventDefault: () => void (prevented = true),
  } as unknown as KeyboardEvent;
  if (up) onKeyUp(ev);
  else onKeyDown(ev);
  return prevented;
}
const notes = () => inv.of("free_press").map((c) => (c.args as { source: { note?: number } }).source.note);

test("rows by physical code in C major and C minor", () => {
  for (const code of ["KeyA", "KeyK", "Backslash", "KeyZ", "BracketLeft", "Slash"]) {
    key({ code });
    key({ code }, true);
  }
  assert.deepEqual(notes(), [48, 60, 67, 24, 77, 40]);
  inv.calls.length = 0;
  key({ code: "Backquote" });
  assert.equal(session.value.shiftHeld, true, "without a section key Backquote is shift");
  key({ code: "Backquote" }, true);
  key({ code: "IntlBackslash" });
  key({ code: "IntlBackslash" }, true);
  assert.equal(hasSectionKey.value, true);
  key({ code: "Backquote" });
  key({ code: "Backquote" }, true);
  setKey("Cm");
  key({ code: "Backquote" });
  assert.deepEqual(notes(), [23, 22]);
});

test("auto-repeat and a held code send one press", () => {
  key({ code: "Digit1" });
  key({ code: "Digit1", repeat: true });
  key({ code: "Digit1" });
  assert.equal(inv.of("free_press").length, 1);
  assert.deepEqual(ui.value.riffLit, { bass: true, low: true, mid: true, high: true });
  key({ code: "Digit1" }, true);
  assert.deepEqual(ui.value.riffLit, { bass: false, low: false, mid: false, high: false });
});

test("Digit8 held with Digit7 plays the diminished chord; releasing Digit8 keeps it sounding", () => {
  key({ code: "Digit8" });
  key({ code: "Digit7" });
  key({ code: "Digit8" }, true);
  const p = inv.of("free_press")[0].args as { source: { token: { chord: number } } };
  assert.equal(p.source.token.chord, 9);
  assert.equal(inv.of("free_press_end").length, 0);
  assert.equal(session.value.shiftHeld, false);
});

test("group keys, transposition, form and pad view", () => {
  key({ code: "Space" });
  assert.deepEqual((inv.calls[0].args as { source: { pads: number[] } }).source.pads, [0]);
  assert.deepEqual(ui.value.riffLit.bass, true);
  key({ code: "ArrowUp" });
  assert.deepEqual((inv.calls[1].args as { source: { pads: number[] } }).source.pads, [1, 2, 3]);
  key({ code: "Equal" });
  assert.equal(session.value.key, "D♭");
  key({ code: "ShiftLeft", shiftKey: true });
  key({ code: "Minus", shiftKey: true });
  assert.equal(session.value.key, "B♭");
  key({ code: "Digit0", shiftKey: true });
  assert.equal(session.value.formMode, "7th");
  assert.equal(key({ code: "Tab" }), true);
  assert.equal(session.value.padView, "numerals");
  assert.equal(key({ code: "F5" }), false, "other keys are left alone");
});

test("command combinations: range, trigger, recording, touch", () => {
  key({ code: "Digit2", ctrlKey: true });
  assert.equal(session.value.range, 3);
  key({ code: "Digit4", ctrlKey: true });
  assert.equal(session.value.range, 2);
  key({ code: "Digit9", ctrlKey: true });
  assert.equal(session.value.chordTrigger, "bass");
  key({ code: "Digit0", ctrlKey: true });
  assert.equal(inv.of("start_audio_recording").length, 1);
  key({ code: "Comma", ctrlKey: true });
  assert.equal(ui.value.menuOpen, true);
  assert.equal(inv.of("free_press").length, 0);
  assert.equal(key({ code: "KeyC", ctrlKey: true }), false, "left to the system");
});

test("with the instrument picker open keys do not play and command+0 does nothing", () => {
  patchUi({ instMenuOpen: true });
  key({ code: "KeyA" });
  key({ code: "Digit0", ctrlKey: true });
  assert.equal(inv.calls.length, 0);
});

test("typing in a text field plays nothing", () => {
  key({ code: "KeyA", target: { tagName: "TEXTAREA" } });
  key({ code: "KeyS", target: { tagName: "INPUT", type: "email" } });
  key({ code: "KeyD", target: { tagName: "INPUT", type: "range" } });
  assert.deepEqual(notes(), [52]);
});

test("Caps Lock halves every following velocity", () => {
  key({ code: "CapsLock", caps: true });
  assert.equal(session.value.softPedal, true);
  key({ code: "KeyA" });
  assert.deepEqual((inv.calls[0].args as { velocities: number[] }).velocities, [43]);
  key({ code: "CapsLock", caps: false }, true);
  assert.equal(session.value.softPedal, false);
});

test("sustained keys ring to the bar limit; focus loss and Escape end everything", () => {
  key({ code: "KeyA" });
  key({ code: "KeyA" }, true);
  assert.deepEqual(inv.of("free_press_end")[0].args, { id: 1, finish: false, synth: false });
  key({ code: "KeyS" });
  releaseAllHeld();
  assert.deepEqual(inv.of("free_press_end")[1].args, { id: 2, finish: true, synth: false });
  assert.equal(inv.calls[inv.calls.length - 1].cmd, "free_press_finish_all");
  key({ code: "KeyD" });
  key({ code: "Escape" });
  assert.equal(inv.calls[inv.calls.length - 1].cmd, "free_kill_all");
  key({ code: "KeyD" });
  assert.equal(inv.of("free_press").length, 4, "the released key plays again");
});

test("MIDI-style ids: shifted chord and release-all keeps midi entries out of releaseAllHeld", () => {
  pressShiftedChord("midi:60", 7);
  assert.equal(session.value.shiftHeld, false);
  assert.equal((inv.of("free_press")[0].args as { source: { token: { chord: number } } }).source.token.chord, 9);
  releaseAllHeld();
  assert.equal(inv.of("free_press_end").length, 0);
  releaseAll();
  assert.equal(inv.calls[inv.calls.length - 1].cmd, "free_kill_all");
});

test("save prompt and saved notice take the keys first", () => {
  recorder.value = { ...recorder.value, saveOpen: true };
  key({ code: "KeyA" });
  key({ code: "Backspace" });
  assert.equal(recorder.value.saveOpen, false);
  assert.deepEqual(inv.names(), ["cancel_audio_recording"]);
  recorder.value = { ...recorder.value, savedOpen: true };
  key({ code: "ShiftLeft", key: "Shift" });
  assert.equal(recorder.value.savedOpen, true);
  key({ code: "KeyQ", key: "q" });
  assert.equal(recorder.value.savedOpen, false);
  patch({});
});
