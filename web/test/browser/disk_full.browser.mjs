// A take on a disk that fills while it records, through the page's own record, stop and save: the
// recordings folder is a small file system (a tmpfs, mounted as root) with little room left. The
// player is told at once that the disk is full and how much was kept, the take stops, and the
// audio recorded before the disk filled is saved as the take's, beside its MIDI file once there is
// room for it again. Skipped (exit 77) when not root, when the mount fails or without Chromium.
//   node disk_full.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, waitFor, withHost } from "./harness.mjs";

if (!process.getuid || process.getuid() !== 0) {
  console.log("SKIP: mounting a small file system needs root");
  process.exit(77);
}
// The program's home (its recordings folder is <home>/Music/Velmora/user_recordings_free).
const home = mkdtempSync(join(tmpdir(), "velmora-disk-full-"));
const recordings = join(home, "Music", "Velmora", "user_recordings_free");
mkdirSync(recordings, { recursive: true });
const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", "size=2m", "tmpfs", recordings], { encoding: "utf8" });
if (mounted.status !== 0) {
  console.log("SKIP: cannot mount a tmpfs: " + (mounted.stderr || mounted.error));
  rmSync(home, { recursive: true, force: true });
  process.exit(77);
}
process.on("exit", () => {
  spawnSync("umount", ["-l", recordings]);
  rmSync(home, { recursive: true, force: true });
});
// Room for about two seconds of a take (288 kB a second) is left.
const filler = join(recordings, "filler.bin");
writeFileSync(filler, Buffer.alloc(1400 * 1024, 1));

/** 10 ms blocks of a 24-bit stereo WAV whose peak is above -60 dBFS. */
function loudBlocks(bytes) {
  const rate = bytes.readUInt32LE(24);
  const block = Math.round(rate / 100);
  const frames = (bytes.length - 44) / 6;
  let loud = 0;
  for (let f = 0; f + block <= frames; f += block) {
    let peak = 0;
    for (let i = 44 + f * 6; i < 44 + (f + block) * 6; i += 3) peak = Math.max(peak, Math.abs(bytes.readIntLE(i, 3)) / 8388608);
    if (peak > 0.001) ++loud;
  }
  return loud;
}

function entries(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    out.push(p);
    if (statSync(p).isDirectory()) entries(p, out);
  }
  return out;
}

await withHost(async ({ browser, address, hostLog }) => {
  const { page, invokes, reply } = await openPage(browser, address);
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const answered = (cmd, from = 0) => waitFor(() => named(cmd, from).find((m) => reply(m.id)), cmd + " answered", 30000, hostLog);

  await answered("set_tone");
  await waitFor(() => /\[loader\] \S+ fully loaded/.test(hostLog()), "the instrument loaded", 60000, hostLog);

  // Record (shift + F7 arms a take) and hold a chord until the disk is full.
  let n = invokes().length;
  await page.keyboard.down("Shift");
  await page.click("[data-testid=F7]");
  await page.keyboard.up("Shift");
  const start = await answered("start_audio_recording", n);
  assert.equal(reply(start.id).ok, true, JSON.stringify(reply(start.id)));
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: 1, button: 0 });
  await answered("free_press", n);

  // Told at once, while the chord is still held: the disk is full, the take stopped, so much kept.
  await page.waitForSelector("[data-testid=recorder-banner]", { timeout: 30000 });
  const told = await page.locator("[data-testid=recorder-banner] .recorder-banner-text").textContent();
  const m = told.match(/^the disk is full: the recording stopped; (\d+):(\d\d) of audio kept$/);
  assert.ok(m, "the banner: " + told);
  const keptSeconds = Number(m[1]) * 60 + Number(m[2]);
  assert.ok(keptSeconds >= 1 && keptSeconds <= 3, "about two seconds kept: " + told);
  // The page stopped the take as its stop control does, and the back end kept the audio.
  const stop = await answered("stop_audio_recording", n);
  assert.equal(reply(stop.id).ok, true, JSON.stringify(reply(stop.id)));
  assert.equal(reply(stop.id).value.files.length, 1, JSON.stringify(reply(stop.id)));
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: 1 });
  await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1 })));

  // The player's stop ends the loop and opens the prompt, which offers the audio.
  n = invokes().length;
  if (reply(named("free_take_stop")[0].id).value === true) {
    await page.click("[data-testid=F7]");
    await waitFor(() => named("free_loop_stop", n).length === 1, "free_loop_stop");
  }
  await page.waitForSelector("[data-testid=save-name]");
  assert.equal(named("start_audio_recording").length, 1, "the stop press started no new take");
  // The player makes room, then saves.
  rmSync(filler);
  await page.fill("[data-testid=save-name]", "full take");
  n = invokes().length;
  await page.keyboard.press("Enter");
  const fin = await answered("finalize_audio_take", n);
  assert.equal(reply(fin.id).ok, true, JSON.stringify(reply(fin.id)));
  const folder = reply(fin.id).value;
  assert.equal(folder, join(recordings, "full take"));
  const mid = await answered("free_take_save", n);
  assert.equal(reply(mid.id).ok, true, JSON.stringify(reply(mid.id)));
  assert.equal(mid.args.folder, folder);
  await page.waitForSelector("[aria-label='recording saved']");
  assert.equal(named("cancel_audio_recording").length, 0, "nothing was cancelled");

  // In the take's folder: the audio up to where the disk filled, a whole-frame WAV with sound in
  // it, as long as the banner said, and the MIDI file beside it. Nothing hidden or stray is left.
  const wav = join(folder, "full take_master.wav");
  assert.ok(existsSync(wav), "the take's audio: " + entries(recordings).join(", "));
  const bytes = readFileSync(wav);
  assert.equal(bytes.readUInt32LE(40), bytes.length - 44, "the header's data size is the file's");
  assert.equal((bytes.length - 44) % 6, 0, "whole frames");
  assert.equal(Math.floor((bytes.length - 44) / 6 / bytes.readUInt32LE(24)), keptSeconds);
  const loud = loudBlocks(bytes);
  assert.ok(loud >= 20, `the held chord is in the kept audio (${loud} loud blocks)`);
  assert.ok(existsSync(join(folder, "full take.mid")), "the MIDI file beside the audio");
  const all = entries(recordings).map((p) => p.slice(recordings.length + 1)).sort();
  assert.deepEqual(all, ["full take", "full take/full take.mid", "full take/full take_master.wav"]);
}, { env: { HOME: home } });
