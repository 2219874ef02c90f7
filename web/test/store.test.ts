import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage } from "./support/fake";
import {
  chooseInitialInstrument,
  clampVelocity,
  cycleChordTrigger,
  instrumentFamily,
  instrumentMeta,
  loadFromStorage,
  padForm,
  releaseStyle,
  resetStore,
  selectPad,
  sendAudio,
  session,
  setAudioInvoker,
  setChordTrigger,
  setInstrument,
  setKey,
  setModSource,
  setVolume,
  toggleAuto,
  toggleFormMode,
  toggleSustainOption,
  transposeKey,
} from "../src/free/store";
import { adoptKeptSettings, closeStorageNotice, forgetKeeper, onStorageWrite, storageNotice, type SettingsKeeper } from "../src/free/storage";

let mem: Map<string, string>;
beforeEach(() => {
  mem = installMemoryStorage();
  resetStore();
  forgetKeeper();
});

test("stored settings are read at start, bad values ignored", () => {
  const cases: [Record<string, string>, Partial<typeof session.value>][] = [
    [{ "velmora-free.volume": "-31" }, { volume: 0 }],
    [{ "velmora-free.volume": "abc" }, { volume: 0 }],
    [{ "velmora-free.volume": "-12" }, { volume: -12 }],
    [{ "velmora-free.padView": "numerals" }, { padView: "numerals" }],
    [{ "velmora-free.padView": "roman" }, { padView: "letters" }],
    [{ "velmora-free.padMods": "[true,false,false,false,false,false,true]" }, { padMods: [true, false, false, false, false, false, true] }],
    [{ "velmora-free.padMods": "[true,false]" }, { padMods: [false, false, false, false, false, false, false] }],
    [{ "velmora-free.chordTrigger": "bass" }, { chordTrigger: "bass" }],
    [{ "velmora-free.chordTrigger": "loud" }, { chordTrigger: "on" }],
    // With auto on the family defaults replace stored sustain flags (pianos: mono off).
    [{ "velmora-free.melodyMono": "1", "velmora-free.chordSustain": "0" }, { melodyMono: false, chordSustain: true }],
    [{ "velmora-free.auto": "0", "velmora-free.melodyMono": "1", "velmora-free.chordSustain": "0" }, { melodyMono: true, chordSustain: false }],
    [{ "velmora-free.auto": "0", "velmora-free.instrument": "tonewheel" }, { melodyMono: true, instrument: "tonewheel" }],
    [{ "velmora-free.key": "D" }, { key: "D" }],
    [{ "velmora-free.key": "G#m" }, { key: "A♭m" }],
    [{ "velmora-free.key": "H" }, { key: "C" }],
  ];
  for (const [stored, want] of cases) {
    mem.clear();
    for (const [k, v] of Object.entries(stored)) mem.set(k, v);
    loadFromStorage();
    for (const [k, v] of Object.entries(want)) assert.deepEqual(session.value[k as keyof typeof session.value], v, JSON.stringify(stored) + " " + k);
  }
});

test("the old autostrum key is migrated once and removed", () => {
  mem.set("velmora-free.autostrum", "S");
  loadFromStorage();
  assert.equal(session.value.chordTrigger, "bass");
  assert.equal(mem.has("velmora-free.autostrum"), false);
  mem.clear();
  mem.set("velmora-free.autostrum", "X");
  mem.set("velmora-free.chordTrigger", "off");
  loadFromStorage();
  assert.equal(session.value.chordTrigger, "off");
  assert.equal(mem.has("velmora-free.autostrum"), false);
});

test("a storage that throws leaves the defaults", () => {
  (globalThis as unknown as { localStorage: unknown }).localStorage = {
    getItem() {
      throw new Error("denied");
    },
    setItem() {
      throw new Error("denied");
    },
    removeItem() {
      throw new Error("denied");
    },
  };
  loadFromStorage();
  setVolume(-5);
  assert.equal(session.value.volume, -5);
  assert.equal(session.value.instrument, "upright2");
});

test("keys: set, refuse, transpose", () => {
  setKey("G#m");
  assert.equal(session.value.key, "A♭m");
  assert.throws(() => setKey("H"), { message: "not a FREE key: H" });
  setKey("Bm");
  transposeKey(1);
  assert.equal(session.value.key, "Cm");
  setKey("C");
  transposeKey(-3);
  assert.equal(session.value.key, "A");
  // The key chosen last is kept for the next start.
  assert.equal(mem.get("velmora-free.key"), "A");
  setKey("D");
  assert.equal(mem.get("velmora-free.key"), "D");
});

