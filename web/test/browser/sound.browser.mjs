// The play surface making sound through the real back end with the null audio device: a pad click
// plays a chord into a recorded take, the take is saved with its MIDI file, and the saved audio
// carries sound while the pad sounds. Needs the free-chord commands, the voice engine, the audio
// engine with its null output and the recording commands.
//   node sound.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openPage, waitFor, withHost } from "./harness.mjs";

/** Peak level of each 10 ms block of a 24-bit PCM WAV file (all channels). */
export function blockPeaks(path) {
  const b = readFileSync(path);
  assert.equal(b.toString("latin1", 0, 4), "RIFF");
  let off = 12;
  let fmt;
  let data;
  while (off + 8 <= b.length) {
    const id = b.toString("latin1", off, off + 4);
    const len = b.readUInt32LE(off + 4);
    if (id === "fmt ") fmt = { channels: b.readUInt16LE(off + 10), rate: b.readUInt32LE(off + 12), bits: b.readUInt16LE(off + 22) };
    if (id === "data") data = b.subarray(off + 8, off + 8 + len);
    off += 8 + len + (len & 1);
  }
  assert.ok(fmt && data, "fmt and data chunks");
  assert.equal(fmt.bits, 24);
  const frame = 3 * fmt.channels;
  const block = Math.round(fmt.rate / 100);
  const peaks = [];
  for (let f = 0; f + block <= data.length / frame; f += block) {
    let peak = 0;
    for (let i = f * frame; i < (f + block) * frame; i += 3) peak = Math.max(peak, Math.abs(data.readIntLE(i, 3)) / 8388608);
    peaks.push(peak);
  }
  return peaks;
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

// A desktop without a file manager: the opener the program starts finds nothing to open a folder with.
const bin = mkdtempSync(join(tmpdir(), "velmora-no-file-manager-"));
writeFileSync(join(bin, "xdg-open"), "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
chmodSync(join(bin, "xdg-open"), 0o755);

await withHost(async ({ browser, address, hostLog }) => {
  const { page, invokes, reply } = await openPage(browser, address);
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const answered = (cmd, from = 0) => waitFor(() => named(cmd, from).find((m) => reply(m.id)), cmd + " answered", 30000, hostLog);

  // The instrument loads: set_tone after the estimate.
  const tone = await answered("set_tone");
  assert.equal(reply(tone.id).ok, true, "set_tone: " + JSON.stringify(reply(tone.id)));
  // Its samples are in memory before the pad is played: a press before that records silence,
  // and a busy machine can take seconds to decode the piano.
  await waitFor(() => /\[loader\] \S+ fully loaded/.test(hostLog()), "the instrument loaded", 60000, hostLog);

  // Record: shift + F7 starts an armed take.
  let n = invokes().length;
  await page.keyboard.down("Shift");
  await page.click("[data-testid=F7]");
  await page.keyboard.up("Shift");
  const start = await answered("start_audio_recording", n);
  assert.equal(reply(start.id).ok, true, JSON.stringify(reply(start.id)));
  await waitFor(() => named("free_take_start", n).length === 1, "free_take_start");

  // A pad press that the back end accepts; the chord sounds for a second of real time.
  n = invokes().length;
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: 1, button: 0 });
  const press = await answered("free_press", n);
  assert.deepEqual(reply(press.id), { kind: "reply", id: press.id, ok: true, value: null });
  await new Promise((r) => setTimeout(r, 1200));
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerup", { pointerId: 1 });
  await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1 })));
  await answered("free_press_end", n);
  await new Promise((r) => setTimeout(r, 500));

  // Stop: the back end loops the take, the prompt waits; F7 stops the loop and opens it.
  n = invokes().length;
  await page.click("[data-testid=F7]");
  const stop = await answered("stop_audio_recording", n);
  assert.equal(reply(stop.id).ok, true, JSON.stringify(reply(stop.id)));
  const takeStop = named("free_take_stop", n)[0];
  if (reply(takeStop.id).value === true) {
    await page.click("[data-testid=F7]");
    await waitFor(() => named("free_loop_stop", n).length === 1, "free_loop_stop");
  }
  await page.waitForSelector("[data-testid=save-name]");
  await page.fill("[data-testid=save-name]", "browser take");
  n = invokes().length;
  await page.keyboard.press("Enter");
  const fin = await answered("finalize_audio_take", n);
  assert.equal(reply(fin.id).ok, true, JSON.stringify(reply(fin.id)));
  const folder = reply(fin.id).value;
  const mid = await answered("free_take_save", n);
  assert.equal(reply(mid.id).ok, true, JSON.stringify(reply(mid.id)));
  assert.deepEqual(mid.args.folder, folder);
  await page.waitForSelector("[aria-label='recording saved']");
  const savedText = await page.locator(".saved-file").textContent();
  assert.ok(savedText.includes("browser take"), `the saved notice names the take: ${savedText}`);
  await page.screenshot({ path: join(process.cwd(), "play-saved.png") });

  // "show in file manager" with no file manager: the page says it could not open the folder and
  // where the take is; the opener's own words stay off the terminal.
  n = invokes().length;
  await page.click(".saved-reveal");
  const reveal = await answered("reveal_in_file_manager", n);
  assert.equal(reply(reveal.id).ok, false, JSON.stringify(reply(reveal.id)));
  assert.match(reply(reveal.id).error ?? "", /^could not open file manager: xdg-open: no method available/);
  await page.waitForSelector("[data-testid=recorder-banner]");
  assert.equal(await page.locator("[data-testid=recorder-banner] .recorder-banner-text").textContent(),
    `could not open the folder; the take is saved at ${folder}`);
  await page.clock.runFor(20000);
  assert.ok(await page.isVisible("[data-testid=recorder-banner]"), "the take's place stays until the notice is closed");
  assert.ok(!hostLog().split("\n").some((l) => l.startsWith("xdg-open:")), "the opener wrote nothing on the terminal");

  // The saved audio is not silent while the chord sounds, and a MIDI file lies beside it.
  const wavs = findFiles(folder, ".wav");
  assert.ok(wavs.length >= 1, "a WAV stem in " + folder);
  const peaks = blockPeaks(wavs[0]);
  const loud = peaks.filter((p) => p > 0.001).length;
  assert.ok(loud >= 20, `at least 200 ms of sound (${loud} blocks above -60 dBFS of ${peaks.length})`);
  assert.ok(findFiles(folder, ".mid").length === 1, "the take's MIDI file");
}, { env: { PATH: `${bin}:${process.env.PATH}` } });
