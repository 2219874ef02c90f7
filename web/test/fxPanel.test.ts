import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker, settle } from "./support/fake";
import {
  changeParam, fxFiles, fxState, fxValues, onAudioRestarted, onModuleChanged, openFxPanel, resetFxPanel, sendCreatedControls,
  setFxInvoker, setReverbLength, startFxPanel, stepFile, toggleBypass,
} from "../src/free/fxPanel";
import { shelfValue } from "../src/free/fxParams";

beforeEach(() => resetFxPanel());
const params = (f: ReturnType<typeof fakeInvoker>) => f.of("fx_set_param").map((c) => c.args as { module: string; param: string; value: number });
const bypasses = (f: ReturnType<typeof fakeInvoker>) => f.of("fx_set_bypass").map((c) => [(c.args as any).module, (c.args as any).bypassed]);

test("a fresh page sets up the chain before the panel opens", async () => {
  const f = fakeInvoker({ get_audio_sample_rate: 96000 });
  setFxInvoker(() => f.fn);
  await startFxPanel();
  await settle();
  assert.deepEqual(bypasses(f), [[1, true], [5, true], [8, true], [9, false], [10, true], [11, false]]);
  assert.deepEqual(f.of("fx_set_route").map((c) => c.args), [0, 1, 2, 3].map((s) => ({ stream: s, route: s === 0 ? 1 : 2 })));
  assert.deepEqual(f.of("fx_set_stream_gain").map((c) => (c.args as any).db), [0, 0, 0, 0]);
  const p = params(f).map((x) => `${x.module}.${x.param}=${+x.value.toFixed(4)}`);
  assert.deepEqual(p.slice(0, 10), [
    "comp.type_digital=0", "comp.digital_ratio=4", "comp.digital_knee=5", "limiter.type_mastering2=0", "limiter.dry_wet=1",
    "limiter.output=1", "ott.comp_depth=0.5", "ott.lift_depth=0.25", "ott.depth=0.5", "inflamer.drive=0.5",
  ]);
  assert.ok(p.includes("delay.ping_pong=0"));
  assert.ok(p.includes("nam.input_gain=-24"));
  assert.deepEqual(f.of("fx_set_spectrum_enabled")[0].args, { on: false });
  assert.equal(fxState.value.sampleRate, 96000);
  const time = params(f).find((x) => x.param === "time")!.value;
  assert.ok(Math.abs(time - Math.pow((88200 / 12000 - 1) / 25, 0.25)) < 1e-12);
});

test("the first opening reads bypass flags, loads the default files once and a bass head drives the pedal", async () => {
  const f = fakeInvoker({
    fx_get_bypass_states: [true, false, false, true, true, false, true, true, false, false, true, false],
    fx_default_nam_path: "/amps/05_Bass_Amp.nam",
    fx_load_nam: "05_Bass_Amp.nam",
    fx_default_cab_ir_path: "/cab/Cab_1 (57).wav",
    fx_load_ir: "Cab_1 (57).wav",
    fx_default_reverb_ir_path: "/rev/01_Hall.wav",
    fx_load_reverb_ir: "01_Hall.wav",
    fx_get_reverb_ir_info: [96000, 48000],
  });
  setFxInvoker(() => f.fn);
  await startFxPanel();
  f.calls.length = 0;
  await openFxPanel();
  await settle();
  assert.deepEqual(fxState.value.bypass, [true, true, true, true, true, true, true, true, true, false, true, false]);
  assert.deepEqual([fxFiles.value.namName, fxFiles.value.irName, fxFiles.value.reverbName], ["Bass Amp", "Cab 1", "Hall"]);
  assert.equal(fxFiles.value.reverbFullSec, 2);
  assert.ok(params(f).some((x) => x.module === "nam" && x.param === "input_gain" && x.value === 0), "bass model: 0 dB");
  assert.ok(params(f).some((x) => x.param === "ir_length" && x.value === 1));
  sendCreatedControls();
  const sent = params(f).map((x) => x.module + "." + x.param);
  for (const want of ["ott.low_mid_freq", "ott.mid_high_freq", "centaur.gain", "eq3.lo", "reverb.tail_hi", "gain.in_11", "inflamer.drive"]) assert.ok(sent.includes(want), want);
  assert.deepEqual(params(f).filter((x) => x.param.endsWith("_freq") && x.module === "ott").map((x) => x.value), [88, 2500]);

  // Stepping to a head that is neither clean nor bass: −24 dB and the pedal off.
  changeParam("pedalGain", 0.5);
  f.answers.fx_adjacent_path = "/amps/06_Lead.nam";
  f.answers.fx_load_nam = "06_Lead.nam";
  f.calls.length = 0;
  await stepFile("nam", 1);
  assert.ok(params(f).some((x) => x.module === "nam" && x.param === "input_gain" && x.value === -24));
  assert.ok(params(f).some((x) => x.module === "centaur" && x.value === 0.0001));
  assert.equal(fxState.value.bypass[2], true);

  // A second opening loads nothing.
  f.calls.length = 0;
  await openFxPanel();
  assert.deepEqual(f.names(), ["fx_get_bypass_states"]);
});

