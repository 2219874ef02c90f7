#!/usr/bin/env node
// Compares the generated chord table JSON with the page's own chord table: for every key, chord
// and form the chord symbol, and for every range the four group sizes. Exits 77 (skipped) when
// the page's chord module or esbuild is not there.
//   node check_frontend.mjs <chord_table.json> <web folder>
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { pathToFileURL } from "node:url";

const [jsonPath, webDir] = process.argv.slice(2);
const module = join(webDir, "src/free/chordTable.ts");
const esbuild = join(webDir, "node_modules/.bin/esbuild");
if (!existsSync(module) || !existsSync(esbuild)) {
  console.log("skipped: no page chord module or esbuild");
  process.exit(77);
}
const dir = mkdtempSync(join(tmpdir(), "chord-check-"));
try {
  const out = join(dir, "chordTable.mjs");
  execFileSync(esbuild, [module, "--bundle", "--format=esm", "--platform=node", `--outfile=${out}`], { stdio: "pipe" });
  const page = await import(pathToFileURL(out).href);
  const ours = JSON.parse(readFileSync(jsonPath, "utf8"));
  const byIndex = new Map(ours.entries.map((e) => [e.index, e]));
  const failures = [];
  let compared = 0;
  for (const [keyName, table] of Object.entries(page.CHORD_TABLE)) {
    for (const [chordKey, forms] of Object.entries(table.chords)) {
      for (const [formName, ranges] of Object.entries(forms)) {
        ranges.forEach((entry, range) => {
          const slot = chordKey.startsWith("s") ? Number(chordKey.slice(1)) : Number(chordKey);
          const token = page.chordTokenFor(keyName, slot, chordKey.startsWith("s"), formName, range);
          const index = token.key * 120 + token.chord * 12 + token.form * 4 + token.range;
          const e = byIndex.get(index);
          compared++;
          if (!e) return failures.push(`${keyName} ${chordKey} ${formName} r${range}: missing`);
          if (e.name !== entry.name) failures.push(`${keyName} ${chordKey} ${formName}: name ${e.name} vs page ${entry.name}`);
          if (JSON.stringify(e.counts) !== JSON.stringify(entry.counts))
            failures.push(`${keyName} ${chordKey} ${formName} r${range}: counts ${e.counts} vs page ${entry.counts}`);
        });
      }
    }
  }
  if (compared !== ours.entries.length) failures.push(`page has ${compared} entries, table ${ours.entries.length}`);
  if (failures.length) {
    console.error(failures.slice(0, 20).join("\n"));
    process.exit(1);
  }
  console.log(`${compared} entries match the page's chord table`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
