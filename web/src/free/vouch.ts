// The page's answer to the back end's stuck-note watchdog. The watchdog asks about looped and
// sustaining voices that have sounded for a while ("stuck-note-query"); the page answers with
// `stuck_note_vouch`, naming the (note, group) keys of those voices that a press still holds
// (a pad, a key of the computer keyboard, a MIDI key or a touch), so held notes keep ringing while
// a voice whose release was lost is still stopped.
import type { ChordToken } from "./chordTable";
import { type PressRecord, type PressSource, activePresses, chordView } from "./presses";
import { audioInvoker } from "./store";

/** Voice group of the presses sent by `free_press`. */
export const PRESS_GROUP = 0;
/** Voice group of the looper's playback. */
export const LOOPER_GROUP = 4;

export interface StuckNoteQuery {
  queryId: number;
  voices: { note: number; group: number }[];
}

const LETTER_PC: Record<string, number> = { C: 0, D: 2, E: 4, F: 5, G: 7, A: 9, B: 11 };
const ACCIDENTAL: Record<string, number> = { bb: -2, b: -1, "": 0, "#": 1, "##": 2 };

/** The MIDI note of a back-end note name ("C4" = 60, "F#3", "Bb2", "B#3" = 60); undefined when it is none. */
export function noteNumber(name: string): number | undefined {
  const m = /^([A-G])(bb|b|##|#|)(-?\d+)$/.exec(name);
  if (!m) return undefined;
  const n = LETTER_PC[m[1]] + ACCIDENTAL[m[2]] + 12 * (Number(m[3]) + 1);
  return n >= 0 && n <= 127 ? n : undefined;
}

/** Reads a `stuck-note-query` payload; undefined when it is not one. */
export function readQuery(payload: unknown): StuckNoteQuery | undefined {
  if (!payload || typeof payload !== "object") return undefined;
  const p = payload as { queryId?: unknown; voices?: unknown };
  if (typeof p.queryId !== "number" || !Number.isSafeInteger(p.queryId) || p.queryId < 0) return undefined;
  const voices: StuckNoteQuery["voices"] = [];
  if (Array.isArray(p.voices)) {
    for (const v of p.voices) {
      const note = (v as { note?: unknown })?.note;
      const group = (v as { group?: unknown })?.group;
      if (Number.isInteger(note) && Number.isInteger(group)) voices.push({ note: note as number, group: group as number });
    }
  }
  return { queryId: p.queryId, voices };
}

// Notes of the four groups of a chord, as the back end's table gives them; the table never
// changes while the page runs, so answers are kept (a few hundred entries at most).
const CHORD_CACHE_LIMIT = 512;
const chordNotes = new Map<string, number[][]>();

async function groupsOf(token: ChordToken, high: boolean): Promise<number[][] | undefined> {
  const key = [token.key, token.chord, token.form, token.range, high ? 1 : 0].join("|");
  const kept = chordNotes.get(key);
  if (kept) return kept;
  const answer = await chordView(token, high);
  if (!Array.isArray(answer) || answer.length !== 4) return undefined;
  const groups = answer.map((g) =>
    Array.isArray(g) ? g.map((n) => (typeof n === "string" ? noteNumber(n) : undefined)).filter((n): n is number => n !== undefined) : [],
  );
  if (chordNotes.size >= CHORD_CACHE_LIMIT) chordNotes.clear();
  chordNotes.set(key, groups);
  return groups;
}

/** The notes a press source sounds, resolved the way the back end resolves `free_press`. */
export async function sourceNotes(source: PressSource): Promise<number[]> {
  if (source.kind === "silent") return [];
  if (source.kind === "note") return [Math.min(127, Math.max(0, Math.round(source.note)))];
  const high = source.high === true;
  const groups = await groupsOf(source.token, high);
  if (!groups) return [];
  const notes = source.pads ? source.pads.filter((p) => p >= 0 && p <= 3).flatMap((p) => groups[p]) : groups.flat();
  if (!source.octaveUp) return notes;
  return notes.map((n) => (high ? (n + 12 <= 108 ? n + 12 : n) : Math.min(n + 12, 108)));
}

/** The (note, group) pairs that the held presses vouch for, of the voices the query names. */
export async function vouchedPairs(
  query: StuckNoteQuery,
  presses: readonly PressRecord[],
  looping: boolean,
): Promise<{ notes: number[]; groups: number[] }> {
  const held = new Set<number>();
  for (const p of presses) {
    if (!p.held) continue;
    for (const n of await sourceNotes(p.source)) held.add(n);
  }
  const notes: number[] = [];
  const groups: number[] = [];
  for (const v of query.voices) {
    // The looper ends the notes it plays itself; while it runs its voices are not stuck.
    const ok = (v.group === PRESS_GROUP && held.has(v.note)) || (v.group === LOOPER_GROUP && looping);
    if (ok) {
      notes.push(v.note);
      groups.push(v.group);
    }
  }
  return { notes, groups };
}

/**
 * Answers one query with `stuck_note_vouch` when a held press vouches for one of its voices. With
 * nothing held the page stays silent, which the watchdog takes as "nothing held"; so a second page
 * on the same program (another browser tab) that holds nothing does not replace this one's answer.
 */
export async function answerStuckNoteQuery(payload: unknown, looping: () => boolean): Promise<void> {
  const query = readQuery(payload);
  const fn = audioInvoker();
  if (!query || !fn) return;
  let answer: { notes: number[]; groups: number[] };
  try {
    answer = await vouchedPairs(query, activePresses(), looping());
  } catch (e) {
    console.warn("[free-audio] stuck-note answer failed:", e);
    answer = { notes: [], groups: [] };
  }
  if (answer.notes.length === 0) return;
  try {
    await fn("stuck_note_vouch", { queryId: query.queryId, ...answer });
  } catch (e) {
    console.warn("[free-audio] stuck_note_vouch failed:", e);
  }
}

/** Forgets the kept chord notes (tests). */
export function resetVouch(): void {
  chordNotes.clear();
}
