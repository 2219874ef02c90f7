// The chord data of the page: per key and chord key, the symbol and the four group sizes of every
// form and range. The page build replaces this module with one made from the generated chord table
// that the back end compiles too (scripts/chord-table-plugin.mjs); this copy serves tools that
// bundle the chord module on its own, and the generated table is checked against it.
export const MAJOR_CHORD_KEYS = ["1", "2", "3", "4", "5", "6", "7", "s7"] as const;
export const MINOR_CHORD_KEYS = ["1", "2", "3", "4", "5", "6", "7", "s2", "s5"] as const;

const MAJOR: Record<string, string> = {
  C: "C·Cmaj7·Cmaj7sus2|Dm·Dm7·D7sus2|Em·Em7·E7sus4|F·Fmaj7·Fmaj7sus2|G·G7·G7sus4|Am·Am7·A7sus2|G/B·G7/B·G7sus4/C|Bdim·Bm7(♭5)·B7sus4",
  "D♭": "D♭·D♭maj7·D♭maj7sus2|E♭m·E♭m7·E♭7sus2|Fm·Fm7·F7sus4|G♭·G♭maj7·G♭maj7sus2|A♭·A♭7·A♭7sus4|B♭m·B♭m7·B♭7sus2|A♭/C·A♭7/C·A♭7sus4/D♭|Cdim·Cm7(♭5)·C7sus4",
  D: "D·Dmaj7·Dmaj7sus2|Em·Em7·E7sus2|F♯m·F♯m7·F♯7sus4|G·Gmaj7·Gmaj7sus2|A·A7·A7sus4|Bm·Bm7·B7sus2|A/C♯·A7/C♯·A7sus4/D|C♯dim·C♯m7(♭5)·C♯7sus4",
  "E♭": "E♭·E♭maj7·E♭maj7sus2|Fm·Fm7·F7sus2|Gm·Gm7·G7sus4|A♭·A♭maj7·A♭maj7sus2|B♭·B♭7·B♭7sus4|Cm·Cm7·C7sus2|B♭/D·B♭7/D·B♭7sus4/E♭|Ddim·Dm7(♭5)·D7sus4",
  E: "E·Emaj7·Emaj7sus2|F♯m·F♯m7·F♯7sus2|G♯m·G♯m7·G♯7sus4|A·Amaj7·Amaj7sus2|B·B7·B7sus4|C♯m·C♯m7·C♯7sus2|B/D♯·B7/D♯·B7sus4/E|D♯dim·D♯m7(♭5)·D♯7sus4",
  F: "F·Fmaj7·Fmaj7sus2|Gm·Gm7·G7sus2|Am·Am7·A7sus4|B♭·B♭maj7·B♭maj7sus2|C·C7·C7sus4|Dm·Dm7·D7sus2|C/E·C7/E·C7sus4/F|Edim·Em7(♭5)·E7sus4",
  "G♭": "G♭·G♭maj7·G♭maj7sus2|A♭m·A♭m7·A♭7sus2|B♭m·B♭m7·B♭7sus4|C♭·C♭maj7·C♭maj7sus2|D♭·D♭7·D♭7sus4|E♭m·E♭m7·E♭7sus2|D♭/F·D♭7/F·D♭7sus4/G♭|Fdim·Fm7(♭5)·F7sus4",
  G: "G·Gmaj7·Gmaj7sus2|Am·Am7·A7sus2|Bm·Bm7·B7sus4|C·Cmaj7·Cmaj7sus2|D·D7·D7sus4|Em·Em7·E7sus2|D/F♯·D7/F♯·D7sus4/G|F♯dim·F♯m7(♭5)·F♯7sus4",
  "A♭": "A♭·A♭maj7·A♭maj7sus2|B♭m·B♭m7·B♭7sus2|Cm·Cm7·C7sus4|D♭·D♭maj7·D♭maj7sus2|E♭·E♭7·E♭7sus4|Fm·Fm7·F7sus2|E♭/G·E♭7/G·E♭7sus4/A♭|Gdim·Gm7(♭5)·G7sus4",
  A: "A·Amaj7·Amaj7sus2|Bm·Bm7·B7sus2|C♯m·C♯m7·C♯7sus4|D·Dmaj7·Dmaj7sus2|E·E7·E7sus4|F♯m·F♯m7·F♯7sus2|E/G♯·E7/G♯·E7sus4/A|G♯dim·G♯m7(♭5)·G♯7sus4",
  "B♭": "B♭·B♭maj7·B♭maj7sus2|Cm·Cm7·C7sus2|Dm·Dm7·D7sus4|E♭·E♭maj7·E♭maj7sus2|F·F7·F7sus4|Gm·Gm7·G7sus2|F/A·F7/A·F7sus4/B♭|Adim·Am7(♭5)·A7sus4",
  B: "B·Bmaj7·Bmaj7sus2|C♯m·C♯m7·C♯7sus2|D♯m·D♯m7·D♯7sus4|E·Emaj7·Emaj7sus2|F♯·F♯7·F♯7sus4|G♯m·G♯m7·G♯7sus2|F♯/A♯·F♯7/A♯·F♯7sus4/B|A♯dim·A♯m7(♭5)·A♯7sus4",
};

