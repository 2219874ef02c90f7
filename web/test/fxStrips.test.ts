import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, settle } from "./support/fake";
import { changeParam, fxState, resetFxPanel, setFxInvoker } from "../src/free/fxPanel";
import {
  STRIPS, autoOn, calibratePress, calibrateRelease, clipLitUntil, heldPeak, installStripHooks, meters, outputGains, resetStrips,
  setBypassAll, setInputGainSource, setStripClock, inputSetPress, inputSetRelease, takeMeters, setOutputGain,
} from "../src/free/fxStrips";

/** A manual clock: timers fire only when the test advances time. */
function manualClock() {
  let now = 1000;
  let seq = 0;
  const timers = new Map<number, { at: number; fn: () => void; every?: number }>();
  const c = {
    now: () => now,
    setTimeout: (fn: () => void, ms: number) => (timers.set(++seq, { at: now + ms, fn }), seq),
    clearTimeout: (t: unknown) => void timers.delete(t as number),
    setInterval: (fn: () => void, ms: number) => (timers.set(++seq, { at: now + ms, fn, every: ms }), seq),
    clearInterval: (t: unknown) => void timers.delete(t as number),
    async advance(ms: number) {
      const end = now + ms;
      for (;;) {
        let next: [number, { at: number; fn: () => void; every?: number }] | undefined;
        for (const e of timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
        if (!next) break;
        now = next[1].at;
        if (next[1].every) next[1].at += next[1].every;
        else timers.delete(next[0]);
        next[1].fn();
        await settle();
      }
      now = end;
    },
  };
  return c;
}

let clock: ReturnType<typeof manualClock>;
let f: ReturnType<typeof fakeInvoker>;
let unhook: () => void;
beforeEach(() => {
  resetFxPanel();
  resetStrips();
  clock = manualClock();
  setStripClock(clock);
  f = fakeInvoker({ fx_get_module_output_gain_db: 1.5 });
  setFxInvoker(() => f.fn);
  unhook?.();
  unhook = installStripHooks();
});
const strip = (name: string) => STRIPS.find((s) => s.name === name)!;

test("three TONE changes within 300 ms calibrate once, then the gain is followed for 1200 ms", async () => {
  fxState.value = { ...fxState.value, bypass: fxState.value.bypass.map((b, i) => (i === 0 ? false : b)) };
  changeParam("eq3Lo", 1);
  await clock.advance(100);
  changeParam("eq3Lo", 2);
  await clock.advance(100);
  changeParam("eq3Lo", 3);
  await clock.advance(299);
  assert.equal(f.of("fx_calibrate_module").length, 0);
  await clock.advance(1);
  assert.deepEqual(f.of("fx_calibrate_module").map((c) => c.args), [{ module: 0 }]);
  const before = f.of("fx_get_module_output_gain_db").length;
  await clock.advance(1300);
  const reads = f.of("fx_get_module_output_gain_db").length - before;
  assert.ok(reads >= 47 && reads <= 49, String(reads));
  assert.equal(outputGains.value[0], 1.5);
});

test("no calibration while bypassed, with auto off, for programmatic changes or the input gain", async () => {
  changeParam("eq3Lo", 1);
  fxState.value = { ...fxState.value, bypass: fxState.value.bypass.map((b, i) => (i === 0 ? false : b)) };
  changeParam("eq3Lo", 2, true);
  changeParam("filterIn", 3);
  autoOn.value = autoOn.value.map((a, i) => (i === 0 ? false : a));
  changeParam("eq3Mid", 1);
  await clock.advance(1000);
  assert.equal(f.of("fx_calibrate_module").length, 0);
});

test("calibrate button: DEL tap captures 600 ms, TONE tap toggles auto, TONE hold captures and turns auto off", async () => {
  calibratePress(strip("DEL"));
  await clock.advance(100);
  const done = calibrateRelease(strip("DEL"));
  await settle();
  assert.deepEqual(f.names(), ["fx_start_gain_capture"]);
  await clock.advance(599);
  assert.equal(f.of("fx_stop_gain_capture").length, 0);
  await clock.advance(1);
  await done;
  assert.deepEqual(f.of("fx_stop_gain_capture").map((c) => c.args), [{ module: 6 }]);

  f.calls.length = 0;
  calibratePress(strip("TONE"));
  await clock.advance(50);
  await calibrateRelease(strip("TONE"));
  assert.equal(autoOn.value[0], false);
  assert.equal(f.of("fx_start_gain_capture").length, 0);
  autoOn.value = autoOn.value.map((a, i) => (i === 0 ? true : a));

  calibratePress(strip("TONE"));
  await clock.advance(1000);
  assert.deepEqual(f.of("fx_start_gain_capture").map((c) => c.args), [{ module: 0 }]);
  await calibrateRelease(strip("TONE"));
  assert.deepEqual(f.of("fx_stop_gain_capture").map((c) => c.args), [{ module: 0 }]);
  assert.equal(autoOn.value[0], false);
});

test("the Limit button sets its gain from the held peak, at most 0 dB", async () => {
  const arr = Array.from({ length: 85 }, () => 0);
  arr[45 + 11] = 0.5;
  takeMeters(arr);
  assert.equal(heldPeak(11), 0.5);
  setOutputGain(11, -1, true);
  await calibrateRelease(strip("Limit"));
  assert.equal(outputGains.value[11], 0);
  setOutputGain(11, -12, true);
  await calibrateRelease(strip("Limit"));
  assert.ok(Math.abs(outputGains.value[11] - (-12 - 0.5 + 20 * Math.log10(2))) < 1e-9);
});

test("INPUT Set averages the top fifth of the levels it collected", async () => {
  setInputGainSource(() => 0);
  inputSetPress();
  for (const v of [0.2, 0.3, 0.4, 0.5, 0.6]) takeMeters([v, ...Array.from({ length: 71 }, () => 0)]);
  inputSetRelease();
  await clock.advance(300);
  const sent = f.of("fx_set_param").map((c) => c.args as any);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].param, "in_0");
  assert.ok(Math.abs(sent[0].value - 20 * Math.log10(0.55 / 0.6)) < 1e-9);
});

