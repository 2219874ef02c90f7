import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker } from "./support/fake";
import { fxFiles, fxState, fxValues, resetFxPanel, setFxInvoker } from "../src/free/fxPanel";
import {
  applyPreset, baselineRecord, cleanPresetName, defaultBands, loadPreset, neighbourPreset, presetDiff, readPreset, resetPresets,
  saveTransform, savePreset, sendBand, setFrameWait, snapshot,
} from "../src/free/fxPresets";
import { resetStrips } from "../src/free/fxStrips";

beforeEach(() => {
  resetFxPanel();
  resetStrips();
  resetPresets();
  setFrameWait(async () => {});
});
const params = (f: ReturnType<typeof fakeInvoker>) => f.of("fx_set_param").map((c) => c.args as { module: string; param: string; value: number });

test("reading keeps the right shapes and merges onto the baseline", () => {
  const r = readPreset(JSON.stringify({ version: 9, params: { lowCut: 0.3, mystery: 5 }, routes: [1, 1, 1], bypass: { "9": false, "12": true, "6": false }, moduleOutGains: [1, 2], nam: 3, cab: "Cab" }));
  assert.equal(r.params.lowCut, 0.3);
  assert.equal(r.params.mystery, 5);
  assert.deepEqual(r.routes, [1, 2, 2, 2]);
  assert.equal(r.bypass[9], false);
  assert.equal(r.bypass[6], false);
  assert.equal(r.bypass.length, 12);
  assert.equal(r.moduleOutGains, undefined);
  assert.equal(r.nam, undefined);
  assert.equal(r.cab, "Cab");
  for (const bad of ["[]", "3", "nope", "null"]) assert.throws(() => readPreset(bad), /FX preset must be a JSON object/);
});

test("the save transform and difference write only insert changes", () => {
  const r = baselineRecord();
  r.params.gainKnob = 7;
  r.params.ottLowMidFreq = 88;
  r.params.ottMidHighFreq = 2500;
  r.bypass[6] = false;
  r.bypass[9] = false;
  r.bypass[11] = false;
  r.nam = "Lead";
  r.cab = "Cab 1";
  r.reverbIr = "Hall";
  r.moduleOutGains = [0, 0, 0, 0, 1.25, 0, 0, 0, 0, 3, 0, -1];
  const file = presetDiff(saveTransform(r));
  assert.deepEqual(file, {
    version: 1, params: { gainKnob: 7 }, bypass: { "6": false }, nam: "Lead", cab: "Cab 1", reverbIr: "Hall",
    moduleOutGains: [0, 0, 0, 0, 1.25, 0, 0, 0, 0, 0, 0, 0],
  });
  assert.deepEqual(presetDiff(saveTransform(baselineRecord())), { version: 1 });
});

test("the snapshot retries gain reads and gives none after six failures", async () => {
  let tries = 0;
  const f = fakeInvoker({ fx_get_module_output_gain_db: (a: any) => (a.module === 3 && tries++ < 4 ? "x" : a.module === 10 ? 5 : 0.123) });
  setFxInvoker(() => f.fn);
  fxFiles.value = { ...fxFiles.value, namPath: "/a/06_Lead.nam", irPath: "/c/Cab.wav" };
  const s = await snapshot();
  assert.deepEqual(s.moduleOutGains, [0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0.12, 0, 0.12]);
  assert.deepEqual([s.nam, s.cab, s.reverbIr], ["06_Lead", "Cab", undefined]);
  f.answers.fx_get_module_output_gain_db = (a: any) => (a.module === 2 ? null : 0);
  const n = f.calls.length;
  const t = await snapshot();
  assert.equal(t.moduleOutGains, undefined);
  assert.equal(f.calls.slice(n).filter((c) => (c.args as any).module === 2).length, 6);
});

test("bands are clamped and sent with their parameter names", () => {
  const f = fakeInvoker();
  setFxInvoker(() => f.fn);
  const b = defaultBands();
  sendBand(0, { ...b[0], enabled: true, mode: "shelf", gain: 20, freq: 10 });
  sendBand(5, { ...b[5], enabled: true, gain: -3, q: 50, channel: "side" });
  sendBand(13, b[13]);
  assert.deepEqual(params(f).map((p) => [p.param, p.value]), [
    ["hpf_mode", 1], ["hpf_gain", 12], ["hpf_freq", 30], ["hpf_q", 0.707], ["hpf_channel", 0],
    ["band_4_freq", 1000], ["band_4_gain", -3], ["band_4_q", 10], ["band_4_channel", 2],
    ["lpf_mode", 0], ["lpf_gain", 0], ["lpf_freq", 20000], ["lpf_q", 0.707], ["lpf_channel", 0],
  ]);
});

