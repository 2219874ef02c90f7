// The output effects panel's state and its commands to the effect host: the start sequence, the
// per-control sends, slaved bypass flags, the amp/cabinet/reverb files and the reverb length.
import { signal } from "@preact/signals";
import type { InvokeFn } from "../shell/ipc";
import {
  PEDAL_OFF, cleanAssetName, delayTimeValue, isCleanOrBass, limiterShape, modernDriveDb, namInputGainDb, saturatorDrive, shelfValue,
  type DelayNote,
} from "./fxParams";

export const MODULES = 12;
export const NO_STRIP = [1, 5, 8] as const;

export interface FxPanelState {
  open: boolean;
  bypass: boolean[];
  limiterBoost: number;
  ottCompDown: number;
  ottCompUp: number;
  ottDepth: number;
  routes: number[];
  streamGains: number[];
  currentPreset: string | undefined;
  sampleRate: number;
}

export const initialBypass = () => Array.from({ length: MODULES }, (_, i) => i !== 9 && i !== 11);
const initialState = (): FxPanelState => ({
  open: false,
  bypass: initialBypass(),
  limiterBoost: 0,
  ottCompDown: 50,
  ottCompUp: 50,
  ottDepth: 50,
  routes: [1, 2, 2, 2],
  streamGains: [0, 0, 0, 0],
  currentPreset: undefined,
  sampleRate: 48000,
});
export const fxState = signal<FxPanelState>(initialState());
const setState = (p: Partial<FxPanelState>) => (fxState.value = { ...fxState.value, ...p });

export type ParamValue = number | string | boolean;
/** The baseline of every parameter key (also the baseline of effect presets). */
export const BASELINE: Readonly<Record<string, ParamValue>> = {
  filterIn: 0, filterOut: 0, lowCut: 0, highCut: 1, eq3Lo: 0, eq3Mid: 0, eq3Hi: 0,
  compType: "digital", compOutVintage: 0, compOutDigital: 0, compOutLimiter: 0,
  digThresh: -15, digAttack: 1, digKnee: 5, digRelease: 50, digRatio: 4, vintageDrive: 0, vintageSpeed: 0,
  gainKnob: 10, pedalGain: 0, namPostFx: false, chorusMix: 0.25, chorusSpeed: 0.5, chorusDepth: 1,
  delayNote: "8", delayPingPong: false, delayFb: 0.5, delayMix: 0.2,
  reverbType: "ir", reverbPredelayMs: 20, reverbWet: 0.2, reverbRegen: 0.25, reverbTailLo: 0, reverbTailMid: 0, reverbTailHi: 0,
  reverbAtMax: true, reverbLenSec: 0,
  ottCompDown: 50, ottCompUp: 50, ottDepth: 50, ottLo: 0, ottMid: 0, ottHi: 0, ottLowMidFreq: 350, ottMidHighFreq: 1000,
  limiterType: "mastering2", modernDrivePct: 30, limiterTapeDrive: 0.25, limiterScope: 50, limiterGirth: 50, shaperBoost: 0,
};
/** Where the panel's own start differs from the baseline. */
const PANEL_START: Record<string, ParamValue> = { ottLowMidFreq: 88, ottMidHighFreq: 2500 };

/** The module index each parameter key belongs to (for calibration and bypass-all). */
export const PARAM_MODULE: Record<string, number> = {
  filterIn: 0, filterOut: 0, lowCut: 0, highCut: 0, eq3Lo: 0, eq3Mid: 0, eq3Hi: 0,
  compType: 1, compOutVintage: 1, compOutDigital: 1, compOutLimiter: 1, digThresh: 1, digAttack: 1, digKnee: 1, digRelease: 1, digRatio: 1,
  vintageDrive: 1, vintageSpeed: 1, pedalGain: 2, gainKnob: 3, namPostFx: 3, chorusMix: 5, chorusSpeed: 5, chorusDepth: 5,
  delayNote: 6, delayPingPong: 6, delayFb: 6, delayMix: 6, reverbType: 7, reverbPredelayMs: 7, reverbWet: 7, reverbRegen: 7,
  reverbTailLo: 7, reverbTailMid: 7, reverbTailHi: 7, reverbAtMax: 7, reverbLenSec: 7,
  ottCompDown: 9, ottCompUp: 9, ottDepth: 9, ottLo: 9, ottMid: 9, ottHi: 9, ottLowMidFreq: 9, ottMidHighFreq: 9,
  limiterType: 11, modernDrivePct: 11, limiterTapeDrive: 11, limiterScope: 11, limiterGirth: 11, shaperBoost: 10,
};

