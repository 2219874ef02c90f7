// Effect presets: the insert section of the effects panel as a small JSON text holding only what
// differs from the baseline, its reading and merging, and the apply sequence.
import { signal } from "@preact/signals";
import {
  BASELINE, MODULES, NO_STRIP, currentFxInvoker, fxAwait, fxFiles, fxState, fxValues, loadFile, sendBypass, sendParamValue,
  setParam, setReverbLength, applyDriveKind, applySlaves, type ParamValue,
} from "./fxPanel";
import { AUTO_CAPABLE, autoOn, dispatchAgRelease, outputGains, setPresetApplying } from "./fxStrips";

export interface EqBand {
  enabled: boolean;
  hidden: boolean;
  type: "hpf" | "peak" | "lpf";
  mode: "filter" | "shelf";
  freq: number;
  gain: number;
  q: number;
  channel: "stereo" | "mid" | "side";
}

export interface FxPresetFile {
  version: number;
  params?: Record<string, ParamValue>;
  routes?: number[];
  streamGains?: number[];
  bypass?: Record<string, boolean>;
  autoEnabled?: Record<string, boolean>;
  nam?: string;
  cab?: string;
  reverbIr?: string;
  namOutputGainDb?: number;
  moduleOutGains?: number[];
  eqBands?: EqBand[];
}

/** A read record merged onto the baseline: every field present. */
export interface FxPresetRecord {
  params: Record<string, ParamValue>;
  routes: number[];
  streamGains: number[];
  bypass: boolean[];
  autoEnabled: boolean[];
  nam: string | undefined;
  cab: string | undefined;
  reverbIr: string | undefined;
  namOutputGainDb: number | undefined;
  moduleOutGains: number[] | undefined;
  eqBands: EqBand[] | undefined;
}

export const BASE_ROUTES = [1, 2, 2, 2];
export const BASE_AUTO = [true, true, false, false, false, true, false, false, true, true, false, false];
export const MASTER_KEYS = [
  "ottCompDown", "ottCompUp", "ottDepth", "ottLo", "ottMid", "ottHi", "ottLowMidFreq", "ottMidHighFreq",
  "limiterType", "modernDrivePct", "limiterTapeDrive", "limiterScope", "limiterGirth", "shaperBoost",
];
const MASTER_MODULES = [9, 10, 11];

export function defaultBands(): EqBand[] {
  const band = (type: EqBand["type"], freq: number, q: number, enabled: boolean, hidden: boolean): EqBand => ({ enabled, hidden, type, mode: "filter", freq, gain: 0, q, channel: "stereo" });
  return [
    band("hpf", 80, 0.707, false, false),
    band("peak", 200, 1, true, false),
    band("peak", 1000, 1, true, false),
    band("peak", 5000, 1, true, false),
    ...Array.from({ length: 9 }, () => band("peak", 1000, 1, false, true)),
    band("lpf", 10000, 0.707, false, false),
  ];
}

export function baselineRecord(): FxPresetRecord {
  return {
    params: { ...BASELINE },
    routes: BASE_ROUTES.slice(),
    streamGains: [0, 0, 0, 0],
    bypass: Array.from({ length: MODULES }, () => true),
    autoEnabled: BASE_AUTO.slice(),
    nam: undefined,
    cab: undefined,
    reverbIr: undefined,
    namOutputGainDb: undefined,
    moduleOutGains: undefined,
    eqBands: undefined,
  };
}

/** Master-section values and modules 9..11 back to the baseline. */
export function saveTransform(r: FxPresetRecord): FxPresetRecord {
  const out = { ...r, params: { ...r.params }, bypass: r.bypass.slice(), autoEnabled: r.autoEnabled.slice(), moduleOutGains: r.moduleOutGains?.slice() };
  for (const k of MASTER_KEYS) out.params[k] = BASELINE[k];
  for (const m of MASTER_MODULES) {
    out.bypass[m] = true;
    out.autoEnabled[m] = BASE_AUTO[m];
    if (out.moduleOutGains) out.moduleOutGains[m] = 0;
  }
  return out;
}

