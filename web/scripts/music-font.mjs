// The chord-symbol glyphs of the music font: at build time the small symbol font gains the
// private-use code points the labels draw accidentals with (U+ED60 flat, U+ED62 sharp, U+ED63
// double sharp, U+ED64 double flat) and U+2205 for the half-diminished sign, each mapped onto the
// glyph the font already has for the plain character. The result is written as WOFF 1.
import { deflateSync } from "node:zlib";

export const GLYPH_ALIASES = [
  [0xed60, 0x266d],
  [0xed62, 0x266f],
  [0xed63, 0x1d12a],
  [0xed64, 0x1d12b],
  [0x2205, 0x00f8],
];

function readTables(sfnt) {
  const n = sfnt.readUInt16BE(4);
  const tables = [];
  for (let i = 0; i < n; i++) {
    const r = 12 + i * 16;
    const tag = sfnt.toString("latin1", r, r + 4);
    const off = sfnt.readUInt32BE(r + 8);
    const len = sfnt.readUInt32BE(r + 12);
    tables.push({ tag, data: Buffer.from(sfnt.subarray(off, off + len)) });
  }
  return { flavor: sfnt.readUInt32BE(0), tables };
}

/** Code point → glyph id from the cmap's format 12 (or format 4) subtable. */
export function readCmap(cmap) {
  const map = new Map();
  const n = cmap.readUInt16BE(2);
  let f4, f12;
  for (let i = 0; i < n; i++) {
    const o = cmap.readUInt32BE(4 + i * 8 + 4);
    const fmt = cmap.readUInt16BE(o);
    if (fmt === 12) f12 = o;
    else if (fmt === 4) f4 = o;
  }
  if (f12 !== undefined) {
    const groups = cmap.readUInt32BE(f12 + 12);
    for (let g = 0; g < groups; g++) {
      const r = f12 + 16 + g * 12;
      const start = cmap.readUInt32BE(r), end = cmap.readUInt32BE(r + 4), gid = cmap.readUInt32BE(r + 8);
      for (let c = start; c <= end; c++) map.set(c, gid + (c - start));
    }
    return map;
  }
  if (f4 === undefined) throw new Error("font has no usable cmap");
  const segX2 = cmap.readUInt16BE(f4 + 6);
  const ends = f4 + 14, starts = ends + segX2 + 2, deltas = starts + segX2, ranges = deltas + segX2;
  for (let s = 0; s < segX2 / 2; s++) {
    const end = cmap.readUInt16BE(ends + 2 * s), start = cmap.readUInt16BE(starts + 2 * s);
    const delta = cmap.readInt16BE(deltas + 2 * s), ro = cmap.readUInt16BE(ranges + 2 * s);
    for (let c = start; c <= end && c !== 0xffff; c++) {
      let gid;
      if (ro === 0) gid = (c + delta) & 0xffff;
      else {
        const at = ranges + 2 * s + ro + 2 * (c - start);
        gid = cmap.readUInt16BE(at);
        if (gid !== 0) gid = (gid + delta) & 0xffff;
      }
      if (gid !== 0) map.set(c, gid);
    }
  }
  return map;
}

function runs(entries) {
  const out = [];
  for (const [c, g] of entries) {
    const last = out[out.length - 1];
    if (last && c === last.end + 1 && g === last.gid + (c - last.start)) last.end = c;
    else out.push({ start: c, end: c, gid: g });
  }
  return out;
}

function format4(entries) {
  const bmp = entries.filter(([c]) => c < 0xffff);
  const segs = runs(bmp);
  segs.push({ start: 0xffff, end: 0xffff, gid: 1 });
  const n = segs.length;
  const len = 16 + n * 8;
  const b = Buffer.alloc(len);
  let sr = 1, es = 0;
  while (sr * 2 <= n) (sr *= 2), es++;
  b.writeUInt16BE(4, 0);
  b.writeUInt16BE(len, 2);
  b.writeUInt16BE(0, 4);
  b.writeUInt16BE(n * 2, 6);
  b.writeUInt16BE(sr * 2, 8);
  b.writeUInt16BE(es, 10);
  b.writeUInt16BE(n * 2 - sr * 2, 12);
  segs.forEach((s, i) => {
    b.writeUInt16BE(s.end, 14 + 2 * i);
    b.writeUInt16BE(s.start, 16 + n * 2 + 2 * i);
    b.writeUInt16BE((s.gid - s.start) & 0xffff, 16 + n * 4 + 2 * i);
    b.writeUInt16BE(0, 16 + n * 6 + 2 * i);
  });
  return b;
}

