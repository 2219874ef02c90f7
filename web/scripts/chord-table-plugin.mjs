// esbuild plugin: the page's chord data comes from the generated chord table of the free-chord
// module (src/free_chords/chord_table/generate.mjs --json), the same table the back end compiles.
// The plugin replaces the page module "chordNames" with one built from that JSON. Without the
// generator (a page built outside this tree) the page keeps its own copy.
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const GENERATOR = resolve(here, "../../src/free_chords/chord_table/generate.mjs");

/** Runs the generator and returns the parsed table, or undefined when there is no generator. */
export function generatedChordTable(generator = GENERATOR) {
  if (!existsSync(generator)) return undefined;
  const dir = mkdtempSync(join(tmpdir(), "velmora-chords-"));
  try {
    const out = join(dir, "chord_table.json");
    execFileSync(process.execPath, [generator, "--json", out], { stdio: ["ignore", "ignore", "inherit"] });
    return JSON.parse(readFileSync(out, "utf8"));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The source of the replacement module: chordCellsOf over the generated entries. */
export function chordCellsModule(table) {
  if (table.version !== 1 || !Array.isArray(table.entries)) throw new Error("unknown chord table version " + table.version);
  const byKey = {};
  for (const e of table.entries) {
    const key = (byKey[e.keyName] ??= {});
    const chord = (key[e.chordKey] ??= {});
    const ranges = (chord[e.formName] ??= []);
    ranges[e.range] = { name: e.name, counts: e.counts };
  }
  // The table travels as JSON text and is parsed on its first use: a string literal costs the
  // page's script parser almost nothing at load, where an object literal of this size is a large
  // share of the script's parse and start-up time.
  return (
    "// Generated from the chord table by the page build.\n" +
    `const CELLS_JSON = ${JSON.stringify(JSON.stringify(byKey))};\n` +
    "let cells;\n" +
    "export function chordCellsOf(key) {\n" +
    "  if (cells === undefined) cells = JSON.parse(CELLS_JSON);\n" +
    "  return Object.prototype.hasOwnProperty.call(cells, key) ? cells[key] : undefined;\n" +
    "}\n"
  );
}

export function chordTablePlugin(table = generatedChordTable()) {
  return {
    name: "velmora-chord-table",
    setup(build) {
      if (!table) return;
      const contents = chordCellsModule(table);
      build.onResolve({ filter: /^\.\/chordNames$/ }, (args) =>
        args.importer.endsWith(join("free", "chordTable.ts")) ? { path: "chord-table", namespace: "velmora-chord-table" } : undefined,
      );
      build.onLoad({ filter: /.*/, namespace: "velmora-chord-table" }, () => ({ contents, loader: "js" }));
    },
  };
}
