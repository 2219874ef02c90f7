// Browser test of the page's boot against the real back end: starts the shell host with the
// loopback host and drives Debian's headless Chromium through playwright-core, with Playwright's
// clock for the page's timers.
//   node boot.browser.mjs <path of velmora_shell_host or velmora>
// Exits 77 (skipped) only when Chromium is not installed.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const hostExe = process.argv[2];
if (!hostExe) {
  console.error("usage: boot.browser.mjs <host program>");
  process.exit(2);
}
const which = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
const browserPath = which.status === 0 ? which.stdout.trim() : "";
if (!browserPath) {
  console.log("SKIP: chromium is not installed (apt-get install chromium)");
  process.exit(77);
}

const data = mkdtempSync(join(tmpdir(), "velmora-browser-"));
const env = { ...process.env, XDG_DATA_HOME: data, HOME: data };
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;
// The test host keeps the 1.5 s safety timer from racing splash-ready ("--no-show-timer"); the
// desktop program itself ("--serve" alone) runs its real timer, so either may show the window.
const hostArgs = process.argv.length > 3 ? process.argv.slice(3) : ["--serve", "--no-show-timer"];
const strictShow = hostArgs.includes("--no-show-timer");
const host = spawn(hostExe, hostArgs, { env, stdio: ["ignore", "pipe", "pipe"] });
let hostOut = "";
let hostErr = "";
host.stderr.on("data", (d) => (hostErr += d));
let browser;

function waitFor(pred, what, ms = 20000) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      const v = pred();
      if (v) return resolve(v);
      if (Date.now() - started > ms) return reject(new Error("timed out waiting for " + what + "\n" + hostErr));
      setTimeout(tick, 20);
    };
    tick();
  });
}

