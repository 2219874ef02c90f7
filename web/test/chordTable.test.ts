import { test } from "node:test";
import assert from "node:assert/strict";
import {
  CHORD_TABLE,
  FORMS,
  buildChordTable,
  KEY_SELECTOR_ORDER,
  chordKeyFor,
  chordTokenFor,
  entryNoteCount,
  keyNameFor,
  lookupChordEntry,
  normaliseKeyName,
  parseKeyName,
  rowNote,
  scaleRow,
} from "../src/free/chordTable";

test("the table holds 24 keys in order and 2448 range entries of four counts", () => {
  const keys = Object.keys(CHORD_TABLE);
  assert.deepEqual(keys.slice(0, 3), ["C", "D♭", "D"]);
  assert.deepEqual(keys.slice(12, 14), ["Cm", "C♯m"]);
  assert.equal(keys.length, 24);
  let entries = 0;
  let singleDeep = 0;
  for (const k of keys) {
    const chordKeys = Object.keys(CHORD_TABLE[k].chords);
    assert.equal(chordKeys.length, k.endsWith("m") ? 9 : 8, k);
    for (const ck of chordKeys)
      for (const f of FORMS) {
        const ranges = CHORD_TABLE[k].chords[ck][f];
        assert.equal(ranges.length, 4);
        assert.ok(ranges.every((r) => r.name === ranges[0].name), "one name in all ranges");
        assert.deepEqual(ranges[1].counts, [1, 1, 1, 1]);
        assert.deepEqual(ranges[2].counts, [1, 1, 1, 1]);
        assert.deepEqual(ranges[3].counts, [2, 1, 1, 1]);
        if (ranges[0].counts[0] === 1) singleDeep++;
        entries += 4;
      }
  }
  assert.equal(entries, 2448);
  assert.equal(singleDeep, 98);
  assert.equal(KEY_SELECTOR_ORDER.length, 24);
  assert.deepEqual([...KEY_SELECTOR_ORDER].sort(), [...keys].sort());
});

test("the shared table builds each key on its first read, keeps it, and matches the table built at once", () => {
  const eager = buildChordTable();
  assert.deepEqual(Object.keys(CHORD_TABLE), Object.keys(eager));
  for (const k of Object.keys(eager)) {
    assert.deepEqual(CHORD_TABLE[k], eager[k], k);
    assert.equal(CHORD_TABLE[k], CHORD_TABLE[k], k + " is built once");
  }
});

test("chord names, substitutes and spellings", () => {
  const cases: [string, number, boolean, (typeof FORMS)[number], string][] = [
    ["C", 7, false, "triad", "G/B"],
    ["C", 7, true, "triad", "Bdim"],
    ["C", 7, false, "7sus", "G7sus4/C"],
    ["C", 7, true, "7th", "Bm7(♭5)"],
    ["C", 1, true, "7sus", "Cmaj7sus2"],
    ["Cm", 5, true, "7th", "G7"],
    ["Cm", 2, true, "triad", "Ddim"],
    ["Cm", 3, true, "triad", "E♭"],
    ["E♭m", 2, false, "triad", "F♭"],
    ["E♭m", 2, false, "7th", "E7"],
    ["A♭m", 2, false, "triad", "B𝄫"],
    ["B♭m", 2, false, "7th", "B7"],
    ["B", 7, false, "7th", "F♯7/A♯"],
  ];
  for (const [key, slot, shift, form, name] of cases) assert.equal(lookupChordEntry(key, slot, shift, form, 1).name, name, `${key} ${slot} ${shift} ${form}`);
  for (let slot = 1; slot <= 6; slot++) assert.equal(chordKeyFor("G", slot, true), String(slot));
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7].map((s) => chordKeyFor("Am", s, true)), ["1", "s2", "3", "4", "s5", "6", "7"]);
  assert.throws(() => lookupChordEntry("C", 8, false, "triad", 0), { message: "chord table: no entry for C 8 triad r0" });
});

test("deep-range counts follow the exceptions, including the triad-only ones", () => {
  assert.deepEqual(lookupChordEntry("A♭", 7, false, "triad", 0).counts, [1, 1, 1, 1]);
  assert.deepEqual(lookupChordEntry("A♭", 7, false, "7th", 0).counts, [2, 1, 1, 1]);
  assert.deepEqual(lookupChordEntry("A♭", 7, false, "7sus", 0).counts, [2, 1, 1, 1]);
  assert.deepEqual(lookupChordEntry("A♭", 7, true, "7sus", 0).counts, [1, 1, 1, 1]);
  assert.deepEqual(lookupChordEntry("C", 5, false, "7th", 0).counts, [1, 1, 1, 1]);
  assert.deepEqual(lookupChordEntry("C", 4, false, "7th", 0).counts, [2, 1, 1, 1]);
  assert.equal(entryNoteCount(lookupChordEntry("C", 4, false, "7th", 0)), 5);
  assert.equal(entryNoteCount(lookupChordEntry("C", 4, false, "7th", 3)), 5);
  assert.equal(entryNoteCount(lookupChordEntry("C", 4, false, "7th", 1)), 4);
});

test("chord tokens", () => {
  assert.deepEqual(chordTokenFor("C♯m", 5, true, "7sus", 3), { key: 13, chord: 8, form: 2, range: 3 });
  assert.deepEqual(chordTokenFor("C", 7, true, "triad", 0), { key: 0, chord: 9, form: 0, range: 0 });
  assert.deepEqual(chordTokenFor("Bm", 2, true, "7th", 1), { key: 23, chord: 7, form: 1, range: 1 });
  assert.deepEqual(chordTokenFor("B♭", 4, true, "triad", 2), { key: 10, chord: 3, form: 0, range: 2 });
});

test("key names, aliases and refusals", () => {
  assert.equal(normaliseKeyName("G#m"), "A♭m");
  assert.equal(normaliseKeyName("G♯m"), "A♭m");
  assert.equal(normaliseKeyName("G♯"), undefined);
  assert.throws(() => parseKeyName("G♯"), { message: "not a FREE key: G♯" });
  assert.deepEqual(parseKeyName("F♯m"), { pc: 6, minor: true });
  assert.deepEqual(parseKeyName("B♭"), { pc: 10, minor: false });
  assert.equal(keyNameFor(-1, false), "B");
  assert.equal(keyNameFor(13, true), "C♯m");
});

test("scale rows and their continuation by octaves", () => {
  assert.deepEqual(scaleRow("C", "bass"), [24, 26, 28, 29, 31, 33, 35, 36, 38, 40, 41]);
  assert.deepEqual(scaleRow("C", "low"), [48, 50, 52, 53, 55, 57, 59, 60, 62, 64, 65, 67]);
  assert.deepEqual(scaleRow("C", "high").slice(0, 2), [60, 62]);
  assert.equal(scaleRow("A", "bass")[0], 21);
  assert.equal(scaleRow("F♯m", "low")[0], 42);
  assert.equal(scaleRow("F", "low")[0], 53);
  assert.deepEqual(scaleRow("Cm", "low").slice(0, 8), [48, 50, 51, 53, 55, 56, 58, 60]);
  const low = scaleRow("C", "low");
  // Past the row the scale continues: index 12 is index 5 an octave up, index 14 index 7.
  assert.equal(rowNote(low, 12), 69);
  assert.equal(rowNote(low, 14), 72);
  assert.equal(rowNote([1, 2], 9), undefined);
  assert.equal(rowNote(low, -1), undefined);
  assert.throws(() => scaleRow("X", "low"), { message: "chord table: no low row for X" });
});
