// Keyboard play: keys by physical code play chord pads, three scale rows of melody notes and the
// groups of the current chord, and hold shift and the modifier. The held-key table also serves
// MIDI input (ids "midi:" and the note number).
import { signal } from "@preact/signals";
import { getInvoker, insideShell } from "../shell/ipc";
import { isMac, shouldSwallowKey } from "../shell/platform";
import { type GroupName, type RowName, rowNote, scaleRow } from "./chordTable";
import { type PressRecord, finishAllPresses, killAllPresses, pressAllParts, pressChordPad, pressMelodyNote, pressParts, releasePress } from "./presses";
import { closeSavedNotice, discardTake, recorder, toggleRecording } from "./recorder";
import {
  clearModifiers,
  cycleChordTrigger,
  patch,
  patchUi,
  session,
  setModSource,
  setRange,
  setShiftSource,
  toggleFormMode,
  togglePadView,
  transposeKey,
  ui,
} from "./store";
import { answerTouchWarning, leaveTouchMode, toggleTouchMode, touchWarning } from "./touch";
import { backendReachable } from "../shell/connection";

export const hasSectionKey = signal(false);

interface HeldKey {
  code: string;
  press: PressRecord | undefined;
  lit: GroupName[];
}
const held = new Map<string, HeldKey>();

const SHIFT_CODES = new Set(["Digit8", "ShiftLeft", "ShiftRight", "IntlBackslash"]);
const ROWS: Record<RowName, string[]> = {
  bass: ["KeyZ", "KeyX", "KeyC", "KeyV", "KeyB", "KeyN", "KeyM", "Comma", "Period", "Slash"],
  low: ["KeyA", "KeyS", "KeyD", "KeyF", "KeyG", "KeyH", "KeyJ", "KeyK", "KeyL", "Semicolon", "Quote", "Backslash"],
  high: ["KeyQ", "KeyW", "KeyE", "KeyR", "KeyT", "KeyY", "KeyU", "KeyI", "KeyO", "KeyP", "BracketLeft", "BracketRight"],
};
const GROUP_KEYS: Record<string, GroupName[]> = {
  Space: ["bass"],
  ArrowLeft: ["low"],
  ArrowDown: ["mid"],
  ArrowRight: ["high"],
  ArrowUp: ["low", "mid", "high"],
  Enter: ["bass", "low", "mid", "high"],
};
const ALL: GroupName[] = ["bass", "low", "mid", "high"];

/** The row and index a key code plays, or undefined. */
export function rowKey(code: string): { row: RowName; index: number } | undefined {
  if (code === "Backquote" && hasSectionKey.value) return { row: "bass", index: -1 };
  for (const row of ["bass", "low", "high"] as RowName[]) {
    const i = ROWS[row].indexOf(code);
    if (i >= 0) return { row, index: i };
  }
  return undefined;
}

function isShiftLike(code: string): boolean {
  return SHIFT_CODES.has(code) || (code === "Backquote" && !hasSectionKey.value);
}

function isActionCode(code: string): boolean {
  return SHIFT_CODES.has(code) || code === "Digit9" || code === "Digit0" || code === "Minus" || code === "Equal" || /^Digit[1-7]$/.test(code) || code in GROUP_KEYS;
}

function recomputeLit(): void {
  const lit = { bass: false, low: false, mid: false, high: false };
  for (const h of held.values()) for (const g of h.lit) lit[g] = true;
  patchUi({ riffLit: lit });
}

export function heldIds(): string[] {
  return [...held.keys()];
}

