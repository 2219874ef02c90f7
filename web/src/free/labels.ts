// Label markup of the play side: stacked chord symbols, roman numerals, key and note-name labels,
// and the colours of the pads. Accidentals are drawn with the music font's chord-symbol glyphs.
// Every piece of text that is not our own markup is escaped before it joins the markup.
import { hasSubstitute, isMinorKey } from "./chordTable";

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

const RAISED = ' style="position:relative;top:0.18em"';
const GLYPHS: [string, string, string][] = [
  ["𝄫", "\uED64", "acc-f"],
  ["𝄪", "\uED63", "acc-f"],
  ["♭", "\uED60", "acc-f"],
  ["♯", "\uED62", "acc-sn"],
];

/** Replaces double flats, double sharps, flats and sharps by glyph spans; the rest is escaped. */
export function accidentalGlyphs(text: string, raised = false, style?: string): string {
  let out = escapeHtml(text);
  for (const [ch, glyph, cls] of GLYPHS) {
    const isFlatOrSharp = ch === "♭" || ch === "♯";
    const attr = style !== undefined && isFlatOrSharp ? ` style="${style}"` : raised && isFlatOrSharp ? RAISED : "";
    out = out.split(ch).join(`<span class="${cls}"${attr}>${glyph}</span>`);
  }
  return out;
}

export interface ChordNameParts {
  root: string;
  quality: string;
  extension: string;
  bass: string;
}