export interface FxFiles {
  namPath: string | undefined;
  irPath: string | undefined;
  reverbPath: string | undefined;
  namName: string;
  irName: string;
  reverbName: string;
  /** Full length of the loaded reverb impulse in seconds, or undefined without one. */
  reverbFullSec: number | undefined;
}
export const fxFiles = signal<FxFiles>({ namPath: undefined, irPath: undefined, reverbPath: undefined, namName: "", irName: "", reverbName: "", reverbFullSec: undefined });
const setFiles = (p: Partial<FxFiles>) => (fxFiles.value = { ...fxFiles.value, ...p });

export const fxValues = signal<Record<string, ParamValue>>({ ...BASELINE, ...PANEL_START });

// ---- command access ----

let invoker: () => InvokeFn | undefined = () => undefined;
export function setFxInvoker(fn: () => InvokeFn | undefined): void {
  invoker = fn;
}
export const currentFxInvoker = () => invoker();

/** Fire-and-forget: a failure only warns. */
export function fxFire(command: string, args?: Record<string, unknown>): void {
  const fn = invoker();
  if (!fn) return;
  fn(command, args).catch((e) => console.warn("[FX IPC] fx_" + command.replace(/^fx_/, "") + " failed:", e));
}

/** Awaited call whose failure gives undefined. */
export async function fxAwait(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const fn = invoker();
  if (!fn) return undefined;
  try {
    return await fn(command, args);
  } catch {
    return undefined;
  }
}

export const setParam = (module: string, param: string, value: number) => fxFire("fx_set_param", { module, param, value });

// ---- change notifications (auto-gain scheduling, bypass-all bookkeeping) ----

type ChangeListener = (module: number, programmatic: boolean, calibrates: boolean) => void;
const listeners: ChangeListener[] = [];
export function onModuleChanged(l: ChangeListener): () => void {
  listeners.push(l);
  return () => void listeners.splice(listeners.indexOf(l) >>> 0, 1);
}
export function notifyChanged(module: number, programmatic: boolean, calibrates = true): void {
  for (const l of [...listeners]) l(module, programmatic, calibrates);
}

// ---- bypass ----

export function sendBypass(module: number, bypassed: boolean): void {
  const b = fxState.value.bypass.slice();
  b[module] = bypassed;
  setState({ bypass: b });
  fxFire("fx_set_bypass", { module, bypassed });
}

function setSlaved(module: number, bypassed: boolean): void {
  if (fxState.value.bypass[module] !== bypassed) sendBypass(module, bypassed);
}

/** Brings the cabinet, pedal and saturator flags in line with their masters. */
export function applySlaves(): void {
  const s = fxState.value;
  const v = fxValues.value;
  setSlaved(4, s.bypass[3]);
  setSlaved(2, s.bypass[3] || Number(v.pedalGain) <= PEDAL_OFF);
  setSlaved(10, s.bypass[11] || s.limiterBoost <= 0.001);
}

export function toggleBypass(module: number): void {
  sendBypass(module, !fxState.value.bypass[module]);
  applySlaves();
}

// ---- parameter sends ----

