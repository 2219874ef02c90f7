// A real start-up from the build folder, where the factory files lie beside the program: the
// effect defaults and the credits' licence texts are found in that resource folder while the
// user's own data stays in the writable folder; the start-up order pass writes a new instrument's
// credit description; and listings reach the page with their keys in the order the commands write
// them.
//   node factory_roots.browser.mjs <velmora>
// Exits 77 (skipped) when Chromium is not installed.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { startServedHost } from "./served_host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "..", "web", "package.json"));
const { chromium } = require("playwright-core");

const SKIP = 77;
const velmora = process.argv[2];
if (!velmora) {
  console.error("usage: factory_roots.browser.mjs <velmora>");
  process.exit(2);
}
const which = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
if (which.status !== 0) {
  console.log("SKIP: chromium is not installed");
  process.exit(SKIP);
}

const resources = dirname(velmora);
assert.ok(existsSync(join(resources, "amps")), "the factory amp models lie beside the program");
const home = mkdtempSync(join(tmpdir(), "velmora-roots-"));
// The user's library holds one instrument of their own, with its credits, and a shared credit.
const userLibrary = join(home, "Music", "Velmora", "audio");
const felt = join(userLibrary, "chords", "my-pianos", "Felt");
mkdirSync(felt, { recursive: true });
writeFileSync(join(felt, "060_C4.wav"), "RIFF");
writeFileSync(join(felt, "_credit.txt"), "NAME: Felt\nDESCRIPTION: a soft felt upright\n");
mkdirSync(join(userLibrary, "chords", "my-pianos", "_felt-set"), { recursive: true });
writeFileSync(join(userLibrary, "chords", "my-pianos", "_felt-set", "_credit.txt"), "DESCRIPTION: soft felt\n");
const served = startServedHost(velmora, home);
const host = served.host;
let browser;
let status = 0;
try {
  const address = await served.address;

  // The start-up order pass listed the new instrument with the description of its credits.
  const order = readFileSync(join(userLibrary, "chords", "my-pianos", "_order.txt"), "utf8");
  assert.ok(order.includes("\nFelt\n# a soft felt upright\n"), "order file: " + JSON.stringify(order));

  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launchPersistentContext(join(home, "chromium-profile"), {
    executablePath: which.stdout.trim(), args });
  const page = await browser.newPage();
  // The bridge's reply frames as they arrive, by call id.
  const frames = new Map();
  page.on("websocket", (ws) => {
    ws.on("framereceived", (f) => {
      const m = JSON.parse(f.payload);
      if (m.kind === "reply") frames.set(m.id, f.payload);
    });
  });
  const sent = [];
  page.on("websocket", (ws) => ws.on("framesent", (f) => {
    const m = JSON.parse(f.payload);
    if (m.kind === "invoke") sent.push(m);
  }));
  await page.goto(address);
  await page.waitForFunction(() => typeof window.__VELMORA__ === "object");
  const invoke = async (cmd, a = {}) => {
    const r = await page.evaluate(async ([c, x]) => {
      try {
        return { ok: true, value: await window.__VELMORA__.invoke(c, x) };
      } catch (e) {
        return { ok: false, error: String(e) };
      }
    }, [cmd, a]);
    assert.ok(r.ok, cmd + ": " + r.error);
    return r.value;
  };
  // The reply frame of the latest answered call of `cmd`, as text.
  const rawReply = (cmd) => {
    const call = sent.filter((m) => m.cmd === cmd && frames.has(m.id)).at(-1);
    assert.ok(call, "a reply frame for " + cmd);
    return frames.get(call.id);
  };

  // The three effect defaults are factory files beside the program.
  for (const [cmd, folder] of [["fx_default_nam_path", "amps"], ["fx_default_cab_ir_path", join("audio", "IR", "cab")],
    ["fx_default_reverb_ir_path", join("audio", "IR", "rev")]]) {
    const path = await invoke(cmd);
    assert.equal(typeof path, "string", cmd + " answers a path");
    assert.ok(path.startsWith(join(resources, folder) + sep), cmd + ": " + path);
    assert.ok(existsSync(path), cmd + ": " + path);
  }
  assert.ok((await invoke("fx_default_reverb_ir_path")).endsWith(sep + "oldhall_long.wav"));

  // The credits find their licence texts in the resource folder.
  const sections = await invoke("list_credit_sections");
  const texts = sections.flatMap((s) => s.entries).map((e) => e.creditPath).filter((p) => p !== null);
  assert.ok(texts.length > 0, "some built-in credit has its text");
  for (const p of texts) {
    assert.ok(p.startsWith(join(resources, "licenses") + sep), p);
    assert.ok(existsSync(p), p);
  }

  // Listings keep the key order their commands write, through the bridge.
  const instruments = await invoke("list_instruments");
  assert.ok(instruments.length > 0);
  assert.match(rawReply("list_instruments"), /"value":\[\{"tone":\d+,"category":"[^"]*","sidecar":\{/);
  const shared = await invoke("list_shared_credits");
  assert.ok(shared.some((c) => c.category === "my-pianos"), JSON.stringify(shared));
  assert.match(rawReply("list_shared_credits"), /"value":\[\{"category":"[^"]*","name":"[^"]*","description":/);
  await invoke("list_instrument_credits");
  assert.match(rawReply("list_instrument_credits"), /"value":\[\{"tone":\d+,"description":/);

  // What the program writes stays in the writable data folder.
  assert.ok(existsSync(join(home, "Music", "Velmora", ".data-free", "audio_library_seen")));
  console.log("1 passed, 0 failed");
} catch (e) {
  console.error(e);
  console.error("--- velmora log ---\n" + served.err.slice(-20000));
  status = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  host.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
process.exit(status);
