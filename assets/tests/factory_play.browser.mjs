// End to end on a new user's machine: the program starts on its loopback host with an empty user
// library and no audio device, seeds the factory instruments into that library, loads one of them,
// and a chord played on the pads reaches the null output as sound; an organ chord held on a pad
// for 15 s still sounds with all its voices at 14 s (its notes loop).
//   node factory_play.browser.mjs <velmora>
// Exits 77 (skipped) when Chromium is not installed, or when the back end does not offer the
// commands the play path needs yet ("Command … not found", "command … is not available yet").
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { startServedHost } from "./served_host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "..", "web", "package.json"));
const { chromium } = require("playwright-core");

const SKIP = 77;
const velmora = process.argv[2];
if (!velmora) {
  console.error("usage: factory_play.browser.mjs <velmora>");
  process.exit(2);
}
const which = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
if (which.status !== 0) {
  console.log("SKIP: chromium is not installed");
  process.exit(SKIP);
}

/** Folders holding an instrument.json below `root`, relative to it. */
function sidecarFolders(root, dir = root, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sidecarFolders(root, p, out);
    else if (name === "instrument.json") out.push(relative(root, dir));
  }
  return out;
}

async function waitFor(what, ms, probe) {
  const started = Date.now();
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() - started > ms) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

class Skip extends Error {}
const missing = (error) => /^Command \S+ not found$|^command \S+ is not available yet$/.test(String(error));

const factory = join(dirname(velmora), "audio");
assert.ok(existsSync(factory), "the factory library lies beside the program: " + factory);
const home = mkdtempSync(join(tmpdir(), "velmora-factory-"));
// A new user's library: the folder exists and holds nothing but an empty role folder.
const userLibrary = join(home, "Music", "Velmora", "audio");
mkdirSync(join(userLibrary, "chords"), { recursive: true });
const served = startServedHost(velmora, home);
const host = served.host;
let browser;
let status = 0;
try {
  const address = await served.address;

  // Seeded: every factory instrument is now in the user's library.
  for (const folder of sidecarFolders(factory)) {
    assert.ok(existsSync(join(userLibrary, folder, "instrument.json")), "seeded " + folder);
  }

  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launchPersistentContext(join(home, "chromium-profile"), {
    executablePath: which.stdout.trim(), args, viewport: { width: 970, height: 380 } });
  const page = await browser.newPage();
  // The page's own bridge traffic: which commands it sent and what came back.
  const sent = [];
  const replies = new Map();
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => {
      const m = JSON.parse(f.payload);
      if (m.kind === "invoke") sent.push(m);
    });
    ws.on("framereceived", (f) => {
      const m = JSON.parse(f.payload);
      if (m.kind === "reply") replies.set(m.id, m);
    });
  });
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
    if (!r.ok && missing(r.error)) throw new Skip(r.error);
    assert.ok(r.ok, cmd + ": " + r.error);
    return r.value;
  };

  // The library lists the factory instruments; the default one loads.
  const list = await invoke("list_instruments");
  const ids = list.map((e) => e && e.sidecar && e.sidecar.id);
  assert.ok(ids.includes("upright2"), "list_instruments names the factory piano: " + JSON.stringify(ids));
  await invoke("init_audio");
  await invoke("set_tone", { tone: 26 });

  // A chord from the first pad; the output meters show it on the null device. The piano loads
  // after set_tone answers and a press before any of its notes is in sounds nothing, so the pad is
  // pressed again until the chord is heard.
  await page.waitForSelector("[data-testid=free-pad-1]");
  await invoke("fx_get_stream_meters");
  let piano = 1;
  let peak = 0;
  const pianoStarted = Date.now();
  for (;;) {
    const before = sent.length;
    await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: piano, button: 0 });
    const press = await waitFor("the pad's free_press answered", 20000, async () => {
      const m = sent.slice(before).find((x) => x.cmd === "free_press");
      return m && replies.get(m.id);
    });
    if (!press.ok && missing(press.error)) throw new Skip(press.error);
    assert.ok(press.ok, "free_press: " + JSON.stringify(press));
    try {
      peak = await waitFor("sound on the output", 3000, async () => {
        const m = await invoke("fx_get_stream_meters");
        return m[4] > 1e-3 ? m[4] : 0;
      });
      break;
    } catch (e) {
      if (Date.now() - pianoStarted > 60000) throw e;
    }
    await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: piano });
    piano += 1;
  }
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: piano });
  console.log("output peak " + peak.toFixed(4));
  await waitFor("the piano chord to end", 20000, async () => (await invoke("get_active_voices")) === 0);

  // The organ chord held 15 s: its voices all sound from the press to the release. The organ
  // loads after set_tone answers; a press before it has loaded sounds nothing, so the pad is
  // pressed again until the chord sounds.
  await invoke("set_tone", { tone: 47 });
  let pointer = piano + 1;
  let pressed = 0;
  let early = 0;
  const until = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms - (Date.now() - pressed))));
  const loadStarted = Date.now();
  for (;;) {
    const from = sent.length;
    await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: pointer, button: 0 });
    const answer = await waitFor("the organ pad's free_press answered", 20000, async () => {
      const m = sent.slice(from).find((x) => x.cmd === "free_press");
      return m && replies.get(m.id);
    });
    assert.ok(answer.ok, "free_press: " + JSON.stringify(answer));
    pressed = Date.now();
    await until(1000);
    early = await invoke("get_active_voices");
    if (early > 0) break;
    await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: pointer });
    pointer += 1;
    assert.ok(Date.now() - loadStarted < 60000, "the organ chord never sounded");
  }
  await until(13500);
  await invoke("fx_get_stream_meters");  // the meters' peak now covers 13.5 s to 14 s
  await until(14000);
  const late = await invoke("get_active_voices");
  const lateMeters = await invoke("fx_get_stream_meters");
  await until(15000);
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: pointer });
  console.log("organ voices " + early + " at 1 s, " + late + " at 14 s, peak " + lateMeters[4].toFixed(4));
  assert.equal(late, early, "every organ voice still sounds at 14 s");
  assert.ok(lateMeters[4] > 1e-3, "the held organ chord is still heard at 14 s: peak " + lateMeters[4]);
  console.log("2 passed, 0 failed");
} catch (e) {
  if (e instanceof Skip) {
    console.log("SKIP: " + e.message);
    status = SKIP;
  } else {
    console.error(e);
    console.error("--- velmora log ---\n" + served.err.slice(-20000));
    status = 1;
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  host.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
process.exit(status);
