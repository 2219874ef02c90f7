// Shared set-up of the play-surface browser tests: starts the program on its loopback host with a
// private data folder, launches Debian's headless Chromium through playwright-core and records
// every bridge message of a page. Exits 77 (skipped) only when Chromium is not installed.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const T0 = new Date("2026-03-01T10:00:00Z");

export function chromiumPath() {
  const which = spawnSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" });
  return which.status === 0 ? which.stdout.trim() : "";
}

export function waitFor(pred, what, ms = 20000, log = () => "") {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      let v;
      try {
        v = pred();
      } catch (e) {
        return reject(e);
      }
      if (v) return resolve(v);
      if (Date.now() - started > ms) return reject(new Error("timed out waiting for " + what + "\n" + log()));
      setTimeout(tick, 20);
    };
    tick();
  });
}

/** Starts the host and the browser; `run(ctx)` does the test; always cleans up. `env`: more of
 *  the host's environment. */
export async function withHost(run, { env: extraEnv = {} } = {}) {
  const [hostExe, ...rest] = process.argv.slice(2);
  if (!hostExe) {
    console.error("usage: <test> <velmora> [--serve]");
    process.exit(2);
  }
  const browserPath = chromiumPath();
  if (!browserPath) {
    console.log("SKIP: chromium is not installed (apt-get install chromium)");
    process.exit(77);
  }
  const data = mkdtempSync(join(tmpdir(), "velmora-play-"));
  // Page time stands still under the test clock, so the heartbeat pauses: no window watchdog.
  const env = { ...process.env, VELMORA_UI_WATCHDOG: "off", XDG_DATA_HOME: data, XDG_CONFIG_HOME: join(data, "config"), XDG_MUSIC_DIR: join(data, "Music"), HOME: data, ...extraEnv };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const host = spawn(hostExe, rest.length > 0 ? rest : ["--serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
  let hostOut = "";
  let hostErr = "";
  host.stderr.on("data", (d) => (hostErr += d));
  let browser;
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
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"];
    if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
    browser = await chromium.launchPersistentContext(join(data, "chromium-profile"), {
      executablePath: browserPath,
      args,
      viewport: { width: 970, height: 380 },
    });
    await run({ browser, address, data, host, hostLog: () => hostErr });
    console.log("1 passed, 0 failed");
  } catch (e) {
    failed = true;
    console.error(e);
    console.error("--- host log ---\n" + hostErr.slice(-20000));
  } finally {
    if (browser) await browser.close().catch(() => {});
    // The host writes its last files as it exits: the folder goes once it is gone.
    const gone = host.exitCode !== null || host.signalCode !== null ? Promise.resolve() : new Promise((r) => host.once("exit", r));
    host.kill("SIGTERM");
    await gone;
    rmSync(data, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

/** A page with Playwright's clock paused at T0 and its bridge traffic recorded. */
/** `midi`: a FakeMidi (fake_midi.mjs) that the page's bridge socket is routed through. */
export async function openPage(browser, address, { plain = false, midi } = {}) {
  const page = await browser.newPage();
  await page.clock.install({ time: T0 - 60_000 });
  await page.clock.pauseAt(T0);
  const sent = [];
  const received = [];
  const warnings = [];
  const errors = [];
  if (midi) await midi.attach(page, sent, received);
  else
    page.on("websocket", (ws) => {
      ws.on("framesent", (f) => sent.push(JSON.parse(f.payload)));
      ws.on("framereceived", (f) => received.push(JSON.parse(f.payload)));
    });
  page.on("console", (m) => {
    if (m.type() === "warning") warnings.push(m.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  if (plain) {
    // The same page as a plain browser sees it: the shell's injected script object is removed.
    await page.route(/\/(\?token=.*)?$/, async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace(/<script>[^]*?__VELMORA__[^]*?<\/script>/, "");
      await route.fulfill({ response: res, body });
    });
  }
  await page.goto(address);
  // The splash fades 2000 ms after its script ran and is removed 400 ms later.
  await page.waitForSelector("[data-testid=play-surface]");
  await page.clock.runFor(2500);
  await page.waitForSelector("#splash", { state: "detached" });
  const invokes = () => sent.filter((m) => m.kind === "invoke");
  const reply = (id) => received.find((r) => r.kind === "reply" && r.id === id);
  return { page, sent, received, warnings, errors, invokes, reply };
}

/** A choice the program keeps for the page (what `shell:storage.load` gives), or null. */
export function keptChoice(page, name) {
  return page.evaluate((n) => window.__VELMORA__.invoke("shell:storage.load").then((r) => r.values[n] ?? null), name);
}

export { rmSync };