const sameArray = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Only what differs from the baseline. */
export function presetDiff(r: FxPresetRecord): FxPresetFile {
  const base = baselineRecord();
  const f: FxPresetFile = { version: 1 };
  const params: Record<string, ParamValue> = {};
  for (const [k, v] of Object.entries(r.params)) if (BASELINE[k] !== v) params[k] = v;
  if (Object.keys(params).length > 0) f.params = params;
  if (!sameArray(r.routes, base.routes)) f.routes = r.routes.slice();
  if (!sameArray(r.streamGains, base.streamGains)) f.streamGains = r.streamGains.slice();
  const bypass: Record<string, boolean> = {};
  r.bypass.forEach((b, i) => b !== base.bypass[i] && (bypass[String(i)] = b));
  if (Object.keys(bypass).length > 0) f.bypass = bypass;
  const auto: Record<string, boolean> = {};
  r.autoEnabled.forEach((b, i) => b !== base.autoEnabled[i] && (auto[String(i)] = b));
  if (Object.keys(auto).length > 0) f.autoEnabled = auto;
  if (r.nam !== undefined) f.nam = r.nam;
  if (r.cab !== undefined) f.cab = r.cab;
  if (r.reverbIr !== undefined) f.reverbIr = r.reverbIr;
  if (r.nam !== undefined && r.namOutputGainDb !== undefined) f.namOutputGainDb = r.namOutputGainDb;
  if (r.moduleOutGains && r.moduleOutGains.some((g) => g !== 0)) f.moduleOutGains = r.moduleOutGains.slice();
  if (r.eqBands && r.eqBands.length > 0) f.eqBands = r.eqBands;
  return f;
}

export const presetText = (f: FxPresetFile) => JSON.stringify(f, null, 2);

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const indexKey = (k: string) => /^(0|[1-9]\d?)$/.test(k) && Number(k) < MODULES;

/** Parses and merges a preset text onto the baseline. */
export function readPreset(text: string): FxPresetRecord {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    throw new Error("FX preset must be a JSON object");
  }
  if (!isObj(v)) throw new Error("FX preset must be a JSON object");
  const r = baselineRecord();
  if (isObj(v.params)) Object.assign(r.params, v.params);
  if (Array.isArray(v.routes) && v.routes.length === 4) r.routes = v.routes.map(Number);
  if (Array.isArray(v.streamGains) && v.streamGains.length === 4) r.streamGains = v.streamGains.map(Number);
  for (const [field, target] of [["bypass", r.bypass], ["autoEnabled", r.autoEnabled]] as const) {
    const o = v[field];
    if (!isObj(o)) continue;
    for (const [k, b] of Object.entries(o)) if (indexKey(k) && typeof b === "boolean") target[Number(k)] = b;
  }
  for (const k of ["nam", "cab", "reverbIr"] as const) if (typeof v[k] === "string") r[k] = v[k] as string;
  if (typeof v.namOutputGainDb === "number") r.namOutputGainDb = v.namOutputGainDb;
  if (Array.isArray(v.moduleOutGains) && v.moduleOutGains.length === 12) r.moduleOutGains = v.moduleOutGains.map(Number);
  if (Array.isArray(v.eqBands) && v.eqBands.length > 0) r.eqBands = v.eqBands as EqBand[];
  return r;
}

const stem = (path: string | undefined) => (path ? (path.split(/[/\\]/).pop() ?? "").replace(/\.[^.]*$/, "") : undefined);

let lastBands: EqBand[] | undefined;
/** Waits for one page update. */
let nextFrame: () => Promise<void> = () => new Promise((r) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => r()) : setTimeout(r, 0)));
export function setFrameWait(fn: () => Promise<void>): void {
  nextFrame = fn;
}

/** The panel's current state as a record (before the save transform). */
export async function snapshot(): Promise<FxPresetRecord> {
  const s = fxState.value;
  const v = fxValues.value;
  const f = fxFiles.value;
  const params: Record<string, ParamValue> = {};
  for (const k of Object.keys(BASELINE)) params[k] = v[k];
  params.shaperBoost = s.limiterBoost;
  params.ottCompDown = s.ottCompDown;
  params.ottCompUp = s.ottCompUp;
  params.ottDepth = s.ottDepth;
  const gains: number[] = [];
  let complete = true;
  for (let m = 0; m < MODULES && complete; m++) {
    let got: number | undefined;
    for (let attempt = 0; attempt < 6 && got === undefined; attempt++) {
      const g = await fxAwait("fx_get_module_output_gain_db", { module: m });
      if (typeof g === "number" && Number.isFinite(g)) got = g;
      else if (attempt < 5) await nextFrame();
    }
    if (got === undefined) complete = false;
    else gains.push(m === 10 ? 0 : Math.round(got * 100) / 100);
  }
  const t = String(v.compType);
  const compEntry = t === "vintage" ? "compOutVintage" : t === "limiter" ? "compOutLimiter" : "compOutDigital";
  if (complete) params[compEntry] = gains[1];
  return {
    params,
    routes: s.routes.slice(),
    streamGains: s.streamGains.slice(),
    bypass: s.bypass.slice(),
    autoEnabled: autoOn.value.slice(),
    nam: stem(f.namPath),
    cab: stem(f.irPath),
    reverbIr: stem(f.reverbPath),
    namOutputGainDb: undefined,
    moduleOutGains: complete ? gains : undefined,
    eqBands: lastBands,
  };
}

