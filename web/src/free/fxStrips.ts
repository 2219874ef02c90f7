// Strip behaviour of the output effects panel: output gains, automatic and manual gain
// calibration, INPUT level setting, BYPASS ALL and the 50 ms meter poll.
import { signal } from "@preact/signals";
import { MODULES, NO_STRIP, changeParam, fxAwait, fxState, onModuleChanged, sendBypass, setParam } from "./fxPanel";
import { inputGainFromLevels, limitGainFromPeak } from "./fxParams";

export const AUTO_CAPABLE = new Set([0, 1, 5, 8, 9]);
export const CALIBRATE_DELAY_MS = 300;
export const HOLD_MS = 300;
export const TAP_CAPTURE_MS = 600;
export const METER_POLL_MS = 50;
export const REREAD_EVERY_MS = 25;

export interface StripDef {
  name: string;
  module: number;
  gainModule: number;
  outputGain: boolean;
  button: "Auto" | "Set" | undefined;
  meter: boolean;
  maxGain: number;
}
export const STRIPS: StripDef[] = [
  { name: "TONE", module: 0, gainModule: 0, outputGain: true, button: "Auto", meter: true, maxGain: 24 },
  { name: "AMP", module: 3, gainModule: 4, outputGain: true, button: undefined, meter: false, maxGain: 24 },
  { name: "DEL", module: 6, gainModule: 6, outputGain: true, button: "Set", meter: false, maxGain: 24 },
  { name: "REV", module: 7, gainModule: 7, outputGain: false, button: undefined, meter: false, maxGain: 24 },
  { name: "Squash", module: 9, gainModule: 9, outputGain: true, button: "Auto", meter: true, maxGain: 24 },
  { name: "Limit", module: 11, gainModule: 11, outputGain: true, button: "Set", meter: true, maxGain: 0 },
];

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(t: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(t: unknown): void;
}
let clock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (t) => clearInterval(t as ReturnType<typeof setInterval>),
};
export function setStripClock(c: Clock): void {
  clock = c;
}

export const autoOn = signal<boolean[]>(Array.from({ length: MODULES }, (_, i) => AUTO_CAPABLE.has(i)));
/** Output gain per gain module as shown (dB). */
export const outputGains = signal<number[]>(Array.from({ length: MODULES }, () => 0));
export const capturing = signal<Set<number>>(new Set());
export const meters = signal<number[]>(Array.from({ length: 72 }, () => 0));
export const clipLitUntil = signal<number[]>(Array.from({ length: MODULES }, () => 0));
export const bypassAllOn = signal(false);

let presetApplying = false;
export function setPresetApplying(on: boolean): void {
  presetApplying = on;
}

export const clampGain = (g: number, max: number) => Math.min(max, Math.max(-24, g));

function showGain(gainModule: number, db: number): void {
  const g = outputGains.value.slice();
  g[gainModule] = db;
  outputGains.value = g;
}

/** Reads a module's output gain (ignored when not a finite number). */
export async function readOutputGain(gainModule: number, max = gainModule === 11 ? 0 : 24): Promise<void> {
  const r = await fxAwait("fx_get_module_output_gain_db", { module: gainModule });
  if (typeof r === "number" && Number.isFinite(r)) showGain(gainModule, clampGain(r, max));
}

/** Re-reads a gain every 25 ms for `ms`. */
export function followGain(gainModule: number, ms = 300): void {
  const start = clock.now();
  const t = clock.setInterval(() => {
    if (clock.now() - start > ms) return clock.clearInterval(t);
    void readOutputGain(gainModule);
  }, REREAD_EVERY_MS);
}

/** A user change of the output gain number. */
export function setOutputGain(gainModule: number, db: number, programmatic = false): void {
  showGain(gainModule, db);
  if (!programmatic) setParam("gain", "out_" + gainModule, db);
  if (!programmatic) markTouched(gainModule);
}

// ---- ag-all-release ----

type Release = { module?: number; followMs?: number } | undefined;
const releaseListeners: ((d: Release) => void)[] = [];
export function dispatchAgRelease(d?: Release): void {
  for (const l of [...releaseListeners]) l(d);
  if (typeof window !== "undefined" && typeof CustomEvent !== "undefined") window.dispatchEvent(new CustomEvent("ag-all-release", { detail: d }));
}
releaseListeners.push((d) => {
  for (const s of STRIPS) {
    if (!s.outputGain) continue;
    if (d && d.module !== undefined && d.module !== s.gainModule) continue;
    followGain(s.gainModule, d?.followMs ?? 300);
  }
});

