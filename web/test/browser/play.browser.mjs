// The play surface against the real program on its loopback host, in headless Chromium with
// Playwright's clock for the page's timers: the command sequence of a pad click and of keyboard
// play, the instrument picker, the recorder's start, every theme (with screenshots in the working
// folder), touch mode with no readable touchpad, and one run of the same page without the shell's
// script object.
//   node play.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { join } from "node:path";
import { keptChoice, openPage, waitFor, withHost } from "./harness.mjs";

const THEMES = [0, 3, 4, 5, 6];
const out = (name) => join(process.cwd(), name);
// The touchpad the program reads is a recording that is not there: no touchpad can be read.
const missingPad = join(process.cwd(), "no-such-touchpad-recording.jsonl");
process.env.VELMORA_TRACKPAD_REPLAY = missingPad;

await withHost(async ({ browser, address, hostLog }) => {
  const p = await openPage(browser, address);
  const { page, invokes, reply } = p;
  const since = (n) => invokes().slice(n);
  const named = (cmd, from = 0) => since(from).filter((m) => m.cmd === cmd);
  const settled = (cmd) => waitFor(() => named(cmd).some((m) => reply(m.id)), cmd + " answered", 20000, hostLog);

  // The audio start: init, humanise, volume, then the instrument list and the load of the choice.
  await settled("list_synth_presets");
  const boot = invokes().map((m) => m.cmd);
  const at = (c) => boot.indexOf(c);
  assert.ok(at("init_audio") >= 0, "init_audio sent");
  assert.ok(at("init_audio") < at("set_tuning_variation_enabled"));
  assert.ok(at("set_gain_variation_enabled") < at("set_volume"));
  assert.ok(at("set_volume") < at("list_instruments"));
  assert.deepEqual(named("set_volume")[0].args, { volumeDb: 0 });
  // The picker names the instrument once the program's list is in (it shows no other names before).
  for (let i = 0; (await page.locator("[data-testid=instrument-picker]").textContent()).length === 0; i++) {
    assert.ok(i < 200, "the picker names an instrument");
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.screenshot({ path: out("play-surface.png") });

  // One pad click: free_press with the token and one velocity per note, free_press_end on release,
  // and the finish one bar at 70 BPM after the press.
  let n = invokes().length;
  await page.click("[data-testid=free-pad-1]");
  await waitFor(() => named("free_press_end", n).length === 1, "free_press_end", 5000);
  const pressCmds = since(n).map((m) => m.cmd).filter((c) => c.startsWith("free_press"));
  assert.deepEqual(pressCmds, ["free_press", "free_press_end"]);
  const press = named("free_press", n)[0].args;
  assert.equal(press.id, 1);
  assert.equal(press.group, "chord");
  assert.deepEqual(press.source, { kind: "chord", token: { key: 0, chord: 0, form: 0, range: 1 } });
  assert.equal(press.velocities.length, 4);
  assert.ok(press.velocities.every((v) => v >= 50 && v <= 95), String(press.velocities));
  assert.deepEqual([press.chordChange, press.mono, press.synth], [true, false, false]);
  assert.ok(press.minHold.length === 2 && press.minHold.every((v) => typeof v === "number" && v >= 0), "minHold [low, high]");
  assert.deepEqual(named("free_press_end", n)[0].args, { id: 1, finish: false, synth: false });
  await waitFor(() => named("free_chord_view", n).length === 1, "free_chord_view");
  assert.deepEqual(named("free_chord_view", n)[0].args, { token: { key: 0, chord: 0, form: 0, range: 1 }, high: false });
  assert.equal(await page.getAttribute("[data-testid=free-pad-1]", "data-state"), "1");
  assert.equal(await page.getAttribute("[data-testid=free-pad-2]", "data-state"), "0");
  await page.clock.runFor(3300);
  assert.equal(named("free_press_finish", n).length, 0);
  await page.clock.runFor(200);
  await waitFor(() => named("free_press_finish", n).length === 1, "free_press_finish");
  assert.deepEqual(named("free_press_finish", n)[0].args, { ids: [1], synth: false, immediate: false });

  // Keyboard play by physical key code.
  n = invokes().length;
  await page.keyboard.down("KeyA");
  await page.keyboard.up("KeyA");
  await page.keyboard.down("KeyK");
  await page.keyboard.up("KeyK");
  await page.keyboard.down("Digit8");
  await page.keyboard.down("Digit7");
  await page.keyboard.up("Digit8");
  await page.keyboard.up("Digit7");
  await page.keyboard.down("Space");
  await waitFor(() => named("free_press", n).length === 4, "keyboard presses");
  assert.equal(await page.getAttribute("[data-testid=bass]", "data-lit"), "1", "the bass riff pad lights while Space is held");
  await page.keyboard.up("Space");
  const kp = named("free_press", n).map((m) => m.args);
  assert.deepEqual(kp.slice(0, 2).map((a) => [a.group, a.source]), [
    ["melody", { kind: "note", note: 48 }],
    ["melody", { kind: "note", note: 60 }],
  ]);
  assert.deepEqual(kp[2].source.token, { key: 0, chord: 9, form: 0, range: 1 }, "Digit8 + Digit7: the diminished chord");
  assert.deepEqual(kp[3].source.pads, [0]);
  assert.equal(await page.getAttribute("[data-testid=bass]", "data-lit"), "0");
  n = invokes().length;
  await page.keyboard.press("Escape");
  await waitFor(() => named("free_kill_all", n).length === 1, "free_kill_all");

  // Two pointers: F3 held by one while another presses pad 7 plays and shows the diminished chord;
  // pad 2 pressed while pad 7 is still held releases pad 7's press first.
  const pointer = (id, type, pid) => page.locator(`[data-testid=${id}]`).dispatchEvent(type, { pointerId: pid, button: 0, isPrimary: pid === 1 });
  const windowUp = (pid) => page.evaluate((p) => window.dispatchEvent(new PointerEvent("pointerup", { pointerId: p })), pid);
  n = invokes().length;
  await pointer("F3", "pointerdown", 1);
  assert.equal(await page.getAttribute("[data-testid=F3]", "data-state"), "1");
  assert.match(await page.locator("[data-testid=free-pad-7]").innerHTML(), /Bdim|B<span/);
  await pointer("free-pad-7", "pointerdown", 2);
  await pointer("free-pad-2", "pointerdown", 3);
  await windowUp(1);
  assert.equal((await page.locator("[data-testid=free-pad-7] .pad-face-fill").textContent()).replace(/\s/g, ""), "G─/B");
  const held = named("free_press", n).map((m) => m.args);
  assert.deepEqual(held.map((a) => a.source.token.chord), [9, 1]);
  const order = since(n).map((m) => m.cmd).filter((c) => c.startsWith("free_press"));
  assert.deepEqual(order, ["free_press", "free_press_end", "free_press"], "pad 7 ends before pad 2 starts");
  assert.equal(named("free_press_end", n)[0].args.id, held[0].id);
  await windowUp(2);
  assert.equal(named("free_press_end", n).length, 1, "pointer 2's press was already released");
  await windowUp(3);
  assert.equal(named("free_press_end", n).length, 2);
  n = invokes().length;
  await page.keyboard.press("Escape");
  await waitFor(() => named("free_kill_all", n).length === 1, "free_kill_all");

  // Hint mode: hovering the wordmark shows the shortcuts.
  await page.hover("[data-testid=free-wordmark]");
  assert.equal(await page.locator("[data-testid=chord-display]").textContent(), "tab");
  assert.equal(await page.locator("[data-testid=free-pad-3]").textContent(), "33");
  await page.screenshot({ path: out("play-hints.png") });
  await page.mouse.move(5, 300);
  assert.notEqual(await page.locator("[data-testid=chord-display]").textContent(), "tab");

  // Key selector: the hidden list sets the key; dragging the key button up 25 px steps twice in
  // the selector order; the volume slider sends set_volume on every input.
  await page.selectOption("[data-testid=key-selector]", "Dm");
  assert.equal(await page.locator("[data-testid=key-button]").textContent(), "key: Dm");
  await page.selectOption("[data-testid=key-selector]", "C");
  const keyButton = page.locator("[data-testid=key-button]");
  await keyButton.dispatchEvent("pointerdown", { pointerId: 7, button: 0, clientY: 100 });
  await keyButton.dispatchEvent("pointermove", { pointerId: 7, clientY: 75 });
  await keyButton.dispatchEvent("pointerup", { pointerId: 7, clientY: 75 });
  assert.equal(await page.inputValue("[data-testid=key-selector]"), "C♯m");
  await page.selectOption("[data-testid=key-selector]", "C");
  n = invokes().length;
  await page.locator("[data-testid=free-volume]").evaluate((el) => {
    el.value = "-12";
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await waitFor(() => named("set_volume", n).length === 1, "set_volume");
  assert.deepEqual(named("set_volume", n)[0].args, { volumeDb: -12 });
  assert.equal(await keptChoice(page, "volume"), "-12");
  // The choices and the token stay out of the origin's local storage, which whoever serves this
  // address after the run could read.
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), []);
  // What an earlier version left there (its token and a choice) is removed when a page of this
  // origin loads; the page plays on the program's choice, not the left one.
  const earlier = await browser.newPage();
  await earlier.goto(new URL("/no-such-file", address).href);
  await earlier.evaluate(() => {
    localStorage.setItem("velmora-bridge-token", "0123456789abcdef");
    localStorage.setItem("velmora-free.volume", "-30");
  });
  await earlier.goto(address);
  await earlier.waitForSelector("[data-testid=play-surface]");
  assert.deepEqual(await earlier.evaluate(() => Object.keys(localStorage)), []);
  assert.equal(await earlier.locator("[data-testid=free-volume]").inputValue(), "-12");
  await earlier.close();

  // The instrument picker: type-ahead search, then choosing another instrument releases all and
  // loads it. The rows are whatever the back end lists (the built-in list while it lists nothing).
  const current = await page.locator("[data-testid=instrument-picker]").textContent();
  await page.click("[data-testid=instrument-picker]");
  await page.waitForSelector("[data-testid=picker-dropdown]");
  let rows = page.locator("[data-testid=picker-dropdown] [data-instrument]");
  if ((await rows.count()) === 0) {
    await page.click("[data-testid=picker-dropdown] [data-folder]");
    rows = page.locator("[data-testid=picker-dropdown] [data-instrument]");
  }
  const names = await rows.allTextContents();
  const target = names.find((x) => x !== current && /^[a-z0-9]/i.test(x));
  assert.ok(target, "another instrument to choose: " + names.join(", "));
  const targetId = await rows.nth(names.indexOf(target)).getAttribute("data-instrument");
  const query = target.slice(0, 2).toLowerCase();
  await page.keyboard.type(query);
  assert.equal(await page.inputValue("[data-testid=picker-search-field]"), query);
  const found = await page.locator("[data-testid=picker-dropdown] [data-instrument]").allTextContents();
  assert.ok(found.includes(target), found.join(", "));
  n = invokes().length;
  await page.click(`[data-testid=picker-dropdown] [data-instrument="${targetId}"]`);
  await waitFor(() => named("free_kill_all", n).length === 1, "release all on instrument change");
  assert.equal(await page.locator("[data-testid=picker-dropdown]").count(), 0);
  assert.equal(await page.locator("[data-testid=instrument-picker]").textContent(), target);
  assert.equal(await keptChoice(page, "instrument"), targetId);
  assert.equal(named("free_press", n).length, 0, "letters typed into the search did not play");
  // The picker's Escape ends a search first, then closes the dropdown.
  await page.click("[data-testid=instrument-picker]");
  await page.keyboard.type("zz");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("[data-testid=picker-search-field]").count(), 0);
  assert.equal(await page.locator("[data-testid=picker-dropdown]").count(), 1);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("[data-testid=picker-dropdown]").count(), 0);

  // The recorder starts a take with shift + F7 (the back end answers or the banner explains).
  n = invokes().length;
  await page.keyboard.down("Shift");
  await page.click("[data-testid=F7]");
  await page.keyboard.up("Shift");
  await waitFor(() => named("start_audio_recording", n).some((m) => reply(m.id)), "start_audio_recording answered");
  const start = named("start_audio_recording", n)[0];
  assert.match(start.args.takeId, /^velmora free 2026-03-01 \d\d-\d\d-\d\d$/);
  assert.deepEqual({ ...start.args, takeId: "" }, { takeId: "", stems: ["master"], armed: true });
  if (reply(start.id).ok) {
    await waitFor(() => named("free_take_start", n).length === 1, "free_take_start");
    assert.equal(await page.locator("[data-testid=F7] .pad-face-fill, [data-testid=F7] .pad-face-raw").first().textContent(), "stop");
  } else {
    await page.waitForSelector("[data-testid=recorder-banner]");
    assert.equal(await page.locator(".recorder-banner-text").textContent(), "recording could not start");
    await page.clock.runFor(8000);
    assert.equal(await page.locator("[data-testid=recorder-banner]").count(), 0);
  }

  // Every theme, with a chord pad and a spread pad selected.
  for (const theme of THEMES) {
    const t = await openPage(browser, address);
    // The program keeps the page's choices: the theme is stored there, as the menu stores it.
    await t.page.evaluate((id) => window.__VELMORA__.invoke("shell:storage.set", { changes: { theme: String(id) } }), theme);
    await t.page.close();
    const v = await openPage(browser, address);
    const root = v.page.locator("[data-testid=app-root]");
    assert.equal(await root.getAttribute("data-theme"), String(theme));
    const cls = (await root.getAttribute("class")).split(" ");
    const want = { 0: [], 3: ["theme-glass", "theme-dark", "theme-mono", "has-bg-image"], 4: ["theme-glass", "theme-light", "has-bg-image"],
      5: ["theme-glass", "theme-light", "theme-mono", "has-bg-image"], 6: ["theme-highcontrast"] }[theme];
    for (const c of want) assert.ok(cls.includes(c), `theme ${theme}: ${c}`);
    assert.equal(await v.page.evaluate(() => document.body.classList.contains("body-highcontrast")), theme === 6);
    await v.page.click("[data-testid=free-pad-5]");
    await v.page.clock.runFor(50);
    await v.page.screenshot({ path: out(`play-theme-${theme}.png`) });
    await v.page.close();
  }
  // Touch mode with no readable touchpad: the mode turns on and the page says why; leaving the
  // mode takes the notice away.
  n = invokes().length;
  await page.keyboard.down("Shift");
  await page.click("[data-testid=F6]");
  await page.keyboard.up("Shift");
  await page.waitForSelector("[aria-label='touch mode']");
  await page.keyboard.press("Enter");
  await waitFor(() => named("start_trackpad_mode", n).some((m) => reply(m.id)), "start_trackpad_mode answered", 20000, hostLog);
  assert.equal(reply(named("start_trackpad_mode", n)[0].id).value, false);
  await page.clock.runFor(50);
  await page.waitForSelector("[data-testid=touchpad-notice]");
  assert.equal(await page.locator("[data-testid=touchpad-notice] .recorder-banner-text").textContent(),
    "no touchpad can be read: cannot open " + missingPad);
  const touchLit = async () => {
    await page.keyboard.down("Shift");
    const lit = await page.getAttribute("[data-testid=F6]", "data-state");
    await page.keyboard.up("Shift");
    return lit;
  };
  assert.equal(await touchLit(), "1", "the mode is on");
  await page.screenshot({ path: out("play-no-touchpad.png") });
  await page.keyboard.press("Escape");
  await page.clock.runFor(50);
  await page.waitForSelector("[data-testid=touchpad-notice]", { state: "detached" });
  assert.equal(await touchLit(), "0");

  assert.deepEqual(p.errors, []);
  await page.close();

  // Outside the shell: no bridge, no window chrome, commands skipped; the pads still work.
  const plain = await openPage(browser, address, { plain: true });
  assert.equal(await plain.page.evaluate(() => typeof window.__VELMORA__), "undefined");
  assert.equal(await plain.page.locator("[data-testid=drag-strip]").count(), 0);
  assert.equal(await plain.page.locator("button[aria-label='Close window']").count(), 0);
  await plain.page.click("[data-testid=free-pad-3]");
  assert.equal(await plain.page.getAttribute("[data-testid=free-pad-3]", "data-state"), "1");
  await plain.page.keyboard.down("ArrowRight");
  assert.equal(await plain.page.getAttribute("[data-testid=high]", "data-lit"), "1");
  await plain.page.keyboard.up("ArrowRight");
  // Touch mode without the back end: no warning, the mode is on at once.
  await plain.page.keyboard.down("Shift");
  await plain.page.click("[data-testid=F6]");
  assert.equal(await plain.page.locator("[aria-label='touch mode']").count(), 0);
  assert.equal(await plain.page.getAttribute("[data-testid=F6]", "data-state"), "1");
  await plain.page.keyboard.up("Shift");
  await plain.page.screenshot({ path: out("play-plain.png") });
  assert.equal(plain.sent.length, 0, "nothing goes to the back end");
  assert.deepEqual(plain.errors, []);
});
