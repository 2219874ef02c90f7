// Browser test of the UI watchdog against the real shell: the page's script is frozen (its clock
// paused, so no heartbeat goes out) and the watchdog, on a clock this test moves, rebuilds the
// main window after 15 s of silence, refuses a second rebuild within the 60 s cooldown (logged
// once) and rebuilds again once the cooldown has passed.
//   node ui_watchdog.browser.mjs <velmora_watchdog_host> <web folder>
// Exits 77 (skipped) only when Chromium is not installed.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";

const [hostExe, webDir] = process.argv.slice(2);
if (!hostExe || !webDir) {
  console.error("usage: ui_watchdog.browser.mjs <host program> <web folder>");
  process.exit(2);
}
const { chromium } = createRequire(join(webDir, "package.json"))("playwright-core");
const which = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
const browserPath = which.status === 0 ? which.stdout.trim() : "";
if (!browserPath) {
  console.log("SKIP: chromium is not installed (apt-get install chromium)");
  process.exit(77);
}

const data = mkdtempSync(join(tmpdir(), "velmora-watchdog-"));
const env = { ...process.env, XDG_DATA_HOME: join(data, "share"), XDG_CONFIG_HOME: join(data, "config"), HOME: data };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
delete env.VELMORA_UI_WATCHDOG;
const host = spawn(hostExe, [], { env, stdio: ["pipe", "pipe", "pipe"] });
let hostOut = "";
let hostErr = "";
let idle = -1;
host.stderr.on("data", (d) => (hostErr += d));
host.stdout.on("data", (d) => {
  hostOut += d;
  for (const m of String(d).matchAll(/watchdog-idle (\d+)/g)) idle = Math.max(idle, Number(m[1]));
});
let browser;

function waitFor(pred, what, ms = 20000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const v = pred();
      if (v) return resolve(v);
      if (Date.now() - started > ms) return reject(new Error("timed out waiting for " + what + "\n" + hostErr));
      setTimeout(tick, 10);
    };
    tick();
  });
}

// Moves the watchdog's clock by one poll and waits until that poll has been handled.
let clockMs = 0;
async function poll() {
  clockMs += 1000;
  host.stdin.write("advance 1000\n");
  await waitFor(() => idle >= clockMs, "watchdog poll at " + clockMs);
}
const count = (re) => (hostErr.match(re) || []).length;
const recreates = /recreating the main window \(recreate (\d) this session/g;
const refusals = /but recreate not allowed \(cooldown or (\d) recreates this session\)/g;

let failed = false;
try {
  const address = await waitFor(() => hostOut.match(/served at (http:\/\/127\.\d+\.\d+\.\d+:\d+\/\?token=[0-9a-f]+)/)?.[1], "address");
  await waitFor(() => idle >= 0 && /\[ui-watchdog\] running/.test(hostErr), "the watchdog to start");

  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launchPersistentContext(join(data, "chromium-profile"), { executablePath: browserPath, args });
  const page = browser.pages()[0] ?? (await browser.newPage());
  const t0 = new Date("2026-03-01T10:00:00Z");
  await page.clock.install({ time: t0.getTime() - 60_000 });
  await page.clock.pauseAt(t0);
  const sent = [];
  const received = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => sent.push(JSON.parse(f.payload)));
    ws.on("framereceived", (f) => received.push(JSON.parse(f.payload)));
  });
  await page.goto(address);
  await waitFor(() => /\[boot\] the page is served, no window to show/.test(hostErr), "the first page up");

  // The page beats once a second of its own time; each beat is answered before the watchdog polls.
  const beats = () => sent.filter((m) => m.kind === "invoke" && m.cmd === "ui_heartbeat");
  async function beatAndPoll(n) {
    for (let i = 0; i < n; i++) {
      const before = beats().length;
      await page.clock.runFor(1000);
      const b = await waitFor(() => beats().length > before && beats()[beats().length - 1], "a heartbeat");
      await waitFor(() => received.some((r) => r.kind === "reply" && r.id === b.id), "its reply");
      await poll();
    }
  }
  // Polls with the page frozen until `pred` holds; returns how many polls it took.
  async function frozenPollsUntil(pred, max) {
    for (let i = 1; i <= max; i++) {
      await poll();
      if (pred()) return i;
    }
    throw new Error("no result after " + max + " frozen polls\n" + hostErr);
  }

  await beatAndPoll(3);
  assert.equal(count(recreates), 0);
  // Frozen: the 15th silent poll rebuilds.
  const polls1 = await frozenPollsUntil(() => count(recreates) === 1, 30);
  assert.equal(polls1, 15);
  const rebuiltAt = clockMs;
  await waitFor(() => /\[ui-watchdog\] new main window built/.test(hostErr), "the new window");
  await waitFor(() => /\[ui-watchdog\] the page is served, no window to show/.test(hostErr), "the new page up");
  assert.match(hostErr, /\[ui-watchdog\] all notes off|\[ui-watchdog\] destroy\(\) sent/);

  // The page comes back to life, then freezes again within the cooldown: refused, logged once.
  await beatAndPoll(3);
  const polls2 = await frozenPollsUntil(() => count(refusals) === 1, 30);
  assert.equal(polls2, 15);
  assert.equal(count(recreates), 1);
  assert.match(hostErr, /cooldown or 1 recreates this session/);
  // Still silent: no second refusal; the rebuild comes at the first poll 60 s after the first one.
  await frozenPollsUntil(() => count(recreates) === 2, 80);
  assert.equal(count(refusals), 1);
  assert.ok(clockMs - rebuiltAt >= 60000 && clockMs - rebuiltAt < 61000, "second rebuild " + (clockMs - rebuiltAt) + " ms after the first");
  assert.match(hostErr, /recreate 2 this session/);
  console.log("1 passed, 0 failed");
} catch (e) {
  failed = true;
  console.error(e);
  console.error("--- host log ---\n" + hostErr);
} finally {
  if (browser) await browser.close().catch(() => {});
  host.kill("SIGTERM");
  rmSync(data, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
