// The page's lists against the real program, at the window's default size (970 x 380) and at the
// smallest it allows (600 x 250): every key of the key list, brought into view inside its list,
// lies inside the window, is on top at its centre and is chosen by a mouse click there; every row
// of the instrument picker (its top level and each folder), and every entry of the settings menu's
// and the map editor's choosers and of the effects preset list lies inside the window once
// scrolled to.
//   node lists.browser.mjs <velmora> --serve
import assert from "node:assert/strict";
import { join } from "node:path";
import { openPage, withHost } from "./harness.mjs";

const KEYS = ["A♭", "A♭m", "A", "Am", "B♭", "B♭m", "B", "Bm", "C", "Cm", "D♭", "C♯m",
              "D", "Dm", "E♭", "E♭m", "E", "Em", "F", "Fm", "G♭", "F♯m", "G", "Gm"];
const SIZES = [{ width: 970, height: 380 }, { width: 600, height: 250 }];

await withHost(async ({ browser, address }) => {
  const { page } = await openPage(browser, address);

  // Scrolls each entry into view inside its list and answers where it lies.
  const LOCATE = (els) =>
    els.map((el) => {
      // Scrolled as a player can: only containers that scroll (a list) may move, never one that
      // hides its overflow, which the script's scrolling could move but no wheel can.
      const chain = [];
      for (let a = el.parentElement; a; a = a.parentElement) chain.push([a, a.scrollTop, a.scrollLeft]);
      el.scrollIntoView({ block: "nearest" });
      const movedHidden = chain.some(([a, t, l]) => (a.scrollTop !== t || a.scrollLeft !== l) && !/(auto|scroll)/.test(getComputedStyle(a).overflowY));
      const b = el.getBoundingClientRect();
      const x = (b.left + b.right) / 2, y = (b.top + b.bottom) / 2;
      const hit = document.elementFromPoint(x, y);
      return {
        x, y, box: [b.left, b.top, b.right, b.bottom],
        inside: b.left >= 0 && b.top >= 0 && b.right <= innerWidth + 0.5 && b.bottom <= innerHeight + 0.5,
        onTop: !!hit && (hit === el || el.contains(hit)),
        hit: hit ? `${hit.tagName}.${hit.className}` : "",
        scrolled: movedHidden || scrollX !== 0 || scrollY !== 0,
        text: (el.textContent ?? "").trim(),
      };
    });
  const fine = (at) => at.inside && at.onTop && !at.scrolled;
  const reachable = async (entry, what) => {
    const [at] = await entry.evaluateAll(LOCATE);
    assert.ok(at && fine(at), `${what} can be seen and clicked: ${JSON.stringify(at)}`);
    return at;
  };
  // Every entry the locator finds, in one look.
  const allReachable = async (entries, what) => {
    const found = await entries.evaluateAll(LOCATE);
    const bad = found.filter((at) => !fine(at));
    assert.deepEqual(bad, [], `every entry of ${what} can be seen and clicked`);
    return found.length;
  };

  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.clock.runFor(100);
    const where = `at ${size.width} x ${size.height}`;

    for (const key of KEYS) {
      await page.click("[data-testid=key-button]");
      const entry = page.locator(`[data-testid=key-dropdown] [data-key="${key}"]`);
      const at = await reachable(entry, `the key ${key} ${where}`);
      await page.mouse.click(at.x, at.y);
      assert.equal(await page.inputValue("[data-testid=key-selector]"), key, `the click ${where} chose ${key}`);
      assert.equal(await page.locator("[data-testid=key-dropdown]").count(), 0, "the list closed");
    }
    await page.screenshot({ path: join(process.cwd(), `lists-${size.width}x${size.height}.png`) });

    await page.click("[data-testid=instrument-picker]");
    await page.waitForSelector("[data-testid=picker-dropdown]");
    const rows = page.locator("[data-testid=picker-dropdown] .dropdown-row");
    assert.ok((await allReachable(rows, `the picker ${where}`)) > 0, "the picker lists something");
    const folders = await page.locator("[data-testid=picker-dropdown] [data-folder]").evaluateAll((els) => els.map((e) => e.dataset.folder));
    for (const folder of folders) {
      const row = page.locator(`[data-testid=picker-dropdown] [data-folder="${folder}"]`);
      const at = await reachable(row, `the folder ${folder} ${where}`);
      await page.mouse.click(at.x, at.y);
      await allReachable(rows, `the folder ${folder} ${where}`);
      const back = page.locator("[data-testid=picker-dropdown] .back-row");
      const b = await reachable(back, `the way back from ${folder} ${where}`);
      await page.mouse.click(b.x, b.y);
    }
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=picker-dropdown]", { state: "detached" });

    // The settings menu's choosers: every entry of each list lies inside the window.
    await page.click("[data-testid=free-wordmark]");
    await page.waitForSelector("[data-testid=settings-menu]");
    const choosers = page.locator("[data-testid=settings-menu] .chooser-button");
    const count = await choosers.count();
    assert.ok(count > 0, "the menu has choosers");
    for (let c = 0; c < count; c++) {
      const button = choosers.nth(c);
      const at = await reachable(button, `chooser ${c} ${where}`);
      await page.mouse.click(at.x, at.y);
      await allReachable(page.locator(".chooser-list .chooser-item"), `chooser ${c} ${where}`);
      await page.keyboard.press("Escape");
      await page.waitForSelector(".chooser-list", { state: "detached" });
    }
    // The map editor's choosers, from the menu.
    await page.click("[data-testid=edit-map]");
    await page.waitForSelector("[data-testid=map-editor]");
    const mapChoosers = page.locator("[data-testid=map-editor] .chooser-button");
    const mapCount = await mapChoosers.count();
    for (let c = 0; c < mapCount; c++) {
      const at = await reachable(mapChoosers.nth(c), `map chooser ${c} ${where}`);
      await page.mouse.click(at.x, at.y);
      await allReachable(page.locator(".chooser-list .chooser-item"), `map chooser ${c} ${where}`);
      await page.keyboard.press("Escape");
      await page.waitForSelector(".chooser-list", { state: "detached" });
    }
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=map-editor]", { state: "detached" });
    if (await page.isVisible("[data-testid=settings-menu]")) {
      await page.keyboard.press("Escape");
      await page.waitForSelector("[data-testid=settings-menu]", { state: "detached" });
    }

    // The effects panel's preset list.
    await page.click("[data-testid=free-wordmark]");
    await page.click("[data-testid=open-fx]");
    await page.waitForSelector("[data-testid=fx-panel]", { state: "visible" });
    const name = await reachable(page.locator("[data-testid=fx-preset-name]"), `the fx preset name ${where}`);
    await page.mouse.click(name.x, name.y);
    await page.waitForSelector("[data-testid=fx-preset-bar] .chooser-item");
    await allReachable(page.locator("[data-testid=fx-preset-bar] .chooser-item"), `the fx preset list ${where}`);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=fx-panel]", { state: "hidden" });
  }
});
