// MIDI input: `midi-input` events through the sustain pedal, Launchpad side buttons, per-port
// velocity tracking, the MIDI map and direct play. Holds use the ids "midi:" + note.
import { parseKeyName } from "./chordTable";
import { pressKeyAction, pressRowNote, pressShiftedChord, recordIfFree, releaseAll, releaseKey, setRangeByCode } from "./keyboard";
import { chordTarget, melodyTarget, actionGroup, midiMap } from "./midiMap";
import { type PressRecord, pressVelocities, releasePress, startPress } from "./presses";
import { clampVelocity, cycleChordTrigger, session } from "./store";

export interface MidiInputPayload {
  timestamp?: number;
  status: number;
  note: number;
  velocity: number;
  port?: string;
  channel?: number;
}

/** Launchpad models found in a port name (first match wins). */
export type LaunchpadModel = "lp_pro_mk3" | "lp_mini_mk3" | "lp_x" | "lp_mk2" | "lp_pro_mk1";
export function launchpadModel(port: string): LaunchpadModel | undefined {
  const l = port.toLowerCase();
  if (!l.includes("launchpad")) return undefined;
  if (/launchpad\s*pro\s+mk3/.test(l)) return "lp_pro_mk3";
  if (/launchpad\s*mini\s*mk3/.test(l)) return "lp_mini_mk3";
  if (/launchpad\s*x\b/.test(l)) return "lp_x";
  if (/launchpad\s*mk2/.test(l)) return "lp_mk2";
  if (/launchpad\s*pro(?!\s*mk3)/.test(l)) return "lp_pro_mk1";
  return "lp_mini_mk3";
}

export interface LedHooks {
  setPort(port: string): void;
  setPressed(note: number, pressed: boolean): void;
}
let leds: LedHooks = { setPort: () => {}, setPressed: () => {} };
export function setLedHooks(h: LedHooks): void {
  leds = h;
}

const held = new Set<number>();
const deferred = new Set<number>();
const mapped = new Set<number>();
const direct = new Map<number, PressRecord>();
const ports = new Map<string, { first: number; varied: boolean; count: number }>();
let sustain = false;

const id = (note: number) => "midi:" + note;

/** The velocity to use, or undefined for the page's own velocities. */
export function trackVelocity(port: string, v: number): number | undefined {
  let p = ports.get(port);
  if (!p) {
    p = { first: v, varied: false, count: 0 };
    ports.set(port, p);
  }
  p.count++;
  if (v !== p.first) p.varied = true;
  if (p.varied) return v;
  if (v === 127 || p.count >= 3) return undefined;
  return v;
}

function releaseNote(note: number): void {
  if (mapped.has(note)) {
    mapped.delete(note);
    releaseKey(id(note));
    return;
  }
  const p = direct.get(note);
  direct.delete(note);
  if (p) releasePress(p);
}

const KEY_CODES: Record<string, string> = {
  "1": "Digit1", "2": "Digit2", "3": "Digit3", "4": "Digit4", "5": "Digit5", "6": "Digit6", "7": "Digit7",
  "8": "Digit8", "9": "Digit9", "0": "Digit0", "-": "Minus", "=": "Equal",
  space: "Space", left: "ArrowLeft", down: "ArrowDown", right: "ArrowRight", up: "ArrowUp", enter: "Enter",
};

/** Applies the map to a note-on; false when the note has no action. */
function applyMap(note: number, velocity: number | undefined): boolean {
  const a = midiMap.value.map[note];
  if (a === undefined) return false;
  if (/^cmd[1-4]$/.test(a)) {
    setRangeByCode("Digit" + a.slice(3));
    return true;
  }
  if (a === "esc") return releaseAll(), true;
  if (a === "cmd0") return recordIfFree(), true;
  if (a === "cmd9") return cycleChordTrigger(), true;
  if (a === "none") return true;
  mapped.add(note);
  const { minor } = parseKeyName(session.value.key);
  if (a.startsWith("^")) {
    const t = chordTarget(a, minor);
    if (t) pressShiftedChord(id(note), t.slot, velocity);
    return true;
  }
  const m = melodyTarget(a);
  if (m) {
    pressRowNote(id(note), m.row, m.index, velocity);
    return true;
  }
  const code = KEY_CODES[a];
  if (code) pressKeyAction(id(note), code, velocity);
  return true;
}

function noteOn(note: number, vel: number, port: string): void {
  if (held.has(note) && mapped.has(note)) return;
  if (deferred.has(note)) {
    deferred.delete(note);
    releaseNote(note);
  }
  held.add(note);
  leds.setPressed(note, true);
  const velocity = trackVelocity(port, vel);
  if (!midiMap.value.direct && applyMap(note, velocity)) return;
  const old = direct.get(note);
  if (old) releasePress(old);
  const v = clampVelocity(pressVelocities(1, "treble", false, velocity ?? (session.value.humanise ? undefined : 80))[0]);
  direct.set(note, startPress("melody", { kind: "note", note }, [v]));
}

function noteOff(note: number): void {
  held.delete(note);
  leds.setPressed(note, false);
  const a = midiMap.value.map[note];
  const fn = !midiMap.value.direct && a !== undefined && actionGroup(a) === "fn";
  if (sustain && !fn) deferred.add(note);
  else releaseNote(note);
}

/** Processes one `midi-input` payload. */
export function handleMidiInput(p: MidiInputPayload | null | undefined): void {
  if (!p || typeof p.status !== "number" || typeof p.note !== "number") return;
  const kind = p.status & 0xf0;
  const port = typeof p.port === "string" ? p.port : "";
  const vel = typeof p.velocity === "number" ? p.velocity : 0;
  let note = p.note;
  let on: boolean;
  if (kind === 0xb0) {
    if (note === 64) {
      const down = vel >= 64;
      if (down === sustain) return;
      sustain = down;
      if (!down) {
        for (const n of [...deferred]) if (!held.has(n)) releaseNote(n);
        deferred.clear();
      }
      return;
    }
    const model = launchpadModel(port);
    if (!model) return;
    if (model === "lp_mk2" && note >= 104 && note <= 111) note -= 13;
    const button = (note >= 91 && note <= 99) || (note >= 19 && note <= 89 && note % 10 === 9);
    if (!button) return;
    if (vel !== 0 && midiMap.value.map[note] === undefined) return;
    on = vel > 0;
  } else if (kind === 0x90) on = vel > 0;
  else if (kind === 0x80) on = false;
  else return;
  if (port !== "") leds.setPort(port);
  if (on) noteOn(note, vel, port);
  else noteOff(note);
}

/** Page end: every MIDI hold released and the state forgotten. */
export function stopMidiInput(): void {
  ports.clear();
  for (const n of mapped) releaseKey(id(n));
  held.clear();
  deferred.clear();
  mapped.clear();
  direct.clear();
  sustain = false;
}