/** Sends what the control for `key` sends for value `v`. */
export function sendParamValue(key: string, v: ParamValue): void {
  const n = Number(v);
  const vals = fxValues.value;
  switch (key) {
    case "filterIn": return setParam("gain", "in_0", n);
    case "filterOut": return setParam("gain", "out_0", n);
    case "lowCut": return setParam("xhighpass", "freq", n);
    case "highCut": return setParam("ylowpass", "freq", n);
    case "eq3Lo": return setParam("eq3", "lo", shelfValue(n));
    case "eq3Mid": return setParam("eq3", "mid", shelfValue(n));
    case "eq3Hi": return setParam("eq3", "hi", shelfValue(n));
    case "gainKnob": return setParam("nam", "input_gain", namInputGainDb(n));
    case "pedalGain": return setParam("centaur", "gain", Math.max(PEDAL_OFF, n));
    case "namPostFx": return setParam("nam", "post_fx", v ? 1 : 0);
    case "delayNote": return setParam("delay", "time", delayTimeValue(v as DelayNote, fxState.value.sampleRate));
    case "delayPingPong": return setParam("delay", "ping_pong", v ? 1 : 0);
    case "delayFb": return setParam("delay", "feedback", n);
    case "delayMix": return setParam("delay", "dry_wet", n);
    case "reverbPredelayMs": return setParam("reverb", "predelay_ms", n);
    case "reverbWet": return setParam("reverb", "wetness", n);
    case "reverbRegen": return setParam("reverb", "regen", n);
    case "reverbTailLo": return setParam("reverb", "tail_lo", shelfValue(n));
    case "reverbTailMid": return setParam("reverb", "tail_mid", shelfValue(n));
    case "reverbTailHi": return setParam("reverb", "tail_hi", shelfValue(n));
    case "ottCompDown": return setParam("ott", "comp_depth", n / 100);
    case "ottCompUp": return setParam("ott", "lift_depth", (n / 100) * 0.5);
    case "ottDepth": return setParam("ott", "depth", n / 100);
    case "ottLo": return setParam("ott", "lo_gain", n);
    case "ottMid": return setParam("ott", "mid_gain", n);
    case "ottHi": return setParam("ott", "hi_gain", n);
    case "ottLowMidFreq": return setParam("ott", "low_mid_freq", n);
    case "ottMidHighFreq": return setParam("ott", "mid_high_freq", n);
    case "modernDrivePct": return setParam("gain", "in_11", modernDriveDb(n));
    case "limiterTapeDrive": return setParam("limiter", "drive", n);
    case "limiterScope": return setParam("limiter", "scope", limiterShape(n));
    case "limiterGirth": return setParam("limiter", "girth", limiterShape(n));
    case "shaperBoost": return setParam("inflamer", "drive", saturatorDrive(n));
    case "chorusMix": return setParam("chorus", "dry_wet", n);
    case "chorusSpeed":
    case "chorusDepth": {
      const s = Number(key === "chorusSpeed" ? v : vals.chorusSpeed);
      const d = Number(key === "chorusDepth" ? v : vals.chorusDepth);
      setParam("chorus", "speed", s * 0.55);
      return setParam("chorus", "depth", d * (1 - 0.825 * s));
    }
    case "compType": return setParam("comp", "type_" + (v === "limiter" ? "digital" : String(v)), 0);
    case "compOutVintage": case "compOutDigital": case "compOutLimiter": {
      const t = String(vals.compType);
      const entry = t === "vintage" ? "compOutVintage" : t === "limiter" ? "compOutLimiter" : "compOutDigital";
      if (entry === key) setParam("gain", "out_1", n);
      return;
    }
    case "digThresh": return setParam("comp", "digital_threshold", n);
    case "digAttack": return setParam("comp", "digital_attack", n);
    case "digKnee": return setParam("comp", "digital_knee", n);
    case "digRelease": return setParam("comp", "digital_release", n);
    case "digRatio": return setParam("comp", "digital_ratio", n);
    case "vintageDrive": return setParam("comp", "vintage_input", n);
    case "vintageSpeed": return setParam("comp", "vintage_speed", 1 - n);
    default:
      return;
  }
}