// ---- auto-gain ----

const calTimers = new Map<number, unknown>();

export function scheduleCalibration(module: number, programmatic: boolean): void {
  if (presetApplying || programmatic || !AUTO_CAPABLE.has(module) || !autoOn.value[module] || fxState.value.bypass[module]) return;
  const old = calTimers.get(module);
  if (old !== undefined) clock.clearTimeout(old);
  calTimers.set(
    module,
    clock.setTimeout(() => {
      calTimers.delete(module);
      if (presetApplying) return;
      void fxAwait("fx_calibrate_module", { module });
      dispatchAgRelease({ module, followMs: 1200 });
    }, CALIBRATE_DELAY_MS),
  );
}

export function setAuto(module: number, on: boolean): void {
  const a = autoOn.value.slice();
  a[module] = on;
  autoOn.value = a;
  if (on) scheduleCalibration(module, false);
}

// ---- calibrate button ----

const holds = new Map<number, { timer: unknown; capturing: boolean }>();
const setCapturing = (m: number, on: boolean) => {
  const s = new Set(capturing.value);
  if (on) s.add(m);
  else s.delete(m);
  capturing.value = s;
};

export function calibratePress(strip: StripDef): void {
  if (strip.module === 11) return;
  const st = { timer: undefined as unknown, capturing: false };
  st.timer = clock.setTimeout(() => {
    st.timer = undefined;
    st.capturing = true;
    setCapturing(strip.gainModule, true);
    void fxAwait("fx_start_gain_capture", { module: strip.gainModule });
  }, HOLD_MS);
  holds.set(strip.module, st);
}

export async function calibrateRelease(strip: StripDef): Promise<void> {
  if (strip.module === 11) {
    const gain = limitGainFromPeak(outputGains.value[11], heldPeak(11));
    if (gain !== undefined) {
      showGain(11, gain);
      setParam("gain", "out_11", gain);
    }
    return;
  }
  const st = holds.get(strip.module);
  holds.delete(strip.module);
  if (!st) return;
  const m = strip.gainModule;
  if (st.timer !== undefined) {
    clock.clearTimeout(st.timer);
    if (AUTO_CAPABLE.has(strip.module)) return setAuto(strip.module, !autoOn.value[strip.module]);
    if (capturing.value.has(m)) return;
    setCapturing(m, true);
    await fxAwait("fx_start_gain_capture", { module: m });
    await new Promise<void>((r) => clock.setTimeout(r, TAP_CAPTURE_MS));
    await fxAwait("fx_stop_gain_capture", { module: m });
    setCapturing(m, false);
    followGain(m, 300);
    return;
  }
  if (st.capturing) {
    await fxAwait("fx_stop_gain_capture", { module: m });
    setCapturing(m, false);
    followGain(m, 300);
    if (AUTO_CAPABLE.has(strip.module) && autoOn.value[strip.module]) setAuto(strip.module, false);
  }
}

export function calibrateCancel(strip: StripDef): void {
  const st = holds.get(strip.module);
  holds.delete(strip.module);
  if (!st) return;
  if (st.timer !== undefined) clock.clearTimeout(st.timer);
  else if (st.capturing) {
    setCapturing(strip.gainModule, false);
    void fxAwait("fx_cancel_gain_capture", { module: strip.gainModule });
  }
}

// ---- INPUT Set ----

let inputLevels: number[] | undefined;
let inputTimer: unknown;
export const inputSetLate = signal(false);

export function inputSetPress(): void {
  inputLevels = [];
  inputSetLate.value = false;
  inputTimer = clock.setTimeout(() => {
    inputTimer = undefined;
    inputSetLate.value = true;
  }, HOLD_MS);
}

export function inputSetRelease(cancel = false): void {
  if (!inputLevels) return;
  if (inputTimer !== undefined && !cancel) {
    clock.clearTimeout(inputTimer);
    inputTimer = undefined;
    clock.setTimeout(finishInputSet, HOLD_MS);
  } else finishInputSet();
}

