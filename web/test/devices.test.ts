import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker, installMemoryStorage } from "./support/fake";
import {
  audioEntries,
  chooseChannel,
  chooseOutputDevice,
  chooseOutputPort,
  chooserSelection,
  filterOutputPorts,
  inputEntries,
  parseDeviceSettings,
  portDisplayName,
  readDeviceSettings,
  resolveOutputPort,
  restoreDevices,
  setDeviceCommands,
  storeDeviceField,
  loadDeviceLists,
} from "../src/free/devices";

let mem: Map<string, string>;
beforeEach(() => {
  mem = installMemoryStorage();
});

test("stored settings are read field by field", () => {
  const cases: [string | null, unknown][] = [
    [null, { audioOut: null, midiIn: null, midiOut: null, midiOutChannel: 1 }],
    ["not json", { audioOut: null, midiIn: null, midiOut: null, midiOutChannel: 1 }],
    ['{"audioOut":"","midiIn":5,"midiOut":"","midiOutChannel":0}', { audioOut: null, midiIn: null, midiOut: "", midiOutChannel: 1 }],
    ['{"audioOut":"hw","midiIn":"Keys","midiOut":"X","midiOutChannel":16}', { audioOut: "hw", midiIn: "Keys", midiOut: "X", midiOutChannel: 16 }],
    ['{"midiOutChannel":17}', { audioOut: null, midiIn: null, midiOut: null, midiOutChannel: 1 }],
    ['{"midiOutChannel":2.5}', { audioOut: null, midiIn: null, midiOut: null, midiOutChannel: 1 }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseDeviceSettings(text), want, String(text));
});

test("display names drop the port suffix and a repeated model word", () => {
  const cases: [string, string][] = [
    ["Launchpad Mini MK3 LPMiniMK3 MIDI In", "Launchpad Mini MK3"],
    ["  Velmora Out  ", "Velmora Out"],
    ["Keystation 49 MIDI out", "Keystation 49"],
    ["APC Key 25 DAW In", "APC Key 25"],
    ["MIDI In", "MIDI In"],
    ["Nord Stage (NordStage)", "Nord Stage (NordStage)"],
    ["Arturia KeyLab Essential", "Arturia KeyLab Essential"],
  ];
  for (const [name, want] of cases) assert.equal(portDisplayName(name), want, name);
});

test("controller ports are filtered out and own ports come first", () => {
  const ports = ["Synth A", "Launchpad X LPX DAW Out", "Launchpad X LPX MIDI Out", "APC40 Control", "Push 2", "Push 2 Control", "APC Key 25 Keys", "Velmora Out"];
  assert.deepEqual(filterOutputPorts(ports), ["Velmora Out", "Synth A", "Push 2 Control"]);
});

test("the output port resolves to the stored one, else the own port, else all", () => {
  const names = ["Synth", "Velmora Out"];
  assert.equal(resolveOutputPort("", names), null);
  assert.equal(resolveOutputPort("Synth", names), "Synth");
  assert.equal(resolveOutputPort("Gone", names), "Velmora Out");
  assert.equal(resolveOutputPort(null, names), "Velmora Out");
  assert.equal(resolveOutputPort("Gone", ["Synth"]), null);
});

test("a port in both input lists is shown once, as virtual", () => {
  const e = inputEntries(["Keys MIDI In", "Both"], ["Both", "Velmora In"]);
  assert.deepEqual(e.map((x) => x.label), ["in: all real ports", "in: Velmora In (virtual)", "in: Keys", "in: Both (virtual)"]);
});

test("first start restores all inputs, the own output port and channel 1, without an output device", async () => {
  const f = fakeInvoker({ get_midi_ports: ["Synth", "Velmora Out"] });
  setDeviceCommands({ inside: true, invoker: () => f.fn });
  await restoreDevices();
  assert.deepEqual(f.calls, [
    { cmd: "set_midi_input_port", args: { port: null } },
    { cmd: "refresh_midi_ports", args: undefined },
    { cmd: "get_midi_ports", args: undefined },
    { cmd: "set_midi_output_port", args: { port: "Velmora Out" } },
    { cmd: "free_set_midi_out_channel", args: { channel: 1 } },
  ]);
});

test("a stored empty output keeps all ports and skips the port list", async () => {
  mem.set("velmora-free.devices", JSON.stringify({ audioOut: "hw:1", midiIn: "Keys", midiOut: "", midiOutChannel: 3 }));
  const f = fakeInvoker();
  setDeviceCommands({ inside: true, invoker: () => f.fn });
  await restoreDevices();
  assert.deepEqual(f.names(), ["set_output_device", "set_midi_input_port", "free_set_midi_out_channel"]);
  assert.deepEqual(f.calls[0].args, { name: "hw:1" });
  assert.deepEqual(f.calls[2].args, { channel: 3 });
});

test("choices are stored and sent; failures warn and keep the stored choice", async () => {
  const f = fakeInvoker({ set_midi_output_port: new Error("no such port") });
  setDeviceCommands({ inside: true, invoker: () => f.fn });
  const w = captureWarnings();
  try {
    await chooseOutputPort(null);
    await chooseChannel(0);
  } finally {
    w.restore();
  }
  assert.deepEqual(readDeviceSettings(), { audioOut: null, midiIn: null, midiOut: "", midiOutChannel: 1 });
  assert.deepEqual(f.of("free_set_midi_out_channel")[0].args, { channel: 1 });
  assert.deepEqual(w.lines, ["[free-devices] set_midi_output_port failed no such port"]);
});

test("outside the shell nothing is sent and the lists are empty", async () => {
  const f = fakeInvoker({ list_output_devices: ["a"] });
  setDeviceCommands({ inside: false, invoker: () => f.fn });
  await restoreDevices();
  const lists = await loadDeviceLists();
  assert.deepEqual(lists, { outputs: [], current: null, noDevice: false, inputs: { real: [], virtual: [] }, outPorts: [] });
  assert.equal(f.calls.length, 0);
});

test("the menu's choosers take the current device and the resolved filtered port", async () => {
  const f = fakeInvoker({ list_output_devices: ["a", 3, "b"], get_output_device: "b", get_midi_ports: ["Launchpad X", "Velmora Out"], get_midi_input_ports: new Error("x") });
  setDeviceCommands({ inside: true, invoker: () => f.fn });
  const w = captureWarnings();
  const lists = await loadDeviceLists();
  w.restore();
  assert.deepEqual(lists.outputs, ["a", "b"]);
  assert.deepEqual(lists.inputs, { real: [], virtual: [] });
  const sel = chooserSelection(lists, readDeviceSettings());
  assert.deepEqual(sel, { audio: "b", input: null, output: "Velmora Out", channel: 1 });
});

test("with no output device found the audio row says so and offers no null output", async () => {
  storeDeviceField("audioOut", "USB DAC");
  const cases = [
    { status: { device: "Null output (no audio device)", noDevice: true }, noDevice: true, audio: null, label: "no output device found" },
    { status: { device: "USB DAC", noDevice: false }, noDevice: false, audio: "USB DAC", label: "system default" },
    { status: new Error("unknown command"), noDevice: false, audio: "USB DAC", label: "system default" },
  ];
  for (const c of cases) {
    const f = fakeInvoker({ list_output_devices: ["Null output (no audio device)"], get_output_device: null, get_audio_output_status: c.status });
    setDeviceCommands({ inside: true, invoker: () => f.fn });
    const w = captureWarnings();
    const lists = await loadDeviceLists();
    w.restore();
    assert.equal(lists.noDevice, c.noDevice);
    assert.equal(chooserSelection(lists, readDeviceSettings()).audio, c.audio);
    assert.deepEqual(audioEntries(lists.outputs, lists.noDevice), [{ value: null, label: c.label }]);
  }
});

test("an output choice the back end could not keep answers its error; a kept one answers null", async () => {
  const warn = captureWarnings();
  try {
    const f = fakeInvoker({ set_output_device: new Error("modeSetup_audioOutputDevice not saved for the next start: not a JSON object") });
    setDeviceCommands({ inside: true, invoker: () => f.fn });
    assert.equal(await chooseOutputDevice("hw:1"), "modeSetup_audioOutputDevice not saved for the next start: not a JSON object");
    assert.equal(readDeviceSettings().audioOut, "hw:1");
    const g = fakeInvoker();
    setDeviceCommands({ inside: true, invoker: () => g.fn });
    assert.equal(await chooseOutputDevice("hw:2"), null);
  } finally {
    warn.restore();
  }
});
