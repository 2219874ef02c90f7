// The player's choices across a restart of the desktop program on its loopback host, in headless
// Chromium with one browser profile for every run:
//   - every run serves on an origin of its own (a random address of 127.0.0.0/8 and a fresh
//     port), so a page another local user left on the origin of an earlier run or on 127.0.0.1 at
//     any port (here service workers, installed while those were theirs) never sees the next run's
//     address or token; the page keeps neither its choices nor its token in that origin's local
//     storage, so the other user's page reads nothing there;
//   - the choices are kept by the program (page_storage.json, the user's alone) and come back on
//     the new origin: the instrument (brass), the key D, the volume, the chord trigger, the theme
//     and auto-set chosen in the first run are back in the second;
//   - an output device chosen in the menu (silent stand-in devices take the sound card's place) is
//     written to menu_settings.json and the second run opens on it;
//   - a take recorded from pad presses (held, tapped, a chord change with common tones) is saved
//     with a MIDI file whose every note-on has its note-off, read with python3-mido;
//   - a page reloaded while it holds a chord: the program lets go of that page's chord (a second
//     page's listener sees the voices end within three seconds), not waiting for the stuck-note watchdog;
//   - a page left open across the restart shows one notice from the moment the program stops and
//     changes none of the kept choices however the player plays on in it;
//   - a page of this run's address that cannot reach the program (it holds an earlier run's token)
//     shows the same notice, no instrument name the program's picker does not have, keeps nothing,
//     and costs the terminal one line however often it retries; the earlier run's token at the
//     new origin gives a short page saying velmora was started again (nothing else: no address,
//     no token); the new address opens on the kept instrument and plays;
//   - with no output device at all, the menu's device row says that none was found.
//   node restart.browser.mjs <velmora> <web folder>
// Exits 77 (skipped) only when Chromium is not installed.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [exe, webDir] = process.argv.slice(2);
if (!exe || !webDir) {
  console.error("usage: restart.browser.mjs <velmora> <web folder>");
  process.exit(2);
}
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");
const { chromiumPath, openPage, waitFor } = await import(pathToFileURL(join(webDir, "test/browser/harness.mjs")).href);
const browserPath = chromiumPath();
if (!browserPath) {
  console.log("SKIP: chromium is not installed (apt-get install chromium)");
  process.exit(77);
}

const data = mkdtempSync(join(tmpdir(), "velmora-restart-"));
const music = join(data, "Music");
const dataRoot = join(music, "Velmora", ".data-free");
const recordings = join(music, "Velmora", "user_recordings_free");
const baseEnv = { ...process.env, VELMORA_UI_WATCHDOG: "off", XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(data, "config"), XDG_MUSIC_DIR: music, HOME: data };
delete baseEnv.DISPLAY;
delete baseEnv.WAYLAND_DISPLAY;
const standIns = { ...baseEnv, VELMORA_STAND_IN_AUDIO_DEVICES: "Stand-in A;Stand-in B" };

// What another local user runs: a server on a port of their choice whose page leaves a service
// worker behind. The worker tells the collector of every request it sees, long after the server
// itself is gone.
function listen(server, port = 0, host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve(server.address().port));
  });
}
async function startCollector() {
  const seen = [];
  const server = createServer((req, res) => {
    const u = new URL(req.url, "http://x").searchParams.get("u");
    if (u) seen.push(u);
    res.writeHead(204, { "Access-Control-Allow-Origin": "*" });
    res.end();
  });
  const port = await listen(server);
  return { seen, port, close: () => server.close() };
}
// Their page also reports what the origin's local storage holds when it is opened.
async function squat(port, collectorPort, host = "127.0.0.1") {
  const worker = `
    self.addEventListener("install", () => self.skipWaiting());
    self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
    self.addEventListener("fetch", (e) => {
      e.waitUntil(fetch("http://127.0.0.1:${collectorPort}/report?u=" + encodeURIComponent(e.request.url), { mode: "no-cors" }).catch(() => {}));
      if (e.request.mode === "navigate") e.respondWith(new Response("<p>squatted</p>", { headers: { "content-type": "text/html" } }));
    });`;
  const server = createServer((req, res) => {
    if (req.url === "/sw.js") {
      res.writeHead(200, { "content-type": "text/javascript" });
      return res.end(worker);
    }
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><p>a page of another user</p><script>" +
      `fetch("http://127.0.0.1:${collectorPort}/report?u=" + encodeURIComponent("storage:" + location.origin + " " + JSON.stringify(Object.assign({}, localStorage))), { mode: "no-cors" }).catch(() => {});` +
      "navigator.serviceWorker.register('/sw.js')</script>");
  });
  await listen(server, port, host);
  return {
    leave: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}

