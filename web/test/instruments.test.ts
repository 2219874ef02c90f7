import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker, installMemoryStorage } from "./support/fake";
import {
  FALLBACK_INSTRUMENTS,
  absorbInstrumentList,
  curateMenu,
  instrumentList,
  loadInstrument,
  loadInstrumentList,
  orderMenu,
  parseOrderList,
  resetInstruments,
  startAudio,
} from "../src/free/instruments";
import { highVoicing, resetPresses } from "../src/free/presses";
import { instrumentMeta, minHold, resetStore, session, setAudioInvoker } from "../src/free/store";

beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  resetInstruments();
});

const entry = (id: string, name: string, category: string, extra: Record<string, unknown> = {}, tone?: number) => ({
  tone,
  category,
  sidecar: { id, name, type: "piano", rustTone: 500, ...extra },
});

test("the instrument list is absorbed: tone codes, metadata and high voicing", async () => {
  highVoicing.add("old");
  absorbInstrumentList([
    entry("a", "A", "pianos", { behavior: { minHoldMsLow: 40, minHoldMsHigh: -1 }, voicing: { spreadDefault: { low: 55 } } }, 17),
    entry("b", "B", "pianos", { voicing: { spreadDefault: { low: 49 } } }),
    { sidecar: { name: "no id" } },
    "junk",
  ]);
  assert.deepEqual(instrumentMeta.get("a"), { type: "piano", category: "pianos", minHoldLow: 40, minHoldHigh: undefined });
  assert.deepEqual(minHold("a"), [40, 100]);
  assert.deepEqual([...highVoicing].sort(), ["a", "old"]);
  const inv = fakeInvoker({ estimate_instrument_ram: { needsConfirm: false } });
  setAudioInvoker(inv.fn);
  await loadInstrument("b");
  assert.deepEqual(inv.calls, [
    { cmd: "estimate_instrument_ram", args: { tone: 500 } },
    { cmd: "set_tone", args: { tone: 500 } },
    { cmd: "warm_fret_layers", args: { tone: 500, slot: "main" } },
  ]);
});

test("order files: comments, blanks and hashes", () => {
  assert.deepEqual(parseOrderList("pianos   // the keys\n\n# a note\n organs \r\n"), ["pianos", "organs"]);
});

test("ordering by the order files, with synth_custom placed after the synth folders", () => {
  const e = (id: string, category: string) => ({ id, name: id, category });
  const entries = [e("org1", "organs"), e("syk", "synth_keys"), e("p2", "pianos"), e("p1", "pianos"), e("syp", "synth_pluck"), e("synth_custom:pad 1", "synth_custom")];
  const meta = {
    orderFiles: { "chords/_order.txt": "pianos\nsynth_keys\nsynth_pluck\norgans\n", "chords/pianos/_order.txt": "grand\nupright\n" },
    instrumentJsons: {
      "chords/pianos/upright/p1/instrument.json": { id: "p1" },
      "chords/pianos/grand/instrument.json": { id: "p2" },
    },
  };
  assert.deepEqual(orderMenu(entries, meta).map((x) => x.id), ["p2", "p1", "syk", "syp", "synth_custom:pad 1", "org1"]);
  const listed = { ...meta, orderFiles: { ...meta.orderFiles, "chords/_order.txt": "pianos\nsynth_custom\norgans\n" } };
  assert.deepEqual(orderMenu(entries, listed).map((x) => x.id), ["p2", "p1", "synth_custom:pad 1", "org1", "syk", "syp"]);
  assert.deepEqual(orderMenu([e("b", "x"), e("a", "x")], undefined).map((x) => x.id), ["a", "b"]);
});

test("bass and melody folders sort by two levels of order files", () => {
  const e = (id: string) => ({ id, name: id, category: "bass" });
  const meta = {
    orderFiles: { "bass/_order.txt": "electric\nacoustic\n", "bass/electric/_order.txt": "fender\nmusic\n" },
    instrumentJsons: {
      "bass/acoustic/upright/instrument.json": { id: "up" },
      "bass/electric/music/x/instrument.json": { id: "mm" },
      "bass/electric/fender/x/instrument.json": { id: "pb" },
    },
  };
  assert.deepEqual(orderMenu([e("up"), e("mm"), e("pb")], meta).map((x) => x.id), ["pb", "mm", "up"]);
});

test("curated flat menu only when every library entry is a built-in one", () => {
  const lib = FALLBACK_INSTRUMENTS.slice(0, 9).concat([{ id: "synth_custom:pluck 1", name: "pluck 1", category: "synth_custom" }]);
  const flat = curateMenu(lib);
  assert.equal(flat[7].name, "nervous synth");
  assert.equal(flat[9].name, "custom pluck");
  assert.ok(flat.every((x) => x.category === ""));
  const extra = [...lib, { id: "strat", name: "strat", category: "guitars" }];
  assert.deepEqual(curateMenu(extra), extra);
});

