// Controller LED feedback: one colour per mapped note, sent as changes in the controller's own
// protocol (plain notes, Launchpad, APC, Fire and Push SysEx, BLOCKS messages).
import { signal } from "@preact/signals";
import type { InvokeFn } from "../shell/ipc";
import { PadColour, slotColour } from "./labels";
import { actionGroup, chordTarget, isFillerNote, loadLayout, midiMap, type LayoutName, type MidiMapState } from "./midiMap";
import { parseKeyName } from "./chordTable";
import { readSetting, writeSetting } from "./storage";

export type Protocol = "off" | "launchpad" | "apc" | "fire" | "push" | "lumi" | "lightpad" | "note";
export const PROTOCOLS: { id: Protocol; label: string }[] = [
  { id: "off", label: "off" },
  { id: "launchpad", label: "launchpad style" },
  { id: "apc", label: "akai apc style" },
  { id: "fire", label: "akai fire style" },
  { id: "push", label: "push style" },
  { id: "lumi", label: "roli lumi style" },
  { id: "lightpad", label: "roli lightpad style" },
  { id: "note", label: "generic style (note colours)" },
];
const PROTOCOL_IDS = new Set<string>(PROTOCOLS.map((p) => p.id));
export const isProtocol = (s: unknown): s is Protocol => typeof s === "string" && PROTOCOL_IDS.has(s);

export type ColourName = "yellow" | "blue" | "red" | "white" | "dimred" | "dimyellow" | "lit" | "off";
const RGB: Record<ColourName, [number, number, number]> = {
  yellow: [127, 100, 0], blue: [0, 64, 127], red: [127, 0, 0], white: [127, 127, 127], dimred: [24, 0, 0], dimyellow: [24, 19, 0], lit: [127, 100, 0], off: [0, 0, 0],
};
const FIRE_RGB: Record<ColourName, [number, number, number]> = { ...RGB, dimyellow: [10, 3, 0] };
const NOTE_VELOCITY: Record<ColourName, number> = { yellow: 13, blue: 45, red: 5, white: 3, dimred: 7, dimyellow: 15, lit: 13, off: 0 };
const PUSH_INDEX: Record<ColourName, number> = { yellow: 120, blue: 125, red: 127, white: 122, dimred: 121, dimyellow: 119, lit: 120, off: 0 };
export const BLOCKS_RGB: Record<ColourName, number> = {
  yellow: 0xffff00, blue: 0x00a0ff, red: 0xff0000, white: 0xffffff, dimred: 0x300000, dimyellow: 0x302600, lit: 0xfefe00, off: 0,
};

// ---- colours ----

/** The colour of every mapped note for the key, shift state and pressed notes. */
export function noteColours(m: MidiMapState, key: string, shiftHeld: boolean, pressed: ReadonlySet<number>): Map<number, ColourName> {
  const out = new Map<number, ColourName>();
  const { minor } = parseKeyName(key);
  for (const [k, a] of Object.entries(m.map)) {
    const note = Number(k);
    const g = actionGroup(a);
    if (a === "none" || (a === "8" && isFillerNote(m.base, note))) out.set(note, "off");
    else if (pressed.has(note)) out.set(note, g === "fn" ? "lit" : "white");
    else if (g === "melody") out.set(note, "dimyellow");
    else if (g === "chord") {
      const t = chordTarget(a, minor)!;
      const c = slotColour(key, t.slot, shiftHeld || t.shift);
      out.set(note, c === PadColour.YELLOW ? "yellow" : c === PadColour.BLUE ? "blue" : c === PadColour.RED ? "red" : "white");
    } else if (g === "fn") out.set(note, "white");
    else out.set(note, "dimred");
  }
  return out;
}

// ---- models ----

export function launchpadModelByte(port: string): { byte: number; mk3: boolean } {
  const l = port.toLowerCase();
  if (/launchpad\s*pro\s+mk3/.test(l)) return { byte: 0x0e, mk3: true };
  if (/launchpad\s*mini\s*mk3/.test(l)) return { byte: 0x0d, mk3: true };
  if (/launchpad\s*x\b/.test(l)) return { byte: 0x0c, mk3: true };
  if (/launchpad\s*mk2/.test(l)) return { byte: 0x18, mk3: false };
  if (/launchpad\s*pro(?!\s*mk3)/.test(l)) return { byte: 0x10, mk3: false };
  return { byte: 0x0d, mk3: true };
}