const clampNum = (v: unknown, lo: number, hi: number, dflt: number) => (typeof v === "number" && Number.isFinite(v) ? Math.min(hi, Math.max(lo, v)) : dflt);

export function sendBand(i: number, b: EqBand): void {
  const d = defaultBands()[Math.min(13, Math.max(0, i))];
  const freq = clampNum(b.freq, 30, 20000, d.freq);
  const gain = clampNum(b.gain, -12, 12, d.gain);
  const q = clampNum(b.q, 0.1, 10, d.q);
  const channel = b.channel === "mid" ? 1 : b.channel === "side" ? 2 : 0;
  const eq = (param: string, value: number) => setParam("eq_parametric", param, value);
  if (b.type === "hpf" || b.type === "lpf") {
    const p = b.type + "_";
    const shelf = b.enabled && b.mode === "shelf";
    eq(p + "mode", shelf ? 1 : 0);
    eq(p + "gain", b.mode === "shelf" ? gain : 0);
    eq(p + "freq", b.enabled ? freq : b.type === "hpf" ? 20 : 20000);
    eq(p + "q", q);
    eq(p + "channel", channel);
    return;
  }
  const n = i - 1;
  eq(`band_${n}_freq`, freq);
  eq(`band_${n}_gain`, b.enabled ? gain : 0);
  eq(`band_${n}_q`, q);
  eq(`band_${n}_channel`, channel);
}

const INSERT_ORDER_A = ["filterIn", "filterOut", "lowCut", "highCut", "eq3Lo", "eq3Mid", "eq3Hi", "compOutVintage", "compOutDigital", "compOutLimiter",
  "digThresh", "digAttack", "digKnee", "digRelease", "digRatio", "vintageDrive", "vintageSpeed"];
const INSERT_ORDER_B = ["namPostFx", "chorusMix", "chorusSpeed", "delayNote", "delayPingPong", "delayFb", "delayMix", "reverbType", "reverbPredelayMs",
  "reverbWet", "reverbRegen", "reverbTailLo", "reverbTailMid", "reverbTailHi"];

let applyTimer: ReturnType<typeof setTimeout> | undefined;

/** Loads a merged record into the panel and the back end. */
export async function applyPreset(r: FxPresetRecord): Promise<void> {
  setPresetApplying(true);
  if (applyTimer) clearTimeout(applyTimer);
  try {
    for (const [name, kind, resolveKind] of [[r.nam, "nam", "nam"], [r.cab, "ir", "cab"], [r.reverbIr, "reverb", "rev"]] as const) {
      if (name === undefined) continue;
      const path = await fxAwait("fx_resolve_asset", { kind: resolveKind, name });
      if (typeof path === "string" && path !== "") await loadFile(kind, path);
    }
    const routes = BASE_ROUTES.slice();
    for (let s = 0; s < 4; s++) {
      void fxAwait("fx_set_route", { stream: s, route: routes[s] });
      void fxAwait("fx_set_stream_gain", { stream: s, db: 0 });
    }
    fxState.value = { ...fxState.value, routes, streamGains: [0, 0, 0, 0] };
    const set = (k: string) => {
      fxValues.value = { ...fxValues.value, [k]: r.params[k] };
      sendParamValue(k, r.params[k]);
    };
    for (const k of INSERT_ORDER_A) set(k);
    fxValues.value = { ...fxValues.value, compType: r.params.compType };
    const t = String(r.params.compType);
    await fxAwait("fx_set_param", { module: "comp", param: "type_" + (t === "limiter" ? "digital" : t), value: 0 });
    const compEntry = t === "vintage" ? "compOutVintage" : t === "limiter" ? "compOutLimiter" : "compOutDigital";
    await fxAwait("fx_set_param", { module: "gain", param: "out_1", value: Number(r.params[compEntry]) });
    for (const k of INSERT_ORDER_B) {
      if (k === "chorusSpeed") fxValues.value = { ...fxValues.value, chorusDepth: r.params.chorusDepth };
      set(k);
    }
    fxValues.value = { ...fxValues.value, reverbAtMax: r.params.reverbAtMax };
    const len = Number(r.params.reverbLenSec);
    const full = fxFiles.value.reverbFullSec;
    if (r.params.reverbAtMax === false && len > 0 && full !== undefined) setReverbLength(Math.min(len, full));
    const auto = autoOn.value.slice();
    for (let m = 0; m <= 8; m++) {
      auto[m] = AUTO_CAPABLE.has(m) ? r.autoEnabled[m] : false;
      if (fxState.value.bypass[m] !== r.bypass[m]) sendBypass(m, r.bypass[m]);
    }
    autoOn.value = auto;
    for (const m of NO_STRIP) if (!fxState.value.bypass[m]) sendBypass(m, true);
    const bands = r.eqBands ?? defaultBands();
    bands.forEach((b, i) => sendBand(i, b));
    lastBands = r.eqBands;
    await nextFrame();
    if (r.nam !== undefined) {
      fxValues.value = { ...fxValues.value, gainKnob: r.params.gainKnob, pedalGain: r.params.pedalGain };
      sendParamValue("gainKnob", r.params.gainKnob);
      sendParamValue("pedalGain", r.params.pedalGain);
      applySlaves();
    } else applyDriveKind(true);
    if (r.moduleOutGains) {
      setParam("gain", "out_10", 0);
      for (let m = 0; m <= 8; m++) setParam("gain", "out_" + m, r.moduleOutGains[m]);
      const g = outputGains.value.slice();
      g[0] = r.moduleOutGains[0];
      outputGains.value = g;
      fxValues.value = { ...fxValues.value, [compEntry]: r.moduleOutGains[1] };
      dispatchAgRelease();
    }
  } finally {
    applyTimer = setTimeout(() => setPresetApplying(false), 400);
  }
}