test("modifier: a tap latches and flips the next pad for good; held flips only while held", () => {
  setModSource("F4", true);
  setModSource("F4", false);
  assert.equal(session.value.modLatched, true);
  assert.equal(padForm(3), "7th");
  selectPad(3);
  assert.equal(session.value.loaded?.form, "7th");
  assert.equal(session.value.modLatched, false);
  assert.deepEqual(session.value.padMods, [false, false, true, false, false, false, false]);
  assert.equal(mem.get("velmora-free.padMods"), "[false,false,true,false,false,false,false]");
  assert.equal(padForm(3), "7th");

  setModSource("Digit9", true);
  selectPad(1);
  assert.equal(session.value.loaded?.form, "7th");
  setModSource("Digit9", false);
  assert.equal(session.value.modLatched, false, "a pad pressed while held: no latch");
  assert.equal(padForm(1), "triad");
  assert.equal(padForm(3), "7th");

  toggleFormMode();
  assert.equal(session.value.formMode, "7th");
  assert.deepEqual(session.value.padMods, [false, false, false, false, false, false, false]);
  assert.equal(padForm(3), "7th");
  setModSource("F4", true);
  assert.equal(padForm(3), "7sus");
});

test("chord trigger cycles on → bass → off and refuses other values", () => {
  cycleChordTrigger();
  assert.equal(session.value.chordTrigger, "bass");
  cycleChordTrigger();
  assert.equal(session.value.chordTrigger, "off");
  cycleChordTrigger();
  assert.equal(session.value.chordTrigger, "on");
  assert.throws(() => setChordTrigger("all"), { message: "not a FREE chord pad trigger: all" });
});

test("instrument families and release styles", () => {
  instrumentMeta.set("strat", { type: "guitar", category: "guitars" });
  instrumentMeta.set("harp1", { type: "harp", category: "harps" });
  instrumentMeta.set("bell", { type: "mallet", category: "organs" });
  instrumentMeta.set("lib-syn", { type: "synth", category: "chords/pads" });
  const cases: [string, string | undefined, string][] = [
    ["upright2", undefined, "piano"],
    ["tonewheel", undefined, "organ"],
    ["synth_custom:pluck 1", undefined, "pluck"],
    ["synth_custom:pad 1", undefined, "synthPad"],
    ["synth_custom:mellow 1", undefined, "synthSustain"],
    ["strat", undefined, "guitar"],
    ["bell", undefined, "mallet"],
    ["x", "chords/strings", "strings"],
    ["x", "e-piano", "epiano"],
    ["x", undefined, "unknown"],
  ];
  for (const [id, hint, fam] of cases) assert.equal(instrumentFamily(id, hint), fam, id);
  assert.equal(releaseStyle("synth_custom:pad 1"), "cut");
  assert.equal(releaseStyle("juno.rich"), "cut");
  assert.equal(releaseStyle("lib-syn"), "cut");
  assert.equal(releaseStyle("strat"), "guitar");
  assert.equal(releaseStyle("harp1"), "release");
  assert.equal(releaseStyle("upright2"), "release");
});

test("sustain options, auto and family defaults", () => {
  toggleSustainOption("holdKillsSustain");
  assert.equal(session.value.holdKillsSustain, true);
  assert.equal(session.value.autoOverride.holdKillsSustain, true);
  assert.equal(mem.get("velmora-free.holdKillsSustain"), "1");
  setInstrument("tonewheel", "organs");
  assert.equal(session.value.melodyMono, true);
  assert.equal(session.value.holdKillsSustain, true);
  assert.equal(session.value.autoOverride.holdKillsSustain, false);
  toggleAuto();
  assert.equal(session.value.auto, false);
  setInstrument("upright2", "pianos");
  assert.equal(session.value.melodyMono, true, "auto off: options stay");
  toggleAuto();
  assert.equal(session.value.melodyMono, false, "auto on again applies the family");
});

test("initial instrument choice", () => {
  chooseInitialInstrument([]);
  assert.equal(session.value.instrument, "upright2");
  session.value = { ...session.value, instrument: "gone" };
  chooseInitialInstrument([{ id: "a", name: "a", category: "" }, { id: "dusty_piano", name: "d", category: "pianos" }]);
  assert.equal(session.value.instrument, "dusty_piano");
  session.value = { ...session.value, instrument: "gone" };
  chooseInitialInstrument([{ id: "a", name: "a", category: "organs" }]);
  assert.equal(session.value.instrument, "a");
  assert.equal(session.value.holdKillsSustain, true, "family of the hint applied");
});

test("audio bridge: failures warn, volume is sent and stored", async () => {
  const inv = fakeInvoker({ boom: new Error("nope") });
  sendAudio("set_volume", { volumeDb: 1 });
  assert.equal(inv.calls.length, 0, "nothing without an invoker");
  setAudioInvoker(inv.fn);
  setVolume(-7);
  assert.deepEqual(inv.calls, [{ cmd: "set_volume", args: { volumeDb: -7 } }]);
  assert.equal(mem.get("velmora-free.volume"), "-7");
  const warned: string[] = [];
  const orig = console.warn;
  console.warn = (...a: unknown[]) => void warned.push(String(a[0]));
  sendAudio("boom");
  await new Promise((r) => setTimeout(r, 0));
  console.warn = orig;
  assert.deepEqual(warned, ["[free-audio] boom failed:"]);
  assert.deepEqual([undefined, NaN, 0, 200, 63.5].map(clampVelocity), [80, 80, 1, 127, 64]);
});

