import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker, installMemoryStorage, settle } from "./support/fake";
import { activePresses, resetPresses, setRandomSource } from "../src/free/presses";
import { resetStore, session, setAudioInvoker } from "../src/free/store";
import {
  answerTouchWarning, leaveTouchMode, levelScale, onTrackpadNote, resetTouch, setTouchSubscribe, toggleTouchMode, touchMode, touchWarning, touchpadNotice,
} from "../src/free/touch";

let inv: ReturnType<typeof fakeInvoker>;
let mem: Map<string, string>;
let handler: ((p: unknown) => void) | undefined;
let unavailable: ((p: unknown) => void) | undefined;
beforeEach(async () => {
  mem = installMemoryStorage();
  resetStore();
  resetPresses();
  await resetTouch();
  mock.timers.enable({ apis: ["setTimeout", "Date"], now: 1000 });
  inv = fakeInvoker({ start_trackpad_mode: true });
  setAudioInvoker(inv.fn);
  setRandomSource(() => 0.5);
  handler = undefined;
  unavailable = undefined;
  setTouchSubscribe(async (event, h) => {
    if (event === "trackpad-unavailable") {
      unavailable = h;
      return () => (unavailable = undefined);
    }
    handler = h;
    return () => (handler = undefined);
  });
});
afterEach(() => mock.timers.reset());

const flush = async () => {
  await settle(20);
};

test("first use opens the warning; Escape leaves the mode off; continue enters and is remembered until reload", async () => {
  await toggleTouchMode(false);
  assert.equal(touchWarning.value.open, true);
  answerTouchWarning(false);
  await flush();
  assert.equal(touchMode.value.on, false);
  await toggleTouchMode(false);
  answerTouchWarning(true);
  await flush();
  assert.equal(touchMode.value.on, true);
  assert.deepEqual(inv.of("start_trackpad_mode")[0].args, { mode: "piano" });
  assert.equal(session.value.loaded?.slot, 1);
  await leaveTouchMode();
  await toggleTouchMode(false);
  assert.equal(touchWarning.value.open, false, "acknowledged while the page is loaded");
  assert.equal(mem.has("velmora-free.touchWarningDismissed"), false);
});

test("don't show again is stored", async () => {
  await toggleTouchMode(false);
  touchWarning.value = { ...touchWarning.value, dontShowAgain: true };
  answerTouchWarning(true);
  await flush();
  assert.equal(mem.get("velmora-free.touchWarningDismissed"), "1");
});

test("a capture that fails still turns the mode on, without the cursor", async () => {
  mem.set("velmora-free.touchWarningDismissed", "1");
  inv.answers.start_trackpad_mode = false;
  const w = captureWarnings();
  await toggleTouchMode(false);
  w.restore();
  assert.deepEqual(touchMode.value, { on: true, cursorGrabbed: false });
  assert.match(w.lines[0], /^\[free-touch\] Could not capture the cursor/);
  // The hint is this system's: the input group, not another system's permission panel.
  assert.match(w.lines[0], /input group \(reading \/dev\/input needs it\)/);
  assert.doesNotMatch(w.lines[0], /macOS|Accessibility|System Settings/);
});

test("no readable touchpad: the notice says why, the mode is on, and it closes when the mode ends or a pad is read", async () => {
  mem.set("velmora-free.touchWarningDismissed", "1");
  // The back end's event comes before its answer.
  inv.answers.start_trackpad_mode = () => {
    unavailable!({ reason: "no touchpad found in /dev/input" });
    return false;
  };
  const w = captureWarnings();
  await toggleTouchMode(false);
  w.restore();
  assert.deepEqual(touchMode.value, { on: true, cursorGrabbed: false });
  assert.deepEqual(touchpadNotice.value, { open: true, reason: "no touchpad found in /dev/input" });
  await leaveTouchMode();
  assert.equal(touchpadNotice.value.open, false);
  // Payloads without a reason open nothing; a pad that is read later closes the notice.
  unavailable!({});
  unavailable!(null);
  assert.equal(touchpadNotice.value.open, false);
  await toggleTouchMode(false);
  assert.equal(touchpadNotice.value.open, true);
  await leaveTouchMode();
  inv.answers.start_trackpad_mode = true;
  unavailable!({ reason: "stale" });
  await toggleTouchMode(false);
  assert.equal(touchpadNotice.value.open, false);
});

test("touches play chord parts with level scaling; a second down on one id releases the first", async () => {
  mem.set("velmora-free.touchWarningDismissed", "1");
  await toggleTouchMode(false);
  assert.ok(handler);
  handler!({ down: true, tid: 3, button: "L", octave: false, cmd: "none", velocity: 4 });
  const first = inv.of("free_press")[0].args as { source: { pads: number[] }; velocities: number[] };
  assert.deepEqual(first.source.pads, [1]);
  assert.deepEqual(first.velocities, [21], "85 × 0.25");
  handler!({ down: true, tid: 3, button: "R", octave: true, cmd: "none", velocity: 1 });
  const names = inv.names();
  assert.deepEqual(names.slice(-2), ["free_press_end", "free_press"]);
  const second = inv.of("free_press")[1].args as { source: { pads: number[]; octaveUp: boolean }; velocities: number[] };
  assert.deepEqual(second.source.pads, [3]);
  assert.equal(second.source.octaveUp, true);
  assert.deepEqual(second.velocities, [83], "60 × 1.375 = 82.5 → 83");
  handler!({ down: true, tid: 4, button: "S", cmd: "above", velocity: 2 });
  assert.equal(inv.of("free_press").length, 2, "commands other than none are ignored");
  handler!({ down: true, tid: -1, button: "S", cmd: "none", velocity: 2 });
  mock.timers.tick(150);
  assert.equal(inv.of("free_press_end").length, 2, "a touch without an id is released after 150 ms");
  inv.calls.length = 0;
  await leaveTouchMode();
  assert.deepEqual(inv.names(), ["free_press_end", "free_press_finish_all", "stop_trackpad_mode"]);
  assert.deepEqual(inv.calls[0].args, { id: 2, finish: true, synth: false });
  assert.equal(activePresses().length, 0);
  assert.deepEqual(touchMode.value, { on: false, cursorGrabbed: false });
});

test("the finger that clicked the pad is ignored until it lifts", async () => {
  mem.set("velmora-free.touchWarningDismissed", "1");
  (globalThis as unknown as { window: unknown }).window = { addEventListener() {} };
  await toggleTouchMode(true);
  handler!({ down: true, tid: 1, button: "L", cmd: "none", velocity: 2 });
  handler!({ down: true, tid: 2, button: "L", cmd: "none", velocity: 2 });
  assert.equal(inv.of("free_press").length, 0);
  handler!({ down: false, tid: 1 });
  handler!({ down: false, tid: 2 });
  handler!({ down: true, tid: 1, button: "D", cmd: "none", velocity: 2 });
  assert.equal(inv.of("free_press").length, 1);
  delete (globalThis as unknown as { window?: unknown }).window;
});

test("level scales and the page outside the shell", async () => {
  assert.deepEqual([1, 2, 3, 4, 7].map(levelScale), [1.375, 1, 1, 0.25, 1]);
  setAudioInvoker(undefined);
  await toggleTouchMode(false);
  assert.equal(touchWarning.value.open, false);
  assert.equal(touchMode.value.on, true);
  onTrackpadNote({ down: true, tid: 1, button: "L", cmd: "none", velocity: 2 });
  assert.equal(inv.calls.length, 0);
});
