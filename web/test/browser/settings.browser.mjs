// The settings menu against the real program on its loopback host: the device restore at start,
// the lists the menu loads on opening, a channel chosen and restored after a reload, the bug report
// dialog and the Escape order, and the same menu in a plain browser. Screenshots go to the working
// folder.
//   node settings.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { join } from "node:path";
import { keptChoice, openPage, waitFor, withHost } from "./harness.mjs";

const out = (name) => join(process.cwd(), name);

await withHost(async ({ browser, address, hostLog }) => {
  const p = await openPage(browser, address);
  const { page, invokes } = p;
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);

  // First start: every real input, the own output port when one exists, channel 1, no output device.
  await waitFor(() => named("free_set_midi_out_channel").length === 1, "device restore", 20000, hostLog);
  assert.equal(named("set_output_device").length, 0);
  assert.deepEqual(named("set_midi_input_port")[0].args, { port: null });
  assert.ok(named("get_midi_ports").length === 1, "output ports read for the restore");
  assert.deepEqual(named("free_set_midi_out_channel")[0].args, { channel: 1 });

  // Opening the menu loads the four lists.
  let n = invokes().length;
  await page.click("[data-testid=free-wordmark]");
  await page.waitForSelector("[data-testid=settings-menu]");
  for (const c of ["list_output_devices", "get_output_device", "refresh_midi_input", "get_midi_input_ports", "get_midi_virtual_input_ports", "refresh_midi_ports", "get_midi_ports"])
    await waitFor(() => named(c, n).length === 1, c, 10000, hostLog);
  assert.equal(await page.textContent("[data-testid=audio-out] .chooser-button").then((t) => t.length > 0), true);
  assert.equal(await page.textContent("[data-testid=midi-channel] .chooser-button"), "ch 1");
  await page.screenshot({ path: out("settings-menu.png") });

  // ▼ on the channel chooser picks channel 2, stored and sent.
  n = invokes().length;
  await page.click("[data-testid=midi-channel] [aria-label=next]");
  await waitFor(() => named("free_set_midi_out_channel", n).length === 1, "channel sent");
  assert.deepEqual(named("free_set_midi_out_channel", n)[0].args, { channel: 2 });
  const stored = JSON.parse(await keptChoice(page, "devices"));
  assert.equal(stored.midiOutChannel, 2);

  // A chooser list open: the first Escape closes only the list.
  await page.click("[data-testid=midi-channel] .chooser-button");
  await page.waitForSelector(".chooser-list");
  await page.screenshot({ path: out("settings-chooser.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector(".chooser-list", { state: "detached" });
  assert.ok(await page.isVisible("[data-testid=settings-menu]"));

  // The pages over the menu: the Linux setup guide, the map editor and the credits, each closed by Escape.
  await page.click("[data-testid=open-guide]");
  await page.waitForSelector("[data-testid=guide-page]");
  const guide = await page.textContent("[data-testid=guide-page]");
  assert.ok(guide.includes("Linux setup") && guide.includes("REAPER setup"), "the Linux guide");
  assert.ok(!/multi-channel/i.test(guide));
  assert.ok(guide.includes("menu → midi out: "));
  await page.screenshot({ path: out("daw-guide.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=guide-page]", { state: "detached" });
  await page.click("[data-testid=edit-map]");
  await page.waitForSelector("[data-testid=map-editor]");
  assert.equal(await page.textContent("[data-testid=map-layout] .chooser-button"), "keyboard (25+ keys)");
  await page.screenshot({ path: out("midi-map-editor.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=map-editor]", { state: "detached" });
  n = invokes().length;
  await page.click("text=credits");
  await page.waitForSelector("[data-testid=credits-page]");
  await page.clock.runFor(100);
  await waitFor(() => named("list_credit_sections", n).length === 1, "credit commands");
  await page.clock.runFor(100);
  await page.waitForSelector("text=Many thanks to the original sample creators for making VELMORA possible.");
  await page.screenshot({ path: out("credits.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=credits-page]", { state: "detached" });
  assert.ok(await page.isVisible("[data-testid=settings-menu]"));

  // The bug report: a new reference, send disabled for a blank message, Escape closes only it.
  await page.click("text=report a bug");
  await page.waitForSelector("[data-testid=bug-report]");
  const ref = (await page.textContent("[data-testid=bug-ref]")).replace("ref: ", "");
  assert.match(ref, /^VE-[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{6}$/);
  await page.fill(".bug-message", "   ");
  assert.equal(await page.isDisabled("text=send"), true);
  await page.fill(".bug-message", "the pads went quiet");
  assert.equal(await page.isDisabled("text=send"), false);
  n = invokes().length;
  await page.keyboard.press("KeyA");
  assert.equal(named("free_press", n).length, 0, "keys typed in the dialog never play");
  await page.screenshot({ path: out("bug-report.png") });
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=bug-report]", { state: "detached" });
  assert.ok(await page.isVisible("[data-testid=settings-menu]"));
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=settings-menu]", { state: "detached" });

  // After a reload the stored channel is given to the back end again.
  n = invokes().length;
  await page.reload();
  await page.waitForSelector("[data-testid=play-surface]");
  await page.clock.runFor(2500);
  await waitFor(() => named("free_set_midi_out_channel", n).length === 1, "restore after reload", 20000, hostLog);
  assert.deepEqual(named("free_set_midi_out_channel", n)[0].args, { channel: 2 });
  await page.close();

  // A plain browser: the device rows say they are not available.
  const plain = await openPage(browser, address, { plain: true });
  await plain.page.click("[data-testid=free-wordmark]");
  await plain.page.waitForSelector("text=not available in the browser");
  assert.equal(plain.invokes().length, 0);
  await plain.page.screenshot({ path: out("settings-menu-browser.png") });
  await plain.page.close();
});
