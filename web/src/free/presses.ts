// Presses of the play side: the ledger of what the back end still sounds, sustain and release
// timing, mono melody, the velocity humaniser and the builders that turn pads and chord parts into
// press sources.
import { type ChordToken, GROUPS, type GroupName, type RangeEntry, chordTokenFor, entryNoteCount } from "./chordTable";
import {
  audioInvoker,
  clampVelocity,
  currentChordEntry,
  ensureLoaded,
  markPress,
  minHold,
  releaseStyle,
  selectPad,
  sendAudio,
  session,
  synthSelected,
} from "./store";

export const SUSTAIN_LIMIT_MS = (4 * 60000) / 70;
export const HOLD_KILLS_MS = 250;
export const GUITAR_MONO_WINDOW = 2;
const STRONG = 85;
const MEDIUM = 78;
const WEAK = 60;

export type PressSource =
  | { kind: "chord"; token: ChordToken; high?: boolean; pads?: number[]; octaveUp?: boolean }
  | { kind: "note"; note: number }
  | { kind: "silent" };

export interface PressRecord {
  id: number;
  group: "chord" | "melody";
  count: number;
  at: number;
  held: boolean;
  timer: ReturnType<typeof setTimeout> | undefined;
  monoMelody: boolean;
  noTapHold: boolean;
  note?: number;
  /** What the press plays (the held-key answer of the stuck-note watchdog reads it). */
  source: PressSource;
}

export interface PressOptions {
  mono?: "bass" | "melody";
  chordChange?: boolean;
  noTapHold?: boolean;
}

/** Instruments whose default spread is high: chords play in high voicing, melody an octave up. */
export const highVoicing = new Set<string>();
export function isHighVoicing(): boolean {
  return highVoicing.has(session.value.instrument);
}

// The recorder listens to the ledger (first sounding press disarms; kill all ends the loop).
let hooks: { disarm(): void; loopEnded(): void } = { disarm() {}, loopEnded() {} };
export function setRecorderHooks(h: { disarm(): void; loopEnded(): void }): void {
  hooks = h;
}

let nextId = 1;
const active: PressRecord[] = [];
export function activePresses(): readonly PressRecord[] {
  return active;
}

function removeActive(p: PressRecord): boolean {
  const i = active.indexOf(p);
  if (i < 0) return false;
  active.splice(i, 1);
  return true;
}

function cancelTimer(p: PressRecord): void {
  if (p.timer !== undefined) clearTimeout(p.timer);
  p.timer = undefined;
}

function monoMelodyEnds(note: number | undefined): { before: PressRecord[]; after: PressRecord[]; immediate: boolean } {
  const style = releaseStyle(session.value.instrument);
  let cands = active.filter((p) => p.monoMelody);
  if (style === "guitar") {
    cands = cands.filter((p) => !p.held || p.note === undefined || note === undefined || Math.abs(p.note - note) <= GUITAR_MONO_WINDOW);
  }
  const after = cands.filter((p) => note !== undefined && p.note === note);
  const before = cands.filter((p) => !after.includes(p));
  return { before, after, immediate: style !== "release" };
}

export function startPress(group: "chord" | "melody", source: PressSource, velocities: number[], options: PressOptions = {}): PressRecord {
  const note = source.kind === "note" ? source.note : undefined;
  let ends: ReturnType<typeof monoMelodyEnds> | undefined;
  if (options.mono === "melody") {
    ends = monoMelodyEnds(note);
    finishPresses(ends.before, ends.immediate);
  }
  const count = source.kind === "silent" ? 0 : velocities.length;
  const rec: PressRecord = {
    id: nextId++,
    group,
    count,
    at: Date.now(),
    held: true,
    timer: undefined,
    monoMelody: options.mono === "melody",
    noTapHold: options.noTapHold === true,
    source,
  };
  if (note !== undefined) rec.note = note;
  active.push(rec);
  if (count > 0) {
    markPress();
    hooks.disarm();
  }
  sendAudio("free_press", {
    id: rec.id,
    group,
    source,
    velocities,
    chordChange: options.chordChange === true,
    mono: options.mono === "bass",
    synth: synthSelected(),
    minHold: minHold(session.value.instrument),
  });
  if (ends) finishPresses(ends.after, ends.immediate);
  return rec;
}

