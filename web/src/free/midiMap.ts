// The MIDI map: what each incoming note number does (chord pads, function keys, riff pads, melody
// steps), the built-in layouts for common controllers, and its storage.
import { signal } from "@preact/signals";
import { readSetting, removeSetting, writeSetting } from "./storage";

export type LayoutName = "default" | "launchpad" | "fire" | "apc25" | "lightpad" | "push" | "grid8" | "pads4";
export type PresetName = LayoutName | "custom";
export const LAYOUTS: { name: LayoutName; label: string }[] = [
  { name: "default", label: "keyboard (25+ keys)" },
  { name: "launchpad", label: "launchpad" },
  { name: "fire", label: "akai fire" },
  { name: "apc25", label: "apc key 25" },
  { name: "lightpad", label: "lightpad block" },
  { name: "push", label: "push" },
  { name: "grid8", label: "8x8 grid" },
  { name: "pads4", label: "4x4 pads" },
];
const LAYOUT_NAMES = new Set<string>(LAYOUTS.map((l) => l.name));
export const isLayout = (s: unknown): s is LayoutName => typeof s === "string" && LAYOUT_NAMES.has(s);

export type MidiMap = Record<number, string>;
export interface MidiMapState {
  map: MidiMap;
  direct: boolean;
  preset: PresetName;
  base: LayoutName;
  pads4Start: number;
}

// ---- actions ----

export type ActionGroup = "chord" | "fn" | "riff" | "melody";
export const GROUP_TITLES: Record<ActionGroup, string> = { chord: "chord pad", fn: "fn key", riff: "riff pad", melody: "melody" };

const CHORD_ACTIONS: [string, string][] = [
  ...["1", "2", "3", "4", "5", "6", "7"].map((d) => [d, "chord " + d] as [string, string]),
  ["^2", "^2"], ["^5", "^5"], ["^7", "^7"],
];
const FN_ACTIONS: [string, string][] = [
  ["8", "8 shift"], ["9", "9 mod"], ["0", "0 triads/7ths"], ["-", "- key −"], ["=", "= key +"], ["cmd1", "cmd1 deep"], ["cmd2", "cmd2 wide"],
  ["cmd3", "cmd3 mid"], ["cmd4", "cmd4 high"], ["cmd9", "cmd9 trigger"], ["cmd0", "cmd0 rec"], ["esc", "esc kill all"], ["none", "nothing"],
];
const RIFF_ACTIONS: [string, string][] = [
  ["space", "space bass"], ["left", "← low"], ["down", "↓ mid"], ["right", "→ high"], ["up", "↑ treble"], ["enter", "enter full chord"],
];

/** "M" and a signed step, two digits for 0..9. */
export function melodyAction(step: number): string {
  if (step >= 0 && step <= 9) return "M0" + step;
  return "M" + step;
}
const MELODY_ACTIONS: [string, string][] = [
  ...Array.from({ length: 11 }, (_, i) => i - 10).map((s) => [melodyAction(s), "mel " + s] as [string, string]),
  ...[1, 2, 3, 4, 5].map((k) => ["B0" + k, "bass +" + k] as [string, string]),
  ...Array.from({ length: 30 }, (_, i) => i + 1).map((s) => [melodyAction(s), "mel " + s] as [string, string]),
];

export const GROUP_ACTIONS: Record<ActionGroup, [string, string][]> = { chord: CHORD_ACTIONS, fn: FN_ACTIONS, riff: RIFF_ACTIONS, melody: MELODY_ACTIONS };
const ACTION_GROUP = new Map<string, ActionGroup>();
const ACTION_LABEL = new Map<string, string>();
for (const g of Object.keys(GROUP_ACTIONS) as ActionGroup[])
  for (const [a, l] of GROUP_ACTIONS[g]) {
    ACTION_GROUP.set(a, g);
    ACTION_LABEL.set(a, l);
  }

