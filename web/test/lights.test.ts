import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage, settle } from "./support/fake";
import {
  BLOCKS_END, BLOCKS_KEEPALIVE, BLOCKS_START, apcPalette, blocksState, changeMessages, chooseProtocol, findOutputPort, noteColours,
  resetLights, setLightsDeps, setNotePressed, stopLights, syncLights,
} from "../src/free/lights";
import { buildLayout, midiMap, resetMidiMap } from "../src/free/midiMap";

const hex = (m: number[]) => m.map((b) => b.toString(16).padStart(2, "0")).join(" ");

beforeEach(() => {
  installMemoryStorage();
  resetMidiMap();
  resetLights();
});

test("BLOCKS packing and checksums", () => {
  const s = blocksState(200, 0);
  assert.equal(s.length, 23);
  assert.equal(hex(s), "f0 00 21 10 77 00 03 48 01 00 00 00 00 00 00 00 00 00 00 00 00 79 f7");
  assert.equal(hex(BLOCKS_START), "f0 00 21 10 77 00 01 00 00 5a f7");
  assert.equal(hex(BLOCKS_KEEPALIVE), "f0 00 21 10 77 00 01 03 00 63 f7");
  assert.equal(hex(BLOCKS_END), "f0 00 21 10 77 00 01 02 00 60 f7");
  const lumi = changeMessages("lumi", "", [[60, "red"], [61, "off"], [62, "white"], [63, "blue"]]);
  assert.equal(lumi.length, 2);
  assert.ok(lumi.every((m) => m.length === 23));
});

test("colours: chord pads by slot, pressed notes bright, fillers and 'none' off", () => {
  const m = { ...midiMap.value, map: { 1: "1", 2: "2", 3: "^2", 4: "8", 5: "M01", 6: "space", 7: "none", 21: "8" }, base: "default" as const };
  const c = noteColours(m, "C", false, new Set([2, 4]));
  assert.deepEqual(Object.fromEntries(c), { 1: "yellow", 2: "white", 3: "blue", 4: "lit", 5: "dimyellow", 6: "dimred", 7: "off", 21: "off" });
});

test("protocol messages byte for byte", () => {
  assert.deepEqual(changeMessages("note", "", [[60, "blue"]]), [[0x90, 60, 45]]);
  assert.deepEqual(changeMessages("push", "", [[35, "red"], [36, "red"]]), [[0x90, 36, 127]]);
  assert.equal(hex(changeMessages("launchpad", "Launchpad X LPX DAW", [[11, "yellow"]])[0]), "f0 00 20 29 02 0c 03 03 0b 7f 64 00 f7");
  assert.equal(hex(changeMessages("launchpad", "Launchpad MK2", [[91, "white"]])[0]), "f0 00 20 29 02 18 0b 68 40 40 40 f7");
  const apc = changeMessages("apc", "APC mini mk2 Control", [[5, "red"]]);
  assert.equal(hex(apc[0]), "f0 47 7f 4f 24 00 10 05 05 01 7e 00 00 00 00 05 05 01 7e 00 00 00 00 f7");
  assert.deepEqual(changeMessages("apc", "APC Key 25 mk2 Control", [[45, "red"]]), []);
  assert.deepEqual(changeMessages("apc", "APC64 Control", [[45, "red"]]), [[0x90, 45, 4]]);
  const fire = changeMessages("fire", "FL STUDIO FIRE", [[54, "dimyellow"], [55, "off"], [44, "white"], [27, "off"], [49, "lit"]]);
  assert.equal(hex(fire[0]), "f0 47 7f 43 65 00 08 00 0a 03 00 01 00 00 00 f7");
  assert.deepEqual(fire.slice(1), [[0xb0, 44, 2], [0xb0, 27, 16], [0xb0, 49, 3]]);
  const cases: [[number, number, number], number][] = [[[0, 0, 0], 0], [[127, 127, 127], 3], [[24, 19, 0], 4], [[60, 30, 0], 8], [[127, 100, 0], 12], [[0, 64, 127], 32], [[127, 0, 0], 4], [[24, 0, 0], 4], [[10, 10, 10], 1]];
  for (const [rgb, want] of cases) assert.equal(apcPalette(rgb), want, rgb.join());
});

test("output ports per protocol and preference", () => {
  const outs = ["Launchpad X LPX MIDI", "Launchpad X LPX DAW", "MIDIOUT2 (LUMI Keys BLOCK)", "Synth Out", "Synth In", "Ableton Push 2 User", "Ableton Push 2 Live"];
  assert.equal(findOutputPort("launchpad", "", outs), "Launchpad X LPX DAW");
  assert.equal(findOutputPort("push", "", outs), "Ableton Push 2 User");
  assert.equal(findOutputPort("lumi", "LUMI Keys BLOCK", outs), "MIDIOUT2 (LUMI Keys BLOCK)");
  assert.equal(findOutputPort("note", "Synth  out", outs), "Synth Out");
  assert.equal(findOutputPort("note", "Synth Output", ["Synth Input"]), "Synth Input");
  assert.equal(findOutputPort("note", "", outs), undefined);
});

test("switching launchpad to apc turns the pads off and leaves standalone mode first", async () => {
  const f = fakeInvoker({ midi_list_ports: { outputs: ["Launchpad X LPX DAW", "APC mini mk2 Control"] } });
  setLightsDeps({ invoker: () => f.fn, savedInput: () => "", play: () => ({ key: "C", shift: false }) });
  chooseProtocol("launchpad");
  await syncLights();
  const lp = f.of("midi_send").map((c) => (c.args as any).data as number[]);
  assert.equal(hex(lp[0]), "f0 00 20 29 02 0c 0e 01 f7");
  assert.equal(lp.length, 2);
  assert.equal(midiMap.value.preset, "launchpad");
  setNotePressed(21, true);
  await syncLights();
  const press = (f.of("midi_send").at(-1)!.args as any).data;
  assert.equal(hex(press), "f0 00 20 29 02 0c 03 03 15 7f 7f 7f f7", "a pressed chord pad is white");
  f.calls.length = 0;
  chooseProtocol("apc");
  await syncLights();
  const sent = f.of("midi_send").map((c) => c.args as any);
  assert.equal(sent[0].port, "Launchpad X LPX DAW");
  assert.ok(sent[0].data.slice(7, -1).every((b: number, i: number) => i % 5 < 2 || b === 0), "every LED off");
  assert.equal(hex(sent[1].data), "f0 00 20 29 02 0c 0e 00 f7");
  assert.ok(sent.slice(2).every((s: any) => s.port === "APC mini mk2 Control"));
  assert.equal(midiMap.value.preset, "apc25");
  f.calls.length = 0;
  await stopLights();
  assert.ok(f.of("midi_send").length > 0);
});

test("a Fire pad change resends every lit pad", async () => {
  const f = fakeInvoker({ midi_list_ports: { outputs: ["FL STUDIO FIRE"] } });
  setLightsDeps({ invoker: () => f.fn, savedInput: () => "", play: () => ({ key: "C", shift: false }) });
  midiMap.value = { ...midiMap.value, map: buildLayout("fire").map, preset: "fire", base: "fire" };
  chooseProtocol("fire");
  await syncLights();
  f.calls.length = 0;
  setNotePressed(102, true);
  await settle(40);
  await syncLights();
  const pads = (f.of("midi_send")[0].args as any).data as number[];
  assert.equal(((pads[5] << 7) | pads[6]) / 4, 64);
});
