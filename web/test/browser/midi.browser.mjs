// Devices, the MIDI map and controller lights against the real program on its loopback host, with
// MIDI ports and audio devices from the stand-in of fake_midi.mjs (no sequencer or sound card here):
// audio and MIDI device choices stored, sent and restored; a note function set in the map editor
// and then played from a fake input; the LED messages of a Launchpad, a LUMI keyboard and a
// Lightpad block byte for byte (program uploads, the Lightpad watch). Screenshots go to the
// working folder.
//   node midi.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { join } from "node:path";
import { FakeMidi, hex } from "./fake_midi.mjs";
import { keptChoice, openPage, waitFor, withHost } from "./harness.mjs";

const out = (name) => join(process.cwd(), name);
const ROLI = "f0 00 21 10 77 00 ";

/** Opens a chooser's list and picks the entry with exactly this label. */
async function choose(page, testId, label) {
  await page.click(`[data-testid=${testId}] .chooser-button`);
  const exact = new RegExp("^" + label.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
  // Dispatched on the entry itself: a list that opens upwards can reach under the window's drag strip.
  await page.locator(".chooser-list [role=option]").filter({ hasText: exact }).dispatchEvent("click");
  await page.waitForSelector(".chooser-list", { state: "detached" });
}

await withHost(async ({ browser, address, hostLog }) => {
  const midi = new FakeMidi({
    inputs: ["Keystation 49 MIDI 1", "Launchpad X LPX MIDI", "LUMI Keys BLOCK", "Lightpad BLOCK"],
    virtualInputs: ["Velmora In"],
    outputs: ["Keystation 49 MIDI 1", "Velmora Out", "Launchpad X LPX DAW", "Launchpad X LPX MIDI", "MIDIOUT2 (LUMI Keys BLOCK)", "Lightpad BLOCK"],
    audioDevices: ["Test Speakers", "Test Headphones"],
  });
  const p = await openPage(browser, address, { midi });
  const { page, invokes } = p;
  // Call ids start again at 1 after a reload: replies are looked up among those of the current load.
  let loadStart = 0;
  const reply = (id) => p.received.slice(loadStart).find((r) => r.kind === "reply" && r.id === id);
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const answered = async (m) => waitFor(() => reply(m.id), "the reply to " + m.cmd, 10000, hostLog);
  const storedDevices = async () => JSON.parse((await keptChoice(page, "devices")) ?? "{}");

  // ---- device selection ----
  // First start: all real inputs, the program's own output port, channel 1, no audio device command.
  await waitFor(() => named("free_set_midi_out_channel").length === 1, "device restore", 20000, hostLog);
  assert.deepEqual(named("set_midi_input_port")[0].args, { port: null });
  assert.deepEqual(named("set_midi_output_port")[0].args, { port: "Velmora Out" });
  assert.equal(named("set_output_device").length, 0);

  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  await waitFor(() => named("get_midi_ports").length >= 2, "the menu's lists");
  await page.waitForFunction(() => document.querySelector("[data-testid=midi-out] .chooser-button")?.textContent === "out: Velmora Out");
  // The input list: all, the real ports (the virtual one shown once, as virtual, first as the program's own).
  await page.click("[data-testid=midi-in] .chooser-button");
  const inputs = await page.locator(".chooser-list .chooser-item").allTextContents();
  assert.deepEqual(inputs, ["in: all real ports", "in: Velmora In (virtual)", "in: Keystation 49 MIDI 1", "in: Launchpad X LPX MIDI", "in: LUMI Keys BLOCK", "in: Lightpad BLOCK"]);
  await page.screenshot({ path: out("devices-midi-in.png") });
  await page.keyboard.press("Escape");
  // Controller lighting and controller note ports are left out of the output list.
  await page.click("[data-testid=midi-out] .chooser-button");
  const outputs = await page.locator(".chooser-list .chooser-item").allTextContents();
  assert.deepEqual(outputs, ["out: all ports", "out: Velmora Out", "out: Keystation 49 MIDI 1", "out: MIDIOUT2 (LUMI Keys BLOCK)", "out: Lightpad BLOCK"]);
  await page.keyboard.press("Escape");

  let n = invokes().length;
  await choose(page, "audio-out", "Test Headphones");
  await waitFor(() => named("set_output_device", n).length === 1, "audio device sent");
  assert.deepEqual(named("set_output_device", n)[0].args, { name: "Test Headphones" });
  assert.equal((await answered(named("set_output_device", n)[0])).ok, true, "the program takes the device");
  await page.waitForSelector("text=restart to apply");
  await choose(page, "midi-in", "in: Keystation 49 MIDI 1");
  await choose(page, "midi-out", "out: all ports");
  await choose(page, "midi-channel", "ch 3");
  await waitFor(() => named("free_set_midi_out_channel", n).length === 1, "channel sent");
  assert.deepEqual(named("set_midi_input_port", n).map((m) => m.args), [{ port: "Keystation 49 MIDI 1" }]);
  assert.deepEqual(named("set_midi_output_port", n).map((m) => m.args), [{ port: null }]);
  assert.deepEqual(named("free_set_midi_out_channel", n).map((m) => m.args), [{ channel: 3 }]);
  assert.deepEqual(await storedDevices(), { audioOut: "Test Headphones", midiIn: "Keystation 49 MIDI 1", midiOut: "", midiOutChannel: 3 });
  await page.screenshot({ path: out("devices.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=settings-menu]", { state: "detached" });

  // The program reports the chosen device back; a reload gives every choice to it again, in order.
  n = invokes().length;
  loadStart = p.received.length;
  await page.reload();
  await page.waitForSelector("[data-testid=play-surface]");
  await page.clock.runFor(2500);
  await waitFor(() => named("free_set_midi_out_channel", n).length === 1, "restore after reload", 20000, hostLog);
  const restore = invokes().slice(n).filter((m) => ["set_output_device", "set_midi_input_port", "get_midi_ports", "set_midi_output_port", "free_set_midi_out_channel"].includes(m.cmd));
  assert.deepEqual(restore.map((m) => [m.cmd, m.args]), [
    ["set_output_device", { name: "Test Headphones" }],
    ["set_midi_input_port", { port: "Keystation 49 MIDI 1" }],
    ["free_set_midi_out_channel", { channel: 3 }],
  ], "a stored \"all ports\" output skips the port list");
  n = invokes().length;
  await page.click("[data-testid=free-wordmark]");
  await waitFor(() => named("get_output_device", n).length === 1 && reply(named("get_output_device", n)[0].id), "current device");
  assert.equal(reply(named("get_output_device", n)[0].id).value, "Test Headphones");
  // The stored choice is shown, unless the program found no output device at all and plays into
  // its silent null output: then the row says so.
  await waitFor(() => named("get_audio_output_status", n).length === 1 && reply(named("get_audio_output_status", n)[0].id), "output status");
  const shown = reply(named("get_audio_output_status", n)[0].id).value.noDevice ? "no output device found" : "Test Headphones";
  await page.waitForFunction((t) => document.querySelector("[data-testid=audio-out] .chooser-button")?.textContent === t, shown);

  // ---- the MIDI map: a function set in the editor, then played from the keyboard ----
  await page.click("[data-testid=edit-map]");
  await page.waitForSelector("[data-testid=map-editor]");
  const row = page.locator("[data-testid=map-editor] tr[data-note='12']");
  await row.locator(".chooser").first().locator(".chooser-button").click();
  await page.locator(".chooser-list .chooser-item", { hasText: "chord 2" }).click();
  await row.locator(".map-cell", { hasText: "chord 2" }).waitFor();
  assert.equal(await page.textContent("[data-testid=map-layout] .chooser-button"), "custom");
  const storedMap = JSON.parse(await keptChoice(page, "midiMap"));
  assert.equal(storedMap["12"], "2");
  assert.equal(await keptChoice(page, "midiMapPreset"), "custom");
  await row.scrollIntoViewIfNeeded();
  await page.screenshot({ path: out("midi-map-learned.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=map-editor]", { state: "detached" });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=settings-menu]", { state: "detached" });

  // Note 12 plays chord pad 2; a port that is not selected reaches nothing; an unmapped note plays itself.
  n = invokes().length;
  assert.equal(midi.deliver("LUMI Keys BLOCK", [0x90, 12, 90]), false);
  assert.equal(midi.deliver("Keystation 49 MIDI 1", [0x90, 12, 90]), true);
  await waitFor(() => named("free_press", n).length === 1, "the mapped note's press", 10000, hostLog);
  const press = named("free_press", n)[0].args;
  assert.equal(press.group, "chord");
  assert.equal(press.source.kind, "chord");
  assert.equal(press.source.token.chord, 1, "pad 2: the second degree");
  assert.ok(press.velocities.length >= 3 && press.velocities.every((v) => v === 90), "the keyboard's own velocity: " + press.velocities);
  assert.equal((await answered(named("free_press", n)[0])).ok, true);
  midi.deliver("Keystation 49 MIDI 1", [0x80, 12, 0]);
  await waitFor(() => named("free_press_end", n).length === 1, "the mapped note's release");
  assert.equal(named("free_press_end", n)[0].args.id, press.id);
  midi.deliver("Keystation 49 MIDI 1", [0x90, 5, 70]);
  await waitFor(() => named("free_press", n).length === 2, "the unmapped note's press");
  const direct = named("free_press", n)[1].args;
  assert.deepEqual([direct.group, direct.source], ["melody", { kind: "note", note: 5 }]);
  assert.deepEqual(direct.velocities, [70]);
  midi.deliver("Keystation 49 MIDI 1", [0x90, 5, 0]);
  await waitFor(() => named("free_press_end", n).length === 2, "the unmapped note's release");

  // ---- controller lights ----
  // Every input again, so the controllers' notes arrive.
  await page.click("[data-testid=free-wordmark]");
  await choose(page, "midi-in", "in: all real ports");
  await choose(page, "led-protocol", "launchpad style");
  await waitFor(() => midi.hexes(0, "midi_send").length >= 2, "Launchpad messages", 10000, hostLog);
  const lp = midi.written.filter((w) => w.cmd === "midi_send");
  assert.ok(lp.every((w) => w.port === "Launchpad X LPX DAW"), "the lighting port");
  assert.equal(hex(lp[0].data), "f0 00 20 29 02 0c 0e 01 f7", "programmer mode");
  const layout = JSON.parse(await keptChoice(page, "midiMap"));
  assert.equal(layout["21"], "1", "the launchpad layout is loaded with its protocol");
  const colours = lp[1].data;
  assert.deepEqual(colours.slice(0, 7), [0xf0, 0x00, 0x20, 0x29, 0x02, 0x0c, 0x03]);
  assert.equal((colours.length - 8) / 5, Object.keys(layout).length, "one entry per mapped pad");
  const entry = (note) => {
    for (let i = 7; i < colours.length - 1; i += 5) if (colours[i + 1] === note) return hex(colours.slice(i, i + 5));
  };
  assert.equal(entry(21), "03 15 7f 64 00", "chord pad 1 in C: yellow");
  assert.equal(entry(51), "03 33 18 13 00", "a melody step: dim yellow");
  assert.equal(entry(11), "03 0b 18 00 00", "a riff pad: dim red");
  assert.equal(entry(31), "03 1f 7f 7f 7f", "a function key: white");
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=settings-menu]", { state: "detached" });

  // A pad pressed on the Launchpad lights white and plays; released, it is yellow again.
  let w = midi.written.length;
  n = invokes().length;
  midi.deliver("Launchpad X LPX MIDI", [0x90, 21, 100]);
  await waitFor(() => midi.hexes(w).length === 1 && named("free_press", n).length === 1, "pressed pad light");
  assert.deepEqual(midi.hexes(w), ["f0 00 20 29 02 0c 03 03 15 7f 7f 7f f7"]);
  w = midi.written.length;
  midi.deliver("Launchpad X LPX MIDI", [0x80, 21, 0]);
  await waitFor(() => midi.hexes(w).length === 1, "released pad light");
  assert.deepEqual(midi.hexes(w), ["f0 00 20 29 02 0c 03 03 15 7f 64 00 f7"]);
  await page.screenshot({ path: out("led-launchpad.png") });

  // A LUMI key played makes it the lighting port; switching to the LUMI ends the Launchpad link
  // (every pad off, standalone mode), then uploads the LED program and shows the map on the keys.
  midi.deliver("LUMI Keys BLOCK", [0x90, 60, 80]);
  midi.deliver("LUMI Keys BLOCK", [0x80, 60, 0]);
  await waitFor(() => named("free_press_end", n).length === 2, "the LUMI key's press");
  await page.click("[data-testid=free-wordmark]");
  w = midi.written.length;
  await choose(page, "led-protocol", "roli lumi style");
  const lumiGroups = Math.ceil(Object.keys(layout).length / 3);
  await waitFor(() => midi.hexes(w, "lumi_send_sysex").length >= 8 + lumiGroups, "LUMI upload", 10000, hostLog);
  const ended = midi.written.slice(w).filter((x) => x.cmd === "midi_send");
  assert.equal(ended.length, 2);
  assert.ok(ended[0].data.slice(7, -1).every((b, i) => i % 5 < 2 || b === 0), "every Launchpad LED off");
  assert.equal(hex(ended[1].data), "f0 00 20 29 02 0c 0e 00 f7", "standalone mode");
  const lumi = midi.written.slice(w).filter((x) => x.cmd === "lumi_send_sysex").map((x) => x.data);
  assert.equal(hex(lumi[0]), ROLI + "01 00 00 5a f7", "start");
  const program = lumi.slice(1, 7);
  assert.deepEqual(program.map((m) => m.length), [190, 186, 188, 169, 198, 129]);
  program.forEach((m, i) => {
    assert.equal(hex(m.slice(0, 9)), ROLI + "02 0" + (i + 1) + " 00", "packet " + (i + 1));
    let s = m.length - 8;
    for (const c of m.slice(6, -2)) s = (s * 3 + c) % 256;
    assert.deepEqual(m.slice(-2), [s % 128, 0xf7], "packet " + (i + 1) + " checksum");
  });
  assert.equal(hex(lumi[7]), ROLI + "03 48 01 00 00 00 00 00 00 00 00 00 00 00 00 79 f7", "state (200, 0)");
  const leds = lumi.slice(8);
  assert.equal(leds.length, lumiGroups, "three keys per LED message");
  assert.ok(leds.every((m) => m.length === 23 && hex(m.slice(0, 7)) === ROLI + "03"));
  // Keep-alive every 500 ms.
  w = midi.written.length;
  await page.clock.runFor(1000);
  await waitFor(() => midi.hexes(w, "lumi_send_sysex").length === 2, "LUMI keep-alive");
  assert.deepEqual(midi.hexes(w), [ROLI + "01 03 00 63 f7", ROLI + "01 03 00 63 f7"]);

  // The Lightpad: its layout, the end of the LUMI link, the upload with its state messages; no
  // mode report 2.5 s later asks (253, 0), and 500 ms later the program goes again; mode 8 ends the watch.
  midi.deliver("Lightpad BLOCK", [0x90, 0, 80]);
  midi.deliver("Lightpad BLOCK", [0x80, 0, 0]);
  w = midi.written.length;
  await choose(page, "led-protocol", "roli lightpad style");
  for (let i = 0; (await keptChoice(page, "midiMapPreset")) !== "lightpad"; i++) {
    assert.ok(i < 400, "the lightpad layout kept");
    await new Promise((r) => setTimeout(r, 50));
  }
  const padLayout = JSON.parse(await keptChoice(page, "midiMap"));
  const pads = Object.keys(padLayout).filter((k) => Number(k) <= 24).length;
  assert.equal(pads, 25, "every pad of the 5 x 5 grid (blanks as fillers)");
  await waitFor(() => midi.hexes(w, "lightpad_send_sysex").length >= 50 + pads, "Lightpad upload", 10000, hostLog);
  const lumiEnd = midi.hexes(w, "lumi_send_sysex");
  assert.equal(lumiEnd.at(-1), ROLI + "01 02 00 60 f7", "the LUMI link's end message");
  const pad = midi.written.slice(w).filter((x) => x.cmd === "lightpad_send_sysex").map((x) => x.data);
  assert.equal(hex(pad[0]), ROLI + "01 00 00 5a f7");
  assert.equal(pad.slice(1, 47).reduce((a, m) => a + m.length, 0), 8529, "46 packets, 8529 bytes");
  assert.ok(pad.slice(1, 47).every((m, i) => m[7] === i + 1 && m.length >= 160 && m.length <= 200));
  assert.deepEqual(pad.slice(47, 50).map(hex), [
    ROLI + "03 7a 01 00 00 00 00 00 00 00 00 00 00 00 00 2f f7",
    ROLI + "03 7e 01 00 00 40 00 00 00 00 00 00 00 00 00 3b f7",
    ROLI + "03 7f 01 00 00 00 00 00 00 00 00 00 00 00 00 4e f7",
  ]);
  // Pad 0 of the layout is "9" (a function key): white, one state message (0, 0xFFFFFF).
  assert.ok(pad.slice(50).some((m) => hex(m) === ROLI + "03 00 00 00 00 70 7f 7f 7f 00 00 00 00 00 00 7b f7"), "pad 0 white");
  const notKeepAlive = (from) => midi.hexes(from, "lightpad_send_sysex").filter((h) => h !== ROLI + "01 03 00 63 f7");
  w = midi.written.length;
  await page.clock.runFor(2500);
  await waitFor(() => notKeepAlive(w).length === 1, "the mode question");
  assert.deepEqual(notKeepAlive(w), [ROLI + "03 7d 01 00 00 00 00 00 00 00 00 00 00 00 00 28 f7"]);
  w = midi.written.length;
  await page.clock.runFor(500);
  await waitFor(() => notKeepAlive(w).length >= 50, "the second upload");
  assert.equal(notKeepAlive(w)[0], ROLI + "01 00 00 5a f7");
  await page.screenshot({ path: out("led-protocol.png") });
  await waitFor(() => notKeepAlive(w).length >= 50 + pads, "the pads after the second upload");
  // Mode 8 only ends the watch; another mode asks for the state messages and every colour again.
  // Events reach the page in order, so once mode 2's messages are out, mode 8 was taken and sent nothing.
  w = midi.written.length;
  midi.event("lightpad-mode-changed", 8);
  midi.event("lightpad-mode-changed", 2);
  await waitFor(() => notKeepAlive(w).length >= 3 + pads, "the state messages after mode 2");
  assert.deepEqual(notKeepAlive(w).slice(0, 3), [
    ROLI + "03 7e 01 00 00 40 00 00 00 00 00 00 00 00 00 3b f7",
    ROLI + "03 7f 01 00 00 00 00 00 00 00 00 00 00 00 00 4e f7",
    ROLI + "03 7a 01 00 00 00 00 00 00 00 00 00 00 00 00 2f f7",
  ]);
  assert.equal(notKeepAlive(w).length, 3 + pads);

  // Well past the watch times nothing more is asked; protocol "off" then turns the pads off and ends the link.
  w = midi.written.length;
  await page.clock.runFor(8000);
  await choose(page, "led-protocol", "off");
  const END = ROLI + "01 02 00 60 f7";
  await waitFor(() => notKeepAlive(w).at(-1) === END, "the Lightpad link's end");
  const offs = notKeepAlive(w).slice(0, -1);
  // State messages (pad 0..24, colour 0): no mode question and no upload in between.
  const padOff = new RegExp("^" + ROLI + "03 (0[0-9a-f]|1[0-8]) (00 ){13}[0-9a-f]{2} f7$");
  assert.ok(offs.length > 0 && offs.every((h) => padOff.test(h)), "only lights off: " + offs.join("\n"));
  assert.deepEqual(p.errors, []);
});