export function releasePress(p: PressRecord | undefined, force = false): void {
  if (!p || !p.held || !active.includes(p)) return;
  p.held = false;
  const now = Date.now();
  const heldMs = now - p.at;
  const remaining = p.at + SUSTAIN_LIMIT_MS - now;
  const s = session.value;
  const sustain = p.group === "chord" ? s.chordSustain : s.melodySustain;
  if (force || !sustain || remaining <= 0 || (s.holdKillsSustain && !p.noTapHold && heldMs >= HOLD_KILLS_MS)) {
    removeActive(p);
    cancelTimer(p);
    sendAudio("free_press_end", { id: p.id, finish: true, synth: synthSelected() });
    return;
  }
  sendAudio("free_press_end", { id: p.id, finish: false, synth: synthSelected() });
  p.timer = setTimeout(() => {
    p.timer = undefined;
    finishPresses([p], false);
  }, remaining);
}

export function finishPresses(list: readonly PressRecord[], immediate: boolean): void {
  const ids: number[] = [];
  for (const p of list) {
    cancelTimer(p);
    p.held = false;
    if (removeActive(p)) ids.push(p.id);
  }
  if (ids.length > 0) sendAudio("free_press_finish", { ids, synth: synthSelected(), immediate: immediate === true });
}

/**
 * A page that goes away (a reload, a closed tab) lets go of what it still holds, held or ringing
 * on after its release; other pages' presses are left alone.
 */
export function finishOwnPresses(): void {
  finishPresses([...active], false);
}

/**
 * Focus loss and touch-mode exit: ends every press of this page, also those it no longer tracks.
 * The program ends only this page's presses for it; other pages keep playing.
 */
export function finishAllPresses(): void {
  forgetPresses();
  sendAudio("free_press_finish_all", { synth: synthSelected() });
}

export function forgetPresses(): void {
  for (const p of active) cancelTimer(p);
  active.length = 0;
}

export function killAllPresses(): void {
  forgetPresses();
  sendAudio("free_kill_all");
  hooks.loopEnded();
}

export async function chordView(token: ChordToken, high: boolean): Promise<unknown> {
  const fn = audioInvoker();
  if (!fn) return undefined;
  try {
    return await fn("free_chord_view", { token, high: high === true });
  } catch (e) {
    console.warn("[free-audio] free_chord_view failed:", e);
    return undefined;
  }
}

// ---- velocities ----

const accent = { bass: 0, treble: 0 };
let random: () => number = Math.random;
/** Replaces the humaniser's random source (tests). */
export function setRandomSource(r: () => number): void {
  random = r;
}

export type PadType = "bass" | "treble" | "mixed";

export function humanise(count: number, padType: PadType, chordChanged: boolean): number[] {
  if (chordChanged) accent.bass = accent.treble = 0;
  const which = padType === "bass" ? "bass" : "treble";
  const c = accent[which]++;
  const base = c % 4 === 0 ? STRONG : c % 4 === 2 ? MEDIUM : WEAK;
  const out: number[] = [];
  for (let i = 0; i < count; i++) out.push(Math.min(95, Math.max(50, Math.round(base + (random() - 0.5) * 14))));
  return out;
}

export function pressVelocities(count: number, padType: PadType, chordChanged: boolean, fixed?: number): number[] {
  let v = fixed !== undefined ? new Array<number>(count).fill(fixed) : humanise(count, padType, chordChanged);
  if (session.value.softPedal) v = v.map((x) => Math.round(x / 2));
  return v;
}

// ---- press builders ----