export function pressKeyAction(id: string, code: string, fixed?: number): boolean {
  if (!isActionCode(code)) return false;
  if (held.has(id)) return true;
  if (SHIFT_CODES.has(code)) {
    setShiftSource(id, true);
    held.set(id, { code, press: undefined, lit: [] });
  } else if (code === "Digit9") {
    setModSource(id, true);
    held.set(id, { code, press: undefined, lit: [] });
  } else if (code === "Digit0") {
    toggleFormMode();
    held.set(id, { code, press: undefined, lit: [] });
  } else if (code === "Minus" || code === "Equal") {
    const step = session.value.shiftHeld ? 3 : 1;
    transposeKey(code === "Minus" ? -step : step);
    held.set(id, { code, press: undefined, lit: [] });
  } else if (/^Digit[1-7]$/.test(code)) {
    const press = pressChordPad(Number(code.slice(5)), fixed);
    held.set(id, { code, press, lit: ALL });
    recomputeLit();
  } else {
    const groups = GROUP_KEYS[code];
    const press = code === "Enter" ? pressAllParts(fixed) : pressParts(groups, { fixed });
    held.set(id, { code, press, lit: press.count > 0 ? groups : [] });
    recomputeLit();
  }
  return true;
}

export function pressRowNote(id: string, row: RowName, index: number, fixed?: number): void {
  if (held.has(id)) return;
  const r = scaleRow(session.value.key, row);
  const note = index === -1 ? r[0] - (r[7] - r[6]) : rowNote(r, index);
  if (note === undefined) return;
  const press = pressMelodyNote(note, row === "bass", fixed);
  held.set(id, { code: "row:" + row, press, lit: [] });
}

export function pressShiftedChord(id: string, slot: number, fixed?: number): void {
  if (held.has(id)) return;
  setShiftSource(id, true);
  const press = pressChordPad(slot, fixed);
  setShiftSource(id, false);
  held.set(id, { code: "Digit" + slot, press, lit: ALL });
  recomputeLit();
}

export function releaseKey(id: string, force = false): void {
  const h = held.get(id);
  if (!h) return;
  held.delete(id);
  if (SHIFT_CODES.has(h.code) || h.code === "Backquote") setShiftSource(id, false);
  if (h.code === "Digit9") setModSource(id, false);
  releasePress(h.press, force);
  recomputeLit();
}

export function releaseAll(): void {
  for (const [id, h] of held) {
    if (SHIFT_CODES.has(h.code) || h.code === "Backquote") setShiftSource(id, false);
    if (h.code === "Digit9") setModSource(id, false);
  }
  held.clear();
  killAllPresses();
  patchUi({ riffLit: { bass: false, low: false, mid: false, high: false } });
}

export function releaseAllHeld(): void {
  for (const id of [...held.keys()]) if (!id.startsWith("midi:")) releaseKey(id, true);
  finishAllPresses();
}

export function recordIfFree(): void {
  const u = ui.value;
  if (u.menuPageOpen || u.instMenuOpen) return;
  toggleRecording();
}

export function setRangeByCode(code: string): void {
  const map: Record<string, number> = { Digit1: 0, Digit2: 3, Digit3: 1, Digit4: 2 };
  if (code in map) setRange(map[code]);
}

export function isEditableTarget(t: EventTarget | null): boolean {
  const el = t as HTMLElement | null;
  if (!el || typeof el.tagName !== "string") return false;
  const tag = el.tagName.toLowerCase();
  if (tag === "textarea") return true;
  if (tag === "input") {
    const type = ((el as HTMLInputElement).type || "text").toLowerCase();
    return !["range", "checkbox", "radio", "button", "submit", "reset", "color", "file", "image"].includes(type);
  }
  return el.isContentEditable === true;
}

const MODIFIER_KEYS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "Fn", "OS"]);

