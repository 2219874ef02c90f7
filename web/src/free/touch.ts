// Touch mode: the back end's trackpad instrument captures the touchpad and reports each touch as a
// chord part to play; a warning explains the mode before the first use.
import { signal } from "@preact/signals";
import { listen, type Unlisten } from "../shell/ipc";
import type { GroupName } from "./chordTable";
import { type PressRecord, finishAllPresses, pressParts, releasePress } from "./presses";
import { readSetting, writeSetting } from "./storage";
import { audioInvoker, ensureLoaded } from "./store";

export const touchMode = signal({ on: false, cursorGrabbed: false });
export const touchWarning = signal({ open: false, dontShowAgain: false });
/** The notice that no touchpad can be read, with the back end's reason (Linux: no pad, no access). */
export const touchpadNotice = signal({ open: false, reason: "" });

export const TAP_RELEASE_MS = 150;
const BUTTON_PART: Record<string, GroupName> = { S: "bass", L: "low", D: "mid", R: "high" };
export function levelScale(level: unknown): number {
  return level === 1 ? 1.375 : level === 4 ? 0.25 : 1;
}

let pendingAction: (() => Promise<void>) | undefined;
let acknowledged = false;
const touchPresses = new Map<number, PressRecord>();
const tapTimers = new Set<ReturnType<typeof setTimeout>>();
let ignoring = false;
const ignored = new Set<number>();
let enteredByClick = false;
let listener: Unlisten | undefined;
let listening = false;
let unavailableListener: Unlisten | undefined;

let queue: Promise<void> = Promise.resolve();
function enqueue(step: () => Promise<void>): Promise<void> {
  queue = queue.then(step).catch((e) => console.warn("[free-touch]", e));
  return queue;
}

/** Injected event subscription (the shell's events by default). */
let subscribe: (event: string, handler: (payload: unknown) => void) => Promise<Unlisten> = (event, h) => listen(event, (e) => h(e.payload));
export function setTouchSubscribe(fn: typeof subscribe): void {
  subscribe = fn;
}

async function enter(skipWarning: boolean): Promise<void> {
  if (touchMode.value.on) return;
  const fn = audioInvoker();
  if (fn && !skipWarning && !acknowledged && readSetting("touchWarningDismissed") !== "1") {
    touchWarning.value = { open: true, dontShowAgain: false };
    pendingAction = () => enter(true);
    return;
  }
  if (!fn) {
    touchMode.value = { on: true, cursorGrabbed: false };
    ensureLoaded();
    return;
  }
  let grabbed: boolean;
  try {
    if (!listening) {
      listener = await subscribe("trackpad-note", onTrackpadNote);
      listening = true;
    }
    // The back end says before its answer when no touchpad can be read at all.
    if (!unavailableListener) unavailableListener = await subscribe("trackpad-unavailable", onTrackpadUnavailable);
    grabbed = (await fn("start_trackpad_mode", { mode: "piano" })) === true;
  } catch (e) {
    console.warn("[free-touch] start_trackpad_mode failed:", e);
    return;
  }
  ignored.clear();
  ignoring = enteredByClick;
  touchMode.value = { on: true, cursorGrabbed: grabbed };
  if (grabbed) closeTouchpadNotice();
  ensureLoaded();
  if (!grabbed) {
    console.warn(
      "[free-touch] Could not capture the cursor: the touchpad could not be held for this program alone. Check that you are in the input group (reading /dev/input needs it) and that no other program holds the touchpad, then re-enter touch mode.",
    );
  }
}

/** `trackpad-unavailable` {reason}: no touchpad can be read; the notice says why. */
export function onTrackpadUnavailable(payload: unknown): void {
  const reason = typeof payload === "object" && payload !== null ? (payload as { reason?: unknown }).reason : undefined;
  if (typeof reason !== "string" || reason === "") return;
  touchpadNotice.value = { open: true, reason };
}

export function closeTouchpadNotice(): void {
  if (touchpadNotice.value.open) touchpadNotice.value = { open: false, reason: "" };
}

async function leave(): Promise<void> {
  if (!touchMode.value.on) return;
  touchMode.value = { on: false, cursorGrabbed: false };
  closeTouchpadNotice();
  for (const p of touchPresses.values()) releasePress(p, true);
  touchPresses.clear();
  for (const t of tapTimers) clearTimeout(t);
  tapTimers.clear();
  ignored.clear();
  ignoring = false;
  finishAllPresses();
  const fn = audioInvoker();
  if (!fn) return;
  try {
    await fn("stop_trackpad_mode");
  } catch (e) {
    console.warn("[free-touch] stop_trackpad_mode failed:", e);
  }
}

function onMouseUpOnce(): void {
  enteredByClick = false;
  ignoring = false;
}

export function toggleTouchMode(byClick: boolean): Promise<void> {
  if (byClick) {
    enteredByClick = true;
    if (typeof window !== "undefined") window.addEventListener("mouseup", onMouseUpOnce, { once: true });
  }
  return enqueue(() => (touchMode.value.on ? leave() : enter(false)));
}

export function leaveTouchMode(): Promise<void> {
  return enqueue(leave);
}

export function answerTouchWarning(accepted: boolean): void {
  if (!touchWarning.value.open) return;
  const dont = touchWarning.value.dontShowAgain;
  touchWarning.value = { open: false, dontShowAgain: false };
  const action = pendingAction;
  pendingAction = undefined;
  if (!accepted) return;
  acknowledged = true;
  if (dont) writeSetting("touchWarningDismissed", "1");
  if (action) void enqueue(action);
}

export function onTrackpadNote(payload: unknown): void {
  if (!touchMode.value.on || typeof payload !== "object" || payload === null) return;
  const p = payload as { down?: unknown; tid?: unknown; button?: unknown; octave?: unknown; cmd?: unknown; velocity?: unknown };
  const tid = typeof p.tid === "number" ? p.tid : -1;
  if (p.down !== true && ignored.has(tid)) {
    ignored.delete(tid);
    if (ignored.size === 0) {
      ignoring = false;
      enteredByClick = false;
    }
    return;
  }
  if (p.down === true && ignoring) {
    if (tid >= 0) ignored.add(tid);
    return;
  }
  if (p.down !== true) {
    releasePress(touchPresses.get(tid));
    touchPresses.delete(tid);
    return;
  }
  if (p.cmd !== undefined && p.cmd !== "none") return;
  const part = BUTTON_PART[String(p.button)];
  if (!part) return;
  if (tid >= 0) {
    releasePress(touchPresses.get(tid));
    touchPresses.delete(tid);
  }
  const press = pressParts([part], { scale: levelScale(p.velocity), octaveUp: p.octave === true });
  if (tid >= 0) touchPresses.set(tid, press);
  else if (press.count > 0) {
    const t = setTimeout(() => {
      tapTimers.delete(t);
      releasePress(press);
    }, TAP_RELEASE_MS);
    tapTimers.add(t);
  }
}

/** Back to a fresh page (tests). */
export function resetTouch(): Promise<void> {
  touchMode.value = { on: false, cursorGrabbed: false };
  touchWarning.value = { open: false, dontShowAgain: false };
  touchpadNotice.value = { open: false, reason: "" };
  pendingAction = undefined;
  acknowledged = false;
  touchPresses.clear();
  tapTimers.clear();
  ignored.clear();
  ignoring = false;
  enteredByClick = false;
  listener?.();
  listener = undefined;
  listening = false;
  unavailableListener?.();
  unavailableListener = undefined;
  return queue;
}