export function apcModel(port: string): { model: number; header: number; key25: boolean } {
  const l = port.toLowerCase();
  if (/apc\s*64/.test(l)) return { model: 0x53, header: 0x00, key25: false };
  if (/key\s*25/.test(l)) return { model: 0x4e, header: 0x7f, key25: true };
  return { model: 0x4f, header: 0x7f, key25: false };
}

/** The APC palette index nearest an RGB colour (0..127 per channel). */
export function apcPalette([r, g, b]: [number, number, number]): number {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  if (max < 5) return 0;
  if (min > max / 2) return max >= 60 ? 3 : max >= 15 ? 2 : 1;
  if (r >= g && r >= b) return g >= 70 ? 12 : g >= 20 ? 8 : b >= 20 ? 52 : 4;
  if (g >= b) return b >= 40 ? 32 : r / g >= 0.4 ? 16 : 20;
  return r >= 40 ? 44 : g >= 40 ? 32 : 36;
}

// ---- BLOCKS ----

const ROLI = [0xf0, 0x00, 0x21, 0x10, 0x77, 0x00];

export function blocksChecksum(data: readonly number[]): number {
  let s = data.length;
  for (const c of data) s = (s * 3 + c) & 0xff;
  return s & 0x7f;
}

/** Kind 3 in 7 bits, then three 32-bit values, least significant bits first, cut into 7-bit bytes. */
export function packBlocks(values: readonly [number, number, number]): number[] {
  const bits: number[] = [];
  const push = (v: number, n: number) => {
    for (let i = 0; i < n; i++) bits.push(Math.floor(v / 2 ** i) % 2);
  };
  push(3, 7);
  for (const v of values) push(v >>> 0, 32);
  const out: number[] = [];
  for (let i = 0; i < bits.length; i += 7) {
    let b = 0;
    for (let j = 0; j < 7 && i + j < bits.length; j++) b |= bits[i + j] << j;
    out.push(b);
  }
  return out;
}

export function blocksMessage(values: readonly [number, number, number]): number[] {
  const data = packBlocks(values);
  return [...ROLI, ...data, blocksChecksum(data), 0xf7];
}
export const blocksState = (a: number, b: number) => blocksMessage([a, b, 0]);
const fixedBlocks = (bytes: number[]) => [...ROLI, ...bytes, blocksChecksum(bytes), 0xf7];
export const BLOCKS_START = fixedBlocks([0x01, 0x00, 0x00]);
export const BLOCKS_KEEPALIVE = fixedBlocks([0x01, 0x03, 0x00]);
export const BLOCKS_END = fixedBlocks([0x01, 0x02, 0x00]);

// ---- BLOCKS LED programs ----

export type BlocksDevice = "lumi" | "lightpad";

/** Whole upload messages, framing included: 6 packets (1060 bytes) for the keyboard, 46 (8529 bytes) for the pad block. */
export const LUMI_PACKET_SIZES: readonly number[] = [190, 186, 188, 169, 198, 129];
export const LIGHTPAD_PACKET_SIZES: readonly number[] = Array.from({ length: 46 }, (_, i) => (i < 19 ? 186 : 185));
/** Header (manufacturer, device index, kind 02, packet number, 00), checksum and F7 around each packet's data. */
const PACKET_FRAMING = ROLI.length + 3 + 2;

const sizesOf = (d: BlocksDevice) => (d === "lumi" ? LUMI_PACKET_SIZES : LIGHTPAD_PACKET_SIZES);

/**
 * The LED program image of a device, 7-bit bytes: "VLED", the device kind (1 keyboard, 2 pad block),
 * format 1, the colour table (each 24-bit colour as four 7-bit groups, least significant first, in
 * the order of `BLOCKS_COLOURS`), the map from each LED to the key or pad it shows (24 keys; 15 × 15
 * LEDs in 5 × 5 pads of 3 × 3), zeros, and the checksum of everything before it as the last byte.
 */