export const isAction = (a: unknown): a is string => typeof a === "string" && ACTION_GROUP.has(a);
export const actionGroup = (a: string): ActionGroup | undefined => ACTION_GROUP.get(a);
export const actionLabel = (a: string): string => ACTION_LABEL.get(a) ?? a;

/** The melody step of an "M" action. */
export function melodyStep(a: string): number | undefined {
  const m = /^M(-?\d+)$/.exec(a);
  return m && isAction(a) ? Number(m[1]) : undefined;
}
/** k of a "B0k" action. */
export function bassExtension(a: string): number | undefined {
  const m = /^B0([1-5])$/.exec(a);
  return m ? Number(m[1]) : undefined;
}

/** The row and index a melody action plays. */
export function melodyTarget(a: string): { row: "bass" | "low" | "high"; index: number } | undefined {
  const k = bassExtension(a);
  if (k !== undefined) return { row: "bass", index: 10 + k };
  const s = melodyStep(a);
  if (s === undefined) return undefined;
  if (s >= 1 && s <= 12) return { row: "low", index: s - 1 };
  if (s >= 13) return { row: "high", index: s - 8 };
  return { row: "bass", index: 10 + s };
}

/** Chord slot and shift of a chord action; "^7" plays pad 5 shifted in a minor key. */
export function chordTarget(a: string, minor: boolean): { slot: number; shift: boolean } | undefined {
  if (/^[1-7]$/.test(a)) return { slot: Number(a), shift: false };
  if (a === "^2") return { slot: 2, shift: true };
  if (a === "^5") return { slot: 5, shift: true };
  if (a === "^7") return { slot: minor ? 5 : 7, shift: true };
  return undefined;
}

// ---- layouts ----

