import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage } from "./support/fake";
import {
  activePresses,
  finishOwnPresses,
  finishPresses,
  highVoicing,
  humanise,
  killAllPresses,
  pressAllParts,
  pressChordPad,
  pressMelodyNote,
  pressParts,
  pressVelocities,
  releasePress,
  resetPresses,
  setRandomSource,
  setRecorderHooks,
  startPress,
} from "../src/free/presses";
import { instrumentMeta, patch, resetStore, session, setAudioInvoker, setModSource, setShiftSource } from "../src/free/store";

let inv: ReturnType<typeof fakeInvoker>;
const hookCalls: string[] = [];
beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  mock.timers.enable({ apis: ["setTimeout", "Date"], now: 1_000_000 });
  inv = fakeInvoker();
  setAudioInvoker(inv.fn);
  setRandomSource(() => 0.5);
  hookCalls.length = 0;
  setRecorderHooks({ disarm: () => hookCalls.push("disarm"), loopEnded: () => hookCalls.push("loopEnded") });
});
afterEach(() => mock.timers.reset());

const sent = () => inv.calls.map((c) => [c.cmd, c.args] as const);

test("a chord pad press sends free_press with the token, one velocity per note and chordChange", () => {
  const p = pressChordPad(1);
  assert.equal(p.id, 1);
  assert.deepEqual(sent(), [
    [
      "free_press",
      {
        id: 1,
        group: "chord",
        source: { kind: "chord", token: { key: 0, chord: 0, form: 0, range: 1 } },
        velocities: [85, 85, 85, 85],
        chordChange: true,
        mono: false,
        synth: false,
        minHold: [100, 100],
      },
    ],
  ]);
  assert.deepEqual(hookCalls, ["disarm"]);
  assert.equal(pressChordPad(1).id, 2);
});

test("a tapped chord with sustain ends at once and finishes one bar after it started", () => {
  const p = pressChordPad(2);
  mock.timers.tick(100);
  releasePress(p);
  assert.deepEqual(inv.calls[1], { cmd: "free_press_end", args: { id: 1, finish: false, synth: false } });
  mock.timers.tick(3328);
  assert.equal(inv.calls.length, 2);
  mock.timers.tick(1);
  assert.deepEqual(inv.calls[2], { cmd: "free_press_finish", args: { ids: [1], synth: false, immediate: false } });
  assert.equal(activePresses().length, 0);
});

test("a chord held past the bar ends with finish true and no timer", () => {
  const p = pressChordPad(2);
  mock.timers.tick(4000);
  releasePress(p);
  releasePress(p);
  assert.deepEqual(inv.calls.slice(1), [{ cmd: "free_press_end", args: { id: 1, finish: true, synth: false } }]);
  mock.timers.tick(10000);
  assert.equal(inv.calls.length, 2);
});

test("hold kills sustain ends a held chord pad but not a part press", () => {
  patch({ holdKillsSustain: true });
  const chord = pressChordPad(1);
  const part = pressParts(["low"]);
  mock.timers.tick(300);
  releasePress(chord);
  releasePress(part);
  const ends = inv.of("free_press_end").map((c) => c.args);
  assert.deepEqual(ends, [
    { id: 1, finish: true, synth: false },
    { id: 2, finish: false, synth: false },
  ]);
});

test("trigger off: a silent chord-change press that keeps the recorder armed", () => {
  patch({ chordTrigger: "off" });
  const p = pressChordPad(4);
  assert.equal(p.count, 0);
  assert.deepEqual(inv.calls[0].args, {
    id: 1, group: "chord", source: { kind: "silent" }, velocities: [], chordChange: true, mono: false, synth: false, minHold: [100, 100],
  });
  assert.deepEqual(hookCalls, []);
  assert.equal(session.value.loaded?.slot, 4);
});

test("trigger bass on a deep entry sends two velocities and pads [0]", () => {
  patch({ chordTrigger: "bass", range: 0 });
  pressChordPad(1);
  const a = inv.calls[0].args as { source: { pads: number[] }; velocities: number[] };
  assert.deepEqual(a.source.pads, [0]);
  assert.equal(a.velocities.length, 2);
});

test("parts, all parts, octave up and velocity scale", () => {
  pressParts(["mid", "high"], { scale: 0.25, octaveUp: true });
  const a = inv.calls[0].args as { source: Record<string, unknown>; velocities: number[] };
  assert.equal(session.value.loaded?.slot, 1, "pressing a part loads pad 1");
  assert.deepEqual(a.source, { kind: "chord", token: { key: 0, chord: 0, form: 0, range: 1 }, pads: [2, 3], octaveUp: true });
  assert.deepEqual(a.velocities, [21, 21]);
  pressAllParts(100);
  const b = inv.calls[1].args as { source: { pads: number[] }; velocities: number[]; chordChange: boolean };
  assert.deepEqual(b.source.pads, [0, 1, 2, 3]);
  assert.deepEqual(b.velocities, [100, 100, 100, 100]);
  assert.equal(b.chordChange, false);
});