export const BLOCKS_COLOURS: readonly ColourName[] = ["off", "yellow", "blue", "red", "white", "dimred", "dimyellow", "lit"];
export function programImage(d: BlocksDevice): number[] {
  const total = sizesOf(d).reduce((a, n) => a + n - PACKET_FRAMING, 0);
  const img = [0x56, 0x4c, 0x45, 0x44, d === "lumi" ? 1 : 2, 1];
  for (const c of BLOCKS_COLOURS) {
    const v = BLOCKS_RGB[c];
    img.push(v & 0x7f, (v >> 7) & 0x7f, (v >> 14) & 0x7f, (v >> 21) & 0x7f);
  }
  if (d === "lumi") for (let k = 0; k < 24; k++) img.push(k);
  else for (let y = 0; y < 15; y++) for (let x = 0; x < 15; x++) img.push(5 * Math.floor(y / 3) + Math.floor(x / 3));
  while (img.length < total - 1) img.push(0);
  img.push(blocksChecksum(img));
  return img;
}

/** The upload messages in order: F0 00 21 10 77 00 02 <number from 1> 00 <data> <checksum> F7. */
export function programPackets(d: BlocksDevice): number[][] {
  const img = programImage(d);
  const out: number[][] = [];
  let at = 0;
  sizesOf(d).forEach((size, i) => {
    const body = [0x02, i + 1, 0x00, ...img.slice(at, at + size - PACKET_FRAMING)];
    at += size - PACKET_FRAMING;
    out.push([...ROLI, ...body, blocksChecksum(body), 0xf7]);
  });
  return out;
}

// ---- messages ----

export type Change = [number, ColourName];

export function changeMessages(protocol: Protocol, port: string, changes: readonly Change[]): number[][] {
  const out: number[][] = [];
  switch (protocol) {
    case "note":
      for (const [n, c] of changes) out.push([0x90, n & 0x7f, NOTE_VELOCITY[c]]);
      break;
    case "push":
      for (const [n, c] of changes) if (n >= 36 && n <= 99) out.push([0x90, n, PUSH_INDEX[c]]);
      break;
    case "launchpad": {
      if (changes.length === 0) break;
      const m = launchpadModelByte(port);
      if (m.mk3) {
        const msg = [0xf0, 0x00, 0x20, 0x29, 0x02, m.byte, 0x03];
        for (const [n, c] of changes) msg.push(0x03, n & 0x7f, ...RGB[c]);
        out.push([...msg, 0xf7]);
      } else {
        const msg = [0xf0, 0x00, 0x20, 0x29, 0x02, m.byte, 0x0b];
        for (const [n, c] of changes) msg.push(n >= 91 && n <= 98 ? n + 13 : n, ...RGB[c].map((x) => Math.round(x / 2)));
        out.push([...msg, 0xf7]);
      }
      break;
    }
    case "fire": {
      const pads = changes.filter(([n]) => n >= 54 && n <= 117);
      if (pads.length > 0) {
        const len = 4 * pads.length;
        const msg = [0xf0, 0x47, 0x7f, 0x43, 0x65, (len >> 7) & 0x7f, len & 0x7f];
        for (const [n, c] of pads) msg.push((n - 54) & 0x3f, ...FIRE_RGB[c]);
        out.push([...msg, 0xf7]);
      }
      for (const [n, c] of changes) {
        if (n < 16 || n > 53) continue;
        const v = c === "off" ? (n === 27 ? 16 : 0) : c === "lit" ? 3 : n === 49 || n === 52 ? 1 : n >= 44 ? 2 : 1;
        out.push([0xb0, n, v]);
      }
      break;
    }
    case "apc": {
      const m = apcModel(port);
      const list = m.key25 ? changes.filter(([n]) => n < 40) : changes;
      const sys = list.filter(([n]) => n <= 39);
      if (sys.length > 0) {
        const entries = sys.length === 1 ? [sys[0], sys[0]] : sys;
        const len = 8 * entries.length;
        const msg = [0xf0, 0x47, m.header, m.model, 0x24, (len >> 7) & 0x7f, len & 0x7f];
        for (const [n, c] of entries) {
          const [r, g, b] = RGB[c].map((x) => Math.min(2 * x, 255));
          msg.push(n, n, r >> 7, r & 127, g >> 7, g & 127, b >> 7, b & 127);
        }
        out.push([...msg, 0xf7]);
      }
      for (const [n, c] of list) if (n > 39) out.push([0x90, n & 0x7f, apcPalette(RGB[c])]);
      break;
    }
    case "lumi":
      for (let i = 0; i < changes.length; i += 3) {
        const v = [0, 0, 0] as [number, number, number];
        changes.slice(i, i + 3).forEach(([n, c], j) => (v[j] = (((n + 1) & 0xff) * 0x1000000 + BLOCKS_RGB[c]) >>> 0));
        out.push(blocksMessage(v));
      }
      break;
    case "lightpad":
      for (const [n, c] of changes) if (n >= 0 && n <= 24) out.push(blocksState(n, BLOCKS_RGB[c]));
      break;
  }
  return out;
}