// A keeper standing in for the program: what it was asked to keep, in order.
function keeperOf(answer: unknown | Error | "never", reachable = { now: true }) {
  const saved: Record<string, string | null>[] = [];
  const keeper: SettingsKeeper = {
    load: () =>
      answer === "never" ? new Promise(() => {}) : answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer),
    save: (changes) => void saved.push(changes),
    reachable: () => reachable.now,
  };
  return { keeper, saved, reachable };
}

test("the program's kept choices replace the page's own in memory; local storage keeps none of them", async () => {
  mem.set("velmora-free.instrument", "upright2");
  mem.set("velmora-free.theme", "1");
  mem.set("other-page.x", "y");
  const k = keeperOf({ kept: true, values: { instrument: "brass", key: "D", volume: "-6" } });
  await adoptKeptSettings(k.keeper);
  assert.deepEqual(Object.fromEntries(mem), { "other-page.x": "y" }, "what an earlier version left is removed");
  loadFromStorage();
  assert.deepEqual([session.value.instrument, session.value.key, session.value.volume], ["brass", "D", -6]);
  assert.deepEqual(k.saved, [], "adopting sends nothing back");
  // Every change from now on is kept by the program, and held in memory only.
  setVolume(-3);
  setKey("E");
  assert.deepEqual(k.saved, [{ volume: "-3" }, { key: "E" }]);
  assert.deepEqual(Object.fromEntries(mem), { "other-page.x": "y" });
  resetStore();
  loadFromStorage();
  assert.deepEqual([session.value.key, session.value.volume], ["E", -3], "read back from memory");
});

test("a program that kept nothing yet is handed the page's own choices, removed from local storage once it has them", async () => {
  mem.set("velmora-free.instrument", "tonewheel");
  mem.set("velmora-free.key", "D");
  const first = keeperOf({ kept: false, values: {} });
  await adoptKeptSettings(first.keeper);
  assert.deepEqual(first.saved, [{ instrument: "tonewheel", key: "D" }]);
  assert.equal(mem.get("velmora-free.key"), "D", "kept locally until the program is known to have them");
  loadFromStorage();
  assert.equal(session.value.key, "D");
  setKey("E");
  assert.equal(mem.get("velmora-free.key"), "D", "changes go to the program, not to local storage");
  // The next start: the program has them.
  forgetKeeper();
  resetStore();
  const next = keeperOf({ kept: true, values: { instrument: "tonewheel", key: "E" } });
  await adoptKeptSettings(next.keeper);
  assert.deepEqual(Object.fromEntries(mem), {});
  loadFromStorage();
  assert.deepEqual([session.value.instrument, session.value.key], ["tonewheel", "E"]);
});

test("a program that does not answer leaves the page's own choices where they are and starts from them", async () => {
  const cases: [string, unknown][] = [
    ["load failed", new Error("connection to the back end closed")],
    ["no answer in time", "never"],
    ["malformed answer", { kept: "yes" }],
  ];
  for (const [what, answer] of cases) {
    mem.clear();
    forgetKeeper();
    resetStore();
    mem.set("velmora-free.instrument", "tonewheel");
    mem.set("velmora-free.key", "D");
    const k = keeperOf(answer);
    await adoptKeptSettings(k.keeper, 10, (_ms, f) => void queueMicrotask(f));
    assert.deepEqual(k.saved, [], what);
    assert.deepEqual(Object.fromEntries(mem), { "velmora-free.instrument": "tonewheel", "velmora-free.key": "D" }, what);
    loadFromStorage();
    assert.equal(session.value.key, "D", what);
  }
});

test("a page that cannot reach the program stores nothing, locally or there", async () => {
  mem.set("velmora-free.instrument", "brass");
  const k = keeperOf({ kept: true, values: { instrument: "brass" } });
  await adoptKeptSettings(k.keeper);
  loadFromStorage();
  k.reachable.now = false;
  setInstrument("upright2");
  setKey("G");
  setVolume(-20);
  chooseInitialInstrument([{ id: "upright2", name: "dusty piano", category: "pianos" }]);
  assert.deepEqual(Object.fromEntries(mem), {});
  assert.deepEqual(k.saved, []);
  assert.equal(session.value.key, "G", "the page itself still follows the player");
});

test("the program's word that it cannot keep the choices opens the notice with its reason until they are kept again", () => {
  closeStorageNotice();
  const reason = "create /data/page_storage.json.x.tmp: No space left on device";
  for (const ignored of [undefined, "no", { ok: false }, { ok: false, reason: "" }, { ok: "false", reason }]) onStorageWrite(ignored);
  assert.deepEqual(storageNotice.value, { open: false, reason: "" });
  onStorageWrite({ ok: false, reason });
  assert.deepEqual(storageNotice.value, { open: true, reason });
  onStorageWrite({ ok: true });
  assert.deepEqual(storageNotice.value, { open: false, reason: "" });
});
