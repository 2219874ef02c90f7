// Value transforms of the output effects panel: what each control sends to the effect host and how
// its value is shown.

/** Shelf value of a dB gain: 0 dB → 0.5; the host's gain for v is 1 + (2v − 1)³. */
export function shelfValue(db: number): number {
  const x = Math.pow(10, db / 20) - 1;
  const v = (Math.sign(x) * Math.cbrt(Math.abs(x))) / 2 + 0.5;
  return Math.min(1, Math.max(0, v));
}

export type DelayNote = "16" | "8" | "8d" | "4";
export const DELAY_NOTES: { value: DelayNote; label: string }[] = [
  { value: "16", label: "1/16" },
  { value: "8", label: "1/8" },
  { value: "8d", label: "1/8." },
  { value: "4", label: "1/4" },
];
const NOTE_FACTOR: Record<DelayNote, number> = { "16": 0.25, "8": 0.5, "8d": 0.75, "4": 1 };

/** The delay `time` value for a note at 120 BPM; the host's length is 88200 / (1 + 25 v⁴) samples. */
export function delayTimeValue(note: DelayNote, sampleRate: number, tempo = 120): number {
  const t = Math.min(240, Math.max(60, tempo));
  const ms = (60000 / t) * (NOTE_FACTOR[note] ?? 0.5);
  const rate = sampleRate / Math.min(4, Math.max(1, Math.floor(sampleRate / 44100)));
  const n = (ms / 1000) * rate;
  const a = Math.max(88200 / Math.max(n, 1), 1);
  return Math.min(1, Math.max(0, Math.pow((a - 1) / 25, 0.25)));
}

/** NAM input gain in dB for the Drive knob (1..10): 10 → 0 dB, 1 → −72 dB. */
export const namInputGainDb = (v: number) => ((v - 10) * 72) / 9;
/** The Limit's Modern drive (0..100 %) as the input gain of module 11 in dB. */
export const modernDriveDb = (v: number) => (v <= 30 ? -9 + (9 * v) / 30 : (18 * (v - 30)) / 70);
export const saturatorDrive = (boost: number) => 0.5 + 0.5 * boost;
export const limiterShape = (v: number) => 0.4 + 0.6 * (v / 100);
export const PEDAL_OFF = 0.0001;

/** The name a load returned, as a strip shows it. */
export function cleanAssetName(name: string, dropNumber: boolean): string {
  let s = name.split(/[/\\]/).filter((p) => p !== "").pop() ?? "";
  s = s.replace(/\.[^.]*$/, "");
  s = s.replace(/\s*\([^()]*\)\s*$/, "");
  if (dropNumber) s = s.replace(/^\d{1,3}_/, "");
  return s.replace(/_/g, " ");
}

/** Clean and bass models drive the pedal; everything else the model's input gain. */
export const isCleanOrBass = (name: string) => /clean|bass/i.test(name);

export function formatKnob(value: number, step: number, unit?: string): string {
  if (step >= 1) return String(Math.round(value));
  if (unit) return value.toFixed(2);
  return Math.round(value * 100) + "%";
}

export function formatNumber(value: number, step: number): string {
  if (step >= 1) return String(Math.round(value));
  if (step >= 0.1) return value.toFixed(1);
  return value.toFixed(2);
}

/** LoCut/HiCut: 20 × 1000^v Hz. */
export function cutHz(v: number): number {
  return 20 * Math.pow(1000, v);
}

export function formatCut(v: number): string {
  const hz = cutHz(v);
  if (hz < 1000) return Math.round(hz) + "Hz";
  const k = hz / 1000;
  return (k >= 10 ? String(Math.round(k)) : k.toFixed(1)) + "kHz";
}

export function formatToneDb(db: number): string {
  return (db > 0 ? "+" : "") + db.toFixed(1) + "dB";
}

export function formatCrossover(hz: number): string {
  if (hz < 1000) return Math.round(hz) + "Hz";
  if (hz < 10000) return (hz / 1000).toFixed(1) + "kHz";
  return Math.round(hz / 1000) + "kHz";
}

/** Output gain numbers: an integer from 10 dB magnitude up, one decimal below. */
export function formatGainDb(db: number): string {
  return (Math.abs(db) >= 10 ? String(Math.round(db)) : db.toFixed(1)) + "dB";
}

/** Knob drag: start + (start y − y) × range × 0.005 (0.001 with Shift), clamped. */
export function dragValue(start: number, dy: number, min: number, max: number, fine: boolean): number {
  const v = start + -dy * (max - min) * (fine ? 0.001 : 0.005);
  return Math.min(max, Math.max(min, v));
}

/** The Limit's new output gain from its held output peak. */
export function limitGainFromPeak(current: number, peak: number): number | undefined {
  if (!(peak > 0)) return undefined;
  return Math.min(0, Math.max(-24, current + (-0.5 - 20 * Math.log10(peak))));
}

/** INPUT Set: the mean of the top fifth of the collected levels brought to 0.55. */
export function inputGainFromLevels(current: number, levels: readonly number[]): number | undefined {
  if (levels.length === 0) return undefined;
  const sorted = [...levels].sort((a, b) => b - a);
  const top = sorted.slice(0, Math.max(1, Math.ceil(0.2 * levels.length)));
  const a = top.reduce((s, x) => s + x, 0) / top.length;
  if (!(a > 0) || !Number.isFinite(a)) return undefined;
  return Math.min(24, Math.max(-24, current + 20 * Math.log10(0.55 / a)));
}

export interface MeterLook {
  clipLit: boolean;
  clipIndicator: boolean;
  lowWarning: boolean;
  limit: boolean;
}

/** Colour of a strip meter for a level in percent. */
export function meterColour(pct: number, m: MeterLook): string {
  if (m.clipLit || m.clipIndicator) return "#f06e6e";
  if (m.lowWarning && pct < 10) return "#f06e6e";
  if (m.lowWarning && pct < 30) return "#ffb366";
  if (pct > 80) return m.limit ? "#7dcc7d" : "#ffb366";
  return "#e0d15e";
}

/** Which strip's module a clip flag of unit i lights (the output flag, index 12, lights the Limit). */
export function clipOwner(unit: number): number {
  if (unit === 2 || unit === 3 || unit === 4) return 3;
  if (unit === 10 || unit === 12) return 11;
  return unit;
}