const pushPalette = (index: number, [r, g, b]: [number, number, number]) => [0xf0, 0x00, 0x21, 0x1d, 0x01, 0x01, 0x03, index, r & 127, r >> 7, g & 127, g >> 7, b & 127, b >> 7, 0x00, 0x00, 0xf7];

export function initMessages(protocol: Protocol, port: string): number[][] {
  if (protocol === "launchpad") return [[0xf0, 0x00, 0x20, 0x29, 0x02, launchpadModelByte(port).byte, 0x0e, 0x01, 0xf7]];
  if (protocol === "push")
    return [[0xf0, 0x00, 0x21, 0x1d, 0x01, 0x01, 0x0a, 0x01, 0xf7], pushPalette(120, [254, 200, 0]), pushPalette(121, [48, 0, 0]), pushPalette(119, [48, 38, 0]), [0xf0, 0x00, 0x21, 0x1d, 0x01, 0x01, 0x05, 0xf7]];
  if (protocol === "lumi") return [BLOCKS_START, ...programPackets("lumi"), blocksState(200, 0)];
  if (protocol === "lightpad") return [BLOCKS_START, ...programPackets("lightpad"), blocksState(250, 0), blocksState(254, 4), blocksState(255, 0)];
  return [];
}

export function exitMessages(protocol: Protocol, port: string): number[][] {
  if (protocol === "launchpad") return [[0xf0, 0x00, 0x20, 0x29, 0x02, launchpadModelByte(port).byte, 0x0e, 0x00, 0xf7]];
  if (protocol === "push") return [[0xf0, 0x00, 0x21, 0x1d, 0x01, 0x01, 0x0a, 0x00, 0xf7]];
  if (protocol === "lumi" || protocol === "lightpad") return [BLOCKS_END];
  return [];
}

// ---- output port ----

const norm = (s: string) => s.toLowerCase().replace(/\s+/g, " ").trim();
const words3 = (s: string) => norm(s).split(" ").slice(0, 3).join(" ");

export function findOutputPort(protocol: Protocol, preference: string, outputs: readonly string[]): string | undefined {
  const has = (n: string, w: string) => norm(n).includes(w);
  let cands: string[] = [];
  if (protocol === "launchpad") cands = outputs.filter((n) => has(n, "launchpad") && has(n, "daw"));
  else if (protocol === "apc") cands = outputs.filter((n) => has(n, "apc") && has(n, "control"));
  else if (protocol === "push") {
    const c = outputs.filter((n) => has(n, "push") && !has(n, "control"));
    cands = [...c.filter((n) => has(n, "user")), ...c.filter((n) => !has(n, "user"))];
  } else if (protocol === "fire") cands = outputs.filter((n) => has(n, "fire") && !has(n, "firewire"));
  if (cands.length > 0) return cands.find((n) => words3(n) === words3(preference)) ?? cands[0];
  const p = norm(preference);
  if (p === "") return undefined;
  const eq = outputs.find((n) => norm(n) === p);
  if (eq) return eq;
  if (/\b(out|output)\b/.test(p)) {
    const alt = p.replace(/\boutput\b/g, "input").replace(/\bout\b/g, "in");
    const f = outputs.find((n) => norm(n) === alt);
    if (f) return f;
  }
  const mo = outputs.find((n) => new RegExp("^midiout\\d+ \\(").test(norm(n)) && norm(n).endsWith("(" + p + ")"));
  if (mo) return mo;
  return outputs.find((n) => norm(n).includes(p) || (norm(n).length > 3 && p.includes(norm(n))));
}

// ---- the feedback link ----

export interface LightsState {
  protocol: Protocol;
  port: string;
  pressedTick: number;
}
export const lights = signal<LightsState>({ protocol: "off", port: "", pressedTick: 0 });
const pressed = new Set<number>();

