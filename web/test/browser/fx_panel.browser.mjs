// The output effects panel against the real program: the start sequence a fresh page sends before
// the panel opens, the first opening (bypass read, default files, every visible control sent once),
// a bypass toggle, the preset bar, knob drags, and Escape. Screenshots go to the working folder.
//   node fx_panel.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { openPage, waitFor, withHost } from "./harness.mjs";

const out = (name) => join(process.cwd(), name);

await withHost(async ({ browser, address, data, hostLog }) => {
  const p = await openPage(browser, address);
  const { page, invokes } = p;
  const named = (cmd, from = 0) => invokes().slice(from).filter((m) => m.cmd === cmd);
  const params = (from = 0) => named("fx_set_param", from).map((m) => `${m.args.module}.${m.args.param}`);

  // Before the first opening: modules 1, 5, 8 bypassed, routes, the master section's start values.
  await waitFor(() => named("fx_set_spectrum_enabled").length === 1, "fx start", 20000, hostLog);
  const bypass = named("fx_set_bypass").map((m) => [m.args.module, m.args.bypassed]);
  assert.deepEqual(bypass.slice(0, 3), [[1, true], [5, true], [8, true]]);
  assert.deepEqual(bypass.slice(3, 6), [[9, false], [10, true], [11, false]]);
  assert.deepEqual(named("fx_set_route").map((m) => m.args.route), [1, 2, 2, 2]);
  // The delay and drive values go out after the spectrum switch, each on its own send.
  const startKeys = ["comp.type_digital", "limiter.type_mastering2", "ott.comp_depth", "inflamer.drive", "delay.ping_pong", "delay.time", "nam.input_gain"];
  await waitFor(() => startKeys.every((k) => params().includes(k)), "the start values", 20000, hostLog);
  const start = params();
  for (const k of startKeys) assert.ok(start.includes(k), k);

  // The first opening from the menu.
  let n = invokes().length;
  await page.click("[data-testid=free-wordmark]");
  await page.click("[data-testid=open-fx]");
  await page.waitForSelector("[data-testid=fx-panel]", { state: "visible" });
  await page.clock.runFor(100);
  await waitFor(() => named("fx_default_reverb_ir_path", n).length === 1, "default files", 30000, hostLog);
  assert.equal(named("fx_get_bypass_states", n).length, 1);
  assert.equal(named("fx_default_nam_path", n).length, 1);
  assert.equal(named("fx_default_cab_ir_path", n).length, 1);
  const first = named("fx_set_param", n).map((m) => m.args);
  const x = first.filter((a) => a.module === "ott" && a.param.endsWith("_freq")).map((a) => a.value);
  assert.deepEqual(x, [88, 2500]);
  for (const k of ["xhighpass.freq", "ylowpass.freq", "eq3.lo", "delay.feedback", "reverb.wetness", "ott.lo_gain", "gain.in_0", "gain.in_11"])
    assert.ok(first.some((a) => `${a.module}.${a.param}` === k), k);
  assert.ok(!(await page.isVisible("[data-testid=settings-menu]")), "the menu closed");
  await page.screenshot({ path: out("fx-panel.png") });

  // A click on the DEL strip's surface switches it on; the meters poll while open.
  n = invokes().length;
  await page.click("[data-testid=fx-strip-DEL] .fx-strip-name");
  await waitFor(() => named("fx_set_bypass", n).some((m) => m.args.module === 6), "DEL bypass toggle");
  assert.deepEqual(named("fx_set_bypass", n).find((m) => m.args.module === 6).args, { module: 6, bypassed: false });
  await page.clock.runFor(200);
  await waitFor(() => named("fx_get_meters", n).length >= 3, "meter poll");

  // An effects preset: DEL at 1/4 with PingPong saved under a typed name and written by the program;
  // back to 1/8 without PingPong, then the preset chosen from the list brings both back.
  const del = "[data-testid=fx-strip-DEL]";
  const delayTimes = (from = 0) => named("fx_set_param", from).filter((m) => m.args.module === "delay" && m.args.param === "time").map((m) => m.args.value);
  n = invokes().length;
  await page.click(`${del} .fx-choice:text-is("1/4")`);
  await waitFor(() => delayTimes(n).length === 1, "the 1/4 delay time");
  const quarter = delayTimes(n)[0];
  await page.click(`${del} .fx-toggle:text-is("PingPong")`);
  n = invokes().length;
  await page.click("[data-testid=fx-preset-save]");
  await page.waitForSelector("[data-testid=fx-save-prompt]");
  await page.fill("[data-testid=fx-save-name]", "browser take");
  await page.keyboard.press("Enter");
  await waitFor(() => {
    void page.clock.runFor(20);
    return named("save_fx_preset", n).length === 1 && p.reply(named("save_fx_preset", n)[0].id);
  }, "preset saved", 10000, hostLog);
  const save = named("save_fx_preset", n)[0];
  assert.equal(save.args.name, "browser take.json");
  const saved = JSON.parse(save.args.content);
  assert.equal(saved.version, 1);
  assert.deepEqual([saved.params.delayNote, saved.params.delayPingPong], ["4", true]);
  assert.equal(saved.bypass["6"], false, "DEL switched on");
  assert.ok(!("ottCompDown" in saved.params) && !("limiterType" in saved.params), "the master section is not part of a preset");
  const written = p.reply(save.id);
  assert.equal(written.ok, true, JSON.stringify(written));
  assert.equal(readFileSync(written.value, "utf8"), save.args.content, "the program wrote the preset as sent");
  await page.waitForFunction(() => document.querySelector("[data-testid=fx-preset-name]")?.textContent === "browser take");

  // A save the program cannot write (a folder stands where the file would go) keeps the prompt
  // open with the program's reason, and the current name stays.
  const blocked = join(dirname(written.value), "blocked.json");
  mkdirSync(join(blocked, "inside"), { recursive: true });
  n = invokes().length;
  await page.click("[data-testid=fx-preset-save]");
  await page.waitForSelector("[data-testid=fx-save-prompt]");
  await page.fill("[data-testid=fx-save-name]", "blocked");
  await page.keyboard.press("Enter");
  await waitFor(() => {
    void page.clock.runFor(20);
    return named("save_fx_preset", n).length === 1 && p.reply(named("save_fx_preset", n)[0].id);
  }, "the blocked save answered", 10000, hostLog);
  assert.equal(p.reply(named("save_fx_preset", n)[0].id).ok, false);
  const failure = await page.waitForSelector("[data-testid=fx-save-failure]");
  assert.match(await failure.textContent(), /^not saved: Failed to write fx preset file: /);
  assert.ok(await page.isVisible("[data-testid=fx-save-prompt]"), "the prompt stays open");
  assert.equal(await page.textContent("[data-testid=fx-preset-name]"), "browser take");
  await page.click("[data-testid=fx-save-prompt] .plain-link");
  await page.waitForSelector("[data-testid=fx-save-prompt]", { state: "detached" });
  rmSync(blocked, { recursive: true });

  // Where the program cannot write the page's choices the page says so, with the program's
  // reason, until a later change is written.
  const choices = join(data, "com.velmora.free", "page_storage.json");
  rmSync(choices, { force: true });
  mkdirSync(join(choices, "inside"), { recursive: true });
  const keep = (changes) => page.evaluate((c) => window.__VELMORA__.invoke("shell:storage.set", { changes: c }).then(() => "ok", (e) => String(e)), changes);
  assert.equal(await keep({ fxProbe: "1" }), "ok");
  const notice = await page.waitForSelector("[data-testid=storage-notice]");
  assert.match(await notice.textContent(), /^your choices cannot be kept: .*page_storage\.json/);
  assert.match(await keep({ fxProbe: "2" }), /the page's choices cannot be kept: /);
  rmSync(choices, { recursive: true });
  await keep({ fxProbe: null });
  await page.waitForSelector("[data-testid=storage-notice]", { state: "detached" });
  assert.equal(JSON.parse(readFileSync(choices, "utf8")).fxProbe, undefined);

  await page.click(`${del} .fx-choice:text-is("1/8")`);
  await page.click(`${del} .fx-toggle:text-is("PingPong")`);
  await page.waitForSelector(`${del} .fx-choice.on:text-is("1/8")`);
  n = invokes().length;
  await page.click("[data-testid=fx-preset-name]");
  await page.locator("[data-testid=fx-preset-bar] [role=option]", { hasText: "browser take" }).click();
  await waitFor(() => {
    void page.clock.runFor(20);
    return named("fx_set_param", n).some((m) => m.args.module === "delay" && m.args.param === "ping_pong" && m.args.value === 1);
  }, "preset applied", 10000, hostLog);
  assert.equal(named("load_fx_preset", n)[0].args.name, "browser take");
  await waitFor(() => delayTimes(n).at(-1) === quarter, "the 1/4 delay time again");
  await page.waitForSelector(`${del} .fx-choice.on:text-is("1/4")`);
  await page.waitForSelector(`${del} .fx-toggle.on:text-is("PingPong")`);
  await page.screenshot({ path: out("fx-preset.png") });

  // Knob drags change the knob's value alone, by 0.5 % of its range per pixel up (Shift is finer),
  // whether the pointer stays on the knob or leaves it sideways: the strip is never switched and
  // no text of the panel is selected. REV's Wet runs 0..1 from 20 %.
  const strip = (name) => page.locator(`[data-testid=fx-strip-${name}]`);
  if ((await strip("REV").getAttribute("data-bypassed")) === "1") await page.click("[data-testid=fx-strip-REV] .fx-strip-name");
  await page.waitForSelector("[data-testid=fx-strip-REV][data-bypassed='0']");
  const wetSent = (from) => named("fx_set_param", from).filter((m) => m.args.module === "reverb" && m.args.param === "wetness").map((m) => m.args.value);
  const drag = async (testId, dy, dx) => {
    const box = await page.locator(`[data-testid=${testId}] .fx-knob-dial`).boundingBox();
    const x = box.x + box.width / 2, y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(x + (dx * i) / 10, y - (dy * i) / 10);
    await page.mouse.up();
  };
  const drags = [
    { dy: 60, dx: 0, wet: 0.5, shown: "50%" },
    { dy: 60, dx: 0, wet: 0.8, shown: "80%" },
    { dy: -20, dx: 70, wet: 0.7, shown: "70%" },
    { dy: 100, dx: -50, wet: 1, shown: "100%" },
    { dy: -160, dx: 30, wet: 0.2, shown: "20%" },
  ];
  const bypassBefore = named("fx_set_bypass").length;
  for (const d of drags) {
    n = invokes().length;
    await drag("fx-reverbWet", d.dy, d.dx);
    await waitFor(() => Math.abs((wetSent(n).at(-1) ?? -1) - d.wet) < 1e-9, `Wet at ${d.wet} after a ${d.dy} px drag`, 5000, () => JSON.stringify(wetSent(n)));
    assert.equal(await page.locator("[data-testid=fx-reverbWet] .fx-knob-value").textContent(), d.shown);
    assert.equal(await strip("REV").getAttribute("data-bypassed"), "0", `REV stays on after a ${d.dy} px drag`);
    assert.equal(await page.evaluate(() => getSelection()?.toString() ?? ""), "", "nothing is selected");
  }
  // DEL's Mix the same way.
  await drag("fx-delayMix", -40, 60);
  assert.equal(await strip("DEL").getAttribute("data-bypassed"), "0");
  assert.equal(named("fx_set_bypass").length, bypassBefore, "no drag switched a strip");
  assert.equal(await page.evaluate(() => getSelection()?.toString() ?? ""), "");

  // The preset bar reads the list; Escape closes the panel and the meters stop.
  assert.ok(named("list_fx_presets").length >= 1);
  await page.keyboard.press("Escape");
  await page.waitForSelector("[data-testid=fx-panel]", { state: "hidden" });
  // Reads sent just before the panel closed may reach the recorder only after it closed, so the
  // count starts once a first stretch of the page's clock has passed.
  await page.clock.runFor(300);
  n = invokes().length;
  await page.clock.runFor(300);
  assert.equal(named("fx_get_meters", n).length, 0);
});