const MINOR: Record<string, string> = {
  Cm: "Cm·Cm7·C7sus2|D♭·D♭7·D♭7sus2|E♭·E♭maj7·E♭maj7sus2|Fm·Fm7·F7sus2|Gm·Gm7·G7sus4|A♭·A♭maj7·A♭maj7sus2|B♭·B♭7·B♭7sus4|Ddim·Dm7(♭5)·D7sus4|G·G7·G7sus4",
  "C♯m": "C♯m·C♯m7·C♯7sus2|D·D7·D7sus2|E·Emaj7·Emaj7sus2|F♯m·F♯m7·F♯7sus2|G♯m·G♯m7·G♯7sus4|A·Amaj7·Amaj7sus2|B·B7·B7sus4|D♯dim·D♯m7(♭5)·D♯7sus4|G♯·G♯7·G♯7sus4",
  Dm: "Dm·Dm7·D7sus2|E♭·E♭7·E♭7sus2|F·Fmaj7·Fmaj7sus2|Gm·Gm7·G7sus2|Am·Am7·A7sus4|B♭·B♭maj7·B♭maj7sus2|C·C7·C7sus4|Edim·Em7(♭5)·E7sus4|A·A7·A7sus4",
  "E♭m": "E♭m·E♭m7·E♭7sus2|F♭·E7·E7sus2|G♭·G♭maj7·G♭maj7sus2|A♭m·A♭m7·A♭7sus2|B♭m·B♭m7·B♭7sus4|C♭·C♭maj7·C♭maj7sus2|D♭·D♭7·D♭7sus4|Fdim·Fm7(♭5)·F7sus4|B♭·B♭7·B♭7sus4",
  Em: "Em·Em7·E7sus2|F·F7·F7sus2|G·Gmaj7·Gmaj7sus2|Am·Am7·A7sus2|Bm·Bm7·B7sus4|C·Cmaj7·Cmaj7sus2|D·D7·D7sus4|F♯dim·F♯m7(♭5)·F♯7sus4|B·B7·B7sus4",
  Fm: "Fm·Fm7·F7sus2|G♭·G♭7·G♭7sus2|A♭·A♭maj7·A♭maj7sus2|B♭m·B♭m7·B♭7sus2|Cm·Cm7·C7sus4|D♭·D♭maj7·D♭maj7sus2|E♭·E♭7·E♭7sus4|Gdim·Gm7(♭5)·G7sus4|C·C7·C7sus4",
  "F♯m": "F♯m·F♯m7·F♯7sus2|G·G7·G7sus2|A·Amaj7·Amaj7sus2|Bm·Bm7·B7sus2|C♯m·C♯m7·C♯7sus4|D·Dmaj7·Dmaj7sus2|E·E7·E7sus4|G♯dim·G♯m7(♭5)·G♯7sus4|C♯·C♯7·C♯7sus4",
  Gm: "Gm·Gm7·G7sus2|A♭·A♭7·A♭7sus2|B♭·B♭maj7·B♭maj7sus2|Cm·Cm7·C7sus2|Dm·Dm7·D7sus4|E♭·E♭maj7·E♭maj7sus2|F·F7·F7sus4|Adim·Am7(♭5)·A7sus4|D·D7·D7sus4",
  "A♭m": "A♭m·A♭m7·A♭7sus2|B𝄫·A7·A7sus2|C♭·C♭maj7·C♭maj7sus2|D♭m·D♭m7·D♭7sus2|E♭m·E♭m7·E♭7sus4|F♭·F♭maj7·F♭maj7sus2|G♭·G♭7·G♭7sus4|B♭dim·B♭m7(♭5)·B♭7sus4|E♭·E♭7·E♭7sus4",
  Am: "Am·Am7·A7sus2|B♭·B♭7·B♭7sus2|C·Cmaj7·Cmaj7sus2|Dm·Dm7·D7sus2|Em·Em7·E7sus4|F·Fmaj7·Fmaj7sus2|G·G7·G7sus4|Bdim·Bm7(♭5)·B7sus4|E·E7·E7sus4",
  "B♭m": "B♭m·B♭m7·B♭7sus2|C♭·B7·B7sus2|D♭·D♭maj7·D♭maj7sus2|E♭m·E♭m7·E♭7sus2|Fm·Fm7·F7sus4|G♭·G♭maj7·G♭maj7sus2|A♭·A♭7·A♭7sus4|Cdim·Cm7(♭5)·C7sus4|F·F7·F7sus4",
  Bm: "Bm·Bm7·B7sus2|C·C7·C7sus2|D·Dmaj7·Dmaj7sus2|Em·Em7·E7sus2|F♯m·F♯m7·F♯7sus4|G·Gmaj7·Gmaj7sus2|A·A7·A7sus4|C♯dim·C♯m7(♭5)·C♯7sus4|F♯·F♯7·F♯7sus4",
};