export function splitChordName(name: string): ChordNameParts {
  const slash = name.indexOf("/");
  const chord = slash >= 0 ? name.slice(0, slash) : name;
  const bass = slash >= 0 ? "/" + name.slice(slash + 1) : "";
  const m = /^([A-G](?:♭|♯|𝄫|𝄪)?)(.*)$/u.exec(chord);
  const root = m ? m[1] : "";
  const rest = m ? m[2] : chord;
  const cut = rest.search(/sus|\(/);
  const quality = cut >= 0 ? rest.slice(0, cut) : rest;
  const extension = cut >= 0 ? rest.slice(cut) : "";
  return { root, quality, extension, bass };
}

function displayQuality(q: string): string {
  if (q.startsWith("maj")) return "△" + q.slice(3);
  if (q.startsWith("dim")) return "°" + q.slice(3);
  return q;
}

const line = (html: string, size: string) => `<span style="font-size:${size};white-space:nowrap">${html}</span>`;
const SEPARATOR = '<span style="font-size:0.5em">─</span>';
const EMPTY_LINE = '<span style="font-size:0.5em">&nbsp;</span>';

function stack(first: string, lines: string[], minLines: number): string {
  let body = `<span style="white-space:nowrap">${first}</span>`;
  if (lines.length > 0 || minLines > 0) {
    body += SEPARATOR + lines.join("");
    for (let i = lines.length; i < minLines; i++) body += EMPTY_LINE;
  }
  return `<span style="display:flex;flex-direction:column;align-items:center;justify-content:center;line-height:1.1">${body}</span>`;
}

function chordPadLines(name: string): { first: string; lines: string[] } {
  const p = splitChordName(name);
  const q = displayQuality(p.quality);
  let first = accidentalGlyphs(p.root);
  const lines: string[] = [];
  const qHasDigit = /\d/.test(q);
  if (q !== "" && !qHasDigit) {
    const st = q === "°" ? "font-size:0.7em;position:relative;top:-0.38em;margin-right:-0.3em" : "font-size:0.7em;position:relative;top:-0.03em";
    first += `<span style="${st}">${accidentalGlyphs(q)}</span>`;
  }
  if (q !== "" && qHasDigit) lines.push(line(accidentalGlyphs(q), "0.5em"));
  if (p.extension !== "") lines.push(line(accidentalGlyphs(p.extension), "0.5em"));
  if (p.bass !== "") lines.push(line(accidentalGlyphs(p.bass), "0.7em"));
  return { first, lines };
}

export function chordPadLabel(name: string, minLines = 0): string {
  const { first, lines } = chordPadLines(name);
  return stack(first, lines, minLines);
}

export function chordLabelLineCount(name: string): number {
  if (name === "") return 0;
  return chordPadLines(name).lines.length;
}

const MAJOR_NUMERALS = ["I", "ii", "iii", "IV", "V", "vi", "V"];
const MINOR_NUMERALS = ["i", "♭II", "♭III", "iv", "v", "♭VI", "♭VII"];

export function numeral(key: string, slot: number, shift: boolean): string {
  if (shift && hasSubstitute(key, slot)) return isMinorKey(key) ? (slot === 2 ? "ii" : "V") : "vii";
  return (isMinorKey(key) ? MINOR_NUMERALS : MAJOR_NUMERALS)[slot - 1] ?? "";
}

function numeralLines(key: string, slot: number, shift: boolean, form: string, name: string): { first: string; lines: string[] } {
  let first = accidentalGlyphs(numeral(key, slot, shift), false, "position:relative;top:-0.04em");
  const lines: string[] = [];
  const p = splitChordName(name);
  if (!shift && slot === 7 && !isMinorKey(key)) {
    first += '<span class="figured-bass-only-single" style="position:relative;top:-1.05em">6</span>';
    if (form !== "triad") {
      const sus = /sus\d/.exec(p.quality + p.extension);
      lines.push(line("7" + (sus ? sus[0] : ""), "0.5em"));
    }
  } else {
    const qe = p.quality + p.extension;
    if (qe === "dim") first += '<span style="font-size:0.7em;position:relative;top:-0.38em">°</span>';
    else if (qe === "m7(♭5)") lines.push(line('<span class="half-diminished-symbol">∅</span>7', "0.5em"));
    else if (qe !== "" && qe !== "m") lines.push(line(accidentalGlyphs(displayQuality(qe)), "0.5em"));
  }
  return { first, lines };
}

export function numeralPadLabel(key: string, slot: number, shift: boolean, form: string, name: string, minLines = 0): string {
  const { first, lines } = numeralLines(key, slot, shift, form, name);
  return stack(first, lines, minLines);
}

export function numeralLineCount(key: string, slot: number, shift: boolean, form: string, name: string): number {
  return numeralLines(key, slot, shift, form, name).lines.length;
}

export function chordDisplayLabel(name: string | undefined): string {
  if (!name) return "chord";
  const p = splitChordName(name);
  return (
    accidentalGlyphs(p.root, true) +
    `<span style="font-size:0.8em;position:relative;top:0.1em">${accidentalGlyphs(displayQuality(p.quality) + p.extension + p.bass)}</span>`
  );
}

export function keyLabel(key: string): string {
  const minor = isMinorKey(key);
  const root = minor ? key.slice(0, -1) : key;
  return accidentalGlyphs(root, true) + (minor ? '<span style="font-size:0.7em;position:relative;top:0.13em">m</span>' : "");
}

/** Note names of the back end ("C#3", "Bbb2"): accidentals as glyphs. Any other text is escaped. */
export function noteNameLabel(name: string): string {
  const m = /^([A-G])([#b]*)(-?\d+)?$/.exec(name);
  if (!m) return escapeHtml(name);
  let acc = "";
  let rest = m[2];
  while (rest.length > 0) {
    if (rest.startsWith("##")) (acc += "𝄪"), (rest = rest.slice(2));
    else if (rest.startsWith("bb")) (acc += "𝄫"), (rest = rest.slice(2));
    else if (rest[0] === "#") (acc += "♯"), (rest = rest.slice(1));
    else (acc += "♭"), (rest = rest.slice(1));
  }
  return m[1] + accidentalGlyphs(acc) + (m[3] ?? "");
}

export function riffPadLabel(names: readonly string[]): string {
  if (names.length === 0) return "";
  const sep = '<span class="strum-pad-atom strum-pad-sep">&nbsp;|&nbsp;</span>';
  const atoms = names.map((n) => `<span class="strum-pad-atom">${noteNameLabel(n)}</span>`).join(sep);
  return `<span class="strum-pad-label" data-note-count="${names.length}"><span class="strum-pad-row">${atoms}</span></span>`;
}

export const PadColour = {
  BLACK: "#000000",
  BLACK_LIT: "#1a1a1a",
  GREY: "#979797",
  GREY_LIT: "#a7a7a7",
  RED: "#f06e6e",
  RED_LIT: "#ff7e7e",
  YELLOW: "#e0d15e",
  YELLOW_LIT: "#f0e670",
  BLUE: "#5eb5e0",
  BLUE_LIT: "#70c5f0",
  PINK: "#ffabab",
  PINK_LIT: "#ffbcbc",
  WHITE: "#dedede",
} as const;
export type PadColourValue = string;

const MAJOR_COLOURS = [PadColour.YELLOW, PadColour.BLUE, PadColour.RED, PadColour.BLUE, PadColour.RED, PadColour.YELLOW, PadColour.RED];
const MINOR_COLOURS = [PadColour.YELLOW, PadColour.RED, PadColour.YELLOW, PadColour.BLUE, PadColour.RED, PadColour.BLUE, PadColour.RED];

export function slotColour(key: string, slot: number, shift: boolean): string {
  if (shift && hasSubstitute(key, slot)) return PadColour.RED;
  return (isMinorKey(key) ? MINOR_COLOURS : MAJOR_COLOURS)[slot - 1] ?? PadColour.BLACK;
}

export function selectedColour(colour: string): string {
  switch (colour) {
    case PadColour.YELLOW:
      return "var(--color-button-yellow-selected)";
    case PadColour.BLUE:
      return "var(--color-button-blue-selected)";
    case PadColour.RED:
      return "var(--color-button-red-selected)";
    case PadColour.GREY:
      return "var(--color-button-grey-selected)";
    default:
      return colour;
  }
}
