// The play state of the page (key, chord selection, modifiers, instrument and its sustain
// behaviour, persisted settings) and the audio bridge through which the play side sends its
// fire-and-forget commands.
import { backendReachable } from "../shell/connection";
import { batch, signal } from "@preact/signals";
import {
  FORMS,
  type Form,
  type RangeEntry,
  keyNameFor,
  lookupChordEntry,
  normaliseKeyName,
  parseKeyName,
  requireKeyName,
} from "./chordTable";
import { readSetting, removeSetting, writeSetting } from "./storage";
import type { InvokeFn } from "../shell/ipc";

export type ChordTrigger = "off" | "bass" | "on";
export type PadView = "letters" | "numerals";
export interface Loaded {
  slot: number;
  shift: boolean;
  form: Form;
}
export type SustainOption = "chordSustain" | "melodySustain" | "melodyMono" | "holdKillsSustain";
export const SUSTAIN_OPTIONS: readonly SustainOption[] = ["chordSustain", "melodySustain", "melodyMono", "holdKillsSustain"];

export interface FreeSessionState {
  key: string;
  formMode: "triad" | "7th";
  range: number;
  shiftHeld: boolean;
  modHeld: boolean;
  modLatched: boolean;
  padMods: boolean[];
  softPedal: boolean;
  instrument: string;
  volume: number;
  loaded: Loaded | undefined;
  chordTrigger: ChordTrigger;
  humanise: boolean;
  padView: PadView;
  chordSustain: boolean;
  melodySustain: boolean;
  melodyMono: boolean;
  holdKillsSustain: boolean;
  auto: boolean;
  autoOverride: Record<SustainOption, boolean>;
}

export function defaultSession(): FreeSessionState {
  return {
    key: "C",
    formMode: "triad",
    range: 1,
    shiftHeld: false,
    modHeld: false,
    modLatched: false,
    padMods: [false, false, false, false, false, false, false],
    softPedal: false,
    instrument: "upright2",
    volume: 0,
    loaded: undefined,
    chordTrigger: "on",
    humanise: true,
    padView: "letters",
    chordSustain: true,
    melodySustain: true,
    melodyMono: false,
    holdKillsSustain: false,
    auto: true,
    autoOverride: { chordSustain: false, melodySustain: false, melodyMono: false, holdKillsSustain: false },
  };
}

/** The observable session; views read `session.value`, operations replace it. */
export const session = signal<FreeSessionState>(defaultSession());

export function patch(p: Partial<FreeSessionState>): void {
  session.value = { ...session.value, ...p };
}

export interface UiState {
  menuOpen: boolean;
  menuPageOpen: boolean;
  instMenuOpen: boolean;
  logoHovered: boolean;
  riffLit: Record<"bass" | "low" | "mid" | "high", boolean>;
}
export const ui = signal<UiState>({
  menuOpen: false,
  menuPageOpen: false,
  instMenuOpen: false,
  logoHovered: false,
  riffLit: { bass: false, low: false, mid: false, high: false },
});
export function patchUi(p: Partial<UiState>): void {
  ui.value = { ...ui.value, ...p };
}

// ---- instrument metadata and families ----

export interface InstrumentMeta {
  type?: string;
  category?: string;
  minHoldLow?: number;
  minHoldHigh?: number;
}
export const instrumentMeta = new Map<string, InstrumentMeta>();

export const BUILTIN_CATEGORIES: Record<string, string> = {
  "jx3p.dco": "synth_keys",
  "juno.rich": "synth_keys",
  nervous_energy: "synth_pluck",
  "juno.pwpluck": "synth_pluck",
  "juno.openpad": "synth_sustain",
  "jx3p.simple": "synth_sustain",
  pluck_1: "synth_custom",
  pad_1: "synth_custom",
  mellow_1: "synth_custom",
  "piano.grd": "pianos",
  "90s_piano": "pianos",
  upright2: "pianos",
  "piano.out": "pianos",
  piano: "pianos",
  dusty_piano: "pianos",
  rockorgan2: "organs",
  tonewheel: "organs",
  glock: "mallets",
  kalimba: "mallets",
  marimba: "mallets",
};