// ---- list, load, save ----

export interface PresetEntry {
  name: string;
  isFactory: boolean;
}
export const presetList = signal<PresetEntry[]>([]);

export async function refreshPresetList(): Promise<PresetEntry[]> {
  const r = await fxAwait("list_fx_presets");
  const list = Array.isArray(r)
    ? r.filter((e): e is { name: string; is_factory?: unknown } => isObj(e) && typeof e.name === "string").map((e) => ({ name: e.name, isFactory: e.is_factory === true }))
    : [];
  presetList.value = list;
  return list;
}

export async function loadPreset(entry: PresetEntry): Promise<void> {
  try {
    const text = await fxAwait("load_fx_preset", { name: entry.name, isFactory: entry.isFactory, checkAppSnapshot: false });
    if (typeof text !== "string") throw new Error("no preset text");
    const rec = readPreset(text);
    await applyPreset(rec);
    fxState.value = { ...fxState.value, currentPreset: entry.name };
  } catch (e) {
    console.warn("[FX-PRESET] load failed", entry.name, e);
  }
}

/** ▲ (−1) / ▼ (+1): the neighbouring preset, wrapping; outside the list ▼ takes the first, ▲ the last. */
export function neighbourPreset(list: readonly PresetEntry[], current: string | undefined, delta: -1 | 1): PresetEntry | undefined {
  if (list.length === 0) return undefined;
  const i = list.findIndex((e) => e.name === current);
  if (i < 0) return delta > 0 ? list[0] : list[list.length - 1];
  return list[(i + delta + list.length) % list.length];
}

export async function stepPreset(delta: -1 | 1): Promise<void> {
  let list = presetList.value;
  if (list.length === 0) list = await refreshPresetList();
  const next = neighbourPreset(list, fxState.value.currentPreset, delta);
  if (next) await loadPreset(next);
}

/** Letters A–Z/a–z, digits, space, "_", "(", ")" and "-". */
export const cleanPresetName = (s: string) => s.replace(/[^A-Za-z0-9 _()\-]/g, "");

/** Saves the panel as a preset; resolves to why it could not be saved, or undefined once it is. */
export async function savePreset(typed: string): Promise<string | undefined> {
  const name = cleanPresetName(typed).trim() || "my fx";
  try {
    const text = presetText(presetDiff(saveTransform(await snapshot())));
    await fxAwaitStrict("save_fx_preset", { name: name + ".json", content: text });
  } catch (e) {
    console.warn("[FX-PRESET] save failed", name, e);
    const why = e instanceof Error ? e.message : String(e);
    return why === "" ? "the preset could not be saved" : why;
  }
  fxState.value = { ...fxState.value, currentPreset: name };
  await refreshPresetList();
  return undefined;
}

async function fxAwaitStrict(command: string, args: Record<string, unknown>): Promise<unknown> {
  const fn = currentFxInvoker();
  if (!fn) throw new Error("not inside the desktop program");
  return fn(command, args);
}

/** Back to a fresh page (tests). */
export function resetPresets(): void {
  lastBands = undefined;
  presetList.value = [];
}

