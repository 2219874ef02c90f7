// Audio output and MIDI port selection: the stored choices, the port names shown to the player,
// and the commands that hand the choices to the back end (again at every start).
import { insideShell, type InvokeFn } from "../shell/ipc";
import { readSetting, writeSetting } from "./storage";

export interface DeviceSettings {
  audioOut: string | null;
  midiIn: string | null;
  /** "" selects every output port; null means never chosen. */
  midiOut: string | null;
  midiOutChannel: number;
}

const KEY = "devices";

export function defaultDeviceSettings(): DeviceSettings {
  return { audioOut: null, midiIn: null, midiOut: null, midiOutChannel: 1 };
}

const nonEmpty = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export function validChannel(v: unknown): number {
  return typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 16 ? v : 1;
}

/** Parses the stored text; anything unreadable gives the defaults field by field. */
export function parseDeviceSettings(text: string | null): DeviceSettings {
  if (text === null) return defaultDeviceSettings();
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return defaultDeviceSettings();
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return defaultDeviceSettings();
  const o = v as Record<string, unknown>;
  return {
    audioOut: nonEmpty(o.audioOut),
    midiIn: nonEmpty(o.midiIn),
    midiOut: typeof o.midiOut === "string" ? o.midiOut : null,
    midiOutChannel: validChannel(o.midiOutChannel),
  };
}

export function readDeviceSettings(): DeviceSettings {
  return parseDeviceSettings(readSetting(KEY));
}

/** Reads the stored settings, replaces one field and writes the whole object back. */
export function storeDeviceField<K extends keyof DeviceSettings>(field: K, value: DeviceSettings[K]): void {
  const s = readDeviceSettings();
  s[field] = value;
  writeSetting(KEY, JSON.stringify(s));
}

/** The program's own loopback ports ("Velmora Out", "Velmora In"). */
export function isOwnPort(name: string): boolean {
  return name.toLowerCase().includes("velmora");
}

/** Own ports first, the rest in their order. */
export function ownPortsFirst(names: readonly string[]): string[] {
  return [...names.filter(isOwnPort), ...names.filter((n) => !isOwnPort(n))];
}

/** Controller lighting and note ports that are never offered as the output. */
export function isHiddenOutputPort(name: string): boolean {
  const l = name.toLowerCase();
  const has = (w: string) => l.includes(w);
  if (has("launchpad") && has("daw")) return true;
  if (has("apc") && has("control")) return true;
  if (has("push") && !has("control")) return true;
  if (has("launchpad") && !has("daw")) return true;
  if (has("apc") && has("keys")) return true;
  return false;
}

export function filterOutputPorts(names: readonly string[]): string[] {
  return ownPortsFirst(names.filter((n) => !isHiddenOutputPort(n)));
}

/** The name shown for a port: without a trailing "MIDI In"/"DAW Out" and a repeated model word. */
export function portDisplayName(name: string): string {
  const full = name.trim();
  let s = full.replace(/\s+(midi|daw)\s+(in|out)$/i, "").trim();
  const words = s.split(/\s+/).filter((w) => w !== "");
  if (words.length >= 2) {
    const last = words[words.length - 1];
    if (last.length >= 4 && !/[()[\]{}]/.test(last)) {
      const ll = last.toLowerCase();
      const hits = words.slice(0, -1).filter((w) => w.length >= 2 && ll.includes(w.toLowerCase())).length;
      if (hits >= 2) s = words.slice(0, -1).join(" ");
    }
  }
  return s === "" ? full : s;
}

/** The output port for a stored value: "" → all ports (null); a listed name; else the first own port. */
export function resolveOutputPort(stored: string | null, names: readonly string[]): string | null {
  if (stored === "") return null;
  if (stored !== null && names.includes(stored)) return stored;
  return names.find(isOwnPort) ?? null;
}

export interface ChooserEntry<T> {
  value: T;
  label: string;
}

/** Entries of the input chooser: all real ports, real-only ports, then virtual ones marked. */
export function inputEntries(real: readonly string[], virt: readonly string[]): ChooserEntry<string | null>[] {
  const out: ChooserEntry<string | null>[] = [{ value: null, label: "in: all real ports" }];
  const ports: ChooserEntry<string>[] = [];
  for (const n of real) if (!virt.includes(n)) ports.push({ value: n, label: "in: " + portDisplayName(n) });
  for (const n of virt) ports.push({ value: n, label: "in: " + portDisplayName(n) + " (virtual)" });
  return [...out, ...ports.filter((p) => isOwnPort(p.value)), ...ports.filter((p) => !isOwnPort(p.value))];
}

export function outputEntries(names: readonly string[]): ChooserEntry<string | null>[] {
  return [{ value: null, label: "out: all ports" }, ...filterOutputPorts(names).map((n) => ({ value: n, label: "out: " + portDisplayName(n) }))];
}

/** The back end's silent stand-in when the system has no output device; never offered as a choice. */
export const NULL_OUTPUT_NAME = "Null output (no audio device)";
export const NO_OUTPUT_LABEL = "no output device found";