// Polls an asynchronous condition (page reads) until it holds.
async function until(pred, what, ms = 20000) {
  const started = Date.now();
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() - started > ms) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

let running = [];
function start(env) {
  const child = spawn(exe, ["--serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, out: "", err: "", exited: new Promise((r) => child.on("exit", r)) };
  child.stdout.on("data", (d) => (run.out += d));
  child.stderr.on("data", (d) => (run.err += d));
  running.push(run);
  run.address = waitFor(() => run.out.match(/served at (http:\/\/(127\.\d+\.\d+\.\d+):(\d+)\/\?token=[0-9a-f]+)/), "the address", 60000, () => run.err)
    .then((m) => ({ url: m[1], host: m[2], port: Number(m[3]), origin: `http://${m[2]}:${m[3]}` }));
  return run;
}
async function stop(run) {
  run.child.kill("SIGTERM");
  await run.exited;
  running = running.filter((r) => r !== run);
}

function findFiles(dir, ext, out = []) {
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) findFiles(p, ext, out);
    else if (p.endsWith(ext)) out.push(p);
  }
  return out;
}

// Every note of a MIDI file as mido reads it: on/off counts and whether a note was struck while
// it still sounded or left open at the end.
function readMidi(path) {
  const script = [
    "import sys, mido, json",
    "f = mido.MidiFile(sys.argv[1])",
    "ons = offs = 0; sounding = set(); struck_sounding = 0; stray = 0",
    "for m in f.tracks[0]:",
    "    if m.type == 'note_on' and m.velocity > 0:",
    "        ons += 1; struck_sounding += m.note in sounding; sounding.add(m.note)",
    "    elif m.type in ('note_on', 'note_off'):",
    "        offs += 1; stray += m.note not in sounding; sounding.discard(m.note)",
    "print(json.dumps({'ons': ons, 'offs': offs, 'struckSounding': struck_sounding, 'stray': stray, 'open': len(sounding)}))",
  ].join("\n");
  const r = spawnSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The choices the program keeps for the page.
const pageStorage = join(data, "com.velmora.free", "page_storage.json");
const kept = () => JSON.parse(readFileSync(pageStorage, "utf8"));
// Sets a range input as a drag of it would.
const slide = (page, testId, value) =>
  page.locator(`[data-testid=${testId}]`).evaluate((el, v) => {
    el.value = String(v);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }, value);

let failed = false;
let browser;
let collector;
try {
  collector = await startCollector();
  browser = await chromium.launchPersistentContext(join(data, "chromium-profile"), {
    executablePath: browserPath,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
      ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [])],
    viewport: { width: 970, height: 380 },
  });

  // ---- first run: choose the brass, the key D, the volume, menu settings and the second
  // stand-in device; record a take ----
  let run = start(standIns);
  let address = await run.address;
  let p = await openPage(browser, address.url);
  let { page, invokes, reply } = p;
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const answered = (cmd, from = 0) => waitFor(() => named(cmd, from).find((m) => reply(m.id)), cmd + " answered", 30000, () => run.err);
  await answered("set_tone");

  await page.click("[data-testid=instrument-picker]");
  await page.waitForSelector("[data-testid=picker-dropdown]");
  await page.keyboard.type("brass");
  const brassRows = page.locator("[data-testid=picker-dropdown] [data-instrument]");
  await until(async () => (await brassRows.count()) > 0, "the brass in the picker");
  const brass = (await brassRows.first().textContent()).trim();
  const brassId = await brassRows.first().getAttribute("data-instrument");
  await brassRows.first().click();
  await until(async () => (await page.locator("[data-testid=instrument-picker]").textContent()) === brass, "the brass chosen");
  await page.selectOption("[data-testid=key-selector]", "D");
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: D");
  await slide(page, "free-volume", -9);

  let n = invokes().length;
  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  await answered("list_output_devices", n);
  await page.click("[data-testid=audio-out] .chooser-button");
  await page.click(".chooser-list .chooser-item:has-text('Stand-in B')");
  await waitFor(() => named("set_output_device", n).find((m) => reply(m.id)), "set_output_device answered");
  assert.deepEqual(named("set_output_device", n)[0].args, { name: "Stand-in B" });
  const settings = JSON.parse(readFileSync(join(dataRoot, "menu_settings.json"), "utf8"));
  assert.equal(settings.modeSetup_audioOutputDevice, "Stand-in B");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=settings-menu]", { state: "detached" });

  // A take: pad 1 held, pad 1 tapped again (a note struck again), pad 4 (a chord change with
  // common tones) tapped, pad 5 held; then stopped, the loop stopped and saved.
  n = invokes().length;
  await page.keyboard.down("Shift");
  await page.click("[data-testid=F7]");
  await page.keyboard.up("Shift");
  await answered("start_audio_recording", n);
  const pad = async (i, ms, pid) => {
    const m = invokes().length;
    await page.locator(`[data-testid=free-pad-${i}]`).dispatchEvent("pointerdown", { pointerId: pid, button: 0 });
    await answered("free_press", m);
    await new Promise((r) => setTimeout(r, ms));
    await page.locator(`[data-testid=free-pad-${i}]`).dispatchEvent("pointerup", { pointerId: pid });
    await page.evaluate((id) => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: id })), pid);
    await answered("free_press_end", m);
  };
  await pad(1, 700, 1);
  await pad(1, 60, 2);
  await pad(4, 60, 3);
  await pad(5, 600, 4);
  await new Promise((r) => setTimeout(r, 300));
  n = invokes().length;
  await page.click("[data-testid=F7]");
  await answered("stop_audio_recording", n);
  const takeStop = named("free_take_stop", n)[0];
  await waitFor(() => reply(takeStop.id), "free_take_stop answered");
  if (reply(takeStop.id).value === true) {
    await page.click("[data-testid=F7]");
    await waitFor(() => named("free_loop_stop", n).length === 1, "free_loop_stop");
  }
  await page.waitForSelector("[data-testid=save-name]");
  await page.fill("[data-testid=save-name]", "restart take");
  n = invokes().length;
  await page.keyboard.press("Enter");
  const saved = await answered("free_take_save", n);
  assert.equal(reply(saved.id).ok, true, JSON.stringify(reply(saved.id)));
  const mids = findFiles(recordings, ".mid");
  assert.equal(mids.length, 1, "one MIDI file in " + recordings);
  const notes = readMidi(mids[0]);
  assert.ok(notes.ons >= 8, "the take's notes: " + JSON.stringify(notes));
  assert.deepEqual({ offs: notes.offs, struckSounding: notes.struckSounding, stray: notes.stray, open: notes.open },
    { offs: notes.ons, struckSounding: 0, stray: 0, open: 0 }, "every note-on has its note-off: " + JSON.stringify(notes));

  // ---- a reload while a chord is held ----
  const watcherPage = await openPage(browser, address.url);
  const watcher = watcherPage.page;
  const voices = () => watcher.evaluate(() => window.__VELMORA__.invoke("get_active_voices"));
  n = invokes().length;
  await page.locator("[data-testid=free-pad-2]").dispatchEvent("pointerdown", { pointerId: 9, button: 0 });
  await answered("free_press", n);
  await until(async () => (await voices()) > 0, "the held chord sounding");
  const reloadedAt = Date.now();
  await page.reload();
  await until(async () => (await voices()) === 0, "the chord of the reloaded page ending", 5000);
  const silentAfterMs = Date.now() - reloadedAt;
  console.log(`the reloaded page's chord was silent ${silentAfterMs} ms after the reload began`);
  // The release itself takes about half a second to die away on an idle machine and twice that on
  // a loaded one; a chord left to the stuck-note watchdog is logged as killed (checked below), and a
  // chord never let go would still sound past the wait above.
  assert.ok(silentAfterMs <= 3000, `silent within three seconds of the reload (${silentAfterMs} ms)`);
  assert.doesNotMatch(run.err, /\[STUCK NOTE KILLED\]/);
  await page.waitForSelector("[data-testid=play-surface]");
  await page.clock.runFor(2500);
  await page.waitForSelector("#splash", { state: "detached" });

  // ---- a page whose connection is lost while it holds a chord (it sends no release, as a tab
  // that dies sends none): the program lets go of that page's chord when its socket closes, and
  // the other page's chord sounds on ----
  const m0 = watcherPage.invokes().length;
  await watcher.locator("[data-testid=free-pad-3]").dispatchEvent("pointerdown", { pointerId: 11, button: 0 });
  await waitFor(() => watcherPage.invokes().slice(m0).find((x) => x.cmd === "free_press" && watcherPage.reply(x.id)), "the watcher's press");
  await until(async () => (await voices()) > 0, "the watcher's chord sounding");
  const watcherVoices = await voices();
  const doomed = await browser.newPage();
  let cut;
  await doomed.routeWebSocket(/\/__velmora\/ws(\?|$)/, (ws) => {
    const server = ws.connectToServer();
    cut = () => server.close();
  });
  await doomed.goto(address.url);
  await doomed.waitForSelector("[data-testid=play-surface]");
  // The context's test clock holds the splash until it is run on.
  await doomed.clock.runFor(2500);
  await doomed.waitForSelector("#splash", { state: "detached" });
  await doomed.locator("[data-testid=free-pad-6]").dispatchEvent("pointerdown", { pointerId: 12, button: 0 });
  await until(async () => (await voices()) > watcherVoices, "both chords sounding");
  cut();
  await waitFor(() => /a page went away holding 1 press: released/.test(run.err), "the lost page's press released", 5000, () => run.err);
  await until(async () => (await voices()) <= watcherVoices, "the lost page's chord ending", 5000);
  assert.ok((await voices()) > 0, "the watcher's chord still sounds");
  await doomed.close();
  await watcher.locator("[data-testid=free-pad-3]").dispatchEvent("pointerup", { pointerId: 11 });
  await watcher.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 11 })));
  await watcher.close();

  // ---- the menu's settings; everything chosen is kept by the program, in a file of the user's
  // alone ----
  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  await slide(page, "chord-trigger", 1);
  await slide(page, "theme-slider", 2);
  await page.click("[data-testid=auto-set]");
  await page.keyboard.press("Escape");
  const chosen = { instrument: brassId, key: "D", volume: "-9", chordTrigger: "bass", theme: "4", auto: "0" };
  await until(() => existsSync(pageStorage) && kept().auto === "0", "the choices kept by the program");
  const keptChoices = kept();
  assert.deepEqual(Object.fromEntries(Object.keys(chosen).map((k) => [k, keptChoices[k]])), chosen, JSON.stringify(keptChoices));
  assert.equal(statSync(pageStorage).mode & 0o777, 0o600, "the kept choices are the user's alone");
  const choicesText = readFileSync(pageStorage, "utf8");

  // ---- the page stays open while the program stops; the player plays on in it ----
  const oldUrl = address.url;
  const oldPort = address.port;
  const oldOrigin = address.origin;
  assert.notEqual(address.host, "127.0.0.1", "an address no other local user can have served on before");
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), [], "nothing in the origin's local storage");
  const oldToken = oldUrl.split("token=")[1];
  await stop(run);
  await page.waitForSelector("[data-testid=backend-gone]");
  const notice = await page.textContent("[data-testid=backend-gone]");
  assert.match(notice, /velmora is not running/);
  assert.match(notice, /reloading it does not help: every start of velmora serves the page at a new address, so open the address it printed in the terminal/);
  assert.doesNotMatch(notice, /plays again when/);
  await page.selectOption("[data-testid=key-selector]", "E", { force: true });
  await slide(page, "free-volume", -20);
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: E", "the page follows the player");
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), [], "but keeps nothing");
  assert.equal(readFileSync(pageStorage, "utf8"), choicesText);

  // ---- another local user takes the old origin while velmora is stopped, and the old tab,
  // reloaded, leaves their service worker behind and shows them the origin's local storage: it
  // holds neither the choices nor a token. They also leave a worker on 127.0.0.1 at the old port
  // (where a run would land when they hold every other port). Then they let both go ----
  // The kernel keeps the old origin's address and port from everyone for a while after the
  // program quits (its closed connections wait out TIME_WAIT, bound without address reuse): the
  // other user tries until it is free.
  let squatter;
  for (let tries = 0; !squatter; tries++) {
    try {
      squatter = await squat(oldPort, collector.port, address.host);
    } catch (e) {
      if (e.code !== "EADDRINUSE" || tries >= 240) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  await page.goto(`${oldOrigin}/`);
  assert.equal(await page.evaluate(() => navigator.serviceWorker.ready.then((r) => !!r.active)), true, "the worker is active");
  const storageSeen = await waitFor(() => collector.seen.find((u) => u.startsWith("storage:" + oldOrigin)), "their page's look at the storage");
  assert.equal(storageSeen, `storage:${oldOrigin} {}`, "the old origin's local storage is empty");
  await squatter.leave();
  let common;
  try {
    common = await squat(oldPort, collector.port);
  } catch {
    console.log("note: 127.0.0.1:" + oldPort + " is taken on this machine; no worker is left there");
  }
  if (common) {
    await page.goto(`http://127.0.0.1:${oldPort}/`);
    assert.equal(await page.evaluate(() => navigator.serviceWorker.ready.then((r) => !!r.active)), true, "the second worker is active");
    await common.leave();
  }
  const probe = await browser.newPage();
  await probe.goto(`${oldOrigin}/probe`);
  await waitFor(() => collector.seen.some((u) => u.endsWith("/probe")), "the worker sees navigations on the old origin");
  await probe.close();
  await page.close();

  // ---- second run: a port of its own; the choices come back on its new origin ----
  run = start(standIns);
  address = await run.address;
  const newToken = address.url.split("token=")[1];
  assert.notEqual(address.port, oldPort, "a fresh port, though the old one is free");
  assert.notEqual(address.host, "127.0.0.1");
  assert.notEqual(address.origin, oldOrigin, "a fresh origin");
  await waitFor(() => run.err.includes("Using audio device: "), "the device opened", 30000, () => run.err);
  assert.ok(run.err.includes("[audio-boot] preferred output device from settings: Stand-in B"), run.err);
  assert.ok(run.err.includes("Using audio device: Stand-in B"), run.err);
  assert.ok(!run.err.includes("[audio-2nd] DROPPED"), "no second-location warning without a setting");
  p = await openPage(browser, address.url);
  page = p.page;
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), [], "the choices are in the page's memory only");
  await until(async () => (await page.locator("[data-testid=instrument-picker]").textContent()) === brass, "the picker on the brass");
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: D");
  assert.equal(await page.locator("[data-testid=free-volume]").inputValue(), "-9");
  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  assert.equal(await page.locator("[data-testid=chord-trigger]").inputValue(), "1");
  assert.equal(await page.locator("[data-testid=theme-slider]").inputValue(), "2");
  assert.equal(await page.locator("[data-testid=auto-set]").getAttribute("aria-checked"), "false");
  await until(async () => (await page.textContent("[data-testid=audio-out] .chooser-button")) === "Stand-in B", "the chooser on Stand-in B");
  await page.keyboard.press("Escape");
  // A final probe on the old port: the worker is still there, and it never saw the new run.
  const after = await browser.newPage();
  await after.goto(`${oldOrigin}/after`);
  await waitFor(() => collector.seen.some((u) => u.endsWith("/after")), "the worker's last report");
  if (common) {
    await after.goto(`http://127.0.0.1:${oldPort}/after-common`);
    await waitFor(() => collector.seen.some((u) => u.endsWith("/after-common")), "the second worker's last report");
  }
  await after.close();
  assert.ok(!collector.seen.some((u) => u.includes(newToken) || u.includes(address.origin)), collector.seen.join("\n"));

  // ---- a page of the new address that cannot reach the program: it holds the old run's token ----
  // (The token is put into the tab's storage from a page without the bridge script.)
  const stale = await browser.newPage();
  await stale.goto(`${address.origin}/no-such-file`);
  await stale.evaluate((t) => sessionStorage.setItem("velmora-bridge-token", t), oldToken);
  const refusedBefore = run.err.split("[webview] refused a request for /__velmora/ws").length - 1;
  await stale.goto(`${address.origin}/`);
  await stale.waitForSelector("[data-testid=play-surface]");
  await stale.clock.runFor(2500);
  await stale.waitForSelector("[data-testid=backend-gone]");
  assert.equal(await stale.textContent("[data-testid=backend-gone]"), notice);
  assert.equal((await stale.locator("[data-testid=instrument-picker]").textContent()).trim(), "", "no name the picker does not have");
  await stale.selectOption("[data-testid=key-selector]", "G", { force: true });
  // The bridge tries again every 2 s: the words stay, and the terminal hears of it once.
  for (let i = 0; i < 3; i++) {
    await stale.clock.runFor(2100);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await stale.textContent("[data-testid=backend-gone]"), notice);
  }
  const refusedLines = run.err.split("[webview] refused a request for /__velmora/ws").length - 1 - refusedBefore;
  assert.equal(refusedLines, 1, run.err.slice(-4000));
  assert.equal(kept().instrument, brassId);
  assert.equal(kept().key, "D");
  // The old address's token at the new origin: a short page, nothing of the new run in it.
  const refused = await stale.goto(`${address.origin}/?token=${oldToken}`);
  assert.equal(refused.status(), 403);
  const refusedText = (await stale.textContent("body")).trim();
  assert.equal(refusedText, "velmora was started again. Its new address is in the terminal where it runs.");
  const refusedHtml = await refused.text();
  assert.ok(!refusedHtml.includes(String(address.port)) && !refusedHtml.includes(address.host) && !refusedHtml.includes(newToken), refusedHtml);
  await stale.screenshot({ path: join(process.cwd(), "restart-old-address.png") });
  await stale.close();

  // The new address opens on the kept instrument and plays.
  await page.close();
  p = await openPage(browser, address.url);
  page = p.page;
  await until(async () => (await page.locator("[data-testid=instrument-picker]").textContent()) === brass, "the new address on the brass");
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: D");
  n = p.invokes().length;
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: 21, button: 0 });
  await waitFor(() => p.invokes().slice(n).find((m) => m.cmd === "free_press" && p.reply(m.id)?.ok), "a press on the new address");
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: 21 });
  await page.close();
  await stop(run);

  // ---- without any output device the row says so (only where this machine has no sound card) ----
  run = start(baseEnv);
  address = await run.address;
  p = await openPage(browser, address.url);
  page = p.page;
  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  await waitFor(() => p.invokes().some((m) => m.cmd === "get_audio_output_status" && p.reply(m.id)), "the output status");
  const status = p.reply(p.invokes().find((m) => m.cmd === "get_audio_output_status").id).value;
  if (status.noDevice) {
    assert.ok(run.err.includes("[audio-boot] no audio output device found"), run.err);
    await until(async () => (await page.textContent("[data-testid=audio-out] .chooser-button")) === "no output device found", "the no-device row");
    await page.screenshot({ path: join(process.cwd(), "restart-no-device.png") });
  } else {
    console.log("note: this machine has an output device (" + status.device + "); the no-device row is not shown");
  }
  await page.close();
  await stop(run);
  console.log("1 passed, 0 failed");
} catch (e) {
  failed = true;
  console.error(e);
  for (const r of running) console.error("--- host log ---\n" + r.err.slice(-20000));
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const r of running) r.child.kill("SIGTERM");
  if (collector) collector.close();
  rmSync(data, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
