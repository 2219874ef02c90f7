// The player's choices across a restart of the desktop program on its loopback host, in headless
// Chromium with one browser profile for both runs:
//   - the page is served on the port of the last run, so its origin and local storage stay: the
//     instrument (an organ) and the key D chosen in the first run are back in the second;
//   - an output device chosen in the menu (silent stand-in devices take the sound card's place) is
//     written to menu_settings.json and the second run opens on it;
//   - a take recorded from pad presses (held, tapped, a chord change with common tones) is saved
//     with a MIDI file whose every note-on has its note-off, read with python3-mido;
//   - a page reloaded while it holds a chord: the program lets go of that page's chord (a second
//     page's listener sees the voices end within a second), not waiting for the stuck-note watchdog;
//   - a page left open across the restart shows one notice from the moment the program stops,
//     still the same while the new run refuses its old token and after a reload; opening the old
//     address gives a short page saying velmora was started again (nothing else: no port, no
//     token); the new address plays;
//   - with no output device at all, the menu's device row says that none was found.
//   node restart.browser.mjs <velmora> <web folder>
// Exits 77 (skipped) only when Chromium is not installed.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, mkdirSync } from "node:fs";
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

// A loopback port held bound (never listening) by a helper, so that no other program is handed
// it between the runs while the program itself may listen on it.
function holdPort() {
  const script = "import socket,sys\ns=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n" +
    "s.bind(('127.0.0.1',0))\nprint(s.getsockname()[1],flush=True)\nsys.stdin.read()\n";
  const child = spawn("/usr/bin/python3", ["-c", script], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/^(\d+)\n/);
      if (m) resolve({ port: Number(m[1]), release: () => child.kill() });
    });
    child.on("exit", (code) => reject(new Error("port helper exited with " + code)));
  });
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
  run.address = waitFor(() => run.out.match(/served at (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]+)/), "the address", 60000, () => run.err)
    .then((m) => ({ url: m[1], port: Number(m[2]) }));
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

let failed = false;
let browser;
let held;
try {
  held = await holdPort();
  mkdirSync(dataRoot, { recursive: true });
  writeFileSync(join(dataRoot, "loopback_port.txt"), held.port + "\n");
  browser = await chromium.launchPersistentContext(join(data, "chromium-profile"), {
    executablePath: browserPath,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required",
      ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [])],
    viewport: { width: 970, height: 380 },
  });

  // ---- first run: choose an organ, the key D and the second stand-in device; record a take ----
  let run = start(standIns);
  let address = await run.address;
  assert.equal(address.port, held.port, "served on the remembered port");
  let p = await openPage(browser, address.url);
  let { page, invokes, reply } = p;
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const answered = (cmd, from = 0) => waitFor(() => named(cmd, from).find((m) => reply(m.id)), cmd + " answered", 30000, () => run.err);
  await answered("set_tone");

  await page.click("[data-testid=instrument-picker]");
  await page.waitForSelector("[data-testid=picker-dropdown]");
  await page.keyboard.type("organ");
  const organRows = page.locator("[data-testid=picker-dropdown] [data-instrument]");
  await until(async () => (await organRows.count()) > 0, "an organ in the picker");
  const organ = (await organRows.first().textContent()).trim();
  const organId = await organRows.first().getAttribute("data-instrument");
  await organRows.first().click();
  await until(async () => (await page.locator("[data-testid=instrument-picker]").textContent()) === organ, "the organ chosen");
  await page.selectOption("[data-testid=key-selector]", "D");
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: D");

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
  assert.ok(silentAfterMs <= 1000, `silent within a second of the reload (${silentAfterMs} ms)`);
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

  // ---- the page stays open while the program stops and starts again ----
  const oldUrl = address.url;
  await stop(run);
  await page.waitForSelector("[data-testid=backend-gone]");
  const notice = await page.textContent("[data-testid=backend-gone]");
  assert.match(notice, /velmora is not running/);
  assert.match(notice, /if velmora was started again, open the new address it printed in the terminal/);
  run = start(standIns);
  address = await run.address;
  assert.equal(address.port, held.port, "served on the port of the last run again");
  // The bridge tries again every 2 s and the new run refuses its old token: the words stay.
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(2100);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await page.textContent("[data-testid=backend-gone]"), notice);
  }
  await waitFor(() => run.err.includes("[webview] refused a request for /__velmora/ws"), "the old token refused", 20000, () => run.err);
  // A reload shows the same notice at once.
  await page.reload();
  await page.waitForSelector("[data-testid=play-surface]");
  await page.clock.runFor(2500);
  await page.waitForSelector("[data-testid=backend-gone]");
  assert.equal(await page.textContent("[data-testid=backend-gone]"), notice);
  // The old address itself: a short page, nothing of the new run in it.
  const refused = await page.goto(oldUrl);
  assert.equal(refused.status(), 403);
  const refusedText = (await page.textContent("body")).trim();
  assert.equal(refusedText, "velmora was started again. Its new address is in the terminal where it runs.");
  const refusedHtml = await refused.text();
  assert.ok(!refusedHtml.includes(String(address.port)) && !refusedHtml.includes(address.url.split("token=")[1]), refusedHtml);
  await page.screenshot({ path: join(process.cwd(), "restart-old-address.png") });
  await page.close();

  // ---- second run: the same origin, the organ and D are back, the stand-in B is open ----
  await waitFor(() => run.err.includes("Using audio device: "), "the device opened", 30000, () => run.err);
  assert.ok(run.err.includes("[audio-boot] preferred output device from settings: Stand-in B"), run.err);
  assert.ok(run.err.includes("Using audio device: Stand-in B"), run.err);
  assert.ok(!run.err.includes("[audio-2nd] DROPPED"), "no second-location warning without a setting");
  p = await openPage(browser, address.url);
  page = p.page;
  assert.equal(await page.evaluate(() => localStorage.getItem("velmora-free.instrument")), organId);
  assert.equal(await page.locator("[data-testid=instrument-picker]").textContent(), organ);
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: D");
  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  await until(async () => (await page.textContent("[data-testid=audio-out] .chooser-button")) === "Stand-in B", "the chooser on Stand-in B");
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
  if (held) held.release();
  rmSync(data, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