/** Entries of the audio chooser; with no device found its default entry says so. */
export function audioEntries(devices: readonly string[], noDevice = false): ChooserEntry<string | null>[] {
  const real = devices.filter((d) => d !== NULL_OUTPUT_NAME);
  return [{ value: null, label: noDevice ? NO_OUTPUT_LABEL : "system default" }, ...real.map((d) => ({ value: d, label: d }))];
}

export function channelEntries(): ChooserEntry<number>[] {
  return Array.from({ length: 16 }, (_, i) => ({ value: i + 1, label: "ch " + (i + 1) }));
}

// ---- commands ----

export interface DeviceCommands {
  invoker(): InvokeFn | undefined;
  inside: boolean;
}
let access: DeviceCommands = { invoker: () => undefined, inside: insideShell };

/** Installs the command access (the root view gives the shell's; tests a fake). */
export function setDeviceCommands(a: DeviceCommands): void {
  access = a;
}

async function run(command: string, args?: Record<string, unknown>): Promise<{ ok: true; value: unknown } | { ok: false; error?: string }> {
  if (!access.inside) return { ok: false };
  const fn = access.invoker();
  if (!fn) return { ok: false };
  try {
    return { ok: true, value: await fn(command, args) };
  } catch (e) {
    console.warn("[free-devices] " + command + " failed", e);
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

export async function listOutputDevices(): Promise<string[]> {
  const r = await run("list_output_devices");
  return r.ok ? texts(r.value) : [];
}

export async function currentOutputDevice(): Promise<string | null> {
  const r = await run("get_output_device");
  return r.ok ? nonEmpty(r.value) : null;
}

/** Whether the back end plays into its silent null output because no output device was found. */
export async function outputDeviceMissing(): Promise<boolean> {
  const r = await run("get_audio_output_status");
  if (!r.ok || typeof r.value !== "object" || r.value === null) return false;
  return (r.value as Record<string, unknown>).noDevice === true;
}

/** Hands the choice to the back end; answers the back end's error when it could not keep the choice
 *  for the next start (the choice still holds for this run), else null. */
export async function chooseOutputDevice(name: string | null): Promise<string | null> {
  storeDeviceField("audioOut", name);
  const r = await run("set_output_device", { name });
  return r.ok ? null : (r.error ?? null);
}

export async function listInputPorts(): Promise<{ real: string[]; virtual: string[] }> {
  if (!access.inside) return { real: [], virtual: [] };
  await run("refresh_midi_input");
  const [real, virt] = await Promise.all([run("get_midi_input_ports"), run("get_midi_virtual_input_ports")]);
  return { real: real.ok ? texts(real.value) : [], virtual: virt.ok ? texts(virt.value) : [] };
}

export async function chooseInputPort(port: string | null): Promise<void> {
  storeDeviceField("midiIn", port);
  await run("set_midi_input_port", { port });
}

export async function listOutputPorts(): Promise<string[]> {
  if (!access.inside) return [];
  await run("refresh_midi_ports");
  const r = await run("get_midi_ports");
  return r.ok ? texts(r.value) : [];
}

export async function chooseOutputPort(port: string | null): Promise<void> {
  storeDeviceField("midiOut", port ?? "");
  await run("set_midi_output_port", { port });
}

export async function chooseChannel(value: unknown): Promise<void> {
  const channel = validChannel(value);
  storeDeviceField("midiOutChannel", channel);
  await run("free_set_midi_out_channel", { channel });
}

/** Gives the stored choices to the back end again (page start, inside the shell only). */
export async function restoreDevices(): Promise<void> {
  if (!access.inside) return;
  const s = readDeviceSettings();
  if (s.audioOut !== null) await run("set_output_device", { name: s.audioOut });
  await run("set_midi_input_port", { port: s.midiIn });
  if (s.midiOut !== "") {
    const ports = await listOutputPorts();
    await run("set_midi_output_port", { port: resolveOutputPort(s.midiOut, ports) });
  }
  await run("free_set_midi_out_channel", { channel: s.midiOutChannel });
}

export interface DeviceLists {
  outputs: string[];
  current: string | null;
  /** The output plays into the silent null output: no output device was found. */
  noDevice: boolean;
  inputs: { real: string[]; virtual: string[] };
  outPorts: string[];
}

/** What the menu loads on opening, in parallel. */
export async function loadDeviceLists(): Promise<DeviceLists> {
  const [outputs, current, noDevice, inputs, outPorts] = await Promise.all([
    listOutputDevices(),
    currentOutputDevice(),
    outputDeviceMissing(),
    listInputPorts(),
    listOutputPorts(),
  ]);
  return { outputs, current, noDevice, inputs, outPorts };
}

/** The values the choosers show for freshly loaded lists. */
export function chooserSelection(lists: DeviceLists, s: DeviceSettings) {
  const filtered = filterOutputPorts(lists.outPorts);
  return {
    // With no device found the row shows that, whatever was chosen before.
    audio: lists.noDevice ? null : (lists.current ?? s.audioOut),
    input: s.midiIn,
    output: resolveOutputPort(s.midiOut, filtered),
    channel: s.midiOutChannel,
  };
}