const BLACK = new Set([1, 3, 6, 8, 10]);
export const isBlackKey = (n: number) => BLACK.has(((n % 12) + 12) % 12);
const NOTE_NAMES = ["C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "A♯", "B"];
export const noteName = (n: number) => NOTE_NAMES[n % 12] + (Math.floor(n / 12) - 1);

const B = undefined;
/** The 8 × 8 grid from its bottom row (0) to its top row (7). */
const GRID8: (string | undefined)[][] = [
  ["space", B, "up", "left", "down", "right", B, "enter"],
  ["1", "2", "3", "4", "5", "6", "7", "^7"],
  ["-", "=", "8", "9", "0", "cmd9", "cmd0", "8"],
  ["cmd1", "cmd2", "cmd3", "cmd4", B, B, B, B],
  Array.from({ length: 8 }, (_, c) => melodyAction(-10 + c)),
  Array.from({ length: 8 }, (_, c) => melodyAction(1 + c)),
  Array.from({ length: 8 }, (_, c) => melodyAction(8 + c)),
  Array.from({ length: 8 }, (_, c) => melodyAction(15 + c)),
];

interface Built {
  map: MidiMap;
  fillers: Set<number>;
}

function withFillers(map: MidiMap, padNotes: Iterable<number>): Built {
  const fillers = new Set<number>();
  for (const n of padNotes)
    if (map[n] === undefined) {
      map[n] = "8";
      fillers.add(n);
    }
  return { map, fillers };
}
const range = (a: number, b: number) => Array.from({ length: b - a + 1 }, (_, i) => a + i);

function buildDefault(): Built {
  const map: MidiMap = {};
  const black: [number, string][] = [[49, "1"], [51, "2"], [54, "3"], [56, "4"], [58, "5"], [61, "6"], [63, "7"], [66, "8"], [68, "9"], [70, "0"], [73, "-"], [75, "="], [78, "cmd1"], [80, "cmd2"], [82, "cmd3"], [85, "cmd4"]];
  for (const [n, a] of black) map[n] = a;
  for (const n of [48, 50, 52]) map[n] = "space";
  for (const n of [53, 55]) map[n] = "up";
  for (const n of [57, 59, 60]) map[n] = "left";
  for (const n of [62, 64]) map[n] = "down";
  for (const n of [65, 67]) map[n] = "right";
  map[69] = "M00";
  let step = 1;
  for (let n = 71; n <= 108 && step <= 30; n++) if (!isBlackKey(n)) map[n] = melodyAction(step++);
  step = -1;
  for (let n = 47; n >= 21 && step >= -10; n--) if (!isBlackKey(n)) map[n] = melodyAction(step--);
  return withFillers(map, range(21, 108));
}

function gridLayout(at: (row: number, col: number) => number, rows: number, padNotes: number[]): Built {
  const map: MidiMap = {};
  for (let r = 0; r < rows; r++) for (let c = 0; c < 8; c++) if (GRID8[r][c] !== undefined) map[at(r, c)] = GRID8[r][c]!;
  return { map, fillers: new Set(padNotes) };
}

function buildLaunchpad(): Built {
  const at = (r: number, c: number) => 11 + 10 * r + c;
  const b = gridLayout(at, 8, []);
  b.map[91] = "-";
  b.map[92] = "=";
  const pads: number[] = [];
  for (let r = 0; r < 8; r++) for (let c = 0; c < 8; c++) pads.push(at(r, c));
  return withFillers(b.map, pads);
}

function buildGrid36(): Built {
  return withFillers(gridLayout((r, c) => 36 + 8 * r + c, 8, []).map, range(36, 99));
}

function buildApc25(): Built {
  const map = gridLayout((r, c) => 8 * r + c, 5, []).map;
  let step = 1;
  for (let n = 48; n <= 72; n++) if (!isBlackKey(n)) map[n] = melodyAction(step++);
  return withFillers(map, [...range(0, 39), ...range(48, 72)]);
}

function buildLightpad(): Built {
  const rows: (string | undefined)[][] = [
    ["9", "0", "cmd0", "cmd2", "cmd4"],
    ["5", "6", "7", "^7", "cmd3"],
    ["1", "2", "3", "4", "cmd1"],
    ["8", B, "up", B, "enter"],
    ["space", B, "left", "down", "right"],
  ];
  const map: MidiMap = {};
  rows.forEach((row, r) => row.forEach((a, c) => a !== undefined && (map[5 * r + c] = a)));
  return withFillers(map, range(0, 24));
}

export function buildPads4(start: number): Built {
  const rows = [["9", "0", "cmd9", "cmd0"], ["5", "6", "7", "8"], ["1", "2", "3", "4"], ["space", "left", "down", "right"]];
  const map: MidiMap = {};
  rows.forEach((row, r) => row.forEach((a, c) => (map[start + 4 * (3 - r) + c] = a)));
  return { map, fillers: new Set() };
}

function buildFire(): Built {
  const map: MidiMap = {};
  const at = (r: number, c: number) => 54 + 16 * (3 - r) + c;
  const left = [...Array.from({ length: 11 }, (_, i) => melodyAction(i - 10)), "B01", "B02", "B03", "B04", "B05"];
  const right = Array.from({ length: 16 }, (_, i) => melodyAction(i + 1));
  let i = 0;
  for (let r = 0; r < 4; r++)
    for (let c = 0; c < 4; c++, i++) {
      map[at(r, c)] = left[i];
      map[at(r, 12 + c)] = right[i];
    }
  const row3: (string | undefined)[] = [B, B, "cmd1", "cmd2", "cmd3", "cmd4", B, B];
  for (let r = 0; r < 4; r++)
    for (let c = 0; c < 8; c++) {
      const a = r < 3 ? GRID8[r][c] : row3[c];
      if (a !== undefined) map[at(r, 4 + c)] = a;
    }
  for (let n = 16; n <= 53; n++) map[n] = "none";
  map[31] = "=";
  map[32] = "-";
  map[44] = "esc";
  map[48] = "8";
  map[53] = "cmd0";
  return withFillers(map, range(54, 117));
}

export function buildLayout(name: LayoutName, pads4Start = 36): Built {
  switch (name) {
    case "default": return buildDefault();
    case "launchpad": return buildLaunchpad();
    case "push": case "grid8": return buildGrid36();
    case "apc25": return buildApc25();
    case "lightpad": return buildLightpad();
    case "pads4": return buildPads4(pads4Start);
    case "fire": return buildFire();
  }
}

/** Filler notes of every layout, built once. */
const FILLERS = new Map<LayoutName, Set<number>>(LAYOUTS.map((l) => [l.name, buildLayout(l.name).fillers]));
export const isFillerNote = (base: LayoutName, note: number) => FILLERS.get(base)?.has(note) === true;

export const LED_PROTOCOL_OF: Partial<Record<LayoutName, string>> = { launchpad: "launchpad", fire: "fire", apc25: "apc", push: "push", lightpad: "lightpad" };

// ---- store ----

const defaultState = (): MidiMapState => ({ map: buildDefault().map, direct: false, preset: "default", base: "default", pads4Start: 36 });
export const midiMap = signal<MidiMapState>(defaultState());

export const validPads4Start = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v + 15 <= 127;

function sameMap(a: MidiMap, b: MidiMap): boolean {
  const ka = Object.keys(a);
  return ka.length === Object.keys(b).length && ka.every((k) => a[Number(k)] === b[Number(k)]);
}

/** Reads the stored map and options (page start). */
export function loadMidiMap(): void {
  const s = defaultState();
  s.direct = readSetting("midiDirect") === "1";
  const ps = readSetting("midiMapPads4Start");
  if (ps !== null && /^\d+$/.test(ps) && validPads4Start(Number(ps))) s.pads4Start = Number(ps);
  const text = readSetting("midiMap");
  if (text !== null) {
    try {
      const o: unknown = JSON.parse(text);
      if (typeof o === "object" && o !== null && !Array.isArray(o)) {
        const map: MidiMap = {};
        for (const [k, v] of Object.entries(o as Record<string, unknown>)) if (/^\d+$/.test(k) && Number(k) <= 127 && isAction(v)) map[Number(k)] = v;
        s.map = map;
        const sp = readSetting("midiMapPreset");
        if (isLayout(sp) || sp === "custom") s.preset = sp;
        else s.preset = sameMap(map, buildDefault().map) ? "default" : "custom";
        const sb = readSetting("midiMapBase");
        s.base = isLayout(s.preset) ? s.preset : isLayout(sb) ? sb : "default";
      }
    } catch {
      /* the default layout stays */
    }
  }
  midiMap.value = s;
}

function store(s: MidiMapState): void {
  midiMap.value = s;
  writeSetting("midiMap", JSON.stringify(s.map));
  writeSetting("midiMapPreset", s.preset);
  writeSetting("midiMapBase", s.base);
  writeSetting("midiMapPads4Start", String(s.pads4Start));
}

export function setNoteAction(note: number, action: string | undefined): void {
  const map = { ...midiMap.value.map };
  if (action !== undefined && isAction(action)) map[note] = action;
  else delete map[note];
  store({ ...midiMap.value, map, preset: "custom" });
}

let protocolHook: (p: string) => void = () => {};
/** The LED feedback's protocol setter (a layout tied to a protocol selects it). */
export function setLayoutProtocolHook(fn: (p: string) => void): void {
  protocolHook = fn;
}

export function loadLayout(name: LayoutName): void {
  const s = midiMap.value;
  store({ ...s, map: buildLayout(name, s.pads4Start).map, preset: name, base: name });
  const p = LED_PROTOCOL_OF[name];
  if (p) protocolHook(p);
}

export function setPads4Start(v: number): boolean {
  if (!validPads4Start(v)) return false;
  midiMap.value = { ...midiMap.value, pads4Start: v };
  loadLayout("pads4");
  return true;
}

export function setDirect(on: boolean): void {
  midiMap.value = { ...midiMap.value, direct: on };
  writeSetting("midiDirect", on ? "1" : "0");
}

export function resetMidiMap(): void {
  midiMap.value = defaultState();
  for (const k of ["midiMap", "midiMapPreset", "midiMapBase", "midiMapPads4Start", "midiDirect"]) removeSetting(k);
}