/** A control changed: keep the value, send it, apply side effects and notify the panel. */
export function changeParam(key: string, v: ParamValue, programmatic = false): void {
  const prev = fxValues.value[key];
  fxValues.value = { ...fxValues.value, [key]: v };
  if (key === "limiterType") void chooseLimiterType(String(v));
  else if (key === "delayPingPong") {
    sendParamValue(key, v);
    if (v && Number(fxValues.value.delayFb) < 0.3) changeParam("delayFb", 0.3, programmatic);
  } else if (key === "shaperBoost") {
    setState({ limiterBoost: Number(v) });
    sendParamValue(key, v);
    applySlaves();
  } else if (key === "pedalGain") {
    sendParamValue(key, v);
    applySlaves();
  } else if (key === "gainKnob") {
    if (prev !== v || programmatic) sendParamValue(key, v);
  } else if (key === "reverbLenSec") {
    setReverbLength(Number(v));
  } else sendParamValue(key, v);
  if (key === "ottCompDown" || key === "ottCompUp" || key === "ottDepth") setState({ [key]: Number(v) } as Partial<FxPanelState>);
  const m = PARAM_MODULE[key];
  // The input and output gains of a module never start its calibration.
  if (m !== undefined) notifyChanged(m, programmatic, key !== "filterIn" && key !== "filterOut");
}

export async function chooseLimiterType(type: string): Promise<void> {
  fxValues.value = { ...fxValues.value, limiterType: type };
  await fxAwait("fx_set_param", { module: "limiter", param: "type_" + type, value: 0 });
  setParam("gain", "in_11", type === "tapehack2" ? 0 : modernDriveDb(Number(fxValues.value.modernDrivePct)));
}

// ---- amp drive ----

let driveKind: "pedal" | "nam" | undefined;

/** After a model load (or at start): the Drive knob's target follows the model's name. */
export function applyDriveKind(force = false, pedalOff = false): void {
  const kind = isCleanOrBass(fxFiles.value.namName) ? "pedal" : "nam";
  if (kind === driveKind && !force) return;
  driveKind = kind;
  if (kind === "pedal") setGainKnob(10);
  else setGainKnob(7);
  if ((kind === "nam" || pedalOff) && Number(fxValues.value.pedalGain) > PEDAL_OFF) {
    fxValues.value = { ...fxValues.value, pedalGain: PEDAL_OFF };
    setParam("centaur", "gain", PEDAL_OFF);
  }
  applySlaves();
}

function setGainKnob(v: number): void {
  if (fxValues.value.gainKnob === v && driveSentOnce) return;
  driveSentOnce = true;
  fxValues.value = { ...fxValues.value, gainKnob: v };
  setParam("nam", "input_gain", namInputGainDb(v));
}
let driveSentOnce = false;

export const drivesPedal = () => isCleanOrBass(fxFiles.value.namName);

// ---- files ----

async function loadNam(path: string): Promise<boolean> {
  const fn = invoker();
  if (!fn) return false;
  try {
    const name = await fn("fx_load_nam", { path });
    setFiles({ namPath: path, namName: cleanAssetName(typeof name === "string" ? name : path, true) });
    return true;
  } catch {
    return false;
  }
}

async function loadIr(path: string): Promise<boolean> {
  const fn = invoker();
  if (!fn) return false;
  try {
    const name = await fn("fx_load_ir", { path });
    setFiles({ irPath: path, irName: cleanAssetName(typeof name === "string" ? name : path, false) });
    return true;
  } catch {
    return false;
  }
}

async function loadReverb(path: string): Promise<boolean> {
  const fn = invoker();
  if (!fn) return false;
  try {
    const name = await fn("fx_load_reverb_ir", { path });
    setFiles({ reverbPath: path, reverbName: cleanAssetName(typeof name === "string" ? name : path, true) });
  } catch {
    return false;
  }
  await readReverbInfo();
  return true;
}

