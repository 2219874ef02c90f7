#!/usr/bin/env node
// Generator of the pad instrument's chord table.
//
//   node generate.mjs --json <out.json>   the table as JSON (bundled by the page)
//   node generate.mjs --cpp <out.cpp>     the scrambled byte table the free-chord module compiles
//   (both flags may be given in one run)
//
// Every pad chord is addressed by a token {key, chord, form, range}:
//   key   0..23: 0..11 the major keys C, D♭, D, E♭, E, F, G♭, G, A♭, A, B♭, B; 12..23 the minor
//         keys Cm, C♯m, Dm, E♭m, Em, Fm, F♯m, Gm, A♭m, Am, B♭m, Bm (key = pitch class + 12 × minor);
//   chord 0..9: 0..6 the scale degrees 1..7, 7 the minor keys' substitute on degree 2 ("s2"),
//         8 the minor keys' substitute on degree 5 ("s5"), 9 the major keys' substitute on degree 7
//         ("s7"); a chord a key does not have has no entry;
//   form  0..2: "triad", "7th", "7sus";
//   range 0..3: deep, low, middle, high register.
// Entry index = key × 120 + chord × 12 + form × 4 + range (0..2879).
//
// JSON form (written with two-space indentation):
// {
//   "version": 1,
//   "keys": ["C", "D♭", ..., "Bm"],                 // the 24 key names by key index
//   "forms": ["triad", "7th", "7sus"],
//   "chordKeys": ["1", "2", "3", "4", "5", "6", "7", "s2", "s5", "s7"],   // by chord index
//   "entries": [                                    // every present entry, in index order
//     { "index": 0, "key": 0, "keyName": "C", "chord": 0, "chordKey": "1", "form": 0,
//       "formName": "triad", "range": 0,
//       "name": "C",                                // chord symbol as the pads show it
//       "counts": [2, 1, 1, 1],                     // notes in the groups bass, low, mid, high
//       "groups": [[24, 36], [48], [52], [55]],     // MIDI notes per group
//       "spelling": [2, 2, 2, 12, 22],              // one spelling byte per note, bass first:
//                                                   // letter (C..B) × 5 + alteration + 2
//       "noteNames": [["C1", "C2"], ["C3"], ["E3"], ["G3"]] }
//   ]
// }
//
// Voicing rules: the bass group holds the chord's bass (its root, or the note after "/"), one note
// or two an octave apart (two in the high range and in the deep range, except the deep entries
// listed in DEEP_SINGLE_BASS, which sound one note); the low, mid and high groups hold three chord
// tones in close position (a triad's three tones; of a four-tone chord the three above the root),
// the lowest at or above the range's floor note.
//
// Byte layout of the C++ table (35,804 bytes): a directory of 2,880 four-byte records
// (u16 little-endian entry offset, u8 entry length, u8 unused; length 0 = no entry), then an
// entry area of 24,284 bytes, each entry a header byte (2-bit counts bass, low, mid, high from bit
// 0 up), the notes, then the spelling bytes. Each record and each entry is XORed with its own
// SplitMix64 keystream started at SEED ^ TWEAK ^ (index × MULTIPLIER).
import { realpathSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const SEED = 0x5ca1ab1e0ddba11n;
const DIR_TWEAK = 0x9d2c5680a5a5f00dn;
const ENTRY_TWEAK = 0x3c6ef372fe94f82bn;
const MULTIPLIER = 0xd1342543de82ef95n;
const MASK64 = (1n << 64n) - 1n;

const ENTRY_AREA_BYTES = 24284;
const DIRECTORY_BYTES = 2880 * 4;

const MAJOR_KEYS = ["C", "D♭", "D", "E♭", "E", "F", "G♭", "G", "A♭", "A", "B♭", "B"];
const MINOR_KEYS = ["Cm", "C♯m", "Dm", "E♭m", "Em", "Fm", "F♯m", "Gm", "A♭m", "Am", "B♭m", "Bm"];
const FORMS = ["triad", "7th", "7sus"];
const CHORD_KEYS = ["1", "2", "3", "4", "5", "6", "7", "s2", "s5", "s7"];
const MAJOR_CHORDS = ["1", "2", "3", "4", "5", "6", "7", "s7"];
const MINOR_CHORDS = ["1", "2", "3", "4", "5", "6", "7", "s2", "s5"];

// Chord symbols per key: cells by chord key in the order above, each "triad·7th·7sus".
const SYMBOLS = {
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

// Deep-range entries whose bass group sounds one note ("key chordKey" or "key chordKey form").
const DEEP_SINGLE_BASS = new Set([
  "C 5", "D♭ 5", "D 4", "E♭ 3", "E♭ 4", "E 3", "F 2", "G♭ 2", "G 1", "A♭ 1", "A♭ 7 triad", "A♭ s7", "A 7 triad",
  "A s7", "B♭ 6", "B 6", "Cm 5", "Cm 6", "Cm s5", "C♯m 5", "C♯m s5", "Dm 4", "E♭m 4", "Em 3", "Fm 3", "Fm s2",
  "F♯m 2", "F♯m s2", "Gm 1", "Gm 2", "A♭m 1", "Am 7", "B♭m 7", "Bm 6",
]);

const LETTERS = "CDEFGAB";
const LETTER_PC = [0, 2, 4, 5, 7, 9, 11];
const ACCIDENTAL_TEXT = ["bb", "b", "", "#", "##"];
// Lowest note of the three upper groups per range, and where the bass sits.
const UPPER_FLOOR = [48, 53, 57, 62];

// Chord qualities: [letter steps, semitones] per chord tone from the root.
const QUALITIES = {
  "": [[0, 0], [2, 4], [4, 7]],
  m: [[0, 0], [2, 3], [4, 7]],
  dim: [[0, 0], [2, 3], [4, 6]],
  maj7: [[0, 0], [2, 4], [4, 7], [6, 11]],
  "7": [[0, 0], [2, 4], [4, 7], [6, 10]],
  m7: [[0, 0], [2, 3], [4, 7], [6, 10]],
  "m7(♭5)": [[0, 0], [2, 3], [4, 6], [6, 10]],
  maj7sus2: [[0, 0], [1, 2], [4, 7], [6, 11]],
  "7sus2": [[0, 0], [1, 2], [4, 7], [6, 10]],
  "7sus4": [[0, 0], [3, 5], [4, 7], [6, 10]],
};

/** Parses "E♭", "F♯", "B𝄫" at the start of `text`: {letter, alt, rest}. */
function parseNote(text) {
  const letter = LETTERS.indexOf(text[0]);
  if (letter < 0) throw new Error("bad note in chord symbol: " + text);
  let alt = 0;
  let rest = text.slice(1);
  for (;;) {
    if (rest.startsWith("♭")) { alt -= 1; rest = rest.slice(1); }
    else if (rest.startsWith("♯")) { alt += 1; rest = rest.slice(1); }
    else if (rest.startsWith("𝄫")) { alt -= 2; rest = rest.slice(2); }
    else break;
  }
  return { letter, alt, rest };
}

const pcOf = (n) => (((LETTER_PC[n.letter] + n.alt) % 12) + 12) % 12;
const spellingOf = (n) => n.letter * 5 + n.alt + 2;

/** A chord symbol as {upper: [spelled tones], bass: spelled tone}. */
function parseSymbol(symbol) {
  const [main, slash] = symbol.split("/");
  const root = parseNote(main);
  const quality = QUALITIES[root.rest];
  if (!quality) throw new Error("unknown chord quality in " + symbol);
  const tones = quality.map(([steps, semis]) => {
    const letter = (root.letter + steps) % 7;
    let alt = (pcOf(root) + semis - LETTER_PC[letter]) % 12;
    alt = ((alt + 18) % 12) - 6;
    if (alt < -2 || alt > 2) throw new Error("unspellable tone in " + symbol);
    return { letter, alt };
  });
  const upper = tones.length === 3 ? tones : tones.slice(1);
  const bass = slash ? parseNote(slash) : root;
  if (slash && bass.rest !== "") throw new Error("bad bass note in " + symbol);
  return { upper, bass };
}

/** The smallest MIDI note of pitch class pc at or above floor. */
const atOrAbove = (pc, floor) => floor + ((((pc - floor) % 12) + 12) % 12);

function voice(symbol, range, singleDeep) {
  const { upper, bass } = parseSymbol(symbol);
  // Close position: try each tone as the lowest and keep the lowest voicing above the floor.
  let best;
  for (let i = 0; i < upper.length; i++) {
    const order = upper.slice(i).concat(upper.slice(0, i));
    const notes = [];
    let prev = UPPER_FLOOR[range] - 1;
    for (const t of order) {
      const n = atOrAbove(pcOf(t), prev + 1);
      notes.push(n);
      prev = n;
    }
    if (!best || notes[0] < best.notes[0]) best = { notes, order };
  }
  const bassPc = pcOf(bass);
  let bassNotes;
  if (range === 0) bassNotes = singleDeep ? [atOrAbove(bassPc, 28)] : [atOrAbove(bassPc, 24), atOrAbove(bassPc, 24) + 12];
  else if (range === 3) bassNotes = [atOrAbove(bassPc, 36), atOrAbove(bassPc, 36) + 12];
  else bassNotes = [atOrAbove(bassPc, 36)];
  const groups = [bassNotes, [best.notes[0]], [best.notes[1]], [best.notes[2]]];
  const spelling = [...bassNotes.map(() => spellingOf(bass)), ...best.order.map(spellingOf)];
  return { groups, spelling };
}

export function noteName(note, s) {
  const letter = Math.floor(s / 5) % 7;
  const a = s % 5;
  const y = note - LETTER_PC[letter] - (a - 2);
  const octave = Math.floor(y / 12) - 1;
  return LETTERS[letter] + ACCIDENTAL_TEXT[a] + String(octave);
}

export function buildEntries() {
  const entries = [];
  const keys = [...MAJOR_KEYS, ...MINOR_KEYS];
  keys.forEach((keyName, key) => {
    const minor = key >= 12;
    const cells = SYMBOLS[keyName].split("|");
    const chordKeys = minor ? MINOR_CHORDS : MAJOR_CHORDS;
    chordKeys.forEach((chordKey, cell) => {
      const chord = CHORD_KEYS.indexOf(chordKey);
      const names = cells[cell].split("·");
      FORMS.forEach((formName, form) => {
        for (let range = 0; range < 4; range++) {
          const singleDeep =
            range === 0 &&
            (DEEP_SINGLE_BASS.has(`${keyName} ${chordKey}`) || DEEP_SINGLE_BASS.has(`${keyName} ${chordKey} ${formName}`));
          const { groups, spelling } = voice(names[form], range, singleDeep);
          let j = 0;
          const noteNames = groups.map((g) => g.map((n) => noteName(n, spelling[j++])));
          entries.push({
            index: key * 120 + chord * 12 + form * 4 + range,
            key, keyName, chord, chordKey, form, formName, range,
            name: names[form],
            counts: groups.map((g) => g.length),
            groups, spelling, noteNames,
          });
        }
      });
    });
  });
  entries.sort((a, b) => a.index - b.index);
  return entries;
}

function splitmix64Stream(state, count) {
  const out = [];
  let s = state;
  while (out.length < count) {
    s = (s + 0x9e3779b97f4a7c15n) & MASK64;
    let z = s;
    z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK64;
    z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & MASK64;
    z = z ^ (z >> 31n);
    for (let b = 0n; b < 8n && out.length < count; b++) out.push(Number((z >> (8n * b)) & 0xffn));
  }
  return out;
}

function scramble(bytes, tweak, index) {
  const state = (SEED ^ tweak ^ ((BigInt(index) * MULTIPLIER) & MASK64)) & MASK64;
  const ks = splitmix64Stream(state, bytes.length);
  return bytes.map((b, i) => b ^ ks[i]);
}

export function buildBytes(entries) {
  const data = new Array(DIRECTORY_BYTES + ENTRY_AREA_BYTES).fill(0);
  const directory = new Array(2880).fill(null).map(() => [0, 0, 0, 0]);
  let offset = 0;
  for (const e of entries) {
    const [nb, nl, nm, nh] = e.counts;
    const body = [nb | (nl << 2) | (nm << 4) | (nh << 6), ...e.groups.flat(), ...e.spelling];
    if (offset + body.length > ENTRY_AREA_BYTES) throw new Error("chord table entries exceed the entry area");
    scramble(body, ENTRY_TWEAK, e.index).forEach((b, i) => (data[DIRECTORY_BYTES + offset + i] = b));
    directory[e.index] = [offset & 0xff, offset >> 8, body.length, 0];
    offset += body.length;
  }
  if (offset !== ENTRY_AREA_BYTES) throw new Error(`chord table entry area holds ${offset} bytes, expected ${ENTRY_AREA_BYTES}`);
  directory.forEach((rec, i) => scramble(rec, DIR_TWEAK, i).forEach((b, j) => (data[4 * i + j] = b)));
  return data;
}

const hex64 = (v) => "0x" + v.toString(16).padStart(16, "0") + "ULL";

function cppSource(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 16) lines.push("  " + bytes.slice(i, i + 16).map((b) => `0x${b.toString(16).padStart(2, "0")}`).join(", ") + ",");
  return `// Generated by src/free_chords/chord_table/generate.mjs; do not edit.
#include "free_chords/table_data.hpp"

namespace velmora::free_chords {

const std::uint64_t kChordTableSeed = ${hex64(SEED)};
const std::uint64_t kChordDirectoryTweak = ${hex64(DIR_TWEAK)};
const std::uint64_t kChordEntryTweak = ${hex64(ENTRY_TWEAK)};
const std::uint64_t kChordIndexMultiplier = ${hex64(MULTIPLIER)};

const std::array<std::uint8_t, kChordTableBytes> kChordTableData = {{
${lines.join("\n")}
}};

}  // namespace velmora::free_chords
`;
}

function main(argv) {
  let jsonOut, cppOut;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--json") jsonOut = argv[++i];
    else if (argv[i] === "--cpp") cppOut = argv[++i];
    else throw new Error("unknown argument: " + argv[i]);
  }
  if (!jsonOut && !cppOut) throw new Error("usage: generate.mjs [--json out.json] [--cpp out.cpp]");
  const entries = buildEntries();
  if (jsonOut) {
    const doc = { version: 1, keys: [...MAJOR_KEYS, ...MINOR_KEYS], forms: FORMS, chordKeys: CHORD_KEYS, entries };
    writeFileSync(jsonOut, JSON.stringify(doc, null, 2) + "\n");
  }
  if (cppOut) writeFileSync(cppOut, cppSource(buildBytes(entries)));
}

// Run as a program (not imported): the script named on the command line is this file. Both are
// resolved first, so a path through a symbolic link or with characters a URL escapes still counts.
function runAsProgram() {
  if (!process.argv[1]) return false;
  try {
    return realpathSync(fileURLToPath(import.meta.url)) === realpathSync(process.argv[1]);
  } catch {
    return false;
  }
}

if (runAsProgram()) {
  try {
    main(process.argv.slice(2));
  } catch (e) {
    console.error("generate.mjs: " + e.message);
    process.exit(1);
  }
}