function finishInputSet(): void {
  const levels = inputLevels;
  inputLevels = undefined;
  inputSetLate.value = false;
  if (!levels) return;
  const g = inputGainFromLevels(Number(currentInputGain()), levels);
  if (g === undefined) return;
  changeParam("filterIn", g);
}
let currentInputGain: () => number = () => 0;
export function setInputGainSource(fn: () => number): void {
  currentInputGain = fn;
}

// ---- meters ----

const peakHolds: { v: number; t: number }[] = Array.from({ length: MODULES }, () => ({ v: 0, t: 0 }));
export function heldPeak(module: number): number {
  return peakHolds[module].v;
}

/** Takes one meter read: values, INPUT Set samples, clip lights and peak holds. */
export function takeMeters(arr: unknown): void {
  if (!Array.isArray(arr) || arr.length < 72 || !arr.every((x) => typeof x === "number")) return;
  const now = clock.now();
  meters.value = arr as number[];
  if (inputLevels) inputLevels.push(arr[0]);
  if (arr.length > 84) {
    const lit = clipLitUntil.value.slice();
    for (let u = 0; u < 13; u++) {
      if (arr[72 + u] !== 1) continue;
      const owner = u === 2 || u === 4 ? 3 : u === 10 || u === 12 ? 11 : u;
      lit[owner] = now + 1000;
    }
    clipLitUntil.value = lit;
  }
  for (let i = 0; i < MODULES; i++) {
    const v = arr[45 + i];
    const h = peakHolds[i];
    if (v > h.v || now - h.t > 4000) peakHolds[i] = { v, t: now };
  }
}

let poll: unknown;
export function startMeterPoll(): void {
  if (poll !== undefined) return;
  poll = clock.setInterval(() => {
    void fxAwait("fx_get_meters").then(takeMeters);
  }, METER_POLL_MS);
}
export function stopMeterPoll(): void {
  if (poll === undefined) return;
  clock.clearInterval(poll);
  poll = undefined;
}

// ---- BYPASS ALL ----

let remembered: { bypass: boolean[]; gains: number[]; touched: boolean[] } | undefined;

function markTouched(module: number): void {
  if (!remembered) return;
  for (let i = module; i < MODULES; i++) remembered.touched[i] = true;
}

export async function setBypassAll(on: boolean): Promise<void> {
  if (on === bypassAllOn.value) return;
  bypassAllOn.value = on;
  if (on) {
    const r = { bypass: fxState.value.bypass.slice(), gains: Array.from({ length: MODULES }, () => 0), touched: Array.from({ length: MODULES }, () => false) };
    remembered = r;
    const reads = Array.from({ length: MODULES }, async (_, m) => {
      const g = await fxAwait("fx_get_module_output_gain_db", { module: m });
      r.gains[m] = typeof g === "number" && Number.isFinite(g) ? g : 0;
    });
    for (let m = 0; m < MODULES; m++) if (!fxState.value.bypass[m]) sendBypass(m, true);
    await Promise.all(reads);
    return;
  }
  const r = remembered;
  remembered = undefined;
  if (!r) return;
  for (let m = 0; m < MODULES; m++) if (!r.touched[m]) setParam("gain", "out_" + m, r.gains[m]);
  for (let m = 0; m < MODULES; m++) {
    const want = (NO_STRIP as readonly number[]).includes(m) ? true : r.bypass[m];
    if (fxState.value.bypass[m] !== want) sendBypass(m, want);
  }
  clock.setTimeout(() => dispatchAgRelease(), 150);
}

/** Wires the change notifications of the panel to calibration and bypass-all. */
export function installStripHooks(): () => void {
  return onModuleChanged((m, programmatic, calibrates) => {
    if (!programmatic) markTouched(m);
    if (calibrates) scheduleCalibration(m, programmatic);
  });
}

/** Back to a fresh page (tests). */
export function resetStrips(): void {
  autoOn.value = Array.from({ length: MODULES }, (_, i) => AUTO_CAPABLE.has(i));
  outputGains.value = Array.from({ length: MODULES }, () => 0);
  capturing.value = new Set();
  meters.value = Array.from({ length: 72 }, () => 0);
  clipLitUntil.value = Array.from({ length: MODULES }, () => 0);
  bypassAllOn.value = false;
  presetApplying = false;
  calTimers.clear();
  holds.clear();
  inputLevels = undefined;
  remembered = undefined;
  poll = undefined;
  for (let i = 0; i < MODULES; i++) peakHolds[i] = { v: 0, t: 0 };
}