export async function loadFile(kind: "nam" | "ir" | "reverb", path: string): Promise<boolean> {
  if (kind === "nam") {
    const ok = await loadNam(path);
    if (ok) applyDriveKind(true, true);
    return ok;
  }
  return kind === "ir" ? loadIr(path) : loadReverb(path);
}

let reverbUserSec: number | undefined;

async function readReverbInfo(): Promise<void> {
  const info = await fxAwait("fx_get_reverb_ir_info");
  if (Array.isArray(info) && typeof info[0] === "number" && typeof info[1] === "number" && info[1] > 0) {
    setFiles({ reverbFullSec: info[0] / info[1] });
    sendReverbLength();
  } else setFiles({ reverbFullSec: undefined });
}

export function reverbChosenSec(): number | undefined {
  const full = fxFiles.value.reverbFullSec;
  if (full === undefined) return undefined;
  if (fxValues.value.reverbAtMax || reverbUserSec === undefined) return full;
  return Math.min(reverbUserSec, full);
}

function sendReverbLength(): void {
  const full = fxFiles.value.reverbFullSec;
  const chosen = reverbChosenSec();
  if (full === undefined || chosen === undefined || full <= 0) return;
  setParam("reverb", "ir_length", chosen / full);
}

export function setReverbLength(sec: number): void {
  const full = fxFiles.value.reverbFullSec;
  if (full === undefined) return;
  if (Math.abs(sec - full) <= 0.05) fxValues.value = { ...fxValues.value, reverbAtMax: true, reverbLenSec: full };
  else {
    reverbUserSec = sec;
    fxValues.value = { ...fxValues.value, reverbAtMax: false, reverbLenSec: sec };
  }
  sendReverbLength();
}

/** ◂ / ▸ beside a file: the next file of the same kind in its folder. */
export async function stepFile(kind: "nam" | "ir" | "reverb", delta: -1 | 1): Promise<void> {
  const f = fxFiles.value;
  const current = kind === "nam" ? f.namPath : kind === "ir" ? f.irPath : f.reverbPath;
  if (!current) return;
  const next = await fxAwait("fx_adjacent_path", { current, extensions: kind === "nam" ? ["nam", "namb"] : ["wav"], delta });
  if (typeof next === "string" && next !== "") await loadFile(kind, next);
}

async function loadDefaults(): Promise<void> {
  if (!fxFiles.value.namPath) {
    const p = await fxAwait("fx_default_nam_path");
    if (typeof p === "string" && p !== "") {
      if (await loadNam(p)) applyDriveKind();
    }
  }
  if (!fxFiles.value.irPath) {
    const p = await fxAwait("fx_default_cab_ir_path");
    if (typeof p === "string" && p !== "") await loadIr(p);
  }
  if (!fxFiles.value.reverbPath) {
    const p = await fxAwait("fx_default_reverb_ir_path");
    if (typeof p === "string" && p !== "") await loadReverb(p);
  }
}

// ---- start, opening, audio restarts ----

async function readSampleRate(): Promise<number> {
  const r = await fxAwait("get_audio_sample_rate");
  return typeof r === "number" && r > 0 && Number.isFinite(r) ? r : 48000;
}

function forceNoStripBypassed(send: boolean): void {
  const b = fxState.value.bypass.slice();
  for (const m of NO_STRIP) b[m] = true;
  setState({ bypass: b });
  if (send) for (const m of NO_STRIP) fxFire("fx_set_bypass", { module: m, bypassed: true });
}

