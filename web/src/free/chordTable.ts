// The page's chord table: key names, per chord the symbol and the note counts of its four note
// groups in every form and range, the scale rows of the keyboard, and the mapping of a pad
// selection to the chord token that the back end plays.
import { chordCellsOf } from "./chordNames";

export const MAJOR_KEYS = ["C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "B"] as const;
export const MINOR_KEYS = ["Cm", "C♯m", "Dm", "E♭m", "Em", "Fm", "F♯m", "Gm", "A♭m", "Am", "B♭m", "Bm"] as const;
/** Order of the key selector and of key stepping. */
export const KEY_SELECTOR_ORDER = [
  "A♭", "A♭m", "A", "Am", "B♭", "B♭m", "B", "Bm", "C", "Cm", "C♯m", "D♭", "D", "Dm", "E♭", "E♭m", "E", "Em", "F",
  "Fm", "F♯m", "G♭", "G", "Gm",
] as const;

export const FORMS = ["triad", "7th", "7sus"] as const;
export type Form = (typeof FORMS)[number];
export type Range = 0 | 1 | 2 | 3;
export type RowName = "bass" | "low" | "high";
export type GroupName = "bass" | "low" | "mid" | "high";
export const GROUPS: readonly GroupName[] = ["bass", "low", "mid", "high"];

export interface RangeEntry {
  name: string;
  counts: [number, number, number, number];
}
export interface KeyTable {
  chords: Record<string, Record<Form, RangeEntry[]>>;
  rows: Record<RowName, number[]>;
}
export type ChordTableData = Record<string, KeyTable>;

export interface ChordToken {
  key: number;
  chord: number;
  form: number;
  range: number;
}

const MAJOR_STEPS = [2, 2, 1, 2, 2, 2, 1];
const MINOR_STEPS = [2, 1, 2, 2, 1, 2, 2];

function walkScale(start: number, steps: number[], length: number): number[] {
  const out = [start];
  for (let i = 1; i < length; i++) out.push(out[i - 1] + steps[(i - 1) % 7]);
  return out;
}

function buildRows(pc: number, minor: boolean): Record<RowName, number[]> {
  const steps = minor ? MINOR_STEPS : MAJOR_STEPS;
  const bassStart = pc <= 8 ? 24 + pc : 12 + pc;
  const lowStart = pc <= 5 ? 48 + pc : 36 + pc;
  const low = walkScale(lowStart, steps, 12);
  return { bass: walkScale(bassStart, steps, 11), low, high: low.map((n) => n + 12) };
}

function buildKey(key: string, pc: number, minor: boolean): KeyTable {
  const cells = chordCellsOf(key);
  if (!cells) throw new Error("chord table: no chords for " + key);
  const chords: KeyTable["chords"] = {};
  for (const [ck, forms] of Object.entries(cells)) {
    chords[ck] = {} as Record<Form, RangeEntry[]>;
    for (const form of FORMS) chords[ck][form] = (forms[form] ?? []).map((e) => ({ name: e.name, counts: [...e.counts] as RangeEntry["counts"] }));
  }
  return { chords, rows: buildRows(pc, minor) };
}

/** Builds the whole table (major keys C..B, then minor keys Cm..Bm). */
export function buildChordTable(): ChordTableData {
  const t: ChordTableData = {};
  MAJOR_KEYS.forEach((k, pc) => (t[k] = buildKey(k, pc, false)));
  MINOR_KEYS.forEach((k, pc) => (t[k] = buildKey(k, pc, true)));
  return t;
}

/**
 * The whole table, keys as in `buildChordTable`. Each key's entry is built on its first read (and
 * then kept), so loading the page script does not build all 24 keys before the splash is ready.
 */
export const CHORD_TABLE: ChordTableData = lazyChordTable();

function lazyChordTable(): ChordTableData {
  const t: ChordTableData = {};
  const keep = (key: string, value: KeyTable) =>
    Object.defineProperty(t, key, { value, enumerable: true, writable: true, configurable: true });
  const define = (key: string, pc: number, minor: boolean) =>
    Object.defineProperty(t, key, {
      enumerable: true,
      configurable: true,
      get: () => {
        const value = buildKey(key, pc, minor);
        keep(key, value);
        return value;
      },
      set: (value: KeyTable) => keep(key, value),
    });
  MAJOR_KEYS.forEach((k, pc) => define(k, pc, false));
  MINOR_KEYS.forEach((k, pc) => define(k, pc, true));
  return t;
}

export function normaliseKeyName(name: string): string | undefined {
  if (name === "G♯m" || name === "G#m") return "A♭m";
  if ((MAJOR_KEYS as readonly string[]).includes(name) || (MINOR_KEYS as readonly string[]).includes(name)) return name;
  return undefined;
}

export function requireKeyName(name: string): string {
  const k = normaliseKeyName(name);
  if (k === undefined) throw new Error("not a FREE key: " + name);
  return k;
}

export function parseKeyName(name: string): { pc: number; minor: boolean } {
  const k = requireKeyName(name);
  const minor = k.endsWith("m");
  const pc = minor ? (MINOR_KEYS as readonly string[]).indexOf(k) : (MAJOR_KEYS as readonly string[]).indexOf(k);
  return { pc, minor };
}

export function isMinorKey(name: string): boolean {
  return name.endsWith("m");
}

export function keyNameFor(pc: number, minor: boolean): string {
  const i = ((Math.trunc(pc) % 12) + 12) % 12;
  return minor ? MINOR_KEYS[i] : MAJOR_KEYS[i];
}

export function hasSubstitute(key: string, slot: number): boolean {
  return isMinorKey(key) ? slot === 2 || slot === 5 : slot === 7;
}

export function chordKeyFor(key: string, slot: number, shift: boolean): string {
  return shift && hasSubstitute(key, slot) ? "s" + slot : String(slot);
}

export function lookupChordEntry(key: string, slot: number, shift: boolean, form: Form, range: number, table = CHORD_TABLE): RangeEntry {
  const ck = chordKeyFor(key, slot, shift);
  const e = table[key]?.chords[ck]?.[form]?.[range];
  if (!e) throw new Error(`chord table: no entry for ${key} ${ck} ${form} r${range}`);
  return e;
}

export function chordTokenFor(key: string, slot: number, shift: boolean, form: Form, range: number): ChordToken {
  const { pc, minor } = parseKeyName(key);
  const ck = chordKeyFor(key, slot, shift);
  const chord = ck === "s2" ? 7 : ck === "s5" ? 8 : ck === "s7" ? 9 : slot - 1;
  return { key: pc + (minor ? 12 : 0), chord, form: FORMS.indexOf(form), range };
}

export function entryNoteCount(e: RangeEntry): number {
  return e.counts[0] + e.counts[1] + e.counts[2] + e.counts[3];
}

export function scaleRow(key: string, row: RowName, table = CHORD_TABLE): number[] {
  const r = table[key]?.rows[row];
  if (!r) throw new Error("chord table: no " + row + " row for " + key);
  return r;
}

/** The row's note at `index`; indices past the row continue upward by octaves. */
export function rowNote(row: readonly number[], index: number): number | undefined {
  if (index < 0) return undefined;
  if (index < row.length) return row[index];
  const below = rowNote(row, index - 7);
  return below === undefined ? undefined : below + 12;
}
