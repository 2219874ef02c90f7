// What a player meets on the page against the real back end, in the program's own window size
// (970 × 380): a chord held past the stuck-note watchdog's 9 s keeps its voices because the page
// vouches for it, and loses them once released; one click on a bypassed effect strip switches it
// on and a Ctrl-click on a knob switches it off again; the effects panel and the open instrument
// list fit the window without overlapping labels (screenshots in the working folder); a lost
// connection covers the page and clears when the socket is back; a stopped program is shown.
//   node player.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, waitFor, withHost } from "./harness.mjs";

const out = (name) => join(process.cwd(), name);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Pairs of boxes (text labels and controls) that overlap, and boxes outside the window. */
/** `scrolled`: the boxes sit in a list that scrolls, so rows below its end are not faults. */
async function layoutFaults(page, root, selector, scrolled = false) {
  return page.evaluate(
    ([root, selector, scrolled]) => {
      const faults = [];
      const w = innerWidth;
      const h = innerHeight;
      for (const scope of document.querySelectorAll(root)) {
        const els = [...scope.querySelectorAll(selector)].filter((e) => e.getClientRects().length > 0);
        const boxes = els.map((e) => ({ e, r: e.getBoundingClientRect(), t: (e.textContent || "").trim() }));
        for (const b of boxes) {
          if (!scrolled && (b.r.left < 0 || b.r.top < 0 || b.r.right > w + 0.5 || b.r.bottom > h + 0.5)) faults.push("outside the window: " + b.t);
          // Text cut by its own box ("Hea" for "Head:").
          const cs = getComputedStyle(b.e);
          if (b.e.scrollWidth > b.e.clientWidth + 1 && cs.overflow !== "visible" && cs.textOverflow !== "ellipsis") faults.push("clipped: " + b.t);
        }
        for (let i = 0; i < boxes.length; i++)
          for (let j = i + 1; j < boxes.length; j++) {
            const [a, b] = [boxes[i], boxes[j]];
            if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
            const x = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
            const y = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
            if (x > 0.5 && y > 0.5) faults.push(`"${a.t}" overlaps "${b.t}"`);
          }
      }
      return faults;
    },
    [root, selector, scrolled],
  );
}

