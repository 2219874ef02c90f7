import { test } from "node:test";
import assert from "node:assert/strict";
import {
  PadColour,
  accidentalGlyphs,
  chordDisplayLabel,
  chordLabelLineCount,
  chordPadLabel,
  keyLabel,
  noteNameLabel,
  numeralLineCount,
  numeralPadLabel,
  riffPadLabel,
  selectedColour,
  slotColour,
  splitChordName,
} from "../src/free/labels";

/** The visible text of label markup (tags dropped, entities decoded). */
const text = (html: string) => html.replace(/<[^>]*>/g, "").replace(/&nbsp;/g, "\u00a0").replace(/&lt;/g, "<").replace(/&amp;/g, "&");
const F = "\uED60", S = "\uED62", FF = "\uED64", SS = "\uED63";

test("chord names split into root, quality, extension and bass", () => {
  const cases: [string, [string, string, string, string]][] = [
    ["G7sus4/C", ["G", "7", "sus4", "/C"]],
    ["Bm7(♭5)", ["B", "m7", "(♭5)", ""]],
    ["Cmaj7sus2", ["C", "maj7", "sus2", ""]],
    ["E♭m7", ["E♭", "m7", "", ""]],
    ["B𝄫", ["B𝄫", "", "", ""]],
    ["F♯7/A♯", ["F♯", "7", "", "/A♯"]],
  ];
  for (const [name, [root, quality, extension, bass]] of cases) assert.deepEqual(splitChordName(name), { root, quality, extension, bass }, name);
});

test("accidentals become glyph spans of the music font", () => {
  assert.equal(accidentalGlyphs("E♭"), `E<span class="acc-f">${F}</span>`);
  assert.equal(accidentalGlyphs("F♯"), `F<span class="acc-sn">${S}</span>`);
  assert.equal(accidentalGlyphs("B𝄫 C𝄪"), `B<span class="acc-f">${FF}</span> C<span class="acc-f">${SS}</span>`);
  assert.match(accidentalGlyphs("♭", true), /style="position:relative;top:0.18em"/);
  assert.equal(accidentalGlyphs("<b>"), "&lt;b&gt;");
});

test("letters view: stacked chord symbols", () => {
  const l = chordPadLabel("Cmaj7sus2");
  assert.equal(text(l), "C─△7sus2");
  assert.equal(chordLabelLineCount("Cmaj7sus2"), 2);
  assert.equal(text(chordPadLabel("Bdim")), "B°");
  assert.equal(chordLabelLineCount("Bdim"), 0);
  assert.match(chordPadLabel("Bdim"), /top:-0.38em;margin-right:-0.3em">°/);
  assert.equal(text(chordPadLabel("E♭m7")), `E${F}─m7`);
  assert.equal(text(chordPadLabel("Am")), "Am");
  assert.equal(text(chordPadLabel("G7sus4/C")), "G─7sus4/C");
  assert.equal(chordLabelLineCount("G7sus4/C"), 3);
  assert.equal(chordLabelLineCount(""), 0);
  // Padding to the tallest pad: empty lines after the separator.
  assert.equal(text(chordPadLabel("C", 2)), "C─\u00a0\u00a0");
});

test("numerals view", () => {
  assert.equal(text(numeralPadLabel("C", 7, false, "triad", "G/B")), "V6");
  assert.match(numeralPadLabel("C", 7, false, "triad", "G/B"), /figured-bass-only-single/);
  assert.equal(numeralLineCount("C", 7, false, "triad", "G/B"), 0);
  assert.equal(text(numeralPadLabel("C", 7, false, "7sus", "G7sus4/C")), "V6─7sus4");
  assert.equal(text(numeralPadLabel("C", 7, false, "7th", "G7/B")), "V6─7");
  assert.equal(text(numeralPadLabel("C", 7, true, "triad", "Bdim")), "vii°");
  assert.equal(text(numeralPadLabel("C", 7, true, "7th", "Bm7(♭5)")), "vii─∅7");
  assert.match(numeralPadLabel("C", 7, true, "7th", "Bm7(♭5)"), /half-diminished-symbol/);
  assert.equal(text(numeralPadLabel("C", 1, false, "7th", "Cmaj7")), "I─△7");
  assert.equal(text(numeralPadLabel("C", 2, false, "triad", "Dm")), "ii");
  assert.equal(text(numeralPadLabel("Cm", 2, false, "triad", "D♭")), `${F}II`);
  assert.match(numeralPadLabel("Cm", 2, false, "triad", "D♭"), /top:-0.04em/);
  assert.equal(text(numeralPadLabel("Cm", 5, true, "triad", "G")), "V");
  assert.equal(text(numeralPadLabel("Cm", 2, true, "triad", "Ddim")), "ii°");
});

test("display, key and note-name labels", () => {
  assert.equal(chordDisplayLabel(undefined), "chord");
  assert.equal(text(chordDisplayLabel("Bm7(♭5)")), `Bm7(${F}5)`);
  assert.equal(text(keyLabel("E♭m")), `E${F}m`);
  assert.equal(text(keyLabel("C")), "C");
  assert.equal(text(noteNameLabel("Cbb3")), `C${FF}3`);
  assert.equal(text(noteNameLabel("F##4")), `F${SS}4`);
  assert.equal(text(noteNameLabel("Bb-1")), `B${F}-1`);
  assert.equal(noteNameLabel("<img src=x onerror=alert(1)>"), "&lt;img src=x onerror=alert(1)&gt;");
});

test("riff pad labels", () => {
  assert.equal(riffPadLabel([]), "");
  const l = riffPadLabel(["C2", "G2"]);
  assert.match(l, /^<span class="strum-pad-label" data-note-count="2"><span class="strum-pad-row">/);
  assert.equal(text(l), "C2\u00a0|\u00a0G2");
  assert.equal((l.match(/strum-pad-sep/g) ?? []).length, 1);
  assert.doesNotMatch(riffPadLabel(["<b>x</b>"]), /<b>/);
});

test("pad colours by slot, shift and selection", () => {
  const { YELLOW, BLUE, RED } = PadColour;
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7].map((s) => slotColour("D", s, false)), [YELLOW, BLUE, RED, BLUE, RED, YELLOW, RED]);
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7].map((s) => slotColour("Dm", s, false)), [YELLOW, RED, YELLOW, BLUE, RED, BLUE, RED]);
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7].map((s) => slotColour("Dm", s, true)), [YELLOW, RED, YELLOW, BLUE, RED, BLUE, RED]);
  assert.equal(slotColour("Em", 4, true), BLUE);
  assert.equal(slotColour("G", 1, true), YELLOW);
  assert.equal(selectedColour(BLUE), "var(--color-button-blue-selected)");
  assert.equal(selectedColour(PadColour.BLACK), PadColour.BLACK);
});