let failed = false;
try {
  const address = await new Promise((resolve, reject) => {
    host.stdout.on("data", (d) => {
      hostOut += d;
      const m = hostOut.match(/served at (http:\/\/127\.\d+\.\d+\.\d+:\d+\/\?token=[0-9a-f]+)/);
      if (m) resolve(m[1]);
    });
    host.on("exit", (code) => reject(new Error("host exited with " + code + "\n" + hostErr)));
  });

  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  browser = await chromium.launchPersistentContext(join(data, "chromium-profile"), {
    executablePath: browserPath,
    args,
    viewport: { width: 970, height: 380 },
  });
  const page = browser.pages()[0] ?? (await browser.newPage());
  // Page time stands still unless the test moves it.
  const t0 = new Date("2026-03-01T10:00:00Z");
  await page.clock.install({ time: t0 - 60_000 });
  await page.clock.pauseAt(t0);

  // Every bridge message the page sends and receives.
  const sent = [];
  const received = [];
  page.on("websocket", (ws) => {
    ws.on("framesent", (f) => sent.push(JSON.parse(f.payload)));
    ws.on("framereceived", (f) => received.push(JSON.parse(f.payload)));
  });
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(String(e)));

  await page.goto(address);
  assert.equal(new URL(page.url()).search, "", "the token leaves the address after the first request");

  // splash-ready reaches the back end; served, it has no window to show and says so.
  await waitFor(() => sent.find((m) => m.kind === "emit" && m.event === "splash-ready"), "splash-ready");
  const shownLine = strictShow
    ? /\[boot\] the page is served, no window to show: page up via splash-ready \(\d+ ms after start-up began\)/
    : /\[boot\] the page is served, no window to show: (page up via splash-ready \(\d+ ms after start-up began\)|it had not reported splash-ready after 1500 ms)/;
  await waitFor(() => shownLine.test(hostErr), "page up line");
  assert.doesNotMatch(hostErr, /window shown via|already shown/, "served, the log speaks of no window");
  assert.equal(await page.locator("#splash-content.font-ready").count(), 1);
  assert.equal(await page.locator("[data-testid=play-surface]").count(), 1);
  assert.equal(await page.locator("button[aria-label='Close window']").textContent(), "×");

  // The splash fades 2000 ms after its script ran and is removed 400 ms later.
  await page.clock.runFor(1990);
  assert.equal(await page.locator("#splash.fade-out").count(), 0);
  await page.clock.runFor(20);
  assert.equal(await page.locator("#splash.fade-out").count(), 1);
  await page.clock.runFor(400);
  assert.equal(await page.locator("#splash").count(), 0);

  // Heartbeats every second with visibility; the first tick also reports visibility.
  const beats = () => sent.filter((m) => m.kind === "invoke" && m.cmd === "ui_heartbeat");
  const before = beats().length;
  const visBefore = sent.filter((m) => m.cmd === "ui_visibility").length;
  assert.equal(before, 2, "two heartbeats in the first 2410 ms");
  assert.equal(visBefore, 1);
  for (let i = 1; i <= 3; i++) {
    await page.clock.runFor(1000);
    await waitFor(() => beats().length === before + i, "heartbeat " + i);
  }
  for (const b of beats()) assert.deepEqual(b.args, { visible: true });
  await waitFor(() => beats().every((b) => received.some((r) => r.kind === "reply" && r.id === b.id && r.ok && r.value === null)), "heartbeat replies");

  // Console errors land batched in frontend.log, with the session header on the first batch.
  await page.evaluate(() => {
    console.error("boom", { code: 7 });
    console.error("boom", { code: 7 });
    console.warn("careful");
  });
  await page.clock.runFor(1000);
  // The play side's own warnings (commands the back end does not answer yet) may share the log;
  // only this test's lines are checked.
  const own = (l) => !/ (WARN|ERROR) \[(free|free-audio|free-rec|free-touch|free keys|free-devices|free-lights|free-updater|FX IPC|FX-PRESET|FreeCredits|bug-report|daw guide|IPC|beta tag)[\]\s]/.test(l);
  const logCalls = () => sent.filter((m) => m.cmd === "frontend_error_log");
  const ownLines = () => logCalls().flatMap((m) => m.args.lines.filter(own));
  await waitFor(() => ownLines().length === 2, "frontend_error_log with the test's lines");
  await waitFor(() => logCalls().every((c) => received.some((r) => r.id === c.id && r.ok)), "frontend_error_log replies");
  const first = logCalls()[0];
  assert.ok(first.args.session && first.args.session.userAgent.includes("Chrome"));
  assert.ok(logCalls().slice(1).every((c) => c.args.session === null), "only the first batch carries the session");
  const logPath = join(data, "com.velmora.free", "logs", "frontend.log");
  await waitFor(() => existsSync(logPath), "frontend.log");
  await page.clock.runFor(6000);
  await waitFor(() => readFileSync(logPath, "utf8").includes("repeated 1 more times"), "repeat line");
  const lines = readFileSync(logPath, "utf8").trimEnd().split("\n").filter(own);
  assert.match(lines[0], /^2026-03-01T10:00:\d\d\.\d{3}Z === VELMORA v0\.999\.20 session start \| Mozilla\/5\.0 .*Chrome/);
  assert.match(lines[1], /^2026-03-01T10:00:\d\d\.\d{3}Z ERROR boom \{"code":7\}$/);
  assert.match(lines[2], /^2026-03-01T10:00:\d\d\.\d{3}Z WARN careful$/);
  assert.match(lines[3], /ERROR boom \{"code":7\} \(repeated 1 more times\)$/);
  assert.equal(lines.length, 4);
  assert.deepEqual(consoleErrors, []);
  await page.screenshot({ path: join(process.cwd(), "browser-boot.png") });

  // A display font that never loads: splash-ready still goes out 1500 ms after the boot.
  const slow = await browser.newPage();
  await slow.clock.install({ time: t0 - 60_000 });
  await slow.clock.pauseAt(t0);
  await slow.route("**/*.ttf", () => {});
  const slowSent = [];
  slow.on("websocket", (ws) => ws.on("framesent", (f) => slowSent.push(JSON.parse(f.payload))));
  await slow.goto(address, { waitUntil: "domcontentloaded" });
  const ready = () => slowSent.some((m) => m.kind === "emit" && m.event === "splash-ready");
  await slow.waitForFunction(() => document.getElementById("app")?.children.length > 0);
  assert.equal(ready(), false, "no splash-ready before the font or the 1500 ms timer");
  await slow.clock.runFor(1499);
  assert.equal(ready(), false);
  await slow.clock.runFor(1);
  await waitFor(ready, "splash-ready from the 1500 ms timer");
  await slow.close();

  // The page inside a frame shows "page not found" and boots nothing.
  const outer = await browser.newPage();
  await outer.clock.install({ time: t0 - 60_000 });
  await outer.clock.pauseAt(t0);
  const outerSent = [];
  let outerClosed = 0;
  let outerOpened = 0;
  outer.on("websocket", (ws) => {
    outerOpened++;
    ws.on("framesent", (f) => outerSent.push(JSON.parse(f.payload)));
    ws.on("close", () => outerClosed++);
  });
  await outer.goto(address, { waitUntil: "domcontentloaded" });
  await outer.evaluate(() => {
    const f = document.createElement("iframe");
    f.id = "framed";
    f.src = "/";
    document.body.appendChild(f);
  });
  const framed = await waitFor(() => outer.frames().find((f) => f !== outer.mainFrame()), "the framed page");
  await framed.waitForFunction(() => document.body && document.body.textContent === "page not found");
  assert.equal(await framed.evaluate(() => document.body.children.length), 1);
  assert.equal(await framed.evaluate(() => document.body.firstElementChild.tagName), "P");
  assert.equal(await framed.evaluate(() => getComputedStyle(document.body.firstElementChild).color), "rgb(255, 237, 104)");
  assert.equal(await framed.evaluate(() => document.getElementById("app")), null);
  await outer.clock.runFor(3000);
  // Only the outer page reports splash-ready; the framed one never gets that far.
  assert.equal(outerSent.filter((m) => m.kind === "emit" && m.event === "splash-ready").length, 1);

  // With the back end gone, calls fail at once instead of hanging.
  host.kill("SIGTERM");
  await waitFor(() => outerOpened > 0 && outerClosed === outerOpened, "the page's sockets to close");
  const afterClose = await outer.evaluate(() =>
    window.__VELMORA__.invoke("ui_visibility", { visible: true }).then(() => "resolved", (e) => String(e)),
  );
  assert.match(afterClose, /connection to the back end closed/);
  await outer.close();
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