export function chordSource(): (PressSource & { kind: "chord" }) | undefined {
  const s = session.value;
  if (!s.loaded) return undefined;
  const src: PressSource & { kind: "chord" } = { kind: "chord", token: chordTokenFor(s.key, s.loaded.slot, s.loaded.shift, s.loaded.form, s.range) };
  if (isHighVoicing()) src.high = true;
  return src;
}

let lastSignature: string | undefined;

export function pressChordPad(slot: number, fixed?: number): PressRecord {
  const entry = selectPad(slot);
  const s = session.value;
  const sig = [s.key, slot, s.loaded!.shift, s.loaded!.form, s.range].join("|");
  const changed = sig !== lastSignature;
  lastSignature = sig;
  let source: PressSource = { kind: "silent" };
  let velocities: number[] = [];
  if (entry && s.chordTrigger === "bass") {
    ({ source, velocities } = partsSource(entry, ["bass"], changed, { fixed }));
  } else if (entry && s.chordTrigger === "on") {
    source = chordSource()!;
    velocities = pressVelocities(entryNoteCount(entry), "mixed", changed, fixed).map(clampVelocity);
  }
  return startPress("chord", source, velocities, { chordChange: true });
}

export interface PartsOptions {
  fixed?: number;
  scale?: number;
  octaveUp?: boolean;
}

export function partsSource(entry: RangeEntry, parts: readonly GroupName[], chordChanged: boolean, opts: PartsOptions = {}): { source: PressSource; velocities: number[] } {
  const idx = parts.map((p) => GROUPS.indexOf(p));
  const n = idx.reduce((sum, i) => sum + (entry.counts[i] ?? 0), 0);
  if (n === 0) return { source: { kind: "silent" }, velocities: [] };
  const padType: PadType = parts.length === 4 && GROUPS.every((g) => parts.includes(g)) ? "mixed" : parts.every((p) => p === "bass") ? "bass" : "treble";
  let v = pressVelocities(n, padType, chordChanged, opts.fixed);
  if (opts.scale !== undefined && opts.scale !== 1) v = v.map((x) => Math.min(127, Math.max(1, Math.round(x * opts.scale!))));
  const base = chordSource();
  if (!base) return { source: { kind: "silent" }, velocities: [] };
  const source: PressSource = { ...base, pads: idx };
  if (opts.octaveUp) source.octaveUp = true;
  return { source, velocities: v.map(clampVelocity) };
}

export function pressParts(parts: readonly GroupName[], opts: PartsOptions = {}): PressRecord {
  ensureLoaded();
  const entry = currentChordEntry();
  const { source, velocities } = entry ? partsSource(entry, parts, false, opts) : { source: { kind: "silent" } as PressSource, velocities: [] };
  return startPress("chord", source, velocities, { noTapHold: true });
}

export function pressAllParts(fixed?: number): PressRecord {
  ensureLoaded();
  const entry = currentChordEntry();
  if (!entry) return startPress("chord", { kind: "silent" }, []);
  const source: PressSource = { ...chordSource()!, pads: [0, 1, 2, 3] };
  const velocities = pressVelocities(entryNoteCount(entry), "mixed", false, fixed).map(clampVelocity);
  return startPress("chord", source, velocities);
}

export function pressMelodyNote(note: number, bass: boolean, fixed?: number): PressRecord {
  let n = note;
  if (isHighVoicing()) {
    n += 12;
    while (n > 108) n -= 12;
  }
  const v = clampVelocity(pressVelocities(1, bass ? "bass" : "treble", false, fixed)[0]);
  const mono = bass ? "bass" : session.value.melodyMono ? "melody" : undefined;
  return startPress("melody", { kind: "note", note: n }, [v], mono ? { mono } : {});
}

/** Back to a fresh page (tests). */
export function resetPresses(): void {
  forgetPresses();
  nextId = 1;
  accent.bass = accent.treble = 0;
  lastSignature = undefined;
  highVoicing.clear();
  random = Math.random;
}