/** The panel's start at page start, before it is first opened. */
export async function startFxPanel(): Promise<void> {
  forceNoStripBypassed(true);
  const routes = [1, 2, 2, 2];
  for (let s = 0; s < 4; s++) {
    fxFire("fx_set_route", { stream: s, route: routes[s] });
    fxFire("fx_set_stream_gain", { stream: s, db: 0 });
  }
  setState({ routes, streamGains: [0, 0, 0, 0] });
  setState({ sampleRate: await readSampleRate() });
  const s = fxState.value;
  const steps: [string, string, number][] = [
    ["comp", "type_digital", 0], ["comp", "digital_ratio", 4], ["comp", "digital_knee", 5],
    ["limiter", "type_mastering2", 0], ["limiter", "dry_wet", 1], ["limiter", "output", 1],
    ["ott", "comp_depth", s.ottCompDown / 100], ["ott", "lift_depth", (s.ottCompUp / 100) * 0.5], ["ott", "depth", s.ottDepth / 100],
    ["inflamer", "drive", saturatorDrive(s.limiterBoost)],
  ];
  for (const [module, param, value] of steps) await fxAwait("fx_set_param", { module, param, value });
  const b = fxState.value.bypass;
  b[10] = b[11] || fxState.value.limiterBoost <= 0.001;
  for (const m of [9, 10, 11]) await fxAwait("fx_set_bypass", { module: m, bypassed: b[m] });
  fxFire("fx_set_spectrum_enabled", { on: false });
  setParam("delay", "ping_pong", 0);
  sendParamValue("delayNote", fxValues.value.delayNote);
  applyDriveKind(true);
}

/** `audio-engine-restarted`: at a new rate the impulses reload and the delay time is resent. */
export async function onAudioRestarted(): Promise<void> {
  const rate = await readSampleRate();
  if (rate === fxState.value.sampleRate) return;
  setState({ sampleRate: rate });
  sendParamValue("delayNote", fxValues.value.delayNote);
  const f = fxFiles.value;
  if (f.irPath) await fxAwait("fx_load_ir", { path: f.irPath });
  if (f.reverbPath) await fxAwait("fx_load_reverb_ir", { path: f.reverbPath });
  await readReverbInfo();
}

let openedOnce = false;
export const firstOpenDone = () => openedOnce;

export async function openFxPanel(): Promise<void> {
  setState({ open: true });
  const first = !openedOnce;
  openedOnce = true;
  const states = await fxAwait("fx_get_bypass_states");
  if (Array.isArray(states) && states.length === MODULES && states.every((x) => typeof x === "boolean")) setState({ bypass: states.slice() });
  forceNoStripBypassed(false);
  if (first) await loadDefaults();
}

export function closeFxPanel(): void {
  setState({ open: false });
}

export function toggleFxPanel(): void {
  if (fxState.value.open) closeFxPanel();
  else void openFxPanel();
}

/** Back to a fresh page (tests). */
export function resetFxPanel(): void {
  fxState.value = initialState();
  fxValues.value = { ...BASELINE, ...PANEL_START };
  fxFiles.value = { namPath: undefined, irPath: undefined, reverbPath: undefined, namName: "", irName: "", reverbName: "", reverbFullSec: undefined };
  openedOnce = false;
  driveKind = undefined;
  driveSentOnce = false;
  reverbUserSec = undefined;
  listeners.length = 0;
}

/** Keys of the knobs and numbers shown for the current state (the Drive knob excepted). */
export function visibleControlKeys(): string[] {
  const v = fxValues.value;
  const keys = ["filterIn", "lowCut", "highCut", "eq3Lo", "eq3Mid", "eq3Hi"];
  if (drivesPedal()) keys.push("pedalGain");
  keys.push("delayFb", "delayMix", "reverbPredelayMs", "reverbWet");
  if (v.reverbType === "algo") keys.push("reverbRegen");
  else keys.push("reverbTailLo", "reverbTailMid", "reverbTailHi");
  keys.push("ottCompDown", "ottCompUp", "ottLo", "ottMid", "ottHi", "ottLowMidFreq", "ottMidHighFreq");
  keys.push(v.limiterType === "tapehack2" ? "limiterTapeDrive" : "modernDrivePct", "shaperBoost");
  return keys;
}

/** Every control sends its value once when it is created (a programmatic change). */
export function sendCreatedControls(): void {
  for (const k of visibleControlKeys()) {
    if (k === "modernDrivePct" || k === "shaperBoost") sendParamValue(k, fxValues.value[k]);
    else changeParam(k, fxValues.value[k], true);
  }
}