test("applying resolves files, resets routes, leaves the master section and restores gains", async () => {
  const f = fakeInvoker({ fx_resolve_asset: (a: any) => (a.kind === "cab" ? null : "/x/" + a.name + ".wav"), fx_load_nam: "Lead.nam", fx_load_reverb_ir: "Hall.wav", fx_get_reverb_ir_info: [96000, 48000] });
  setFxInvoker(() => f.fn);
  const r = readPreset(JSON.stringify({ version: 1, nam: "Lead", cab: "Gone", reverbIr: "Hall", routes: [2, 2, 2, 2], params: { ottLo: 9, eq3Lo: 2, reverbAtMax: false, reverbLenSec: 5 }, bypass: { "6": false, "1": false }, moduleOutGains: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] }));
  await applyPreset(r);
  assert.deepEqual(f.of("fx_resolve_asset").map((c) => (c.args as any).kind), ["nam", "cab", "rev"]);
  assert.deepEqual(f.of("fx_set_route").map((c) => (c.args as any).route), [1, 2, 2, 2]);
  assert.equal(fxFiles.value.namName, "Lead");
  assert.equal(fxFiles.value.irPath, undefined);
  const sent = params(f);
  assert.ok(!sent.some((p) => p.module === "ott"), "the master section is left alone");
  assert.ok(sent.some((p) => p.param === "ir_length" && p.value === 1), "length 5 s limited to the 2 s impulse");
  const outs = sent.filter((p) => p.module === "gain" && p.param.startsWith("out_")).map((p) => p.param + "=" + p.value);
  assert.deepEqual(outs.slice(-10), ["out_10=0", "out_0=1", "out_1=2", "out_2=3", "out_3=4", "out_4=5", "out_5=6", "out_6=7", "out_7=8", "out_8=9"]);
  assert.equal(fxState.value.bypass[6], false);
  assert.equal(fxState.value.bypass[1], true, "modules without a strip stay bypassed");
  assert.equal(sent.filter((p) => p.module === "eq_parametric").length, 2 * 5 + 12 * 4);
});

test("loading from the list sets the current name; failures change nothing", async () => {
  const f = fakeInvoker({ load_fx_preset: (a: any) => (a.name === "bad" ? "[1]" : JSON.stringify({ version: 1 })) });
  setFxInvoker(() => f.fn);
  await loadPreset({ name: "good", isFactory: true });
  assert.equal(fxState.value.currentPreset, "good");
  assert.deepEqual(f.of("load_fx_preset")[0].args, { name: "good", isFactory: true, checkAppSnapshot: false });
  const w = captureWarnings();
  await loadPreset({ name: "bad", isFactory: false });
  w.restore();
  assert.equal(fxState.value.currentPreset, "good");
  assert.deepEqual(w.lines, ["[FX-PRESET] load failed bad FX preset must be a JSON object"]);
});

test("neighbours wrap and names are filtered; an empty name saves as my fx", async () => {
  const list = [{ name: "a", isFactory: false }, { name: "b", isFactory: false }];
  assert.equal(neighbourPreset(list, "b", 1)?.name, "a");
  assert.equal(neighbourPreset(list, "zz", 1)?.name, "a");
  assert.equal(neighbourPreset(list, "zz", -1)?.name, "b");
  assert.equal(neighbourPreset([], "a", 1), undefined);
  assert.equal(cleanPresetName("warm! (v2)_é-x"), "warm (v2)_-x");
  const f = fakeInvoker({ fx_get_module_output_gain_db: 0 });
  setFxInvoker(() => f.fn);
  fxValues.value = { ...fxValues.value, gainKnob: 7 };
  await savePreset("  !!  ");
  const save = f.of("save_fx_preset")[0].args as any;
  assert.equal(save.name, "my fx.json");
  assert.equal(save.content, JSON.stringify({ version: 1, params: { gainKnob: 7 } }, null, 2));
  assert.equal(fxState.value.currentPreset, "my fx");
  assert.ok(f.names().includes("list_fx_presets"));
});

test("a save that fails says why and changes nothing; one that works says nothing", async () => {
  const f = fakeInvoker({ fx_get_module_output_gain_db: 0, save_fx_preset: new Error("Failed to write fx preset file: No space left on device") });
  setFxInvoker(() => f.fn);
  const w = captureWarnings();
  const why = await savePreset("warm");
  w.restore();
  assert.equal(why, "Failed to write fx preset file: No space left on device");
  assert.equal(fxState.value.currentPreset, undefined);
  assert.ok(!f.names().includes("list_fx_presets"));
  f.answers.save_fx_preset = "/presets/warm.json";
  assert.equal(await savePreset("warm"), undefined);
  assert.equal(fxState.value.currentPreset, "warm");
});