function format12(entries) {
  const groups = runs(entries);
  const b = Buffer.alloc(16 + groups.length * 12);
  b.writeUInt16BE(12, 0);
  b.writeUInt32BE(b.length, 4);
  b.writeUInt32BE(groups.length, 12);
  groups.forEach((g, i) => {
    b.writeUInt32BE(g.start, 16 + i * 12);
    b.writeUInt32BE(g.end, 20 + i * 12);
    b.writeUInt32BE(g.gid, 24 + i * 12);
  });
  return b;
}

export function buildCmap(map) {
  const entries = [...map.entries()].sort((a, b) => a[0] - b[0]);
  const f4 = format4(entries), f12 = format12(entries);
  const head = Buffer.alloc(4 + 4 * 8);
  head.writeUInt16BE(0, 0);
  head.writeUInt16BE(4, 2);
  const o4 = head.length, o12 = head.length + f4.length;
  [[0, 3, o4], [0, 4, o12], [3, 1, o4], [3, 10, o12]].forEach(([p, e, o], i) => {
    head.writeUInt16BE(p, 4 + i * 8);
    head.writeUInt16BE(e, 6 + i * 8);
    head.writeUInt32BE(o, 8 + i * 8);
  });
  return Buffer.concat([head, f4, f12]);
}

function checksum(buf) {
  const padded = Buffer.alloc((buf.length + 3) & ~3);
  buf.copy(padded);
  let sum = 0;
  for (let i = 0; i < padded.length; i += 4) sum = (sum + padded.readUInt32BE(i)) >>> 0;
  return sum;
}

function writeSfnt(flavor, tables) {
  tables.sort((a, b) => (a.tag < b.tag ? -1 : 1));
  const n = tables.length;
  let sr = 1, es = 0;
  while (sr * 2 <= n) (sr *= 2), es++;
  const headerLen = 12 + 16 * n;
  let total = headerLen;
  for (const t of tables) total += (t.data.length + 3) & ~3;
  const out = Buffer.alloc(total);
  out.writeUInt32BE(flavor, 0);
  out.writeUInt16BE(n, 4);
  out.writeUInt16BE(sr * 16, 6);
  out.writeUInt16BE(es, 8);
  out.writeUInt16BE(n * 16 - sr * 16, 10);
  const head = tables.find((t) => t.tag === "head");
  if (head) head.data.writeUInt32BE(0, 8);
  let off = headerLen;
  tables.forEach((t, i) => {
    const r = 12 + i * 16;
    out.write(t.tag, r, "latin1");
    out.writeUInt32BE(checksum(t.data), r + 4);
    out.writeUInt32BE(off, r + 8);
    out.writeUInt32BE(t.data.length, r + 12);
    t.data.copy(out, off);
    t.offset = off;
    off += (t.data.length + 3) & ~3;
  });
  if (head) {
    const adj = (0xb1b0afba - checksum(out)) >>> 0;
    out.writeUInt32BE(adj, head.offset + 8);
    head.data.writeUInt32BE(adj, 8);
  }
  return { sfnt: out, tables };
}

function writeWoff(flavor, tables, sfntLength) {
  const n = tables.length;
  const parts = tables.map((t) => {
    const z = deflateSync(t.data);
    return { t, stored: z.length < t.data.length ? z : t.data };
  });
  let off = 44 + 20 * n;
  const header = Buffer.alloc(off);
  header.writeUInt32BE(0x774f4646, 0);
  header.writeUInt32BE(flavor, 4);
  header.writeUInt16BE(n, 12);
  header.writeUInt32BE(sfntLength, 16);
  header.writeUInt16BE(1, 20);
  const bodies = [];
  parts.forEach(({ t, stored }, i) => {
    const r = 44 + i * 20;
    header.write(t.tag, r, "latin1");
    header.writeUInt32BE(off, r + 4);
    header.writeUInt32BE(stored.length, r + 8);
    header.writeUInt32BE(t.data.length, r + 12);
    header.writeUInt32BE(checksum(t.data), r + 16);
    const padded = Buffer.alloc((stored.length + 3) & ~3);
    stored.copy(padded);
    bodies.push(padded);
    off += padded.length;
  });
  header.writeUInt32BE(off, 8);
  return Buffer.concat([header, ...bodies]);
}

/** The font (TrueType bytes) with the aliases added, as WOFF 1 bytes. */
export function musicFontWoff(sfntIn, aliases = GLYPH_ALIASES) {
  const { flavor, tables } = readTables(sfntIn);
  const cmapT = tables.find((t) => t.tag === "cmap");
  const map = readCmap(cmapT.data);
  for (const [to, from] of aliases) {
    const gid = map.get(from);
    if (gid === undefined) throw new Error("music font lacks U+" + from.toString(16).toUpperCase());
    map.set(to, gid);
  }
  cmapT.data = buildCmap(map);
  const { sfnt, tables: written } = writeSfnt(flavor, tables);
  return writeWoff(flavor, written, sfnt.length);
}