let invoker: () => InvokeFn | undefined = () => undefined;
let savedInput: () => string = () => "";
let playState: () => { key: string; shift: boolean } = () => ({ key: "C", shift: false });
export function setLightsDeps(d: { invoker: () => InvokeFn | undefined; savedInput: () => string; play: () => { key: string; shift: boolean } }): void {
  invoker = d.invoker;
  savedInput = d.savedInput;
  playState = d.play;
}

export function loadLights(): void {
  const p = readSetting("lights");
  if (isProtocol(p)) lights.value = { ...lights.value, protocol: p };
}

const LAYOUT_OF: Partial<Record<Protocol, LayoutName>> = { launchpad: "launchpad", apc: "apc25", fire: "fire", push: "push", lightpad: "lightpad" };

/** The menu's "led protocol" chooser. */
export function chooseProtocol(p: string): void {
  if (!isProtocol(p)) return;
  setProtocolOnly(p);
  const layout = LAYOUT_OF[p];
  if (layout && midiMap.value.preset !== layout) loadLayout(layout);
}
/** Selects a protocol without touching the map (a layout tied to it was loaded). */
export function setProtocolOnly(p: string): void {
  if (!isProtocol(p)) return;
  writeSetting("lights", p);
  lights.value = { ...lights.value, protocol: p };
  void syncLights();
}

export function setLedPort(port: string): void {
  if (port === "" || port === lights.value.port) return;
  lights.value = { ...lights.value, port };
  void syncLights();
}

export function setNotePressed(note: number, on: boolean): void {
  if (pressed.has(note) === on) return;
  if (on) pressed.add(note);
  else pressed.delete(note);
  lights.value = { ...lights.value, pressedTick: lights.value.pressedTick + 1 };
  void syncLights();
}

interface Link {
  id: string;
  protocol: Protocol;
  port: string;
  sent: Map<number, ColourName>;
  keepAlive: ReturnType<typeof setInterval> | undefined;
  /** Pad block only: what the next sync must redo, whether the block told its mode since the last upload, the watch timers. */
  pending: "upload" | "mode" | undefined;
  modeSeen: boolean;
  watch: ReturnType<typeof setTimeout>[];
}

/** When the pad block has not told its mode this long after an upload, it is asked (253, 0); 500 ms later the program goes again. */
export const LIGHTPAD_WATCH_MS: readonly number[] = [2500, 5000, 7500];
export const LIGHTPAD_ANSWER_MS = 500;
let link: Link | undefined;
const found = new Map<string, string>();
let chain: Promise<void> = Promise.resolve();
let shuttingDown = false;

async function send(protocol: Protocol, port: string, msg: number[]): Promise<void> {
  const fn = invoker();
  if (!fn) return;
  const cmd = protocol === "lumi" ? "lumi_send_sysex" : protocol === "lightpad" ? "lightpad_send_sysex" : "midi_send";
  try {
    await fn(cmd, cmd === "midi_send" ? { port, data: msg } : { data: msg });
  } catch (e) {
    console.warn("[free-lights] " + cmd + " failed", e);
  }
}
async function sendAll(protocol: Protocol, port: string, msgs: number[][]): Promise<void> {
  for (const m of msgs) await send(protocol, port, m);
}

async function outputFor(protocol: Protocol): Promise<string | undefined> {
  const pref = lights.value.port || savedInput() || "";
  const key = protocol + "|" + pref;
  const known = found.get(key);
  if (known) return known;
  const fn = invoker();
  if (!fn) return undefined;
  let outputs: string[] = [];
  try {
    const r = (await fn("midi_list_ports")) as { outputs?: unknown };
    if (r && Array.isArray(r.outputs)) outputs = r.outputs.filter((x): x is string => typeof x === "string");
  } catch {
    return undefined;
  }
  const p = findOutputPort(protocol, pref, outputs);
  if (p) found.set(key, p);
  return p;
}

function stopWatch(l: Link): void {
  for (const t of l.watch) clearTimeout(t);
  l.watch = [];
}

function startWatch(l: Link): void {
  stopWatch(l);
  l.modeSeen = false;
  for (const at of LIGHTPAD_WATCH_MS) {
    l.watch.push(
      setTimeout(() => {
        if (link !== l || l.modeSeen || lights.value.protocol !== "lightpad") return;
        // On the sync chain, so the question never lands inside a program upload.
        chain = chain.then(() => send("lightpad", l.port, blocksState(253, 0))).catch(() => {});
        l.watch.push(
          setTimeout(() => {
            if (link !== l || l.modeSeen) return;
            l.pending = "upload";
            void syncLights();
          }, LIGHTPAD_ANSWER_MS),
        );
      }, at),
    );
  }
}