test("high-voicing instruments: chords carry high, melody goes up an octave but not past 108", () => {
  highVoicing.add("upright2");
  pressChordPad(1);
  assert.equal((inv.calls[0].args as { source: { high?: boolean } }).source.high, true);
  pressMelodyNote(60, false);
  pressMelodyNote(100, false);
  assert.deepEqual(inv.of("free_press").slice(1).map((c) => (c.args as { source: unknown }).source), [
    { kind: "note", note: 72 },
    { kind: "note", note: 100 },
  ]);
});

test("mono melody on a guitar ends only the notes within two semitones", () => {
  instrumentMeta.set("strat", { type: "guitar", category: "guitars" });
  patch({ instrument: "strat", melodyMono: true });
  pressMelodyNote(60, false);
  pressMelodyNote(67, false);
  inv.calls.length = 0;
  pressMelodyNote(62, false);
  assert.deepEqual(sent().map(([c]) => c), ["free_press_finish", "free_press"]);
  assert.deepEqual(inv.calls[0].args, { ids: [1], synth: false, immediate: true });
  // The same note again: the old press ends after the new one was sent.
  inv.calls.length = 0;
  pressMelodyNote(62, false);
  assert.deepEqual(sent().map(([c]) => c), ["free_press", "free_press_finish"]);
  assert.deepEqual(inv.calls[1].args, { ids: [3], synth: false, immediate: true });
});

test("mono bass and synth flags", () => {
  patch({ instrument: "synth_custom:pad 1" });
  pressMelodyNote(36, true);
  const a = inv.calls[0].args as { mono: boolean; synth: boolean; group: string };
  assert.equal(a.mono, true);
  assert.equal(a.synth, true);
  assert.equal(a.group, "melody");
});

test("soft pedal halves velocities, fixed ones too", () => {
  patch({ softPedal: true });
  assert.deepEqual(pressVelocities(1, "treble", false, 101), [51]);
  pressMelodyNote(60, false, 101);
  assert.deepEqual((inv.calls[0].args as { velocities: number[] }).velocities, [51]);
});

test("humaniser accents strong, weak, medium, weak and restarts on a chord change", () => {
  const bases = () => humanise(1, "treble", false)[0];
  assert.deepEqual([bases(), bases(), bases(), bases(), bases()], [85, 60, 78, 60, 85]);
  assert.deepEqual(humanise(1, "bass", false), [85], "bass counts separately");
  assert.deepEqual(humanise(1, "mixed", true), [85]);
  for (const r of [0, 0.999999]) {
    setRandomSource(() => r);
    for (let i = 0; i < 8; i++) for (const v of humanise(3, "treble", false)) assert.ok(v >= 50 && v <= 95, String(v));
  }
  setRandomSource(() => 0);
  assert.deepEqual(humanise(1, "treble", true), [78]);
});

test("finish, kill all and a second press on a held chord pad", () => {
  const a = pressChordPad(5);
  const b = pressChordPad(2);
  finishPresses([a, a], true);
  assert.deepEqual(inv.of("free_press_finish")[0].args, { ids: [1], synth: false, immediate: true });
  finishPresses([a], false);
  assert.equal(inv.of("free_press_finish").length, 1, "nothing sent for presses no longer active");
  killAllPresses();
  assert.equal(activePresses().length, 0);
  assert.equal(inv.calls[inv.calls.length - 1].cmd, "free_kill_all");
  assert.deepEqual(hookCalls.slice(-1), ["loopEnded"]);
  releasePress(b);
  assert.equal(inv.of("free_press_end").length, 0);
});

test("a page going away finishes its held and ringing presses in one call", () => {
  patch({ chordSustain: true });
  const held = pressChordPad(1);
  const ringing = pressChordPad(2);
  releasePress(ringing);
  pressMelodyNote(64, false);
  finishOwnPresses();
  assert.deepEqual(inv.of("free_press_finish").map((c) => c.args), [{ ids: [1, 2, 3], synth: false, immediate: false }]);
  assert.equal(activePresses().length, 0);
  assert.equal(inv.of("free_press_finish_all").length, 0, "other pages' presses are not touched");
  // The ringing press's timer was cancelled: nothing more is sent later.
  mock.timers.tick(10_000);
  assert.equal(inv.of("free_press_finish").length, 1);
  releasePress(held);
  assert.equal(inv.of("free_press_end").length, 1);
});

test("shift held while pressing pad 7 in C plays the diminished substitute", () => {
  setShiftSource("F3", true);
  pressChordPad(7);
  setShiftSource("F3", false);
  assert.deepEqual((inv.calls[0].args as { source: { token: unknown } }).source.token, { key: 0, chord: 9, form: 0, range: 1 });
  setModSource("F4", true);
  startPress("chord", { kind: "silent" }, []);
  assert.equal(inv.calls.length, 2);
});
