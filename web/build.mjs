// Builds the page into an output folder (default dist/): the entry page, the application script
// and style sheet, the four small on-demand scripts, two fonts and six images, each script, style
// and font under a name carrying an eight-character content hash. Writes files.json listing the
// served paths.
import { build } from "esbuild";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync, copyFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { musicFontWoff } from "./scripts/music-font.mjs";
import { chordTablePlugin } from "./scripts/chord-table-plugin.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const outArg = process.argv.indexOf("--out");
const out = resolve(outArg > 0 ? process.argv[outArg + 1] : join(here, "dist"));

export function contentHash(bytes) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const digest = createHash("sha256").update(bytes).digest();
  let out = "";
  for (let i = 0; i < 8; i++) out += alphabet[digest[i] % alphabet.length];
  return out;
}

/** A WOFF 1 font as the TrueType file it wraps. */
export function woffToSfnt(woff) {
  if (woff.readUInt32BE(0) !== 0x774f4646) throw new Error("not a WOFF file");
  const flavor = woff.readUInt32BE(4);
  const numTables = woff.readUInt16BE(12);
  const tables = [];
  for (let i = 0; i < numTables; i++) {
    const o = 44 + i * 20;
    const tag = woff.readUInt32BE(o);
    const offset = woff.readUInt32BE(o + 4);
    const compLength = woff.readUInt32BE(o + 8);
    const origLength = woff.readUInt32BE(o + 12);
    const checksum = woff.readUInt32BE(o + 16);
    const raw = woff.subarray(offset, offset + compLength);
    const data = compLength < origLength ? inflateSync(raw) : Buffer.from(raw);
    if (data.length !== origLength) throw new Error("bad WOFF table length");
    tables.push({ tag, checksum, data });
  }
  let searchRange = 1, entrySelector = 0;
  while (searchRange * 2 <= numTables) { searchRange *= 2; entrySelector++; }
  searchRange *= 16;
  const headerLen = 12 + 16 * numTables;
  let total = headerLen;
  for (const t of tables) total += (t.data.length + 3) & ~3;
  const sfnt = Buffer.alloc(total);
  sfnt.writeUInt32BE(flavor, 0);
  sfnt.writeUInt16BE(numTables, 4);
  sfnt.writeUInt16BE(searchRange, 6);
  sfnt.writeUInt16BE(entrySelector, 8);
  sfnt.writeUInt16BE(numTables * 16 - searchRange, 10);
  let offset = headerLen;
  tables.forEach((t, i) => {
    const r = 12 + i * 16;
    sfnt.writeUInt32BE(t.tag, r);
    sfnt.writeUInt32BE(t.checksum, r + 4);
    sfnt.writeUInt32BE(offset, r + 8);
    sfnt.writeUInt32BE(t.data.length, r + 12);
    t.data.copy(sfnt, offset);
    offset += (t.data.length + 3) & ~3;
  });
  return sfnt;
}

async function bundle(entry, define = {}, plugins = []) {
  const r = await build({
    entryPoints: [join(here, entry)],
    bundle: true,
    write: false,
    format: "esm",
    target: "es2020",
    minify: true,
    jsx: "automatic",
    jsxImportSource: "preact",
    define,
    legalComments: "none",
    loader: { ".md": "text" },
    logLevel: "warning",
    plugins,
  });
  return Buffer.from(r.outputFiles[0].contents);
}

async function main() {
  rmSync(out, { recursive: true, force: true });
  mkdirSync(join(out, "assets"), { recursive: true });
  const files = [];
  const put = (path, bytes) => {
    const full = join(out, path);
    mkdirSync(dirname(full), { recursive: true });
    writeFileSync(full, bytes);
    files.push(path);
  };
  const hashed = (stem, ext, bytes) => `/assets/${stem}-${contentHash(bytes)}.${ext}`;

  const adlam = woffToSfnt(readFileSync(join(here, "node_modules/@fontsource/adlam-display/files/adlam-display-latin-400-normal.woff")));
  const adlamPath = hashed("ADLaM-Display-Regular", "ttf", adlam);
  put(adlamPath, adlam);
  // The symbol font gains the chord-symbol code points the labels use (scripts/music-font.mjs).
  const bravura = musicFontWoff(woffToSfnt(readFileSync(join(here, "public/fonts/BravuraText.woff"))));
  const bravuraPath = hashed("BravuraText", "woff", bravura);
  put(bravuraPath, bravura);

  const css = Buffer.from(
    readFileSync(join(here, "src/styles/index.css"), "utf8").replaceAll("%ADLAM_TTF%", adlamPath).replaceAll("%BRAVURA_WOFF%", bravuraPath),
  );
  const cssPath = hashed("index-free", "css", css);
  put(cssPath, css);

  const small = {};
  for (const [key, stem, entry] of [
    ["updater", "index", "src/small/updater.ts"],
    ["relaunch", "index", "src/small/relaunch.ts"],
    ["app", "app", "src/small/app.ts"],
    ["webview", "webview", "src/small/webview.ts"],
  ]) {
    const js = await bundle(entry);
    small[key] = hashed(stem, "js", js);
    put(small[key], js);
  }

  const app = await bundle("src/main.tsx", { __VELMORA_CHUNKS__: JSON.stringify(small), __VELMORA_SUPPORT__: JSON.stringify(process.env.VELMORA_SUPPORT_ADDRESS ?? "") }, [chordTablePlugin()]);
  const appPath = hashed("index-free", "js", app);
  put(appPath, app);

  const html = readFileSync(join(here, "index.html"), "utf8")
    .replaceAll("%APP_JS%", appPath)
    .replaceAll("%APP_CSS%", cssPath)
    .replaceAll("%ADLAM_TTF%", adlamPath);
  put("/index.html", Buffer.from(html));

  for (const p of ["/gfx/favicon.ico", "/gfx/velmora logo.png", "/gfx/light/wood.jpg", "/gfx/dark/wood.jpg"]) {
    put(p, readFileSync(join(here, "public", p)));
  }
  for (const stem of ["overview-video-poster", "marrowby-audio-logo-yellow"]) {
    const bytes = readFileSync(join(here, "public/assets", stem + ".webp"));
    put(hashed(stem, "webp", bytes), bytes);
  }
  writeFileSync(join(out, "files.json"), JSON.stringify(files, null, 2) + "\n");
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