export function onKeyDown(e: KeyboardEvent): void {
  // Nothing plays while the program is gone (the page says so).
  if (!backendReachable()) return;
  const code = e.code;
  if (code === "IntlBackslash") hasSectionKey.value = true;
  if (code === "CapsLock") {
    patch({ softPedal: e.getModifierState?.("CapsLock") === true });
    return;
  }
  if (touchWarning.value.open) {
    e.preventDefault();
    if (!e.repeat && (code === "Enter" || code === "NumpadEnter")) answerTouchWarning(true);
    else if (!e.repeat && code === "Escape") answerTouchWarning(false);
    return;
  }
  if (code === "Escape") void leaveTouchMode();
  if (isEditableTarget(e.target)) return;
  const r = recorder.value;
  if (r.savedOpen) {
    e.preventDefault();
    if (!MODIFIER_KEYS.has(e.key) && !e.repeat) closeSavedNotice();
    return;
  }
  if (r.saveOpen) {
    e.preventDefault();
    if (!e.repeat && (code === "Escape" || code === "Backspace")) discardTake();
    return;
  }
  const command = e.ctrlKey || e.metaKey;
  if (command && !e.shiftKey && !e.altKey) {
    if (code === "Digit0") {
      e.preventDefault();
      if (!e.repeat) recordIfFree();
      return;
    }
    if (code === "Comma") {
      e.preventDefault();
      if (!e.repeat) patchUi({ menuOpen: true });
      return;
    }
  }
  const u = ui.value;
  if (u.menuPageOpen || u.instMenuOpen) return;
  if (command && e.shiftKey && !e.altKey && (code === "Digit0" || code === "Digit9")) {
    e.preventDefault();
    if (!e.repeat) {
      if (code === "Digit0") toggleRecording();
      else void toggleTouchMode(false);
    }
    return;
  }
  if (command && !e.shiftKey && !e.altKey) {
    if (code === "Digit9") {
      e.preventDefault();
      if (!e.repeat) cycleChordTrigger();
    } else if (/^Digit[1-4]$/.test(code)) {
      e.preventDefault();
      if (!e.repeat) setRangeByCode(code);
    }
    return;
  }
  if (command || e.altKey) return;
  if (code === "Tab") {
    e.preventDefault();
    if (!e.repeat) togglePadView();
    return;
  }
  if (code === "Escape" || code === "Backspace") {
    e.preventDefault();
    if (!e.repeat) releaseAll();
    return;
  }
  const shiftLike = isShiftLike(code);
  const row = shiftLike ? undefined : rowKey(code);
  if (!shiftLike && !row && !isActionCode(code)) return;
  e.preventDefault();
  if (e.repeat || held.has(code)) return;
  if (shiftLike) {
    setShiftSource(code, true);
    held.set(code, { code, press: undefined, lit: [] });
  } else if (row) pressRowNote(code, row.row, row.index);
  else pressKeyAction(code, code);
}

export function onKeyUp(e: KeyboardEvent): void {
  if (e.code === "CapsLock") {
    patch({ softPedal: e.getModifierState?.("CapsLock") === true });
    return;
  }
  releaseKey(e.code);
}

/** Asks the back end once whether the keyboard has the extra key left of Z. */
export async function probeSectionKey(): Promise<void> {
  const fn = insideShell ? getInvoker() : undefined;
  if (!fn) return;
  try {
    if ((await fn("keyboard_has_section_key", {})) === true) hasSectionKey.value = true;
  } catch (e) {
    console.warn("[free keys] keyboard_has_section_key probe failed:", e);
  }
}

export function installKeyboard(win: Window): () => void {
  const swallow = (e: KeyboardEvent) => {
    if (shouldSwallowKey(e, false, isEditableTarget(e.target))) e.preventDefault();
  };
  const upFirst = (e: KeyboardEvent) => {
    if (e.key === "Alt" || e.key === "AltGraph" || e.code === "F10") e.preventDefault();
    onKeyUp(e);
  };
  const blur = () => {
    void leaveTouchMode();
    releaseAllHeld();
    clearModifiers();
  };
  win.addEventListener("keydown", swallow, true);
  win.addEventListener("keydown", onKeyDown);
  win.addEventListener("keyup", upFirst, true);
  win.addEventListener("blur", blur);
  return () => {
    win.removeEventListener("keydown", swallow, true);
    win.removeEventListener("keydown", onKeyDown);
    win.removeEventListener("keyup", upFirst, true);
    win.removeEventListener("blur", blur);
    blur();
  };
}

/** Back to a fresh page (tests). */
export function resetKeyboard(): void {
  held.clear();
  hasSectionKey.value = false;
}

export { isMac };