await withHost(async ({ browser, address, host, hostLog }) => {
  const p = await openPage(browser, address);
  const { page, sent, received, invokes, reply } = p;
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const call = (cmd, args = {}) => page.evaluate(([c, a]) => window.__VELMORA__.invoke(c, a), [cmd, args]);
  await waitFor(() => named("list_synth_presets").some((m) => reply(m.id)), "the instrument list", 30000, hostLog);

  // ---- the effects panel in the window's size ----
  await page.click("[data-testid=free-wordmark]");
  await page.click("[data-testid=open-fx]");
  await page.waitForSelector("[data-testid=fx-panel]", { state: "visible" });
  await page.clock.runFor(100);
  await waitFor(() => named("fx_get_bypass_states").some((m) => reply(m.id)), "the bypass states", 10000, hostLog);
  await page.clock.runFor(100);
  await page.screenshot({ path: out("player-fx-panel.png") });
  const labels = ".fx-strip-name, .fx-knob-label, .fx-knob-value, .fx-number-label, .fx-number-value, .fx-file-label, .fx-file-name, .fx-toggle, .fx-choice, .fx-cal, .fx-step";
  assert.deepEqual(await layoutFaults(page, "[data-testid=fx-panel] .fx-strip", labels), []);
  assert.deepEqual(await layoutFaults(page, "[data-testid=fx-panel] .fx-content", ".fx-strip, .fx-bypass-all, .fx-preset-bar"), []);
  // Every control of the panel takes its own clicks (nothing of the window lies over it).
  const covered = await page.evaluate(() =>
    [...document.querySelectorAll("[data-testid=fx-panel] button, [data-testid=fx-panel] .fx-knob, [data-testid=fx-panel] .fx-strip-name")]
      .filter((e) => e.getClientRects().length > 0)
      .filter((e) => {
        const r = e.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !hit || !(e === hit || e.contains(hit));
      })
      .map((e) => (e.textContent || e.getAttribute("aria-label") || "").trim()),
  );
  assert.deepEqual(covered, []);
  // Opaque: nothing of the play surface shows through the overlay.
  assert.equal(await page.$eval("[data-testid=fx-panel]", (e) => getComputedStyle(e).backgroundColor), "rgb(18, 18, 18)");

  // One click on a bypassed strip's name, and one on its empty area, each switch it on: one change each.
  const del = "[data-testid=fx-strip-DEL]";
  for (const where of [`${del} .fx-strip-name`, `${del} .fx-strip-body`]) {
    if ((await page.getAttribute(del, "data-bypassed")) === "0") {
      await page.click(`${del} .fx-strip-name`);
      await page.waitForSelector(`${del}[data-bypassed="1"]`);
    }
    const n = invokes().length;
    const box = await page.locator(where).boundingBox();
    await page.mouse.click(box.x + box.width - 4, box.y + 4);
    await page.clock.runFor(200);
    await waitFor(() => named("fx_set_bypass", n).some((m) => reply(m.id)), "the bypass change");
    await page.clock.runFor(200);
    const del6 = named("fx_set_bypass", n).filter((m) => m.args.module === 6).map((m) => m.args);
    assert.deepEqual(del6, [{ module: 6, bypassed: false }], where);
    assert.equal(await page.getAttribute(del, "data-bypassed"), "0", where);
  }
  // A press on a control of a bypassed strip only wakes it: PingPong keeps its state.
  await page.click(`${del} .fx-strip-name`);
  await page.waitForSelector(`${del}[data-bypassed="1"]`);
  let n = invokes().length;
  await page.click(`${del} .fx-toggle:text-is("PingPong")`);
  await page.clock.runFor(200);
  await waitFor(() => named("fx_set_bypass", n).some((m) => m.args.module === 6), "DEL on");
  assert.equal(await page.getAttribute(del, "data-bypassed"), "0");
  assert.equal(named("fx_set_param", n).filter((m) => m.args.module === "delay" && m.args.param === "ping_pong").length, 0);
  // Ctrl-click on a knob toggles its strip; a Ctrl-drag does not.
  n = invokes().length;
  const knob = page.locator("[data-testid=fx-delayMix]");
  const kb = await knob.boundingBox();
  await page.keyboard.down("Control");
  await page.mouse.move(kb.x + kb.width / 2, kb.y + 10);
  await page.mouse.down();
  await page.mouse.up();
  await page.keyboard.up("Control");
  await waitFor(() => named("fx_set_bypass", n).some((m) => m.args.module === 6), "the knob's bypass toggle");
  assert.deepEqual(named("fx_set_bypass", n).filter((m) => m.args.module === 6).map((m) => m.args), [{ module: 6, bypassed: true }]);
  assert.equal(await page.getAttribute(del, "data-bypassed"), "1");
  await page.click(`${del} .fx-strip-name`);
  n = invokes().length;
  await page.keyboard.down("Control");
  await page.mouse.move(kb.x + kb.width / 2, kb.y + 10);
  await page.mouse.down();
  await page.mouse.move(kb.x + kb.width / 2, kb.y + 30, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.up("Control");
  await page.clock.runFor(200);
  assert.equal(named("fx_set_bypass", n).filter((m) => m.args.module === 6).length, 0, "a Ctrl-drag is no click");
  await page.click("[aria-label='close output fx']");

  // ---- the instrument list in the window's size ----
  const padRow = '[data-testid=picker-dropdown] [data-instrument="synth_custom:pad 1"]';
  await page.click("[data-testid=instrument-picker]");
  await page.waitForSelector("[data-testid=picker-dropdown]");
  // The list's top level: every instrument, or the folders when the list is in folders.
  const rowNames = await page.locator("[data-testid=picker-dropdown] .dropdown-row").allTextContents();
  assert.ok(rowNames.length > 6, "a long list: " + rowNames.join(", "));
  await page.screenshot({ path: out("player-instrument-list.png") });
  const list = await page.$eval("[data-testid=picker-dropdown]", (e) => e.getBoundingClientRect().bottom);
  assert.ok(list <= (await page.evaluate(() => innerHeight)), `the list ends inside the window (${list})`);
  assert.deepEqual(await page.evaluate(() => (window.scrollBy(0, 200), [scrollX, scrollY, document.documentElement.scrollHeight <= innerHeight])), [0, 0, true], "the page does not scroll");
  assert.deepEqual(await layoutFaults(page, "[data-testid=picker-dropdown]", ".dropdown-row", true), []);

  // ---- a held chord on a sustaining instrument ----
  if ((await page.locator(padRow).count()) === 0 && (await page.locator("[data-folder=synth_custom]").count()) === 1)
    await page.click("[data-testid=picker-dropdown] [data-folder=synth_custom]");
  n = invokes().length;
  await page.click(padRow);
  await waitFor(() => named("load_synth_preset", n).some((m) => reply(m.id)), "the pad preset", 10000, hostLog);
  assert.equal(reply(named("load_synth_preset", n)[0].id).ok, true, JSON.stringify(reply(named("load_synth_preset", n)[0].id)));
  n = invokes().length;
  const pad = page.locator("[data-testid=free-pad-1]");
  await pad.dispatchEvent("pointerdown", { pointerId: 1, button: 0 });
  await waitFor(() => named("free_press", n).some((m) => reply(m.id)), "the press");
  const pressedAt = Date.now();
  // The page's clock follows real time while the chord is held.
  while (Date.now() - pressedAt < 14000) {
    await sleep(500);
    await page.clock.runFor(500);
  }
  const queries = () => received.filter((m) => m.kind === "event" && m.event === "stuck-note-query");
  assert.ok(queries().length >= 2, "the watchdog asked about the held chord: " + queries().length);
  const vouches = named("stuck_note_vouch", n);
  assert.ok(vouches.length >= 2);
  const last = vouches[vouches.length - 1].args;
  assert.ok(last.notes.length > 0 && last.groups.every((g) => g === 0), JSON.stringify(last));
  assert.ok(Number(await call("get_active_voices")) > 0, "voices still sound at 14 s");
  assert.doesNotMatch(hostLog(), /\[STUCK NOTE KILLED\]/);
  await pad.dispatchEvent("pointerup", { pointerId: 1 });
  await page.evaluate(() => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: 1 })));
  await waitFor(() => named("free_press_end", n).length === 1, "the release");
  for (let i = 0; i < 40 && Number(await call("get_active_voices")) > 0; i++) {
    await sleep(250);
    await page.clock.runFor(250);
  }
  assert.equal(Number(await call("get_active_voices")), 0, "the voices end after the release");
  assert.doesNotMatch(hostLog(), /\[STUCK NOTE KILLED\]/, "released by the player, not by the watchdog");

  // ---- a connection that drops and comes back (the same program) ----
  // A second page whose socket runs through a relay that the test cuts (the test clock of the
  // browser holds its timers too).
  const relay = await browser.newPage();
  let cutNow;
  await relay.routeWebSocket(/\/__velmora\/ws(\?|$)/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => server.send(m));
    server.onMessage((m) => ws.send(m));
    cutNow = () => ws.close();
  });
  // (A tab keeps the token for itself alone, so this one is opened at the printed address too.)
  await relay.goto(address);
  await relay.waitForSelector("[data-testid=play-surface]");
  await relay.clock.runFor(2500);
  await relay.waitForSelector("#splash", { state: "detached" });
  cutNow();
  await relay.waitForSelector("[data-testid=backend-gone]");
  assert.match(await relay.textContent("[data-testid=backend-gone]"), /velmora is not running/);
  assert.equal(await relay.$eval(".play-layout", (e) => getComputedStyle(e).pointerEvents), "none");
  // The bridge tries again 2 s later and the page is back without a reload.
  await relay.clock.runFor(1900);
  assert.equal(await relay.locator("[data-testid=backend-gone]").count(), 1);
  await relay.clock.runFor(200);
  await relay.waitForSelector("[data-testid=backend-gone]", { state: "detached", timeout: 10000 });
  assert.equal(await relay.evaluate(() => window.__VELMORA__.invoke("get_active_voices")), 0, "commands reach the program again");
  await relay.close();

  // ---- the program stops ----
  const exited = new Promise((r) => host.once("exit", r));
  host.kill("SIGTERM");
  await exited;
  await page.waitForSelector("[data-testid=backend-gone]");
  assert.match(await page.textContent("[data-testid=backend-gone]"), /velmora is not running/);
  await page.screenshot({ path: out("player-stopped.png") });
  // Keys play nothing (no command even tries to reach the program), and the notice stays.
  const warned = p.warnings.length;
  await page.keyboard.press("KeyA");
  await page.locator("[data-testid=free-pad-1]").dispatchEvent("pointerdown", { pointerId: 2, button: 0 });
  await page.clock.runFor(3000);
  assert.deepEqual(p.warnings.slice(warned).filter((w) => /failed/.test(w)), []);
  assert.equal(await page.locator("[data-testid=backend-gone]").count(), 1);
});
