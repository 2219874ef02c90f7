// The update window against the real program on its loopback host and a loopback update server
// of this test's own, with a key pair made by Debian's minisign: a good update is offered,
// downloaded with progress and installed (the install folder's "current" link names the new
// release); a later release with a bad signature fails verification and installs nothing.
// Screenshots go to the working folder.
//   node updater.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, waitFor, withHost } from "./harness.mjs";

const out = (name) => join(process.cwd(), name);
const which = (name) => {
  const r = spawnSync("sh", ["-c", "command -v " + name], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
};
const minisign = which("minisign");
if (!minisign) {
  console.log("SKIP: minisign is not installed (apt-get install minisign)");
  process.exit(77);
}
const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(cmd + " " + args.join(" ") + " failed: " + r.stderr);
};

const work = mkdtempSync(join(tmpdir(), "velmora-update-"));
// The harness ends the process itself when the test is done.
process.on("exit", () => rmSync(work, { recursive: true, force: true }));
const key = { pub: join(work, "release.pub"), sec: join(work, "release.key") };
run(minisign, ["-G", "-f", "-W", "-p", key.pub, "-s", key.sec]);

// The install folder as a packaged program has it: one folder per release, "current" naming one.
const root = join(work, "install");
mkdirSync(join(root, "velmora-0.999.20"), { recursive: true });
writeFileSync(join(root, "velmora-0.999.20", "velmora"), "#!/bin/sh\necho old\n");
chmodSync(join(root, "velmora-0.999.20", "velmora"), 0o755);
symlinkSync("velmora-0.999.20", join(root, "current"));

/** A release archive (tar.gz) whose program prints `text`; its path. */
function makeArchive(version, text) {
  const src = join(work, "src-" + version);
  mkdirSync(join(src, "audio"), { recursive: true });
  writeFileSync(join(src, "velmora"), "#!/bin/sh\necho " + text + "\n");
  chmodSync(join(src, "velmora"), 0o755);
  // Some weight, so the download reports more than one chunk.
  writeFileSync(join(src, "audio", "noise.bin"), Buffer.from(Array.from({ length: 600_000 }, (_, i) => (i * 7919) % 251)));
  const file = join(work, "velmora-" + version + ".tar.gz");
  run("tar", ["-czf", file, "-C", src, "."]);
  return file;
}
function signature(file, version) {
  run(minisign, ["-S", "-s", key.sec, "-m", file, "-x", file + ".minisig", "-t", "velmora free " + version]);
  return readFileSync(file + ".minisig", "utf8");
}

const routes = new Map();
const requested = [];
const server = http.createServer((req, res) => {
  requested.push(req.url);
  const body = routes.get(req.url);
  if (body === undefined) {
    res.writeHead(404, { "content-length": 0 });
    return res.end();
  }
  res.writeHead(200, { "content-length": body.length });
  res.end(body);
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const base = "http://127.0.0.1:" + server.address().port;
const target = process.arch === "x64" ? "linux-x86_64" : process.arch === "arm64" ? "linux-aarch64" : "linux-" + process.arch;

function publish(version, archive, sig) {
  routes.set("/files/" + version + ".tar.gz", readFileSync(archive));
  const manifest = { version, notes: "test release", platforms: { [target]: { url: base + "/files/" + version + ".tar.gz", signature: sig } } };
  routes.set("/velmora-free/beta/1/latest-" + target + ".json", Buffer.from(JSON.stringify(manifest)));
}

const good = makeArchive("0.999.21", "new");
publish("0.999.21", good, signature(good, "0.999.21"));

process.env.VELMORA_UPDATE_HOST = base;
process.env.VELMORA_UPDATE_PUBKEY = Buffer.from(readFileSync(key.pub, "utf8")).toString("base64");
process.env.VELMORA_UPDATE_ROOT = root;

/** Opens the page and waits for the update window (the check runs after the audio start, at the latest 30 s in). */
async function pageWithUpdate(browser, address, hostLog) {
  const p = await openPage(browser, address);
  const checks = () => p.invokes().filter((m) => m.cmd === "shell:updater.check");
  try {
    await waitFor(() => checks().length === 1, "update check", 5000);
  } catch {
    await p.page.clock.runFor(31000);
    await waitFor(() => checks().length === 1, "update check after 30 s", 10000, hostLog);
  }
  await p.page.waitForSelector("[data-testid=update-window]");
  return p;
}

await withHost(async ({ browser, address, hostLog }) => {
  // A newer, well-signed release: offered, downloaded with progress, installed.
  const first = await pageWithUpdate(browser, address, hostLog);
  const { page } = first;
  assert.ok((await page.textContent("[data-testid=update-window]")).includes("velmora free 0.999.21"));
  await page.screenshot({ path: out("updater-available.png") });
  await page.click("[data-testid=update-window] button.main-button");
  await page.waitForSelector("text=restart app to complete update", { timeout: 30000 });
  const progress = first.received.filter((m) => m.kind === "event" && m.event === "updater-download-progress").map((m) => m.payload);
  const size = readFileSync(good).length;
  assert.deepEqual(progress[0], { event: "Started", data: { contentLength: size } });
  assert.deepEqual(progress.at(-1), { event: "Finished" });
  const chunks = progress.filter((e) => e.event === "Progress");
  assert.ok(chunks.length >= 1);
  assert.equal(chunks.reduce((n, e) => n + e.data.chunkLength, 0), size);
  assert.ok(first.invokes().some((m) => m.cmd === "shell:updater.download_and_install"));
  await page.screenshot({ path: out("updater-done.png") });
  assert.equal(readlinkSync(join(root, "current")), "velmora-0.999.21");
  assert.equal(readFileSync(join(root, "current", "velmora"), "utf8"), "#!/bin/sh\necho new\n");
  assert.equal(spawnSync(join(root, "current", "velmora"), { encoding: "utf8" }).stdout, "new\n");
  await page.close();

  // A later release whose signature belongs to other bytes: verification fails, nothing installed.
  const evil = makeArchive("0.999.22", "evil");
  const other = makeArchive("0.999.22-other", "other");
  publish("0.999.22", evil, signature(other, "0.999.22"));
  const second = await pageWithUpdate(browser, address, hostLog);
  assert.ok((await second.page.textContent("[data-testid=update-window]")).includes("velmora free 0.999.22"));
  await second.page.click("[data-testid=update-window] button.main-button");
  await second.page.waitForSelector("text=Update failed.", { timeout: 30000 });
  assert.ok((await second.page.textContent("[data-testid=update-window]")).includes("the update failed verification, so nothing was installed"));
  assert.ok(second.warnings.some((w) => w.startsWith("[free-updater] install failed")));
  await second.page.screenshot({ path: out("updater-failed.png") });
  assert.equal(readlinkSync(join(root, "current")), "velmora-0.999.21");
  assert.deepEqual(readdirSync(root).sort(), ["current", "velmora-0.999.20", "velmora-0.999.21"]);
  assert.ok(!existsSync(join(root, "velmora-0.999.22")));
  assert.ok(hostLog().includes("signature"), "the refusal is in the program's log");
});
