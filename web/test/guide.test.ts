import { test } from "node:test";
import assert from "node:assert/strict";
import { editionFilter, guideColumns, guideSystem, guideText, modeCopy, parseGuide } from "../src/free/guide";

test("the guide follows the user agent", () => {
  const cases: [string, string][] = [
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "mac"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["SomethingElse/1.0", "mac"],
  ];
  for (const [ua, want] of cases) assert.equal(guideSystem(ua), want, ua);
  assert.match(guideText("linux"), /^# Velmora \+ your DAW \(Linux\)/);
});

test("the edition filter removes multi-channel MIDI and names the menu's choosers", () => {
  const t = editionFilter("a\r\nMULTI-CHANNEL MIDI: x\r\nSettings → AUDIO/MIDI → OUT: **Midi Through Port-1** (click **refresh** if it's missing)\nfoo, then click **refresh** in Velmora.\nbar; click **refresh** in Velmora.\nplay; mute channel 1 when using multi-channel Out tracks.\n**IN** and **AUDIO OUTPUT**");
  assert.equal(t, "a\nmenu → midi out: **Midi Through Port-1** (reopen the menu if it's missing)\nfoo, then reopen Velmora's menu.\nbar; reopen Velmora's menu.\nplay.\n**midi in** and **audio out**");
  for (const s of ["linux", "mac", "windows"] as const) {
    const f = editionFilter(guideText(s));
    assert.ok(!/multi-channel/i.test(f), s);
    assert.ok(!f.includes("Settings → AUDIO/MIDI"), s);
    assert.ok(f.includes("menu → midi out: "), s);
  }
});

test("each column holds only its mode's parts of the head, the programs and the tail", () => {
  const doc = "# T\n## Linux setup\n### Audio to DAW\naudio-head\n### MIDI to DAW\nmidi-head\n## REAPER\n### MIDI to DAW\nmidi-reaper\n### Audio to DAW\naudio-reaper\n## Troubleshooting\n### MIDI to DAW\nmidi-tail\n### MIDI from DAW\nfrom-tail";
  const g = parseGuide(modeCopy(doc, "MIDI to DAW"));
  assert.equal(g.title, "T");
  assert.equal(g.head, "<h2>Linux setup</h2>\n<p>midi-head</p>");
  assert.deepEqual(g.programs, [{ name: "REAPER", html: "<p>midi-reaper</p>" }]);
  assert.equal(g.tail, "<h2>Troubleshooting</h2>\n<p>midi-tail</p>");
  const cols = guideColumns("linux");
  assert.deepEqual(cols.map((c) => c.mode), ["Audio to DAW", "MIDI to DAW", "MIDI from DAW"]);
  assert.deepEqual(cols[0].guide.programs.map((p) => p.name).slice(0, 3), ["REAPER", "Bitwig Studio", "Ardour and Harrison Mixbus"]);
  assert.equal(cols[0].guide.programs.length, 10);
  assert.ok(cols[1].guide.head.includes("Midi Through Port-1") && !cols[1].guide.head.includes("qpwgraph"));
});