function endTimers(l: Link): void {
  if (l.keepAlive) clearInterval(l.keepAlive);
  l.keepAlive = undefined;
  stopWatch(l);
  l.pending = undefined;
}

/** `lightpad-index-discovered`: the block (re)appeared, so its program goes again. */
export function lightpadIndexDiscovered(): void {
  if (link?.protocol !== "lightpad") return;
  link.pending = "upload";
  void syncLights();
}

/** `lightpad-mode-changed`: the block runs a program; any mode but 8 wants its state messages again. */
export function lightpadModeChanged(mode: unknown): void {
  const l = link;
  if (l?.protocol !== "lightpad" || typeof mode !== "number") return;
  l.modeSeen = true;
  stopWatch(l);
  if (mode === 8) return;
  if (l.pending !== "upload") l.pending = "mode";
  void syncLights();
}

async function syncOnce(): Promise<void> {
  const protocol: Protocol = shuttingDown ? "off" : lights.value.protocol;
  const port = protocol === "off" ? undefined : await outputFor(protocol);
  const id = port ? protocol + "|" + port : undefined;
  if (link && link.id !== id) {
    const old = link;
    link = undefined;
    endTimers(old);
    const offs = [...old.sent].filter(([, c]) => c !== "off").map(([n]) => [n, "off"] as Change);
    await sendAll(old.protocol, old.port, changeMessages(old.protocol, old.port, offs));
    await sendAll(old.protocol, old.port, exitMessages(old.protocol, old.port));
  }
  if (!port) return;
  if (link?.protocol === "lightpad" && link.pending) {
    const l = link;
    const what = l.pending;
    l.pending = undefined;
    l.sent.clear();
    if (what === "upload") {
      await sendAll(protocol, port, initMessages(protocol, port));
      if (link === l) startWatch(l);
    } else await sendAll(protocol, port, [blocksState(254, 4), blocksState(255, 0), blocksState(250, 0)]);
  }
  if (!link) {
    const l: Link = { id: id!, protocol, port, sent: new Map(), keepAlive: undefined, pending: undefined, modeSeen: false, watch: [] };
    link = l;
    await sendAll(protocol, port, initMessages(protocol, port));
    if (protocol === "lumi" || protocol === "lightpad") l.keepAlive = setInterval(() => void send(protocol, port, BLOCKS_KEEPALIVE), 500);
    if (protocol === "lightpad") startWatch(l);
  }
  const cur = link;
  if (!cur) return;
  const { key, shift } = playState();
  const colours = noteColours(midiMap.value, key, shift, pressed);
  const changes: Change[] = [];
  for (const [n, c] of colours) if (cur.sent.get(n) !== c) changes.push([n, c]);
  for (const [n, c] of cur.sent) if (!colours.has(n) && c !== "off") changes.push([n, "off"]);
  for (const [n, c] of changes) {
    if (c === "off" && !colours.has(n)) cur.sent.delete(n);
    else cur.sent.set(n, c);
  }
  if (protocol === "fire" && changes.some(([n]) => n >= 54 && n <= 117)) {
    const have = new Set(changes.map(([n]) => n));
    for (const [n, c] of cur.sent) if (n >= 54 && n <= 117 && !have.has(n)) changes.push([n, c]);
  }
  await sendAll(protocol, port, changeMessages(protocol, port, changes));
}

/** Recomputes and sends; calls are chained so two syncs never interleave. */
export function syncLights(): Promise<void> {
  chain = chain.then(syncOnce, syncOnce).catch(() => {});
  return chain;
}

/** Page end: lights off and the controller's exit messages. */
export function stopLights(): Promise<void> {
  shuttingDown = true;
  return syncLights();
}

/** Back to a fresh page (tests). */
export function resetLights(): void {
  if (link) endTimers(link);
  link = undefined;
  found.clear();
  pressed.clear();
  chain = Promise.resolve();
  shuttingDown = false;
  lights.value = { protocol: "off", port: "", pressedTick: 0 };
}
