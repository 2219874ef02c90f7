import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage, settle } from "./support/fake";
import {
  BLOCKS_END, BLOCKS_KEEPALIVE, BLOCKS_START, apcPalette, blocksState, changeMessages, chooseProtocol, findOutputPort, initMessages,
  lightpadIndexDiscovered, lightpadModeChanged, noteColours, programImage, programPackets, resetLights, setLightsDeps, setNotePressed,
  stopLights, syncLights,
} from "../src/free/lights";
import { buildLayout, midiMap, resetMidiMap } from "../src/free/midiMap";

const hex = (m: number[]) => m.map((b) => b.toString(16).padStart(2, "0")).join(" ");

beforeEach(() => {
  installMemoryStorage();
  resetMidiMap();
  resetLights();
});
afterEach(() => {
  resetLights();
  mock.timers.reset();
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

// Written out by hand from the packing rule: kind 3 in 7 bits, then the three values, LSB first.
const STATE_HEX: [number, number, string][] = [
  [200, 0, "03 48 01 00 00 00 00 00 00 00 00 00 00 00 00 79"],
  [250, 0, "03 7a 01 00 00 00 00 00 00 00 00 00 00 00 00 2f"],
  [254, 4, "03 7e 01 00 00 40 00 00 00 00 00 00 00 00 00 3b"],
  [255, 0, "03 7f 01 00 00 00 00 00 00 00 00 00 00 00 00 4e"],
  [253, 0, "03 7d 01 00 00 00 00 00 00 00 00 00 00 00 00 28"],
];
const ROLI_HEX = "f0 00 21 10 77 00 ";
const state = (a: number, b: number) => ROLI_HEX + STATE_HEX.find(([x, y]) => x === a && y === b)![2] + " f7";

test("BLOCKS state messages and a LUMI LED group byte for byte", () => {
  for (const [a, b] of STATE_HEX) assert.equal(hex(blocksState(a, b)), state(a, b), `(${a}, ${b})`);
  // Key 60 red: ((60 + 1) << 24) | 0xFF0000 in the first value, the two missing keys 0.
  assert.equal(hex(changeMessages("lumi", "", [[60, "red"]])[0]), ROLI_HEX + "03 00 00 7c 6f 03 00 00 00 00 00 00 00 00 00 34 f7");
});

test("LED program packets: count, sizes, framing, numbering and checksums", () => {
  const cases = [
    { d: "lumi" as const, sizes: [190, 186, 188, 169, 198, 129], total: 1060, kind: 1 },
    { d: "lightpad" as const, sizes: undefined, total: 8529, kind: 2 },
  ];
  for (const { d, sizes, total, kind } of cases) {
    const packets = programPackets(d);
    assert.equal(packets.length, d === "lumi" ? 6 : 46, d);
    if (sizes) assert.deepEqual(packets.map((p) => p.length), sizes);
    assert.ok(packets.every((p) => p.length >= 129 && p.length <= 200), d);
    if (d === "lightpad") assert.ok(packets.every((p) => p.length >= 160), "pad block packets hold 160 to 200 bytes");
    assert.equal(packets.reduce((a, p) => a + p.length, 0), total, d);
    const data: number[] = [];
    packets.forEach((p, i) => {
      assert.equal(hex(p.slice(0, 9)), ROLI_HEX + "02 " + (i + 1).toString(16).padStart(2, "0") + " 00", `${d} packet ${i + 1} header`);
      assert.equal(p.at(-1), 0xf7);
      assert.ok(p.slice(1, -1).every((b) => b < 0x80), `${d} packet ${i + 1} holds only 7-bit bytes`);
      const body = p.slice(6, -2);
      let s = body.length;
      for (const c of body) s = (s * 3 + c) % 256;
      assert.equal(p.at(-2), s % 128, `${d} packet ${i + 1} checksum`);
      data.push(...p.slice(9, -2));
    });
    assert.deepEqual(data, programImage(d), "the image is sent unchanged and in order");
    assert.equal(hex(data.slice(0, 6)), "56 4c 45 44 0" + kind + " 01");
  }
  // One packet changed by a single byte gets another checksum.
  const p = programPackets("lumi")[0];
  const q = [...p.slice(6, -2)];
  q[10] ^= 1;
  let s = q.length;
  for (const c of q) s = (s * 3 + c) % 256;
  assert.notEqual(s % 128, p.at(-2));
});

test("BLOCKS init and exit: start, the program, then the state messages", () => {
  const lumi = initMessages("lumi", "");
  assert.equal(lumi.length, 8);
  assert.deepEqual(lumi[0], BLOCKS_START);
  assert.deepEqual(lumi.slice(1, 7), programPackets("lumi"));
  assert.equal(hex(lumi[7]), state(200, 0));
  const pad = initMessages("lightpad", "");
  assert.equal(pad.length, 50);
  assert.deepEqual(pad[0], BLOCKS_START);
  assert.deepEqual(pad.slice(1, 47), programPackets("lightpad"));
  assert.deepEqual(pad.slice(47).map(hex), [state(250, 0), state(254, 4), state(255, 0)]);
});

const sysex = (f: ReturnType<typeof fakeInvoker>, cmd: string) => f.of(cmd).map((c) => hex((c.args as any).data as number[]));

test("LUMI link: program upload, colours in groups of three, keep-alive every 500 ms, end message", async () => {
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const f = fakeInvoker({ midi_list_ports: { outputs: ["Synth Out", "MIDIOUT2 (LUMI Keys BLOCK)"] } });
  setLightsDeps({ invoker: () => f.fn, savedInput: () => "LUMI Keys BLOCK", play: () => ({ key: "C", shift: false }) });
  midiMap.value = { ...midiMap.value, map: { 60: "1", 61: "space", 62: "M01", 63: "8" }, base: "default" };
  chooseProtocol("lumi");
  await syncLights();
  const sent = sysex(f, "lumi_send_sysex");
  assert.deepEqual(sent.slice(0, 8), initMessages("lumi", "").map(hex));
  assert.equal(sent.length, 10, "four keys in two LED messages");
  assert.equal(f.of("midi_send").length, 0, "the back end routes BLOCKS messages itself");
  f.calls.length = 0;
  mock.timers.tick(1500);
  await syncLights();
  assert.deepEqual(sysex(f, "lumi_send_sysex"), Array(3).fill(hex(BLOCKS_KEEPALIVE)));
  f.calls.length = 0;
  await stopLights();
  const end = sysex(f, "lumi_send_sysex");
  assert.equal(end.at(-1), hex(BLOCKS_END));
  assert.equal(end.length, 3, "lights off in two messages, then the end message");
  mock.timers.tick(5000);
  await syncLights();
  assert.equal(f.of("lumi_send_sysex").length, 3, "no keep-alive after the end");
});

test("Lightpad watch: asks at 2.5 s, uploads again 500 ms later; mode events", async () => {
  mock.timers.enable({ apis: ["setTimeout", "setInterval"] });
  const f = fakeInvoker({ midi_list_ports: { outputs: ["Lightpad BLOCK"] } });
  setLightsDeps({ invoker: () => f.fn, savedInput: () => "Lightpad BLOCK", play: () => ({ key: "C", shift: false }) });
  const program = initMessages("lightpad", "").map(hex);
  const pad = () => sysex(f, "lightpad_send_sysex").filter((m) => m !== hex(BLOCKS_KEEPALIVE));
  chooseProtocol("lightpad");
  await syncLights();
  assert.equal(midiMap.value.preset, "lightpad");
  const first = pad();
  assert.deepEqual(first.slice(0, 50), program);
  const lit = first.length - 50;
  assert.ok(lit > 0 && first.slice(50).every((m) => m.length === 23 * 3 - 1), "one state message per pad");
  f.calls.length = 0;
  mock.timers.tick(2499);
  await syncLights();
  assert.deepEqual(pad(), []);
  mock.timers.tick(1);
  await syncLights();
  assert.deepEqual(pad(), [state(253, 0)]);
  mock.timers.tick(500);
  await syncLights();
  assert.deepEqual(pad().slice(1, 51), program, "no answer: the program goes again");
  assert.equal(pad().length, 51 + lit, "and every pad colour after it");

  // A mode of 8 only stops the watch.
  f.calls.length = 0;
  lightpadModeChanged(8);
  mock.timers.tick(10000);
  await syncLights();
  assert.deepEqual(pad(), []);
  // Another mode wants the state messages and the colours again; a newly found block the program.
  lightpadModeChanged(2);
  await syncLights();
  assert.deepEqual(pad().slice(0, 3), [state(254, 4), state(255, 0), state(250, 0)]);
  assert.equal(pad().length, 3 + lit);
  f.calls.length = 0;
  lightpadIndexDiscovered();
  await syncLights();
  assert.deepEqual(pad().slice(0, 50), program);
  // While the block answers, the watch stays quiet.
  f.calls.length = 0;
  lightpadModeChanged(8);
  mock.timers.tick(8000);
  await syncLights();
  assert.deepEqual(pad(), []);
});

test("Lightpad events are ignored without a pad block link", async () => {
  const f = fakeInvoker({ midi_list_ports: { outputs: ["MIDIOUT2 (LUMI Keys BLOCK)"] } });
  setLightsDeps({ invoker: () => f.fn, savedInput: () => "LUMI Keys BLOCK", play: () => ({ key: "C", shift: false }) });
  chooseProtocol("lumi");
  await syncLights();
  f.calls.length = 0;
  lightpadIndexDiscovered();
  lightpadModeChanged(2);
  await syncLights();
  assert.equal(f.calls.length, 0);
});