test("shelf and slaved sends; programmatic changes are marked", async () => {
  const f = fakeInvoker();
  setFxInvoker(() => f.fn);
  const seen: [number, boolean][] = [];
  onModuleChanged((m, p) => seen.push([m, p]));
  changeParam("eq3Lo", 3);
  changeParam("delayPingPong", true);
  changeParam("shaperBoost", 0.5, true);
  assert.deepEqual(params(f)[0], { module: "eq3", param: "lo", value: shelfValue(3) });
  assert.deepEqual(params(f).slice(1).map((x) => [x.module, x.param, x.value]), [["delay", "ping_pong", 1], ["inflamer", "drive", 0.75]]);
  assert.deepEqual(seen, [[0, false], [6, false], [10, true]]);
  toggleBypass(11);
  assert.deepEqual(bypasses(f), [[10, false], [11, true], [10, true]]);
  toggleBypass(3);
  assert.deepEqual(bypasses(f).slice(3), [[3, false], [4, false]]);
});

test("ping-pong raises a low feedback to 0.3", () => {
  const f = fakeInvoker();
  setFxInvoker(() => f.fn);
  changeParam("delayFb", 0.1);
  changeParam("delayPingPong", true);
  assert.equal(fxValues.value.delayFb, 0.3);
  assert.deepEqual(params(f).slice(-2).map((x) => [x.param, x.value]), [["ping_pong", 1], ["feedback", 0.3]]);
});

test("a reverb length within 0.05 s of the impulse plays later impulses at full length", async () => {
  const f = fakeInvoker({ fx_load_reverb_ir: "a.wav", fx_get_reverb_ir_info: [48000, 48000], fx_adjacent_path: "/b.wav" });
  setFxInvoker(() => f.fn);
  fxFiles.value = { ...fxFiles.value, reverbPath: "/a.wav", reverbFullSec: 1 };
  setReverbLength(0.5);
  assert.equal(params(f).at(-1)!.value, 0.5);
  f.answers.fx_get_reverb_ir_info = [96000, 48000];
  await stepFile("reverb", 1);
  assert.equal(params(f).at(-1)!.value, 0.25, "the user's 0.5 s of 2 s");
  setReverbLength(1.97);
  assert.equal(params(f).at(-1)!.value, 1);
  f.answers.fx_get_reverb_ir_info = [144000, 48000];
  await stepFile("reverb", 1);
  assert.equal(params(f).at(-1)!.value, 1);
});

test("an audio restart reloads the impulses only at a new rate; failures warn", async () => {
  const f = fakeInvoker({ get_audio_sample_rate: 48000 });
  setFxInvoker(() => f.fn);
  fxFiles.value = { ...fxFiles.value, irPath: "/c.wav", reverbPath: "/r.wav" };
  await onAudioRestarted();
  assert.deepEqual(f.names(), ["get_audio_sample_rate"]);
  f.answers.get_audio_sample_rate = 44100;
  f.answers.fx_set_param = new Error("busy");
  const w = captureWarnings();
  await onAudioRestarted();
  await settle();
  w.restore();
  assert.deepEqual(f.names().slice(1), ["get_audio_sample_rate", "fx_set_param", "fx_load_ir", "fx_load_reverb_ir", "fx_get_reverb_ir_info"]);
  assert.deepEqual(w.lines, ["[FX IPC] fx_set_param failed: busy"]);
});