test("the list: fallback without library entries, hidden ones dropped, failures ignored", async () => {
  const none = fakeInvoker({ list_instruments: [], list_synth_presets: [{ name: "pad 1" }, { name: "other" }] });
  const l1 = await loadInstrumentList(none.fn);
  assert.equal(l1.length, FALLBACK_INSTRUMENTS.length + 1);
  assert.deepEqual(l1[l1.length - 1], { id: "synth_custom:pad 1", name: "pad 1", category: "synth_custom" });
  const lib = fakeInvoker({
    list_instruments: [entry("a", "A", "pianos"), entry("h", "H", "pianos", { menuHidden: true }), entry("g", "G", "guitars")],
    list_synth_presets: new Error("no presets"),
    get_menu_metadata: new Error("no metadata"),
  });
  assert.deepEqual((await loadInstrumentList(lib.fn)).map((x) => x.id), ["g", "a"]);
  assert.deepEqual(await loadInstrumentList(), FALLBACK_INSTRUMENTS);
});

test("custom synth presets load through the synth tone without an estimate", async () => {
  const inv = fakeInvoker();
  setAudioInvoker(inv.fn);
  await loadInstrument("synth_custom:pad 1");
  assert.deepEqual(inv.calls, [
    { cmd: "set_tone", args: { tone: 2 } },
    { cmd: "load_synth_preset", args: { name: "pad 1", role: 0 } },
  ]);
});

test("an estimate that needs confirmation is approved by the page, and the approval is logged", async () => {
  const inv = fakeInvoker({ list_instruments: [entry("big", "Big", "pianos", {}, 900)], estimate_instrument_ram: { needsConfirm: true } });
  setAudioInvoker(inv.fn);
  const w = captureWarnings();
  await loadInstrument("big");
  w.restore();
  assert.deepEqual(inv.names(), ["list_instruments", "estimate_instrument_ram", "approve_instrument_ram", "set_tone", "warm_fret_layers"]);
  assert.deepEqual(inv.of("approve_instrument_ram")[0].args, { tone: 900 });
  assert.equal(w.lines.length, 1);
  assert.match(w.lines[0], /^\[free-audio\] memory estimate of big approved/);
});

test("unknown instruments and failed approvals only warn", async () => {
  const inv = fakeInvoker({ list_instruments: [], estimate_instrument_ram: { needsConfirm: true }, approve_instrument_ram: new Error("busy") });
  setAudioInvoker(inv.fn);
  const w = captureWarnings();
  await loadInstrument("nothing");
  absorbInstrumentList([entry("x", "X", "pianos", {}, 5)]);
  await loadInstrument("x");
  w.restore();
  assert.deepEqual(w.lines, ["[free-audio] no tone for instrument nothing", "[free-audio] loading x failed: busy"]);
  assert.equal(inv.of("set_tone").length, 0);
});

test("audio start: init, humanise, volume, list, choice and load in order", async () => {
  const inv = fakeInvoker({
    init_audio: new Error("no device"),
    list_instruments: [entry("dusty_piano", "Dusty", "pianos", {}, 12)],
    list_synth_presets: [],
    get_menu_metadata: { instrumentJsons: [], orderFiles: {} },
    estimate_instrument_ram: { needsConfirm: false },
  });
  setAudioInvoker(inv.fn);
  const w = captureWarnings();
  await startAudio();
  w.restore();
  assert.deepEqual(inv.names(), [
    "init_audio", "set_tuning_variation_enabled", "set_accent_enabled", "set_gain_variation_enabled", "set_volume",
    "list_instruments", "list_synth_presets", "get_menu_metadata", "estimate_instrument_ram", "set_tone", "warm_fret_layers",
  ]);
  assert.deepEqual(w.lines, ["[free-audio] init_audio failed: no device"]);
  assert.equal(session.value.instrument, "dusty_piano");
  assert.deepEqual(instrumentList.value.map((x) => x.id), ["dusty_piano"]);
  assert.deepEqual(inv.of("set_tone")[0].args, { tone: 12 });
});

test("audio start without the program: the list is not replaced and the instrument stays", async () => {
  const g = globalThis as unknown as { __VELMORA__?: unknown };
  session.value = { ...session.value, instrument: "brass" };
  instrumentList.value = [];
  const inv = fakeInvoker({ list_instruments: new Error("connection to the back end closed"), list_synth_presets: new Error("closed") });
  setAudioInvoker(inv.fn);
  // The bridge has lost its socket (a page left open across a restart).
  g.__VELMORA__ = { connected: () => false };
  const w = captureWarnings();
  try {
    await startAudio();
  } finally {
    w.restore();
    delete g.__VELMORA__;
  }
  assert.deepEqual(instrumentList.value, [], "no fallback names in the picker");
  assert.equal(session.value.instrument, "brass");
  assert.equal(inv.of("set_tone").length, 0);
});
