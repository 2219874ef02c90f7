// Two pages on one program: a page whose window loses focus lets go of its own presses only. Page
// A holds a chord on a sustaining synth pad; page B loses focus (and sends its "finish all"); A's
// chord keeps sounding for as long as A's own focus loss then takes to silence it.
//   node pages.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { openPage, waitFor, withHost } from "./harness.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Long enough for the pad's release to end, short enough to keep the test quick.
const WINDOW_MS = 8000;

await withHost(async ({ browser, address, hostLog }) => {
  const a = await openPage(browser, address);
  const b = await openPage(browser, address);
  const named = (p, cmd, from = 0) => p.invokes().slice(from).filter((m) => m.cmd === cmd);
  const settled = (p, cmd, from = 0) =>
    waitFor(() => named(p, cmd, from).some((m) => p.reply(m.id)), cmd + " answered", 20000, hostLog);
  const voices = async () => Number(await a.page.evaluate(() => window.__VELMORA__.invoke("get_active_voices")));
  await settled(a, "list_synth_presets");
  await settled(b, "list_synth_presets");

  // Page A: the sustaining pad, then a held chord.
  const padRow = '[data-testid=picker-dropdown] [data-instrument="synth_custom:pad 1"]';
  await a.page.click("[data-testid=instrument-picker]");
  await a.page.waitForSelector("[data-testid=picker-dropdown]");
  if ((await a.page.locator(padRow).count()) === 0 && (await a.page.locator("[data-folder=synth_custom]").count()) === 1)
    await a.page.click("[data-testid=picker-dropdown] [data-folder=synth_custom]");
  let n = a.invokes().length;
  await a.page.click(padRow);
  await settled(a, "load_synth_preset", n);
  n = a.invokes().length;
  await a.page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: 1, button: 0 });
  await settled(a, "free_press", n);
  for (let i = 0; i < 40 && (await voices()) === 0; i++) await sleep(50);
  assert.ok((await voices()) > 0, "page A's chord sounds");

  // Page B loses focus: it finishes its presses, and A's chord sounds on.
  const m = b.invokes().length;
  await b.page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await settled(b, "free_press_finish_all", m);
  const start = Date.now();
  while (Date.now() - start < WINDOW_MS) {
    assert.ok((await voices()) > 0, "page A's chord still sounds after page B lost focus");
    await sleep(250);
  }

  // Page A loses focus: its own chord ends within the same time.
  n = a.invokes().length;
  await a.page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await settled(a, "free_press_finish_all", n);
  const ended = Date.now();
  while (Date.now() - ended < WINDOW_MS && (await voices()) > 0) await sleep(250);
  assert.equal(await voices(), 0, "page A's own focus loss ends its chord");
  assert.doesNotMatch(hostLog(), /\[STUCK NOTE KILLED\]/);
});