export type Family =
  | "piano" | "epiano" | "mallet" | "organ" | "guitar" | "strings" | "synthKeys" | "synthSustain" | "synthPad" | "pluck" | "unknown";

const stripChords = (c: string | undefined) => (c === undefined ? undefined : c.replace(/^chords\//, ""));

export function isCustomSynthId(id: string): boolean {
  return id.startsWith("synth_custom:") && id.length > "synth_custom:".length;
}

export function instrumentFamily(id: string, categoryHint?: string): Family {
  const meta = instrumentMeta.get(id);
  if (meta?.type === "mallet") return "mallet";
  let cat: string | undefined = BUILTIN_CATEGORIES[id] ?? (id.startsWith("synth_custom:") ? "synth_custom" : undefined) ?? (categoryHint || undefined) ?? meta?.category;
  cat = stripChords(cat);
  if (cat === "synth_custom") {
    const l = id.toLowerCase();
    if (l.includes("pluck")) return "pluck";
    if (l.includes("pad")) return "synthPad";
    return "synthSustain";
  }
  const byCat: Record<string, Family> = {
    pianos: "piano", "e-piano": "epiano", electric_pianos: "epiano", mallets: "mallet", mallet: "mallet", organs: "organ",
    guitars: "guitar", orch: "strings", string: "strings", strings: "strings", synth_keys: "synthKeys",
    synth_sustain: "synthSustain", synth_pad: "synthPad", synth_pluck: "pluck",
  };
  if (cat !== undefined && byCat[cat]) return byCat[cat];
  const byType: Record<string, Family> = {
    piano: "piano", epiano: "epiano", mallet: "mallet", organ: "organ", guitar: "guitar", strings: "strings", strings_section: "strings",
  };
  if (meta?.type && byType[meta.type]) return byType[meta.type];
  return "unknown";
}

export function familyDefaults(f: Family): Record<SustainOption, boolean> {
  switch (f) {
    case "piano": case "epiano": case "mallet": case "synthKeys": case "pluck":
      return { chordSustain: true, melodySustain: true, melodyMono: false, holdKillsSustain: false };
    case "unknown":
      return { chordSustain: true, melodySustain: true, melodyMono: true, holdKillsSustain: false };
    default:
      return { chordSustain: true, melodySustain: true, melodyMono: true, holdKillsSustain: true };
  }
}

export type ReleaseStyle = "cut" | "release" | "guitar";
export function releaseStyle(id: string): ReleaseStyle {
  if (isCustomSynthId(id)) return "cut";
  const meta = instrumentMeta.get(id);
  const cat = stripChords(meta?.category ?? BUILTIN_CATEGORIES[id]);
  if (meta?.type === "synth" || (cat !== undefined && (cat.startsWith("synth_") || cat === "synth_custom"))) return "cut";
  if (meta?.type === "harp") return "release";
  if (meta?.type === "guitar" || cat === "guitars") return "guitar";
  return "release";
}

export function minHold(id: string): [number, number] {
  const m = instrumentMeta.get(id);
  return [m?.minHoldLow ?? 100, m?.minHoldHigh ?? 100];
}

/** True when the selected instrument is a custom synth preset. */
export function synthSelected(): boolean {
  return isCustomSynthId(session.value.instrument);
}

// ---- start-up from local storage ----

export function loadFromStorage(): void {
  const s = defaultSession();
  const pv = readSetting("padView");
  if (pv === "letters" || pv === "numerals") s.padView = pv;
  const inst = readSetting("instrument");
  if (inst) s.instrument = inst;
  // The key the player chose last, when it is still a key of the table.
  const key = readSetting("key");
  if (key !== null) s.key = normaliseKeyName(key) ?? s.key;
  const vol = readSetting("volume");
  if (vol !== null && vol.trim() !== "") {
    const v = Number(vol);
    if (Number.isFinite(v) && v >= -30 && v <= 0) s.volume = v;
  }
  const bool = (name: string): boolean | undefined => {
    const v = readSetting(name);
    return v === "1" ? true : v === "0" ? false : undefined;
  };
  for (const k of ["chordSustain", "melodySustain", "holdKillsSustain"] as const) {
    const b = bool(k);
    if (b !== undefined) s[k] = b;
  }
  const a = bool("auto");
  if (a !== undefined) s.auto = a;
  const mono = bool("melodyMono");
  s.melodyMono = mono !== undefined ? mono : familyDefaults(instrumentFamily(s.instrument)).melodyMono;
  if (s.auto) Object.assign(s, familyDefaults(instrumentFamily(s.instrument)));
  s.humanise = true;
  const pm = readSetting("padMods");
  if (pm !== null) {
    try {
      const arr: unknown = JSON.parse(pm);
      if (Array.isArray(arr) && arr.length === 7 && arr.every((x) => typeof x === "boolean")) s.padMods = arr as boolean[];
    } catch {
      /* ignored */
    }
  }
  const old = readSetting("autostrum");
  if (old !== null) {
    removeSetting("autostrum");
    if (readSetting("chordTrigger") === null) writeSetting("chordTrigger", old === "S" ? "bass" : "on");
  }
  const ct = readSetting("chordTrigger");
  if (ct === "off" || ct === "bass" || ct === "on") s.chordTrigger = ct;
  session.value = s;
}

// ---- play-state operations ----

export function setKey(name: string): void {
  const key = requireKeyName(name);
  patch({ key });
  writeSetting("key", key);
}

export function transposeKey(semitones: number): void {
  const { pc, minor } = parseKeyName(session.value.key);
  const key = keyNameFor(pc + semitones, minor);
  patch({ key });
  writeSetting("key", key);
}

const shiftSources = new Set<string>();
const modSources = new Set<string>();
let padPressedWhileMod = false;

export function setShiftSource(id: string, down: boolean): void {
  if (down) shiftSources.add(id);
  else shiftSources.delete(id);
  if (session.value.shiftHeld !== shiftSources.size > 0) patch({ shiftHeld: shiftSources.size > 0 });
}

export function setModSource(id: string, down: boolean): void {
  const s = session.value;
  if (down) {
    if (modSources.size === 0) padPressedWhileMod = false;
    modSources.add(id);
    patch({ modHeld: true });
    return;
  }
  if (!modSources.has(id)) return;
  modSources.delete(id);
  if (modSources.size === 0) patch({ modHeld: false, modLatched: padPressedWhileMod ? s.modLatched : !s.modLatched });
}

export function clearModifiers(): void {
  shiftSources.clear();
  modSources.clear();
  patch({ shiftHeld: false, modHeld: false });
}

function storePadMods(m: boolean[]): void {
  writeSetting("padMods", JSON.stringify(m));
}

export function toggleFormMode(): void {
  const padMods = [false, false, false, false, false, false, false];
  patch({ formMode: session.value.formMode === "triad" ? "7th" : "triad", padMods });
  storePadMods(padMods);
}

function formFor(mode: "triad" | "7th", m: boolean): Form {
  return mode === "triad" ? (m ? "7th" : "triad") : m ? "7sus" : "7th";
}

export function padForm(slot: number): Form {
  const s = session.value;
  let m = s.padMods[slot - 1] ?? false;
  if (s.modHeld || s.modLatched) m = !m;
  return formFor(s.formMode, m);
}

export function selectPad(slot: number): RangeEntry | undefined {
  const s = session.value;
  if (s.modHeld) {
    padPressedWhileMod = true;
    patch({ modLatched: false });
  } else if (s.modLatched) {
    const padMods = s.padMods.slice();
    padMods[slot - 1] = !padMods[slot - 1];
    patch({ padMods, modLatched: false });
    storePadMods(padMods);
  }
  patch({ loaded: { slot, shift: session.value.shiftHeld, form: padForm(slot) } });
  return currentChordEntry();
}

export function ensureLoaded(): void {
  const s = session.value;
  if (s.loaded) return;
  patch({ loaded: { slot: 1, shift: false, form: formFor(s.formMode, s.padMods[0]) } });
}

export function currentChordEntry(): RangeEntry | undefined {
  const s = session.value;
  if (!s.loaded) return undefined;
  try {
    return lookupChordEntry(s.key, s.loaded.slot, s.loaded.shift, s.loaded.form, s.range);
  } catch {
    return undefined;
  }
}

export function setChordTrigger(value: string): void {
  if (value !== "off" && value !== "bass" && value !== "on") throw new Error("not a FREE chord pad trigger: " + value);
  patch({ chordTrigger: value });
  writeSetting("chordTrigger", value);
}

export function cycleChordTrigger(): void {
  const next: Record<ChordTrigger, ChordTrigger> = { on: "bass", bass: "off", off: "on" };
  setChordTrigger(next[session.value.chordTrigger]);
}

export function toggleSustainOption(name: SustainOption): void {
  const s = session.value;
  const v = !s[name];
  const autoOverride = s.auto ? { ...s.autoOverride, [name]: true } : s.autoOverride;
  patch({ [name]: v, autoOverride } as Partial<FreeSessionState>);
  writeSetting(name, v ? "1" : "0");
}

export function applyFamilyDefaults(categoryHint?: string): void {
  const d = familyDefaults(instrumentFamily(session.value.instrument, categoryHint));
  patch({ ...d, autoOverride: { chordSustain: false, melodySustain: false, melodyMono: false, holdKillsSustain: false } });
  for (const k of SUSTAIN_OPTIONS) writeSetting(k, d[k] ? "1" : "0");
}

export function toggleAuto(): void {
  const a = !session.value.auto;
  patch({ auto: a, autoOverride: { chordSustain: false, melodySustain: false, melodyMono: false, holdKillsSustain: false } });
  writeSetting("auto", a ? "1" : "0");
  if (a) applyFamilyDefaults();
}

export function setInstrument(id: string, categoryHint?: string): void {
  patch({ instrument: id });
  writeSetting("instrument", id);
  if (session.value.auto) applyFamilyDefaults(categoryHint);
}

export interface InstrumentEntry {
  id: string;
  name: string;
  category: string;
}

export function chooseInitialInstrument(list: readonly InstrumentEntry[]): void {
  if (list.length === 0) return;
  const cur = session.value.instrument;
  const found = list.find((e) => e.id === cur);
  if (found) {
    if (session.value.auto && BUILTIN_CATEGORIES[cur] === undefined && !cur.startsWith("synth_custom")) applyFamilyDefaults(found.category);
    return;
  }
  const pick = list.find((e) => e.id === "upright2") ?? list.find((e) => e.id === "dusty_piano") ?? list[0];
  setInstrument(pick.id, pick.category);
}

export function setVolume(db: number): void {
  patch({ volume: db });
  writeSetting("volume", String(db));
  sendAudio("set_volume", { volumeDb: db });
}

export function setPadView(view: PadView): void {
  patch({ padView: view });
  writeSetting("padView", view);
}
export function togglePadView(): void {
  setPadView(session.value.padView === "letters" ? "numerals" : "letters");
}

export function setRange(range: number): void {
  patch({ range });
}

// ---- audio bridge ----

let audioInvokerFn: InvokeFn | undefined;
export function setAudioInvoker(fn: InvokeFn | undefined): void {
  audioInvokerFn = fn;
}
export function audioInvoker(): InvokeFn | undefined {
  return audioInvokerFn;
}

export function sendAudio(command: string, args?: Record<string, unknown>): void {
  const fn = audioInvokerFn;
  if (!fn || !backendReachable()) return;
  try {
    Promise.resolve(fn(command, args)).catch((e) => console.warn("[free-audio] " + command + " failed:", e));
  } catch (e) {
    console.warn("[free-audio] " + command + " failed:", e);
  }
}

let lastPress = 0;
export function markPress(now = Date.now()): void {
  lastPress = now;
}
export function lastPressTime(): number {
  return lastPress;
}

export function clampVelocity(v: number | undefined): number {
  const r = v === undefined || !Number.isFinite(v) ? 80 : Math.round(v);
  return Math.min(127, Math.max(1, r));
}

export function applyHumanise(on: boolean): void {
  sendAudio("set_tuning_variation_enabled", { enabled: on });
  sendAudio("set_accent_enabled", { enabled: on });
  sendAudio("set_gain_variation_enabled", { enabled: on });
}

/** Back to the defaults of a fresh page (tests). */
export function resetStore(): void {
  batch(() => {
    session.value = defaultSession();
    shiftSources.clear();
    modSources.clear();
    padPressedWhileMod = false;
    instrumentMeta.clear();
    lastPress = 0;
    audioInvokerFn = undefined;
  });
}

export { FORMS, normaliseKeyName };