test("meters: short arrays are refused, 80 values light no clips, clip flags light their strips for 1 s", () => {
  takeMeters([1, 2, 3]);
  assert.equal(meters.value.length, 72);
  takeMeters(Array.from({ length: 80 }, () => 1));
  assert.equal(meters.value.length, 80);
  assert.deepEqual(clipLitUntil.value, Array.from({ length: 12 }, () => 0));
  const arr = Array.from({ length: 85 }, () => 0);
  arr[72 + 4] = 1;
  arr[84] = 1;
  takeMeters(arr);
  assert.equal(clipLitUntil.value[3], clock.now() + 1000);
  assert.equal(clipLitUntil.value[11], clock.now() + 1000);
  assert.equal(clipLitUntil.value[4], 0);
});

test("BYPASS ALL returns untouched modules' gains and every bypass flag", async () => {
  fxState.value = { ...fxState.value, bypass: [false, true, false, false, false, true, false, false, true, false, true, false] };
  f.answers.fx_get_module_output_gain_db = (a: any) => (a.module === 3 ? new Error("x") : a.module);
  await setBypassAll(true);
  assert.deepEqual(fxState.value.bypass, Array.from({ length: 12 }, () => true));
  changeParam("ottLo", 2);
  f.calls.length = 0;
  await setBypassAll(false);
  const gains = f.of("fx_set_param").filter((c) => (c.args as any).module === "gain").map((c) => [(c.args as any).param, (c.args as any).value]);
  assert.deepEqual(gains, [0, 1, 2, 0, 4, 5, 6, 7, 8].map((g, m) => ["out_" + m, g]));
  assert.deepEqual(fxState.value.bypass, [false, true, false, false, false, true, false, false, true, false, true, false]);
  await clock.advance(149);
  assert.equal(f.of("fx_get_module_output_gain_db").length, 0);
  await clock.advance(30);
  assert.ok(f.of("fx_get_module_output_gain_db").length > 0, "gains are re-read after the release");
});