/** Deep-range entries whose bass group sounds one note instead of two ("key chordKey" or "key chordKey form"). */
export const DEEP_SINGLE_BASS = new Set([
  "C 5", "D♭ 5", "D 4", "E♭ 3", "E♭ 4", "E 3", "F 2", "G♭ 2", "G 1", "A♭ 1", "A♭ 7 triad", "A♭ s7", "A 7 triad",
  "A s7", "B♭ 6", "B 6", "Cm 5", "Cm 6", "Cm s5", "C♯m 5", "C♯m s5", "Dm 4", "E♭m 4", "Em 3", "Fm 3", "Fm s2",
  "F♯m 2", "F♯m s2", "Gm 1", "Gm 2", "A♭m 1", "Am 7", "B♭m 7", "Bm 6",
]);

/** Chord symbols of one key: chord key → [triad, 7th, 7sus]. */
export function chordNamesOf(key: string): Record<string, [string, string, string]> | undefined {
  const minor = key.endsWith("m");
  const row = minor ? MINOR[key] : MAJOR[key];
  if (row === undefined) return undefined;
  const keys = minor ? MINOR_CHORD_KEYS : MAJOR_CHORD_KEYS;
  const cells = row.split("|");
  const out: Record<string, [string, string, string]> = {};
  keys.forEach((k, i) => {
    const [a, b, c] = cells[i].split("·");
    out[k] = [a, b, c];
  });
  return out;
}

export interface ChordCell {
  name: string;
  counts: [number, number, number, number];
}
const FORM_NAMES = ["triad", "7th", "7sus"] as const;

/** chord key → form → four range entries, or undefined for an unknown key. */
export function chordCellsOf(key: string): Record<string, Record<string, ChordCell[]>> | undefined {
  const names = chordNamesOf(key);
  if (!names) return undefined;
  const out: Record<string, Record<string, ChordCell[]>> = {};
  for (const [ck, triple] of Object.entries(names)) {
    out[ck] = {};
    FORM_NAMES.forEach((form, fi) => {
      const single = DEEP_SINGLE_BASS.has(`${key} ${ck}`) || DEEP_SINGLE_BASS.has(`${key} ${ck} ${form}`);
      out[ck][form] = [0, 1, 2, 3].map((r) => ({
        name: triple[fi],
        counts: (r === 3 || (r === 0 && !single) ? [2, 1, 1, 1] : [1, 1, 1, 1]) as ChordCell["counts"],
      }));
    });
  }
  return out;
}
