// The recorder and looper: one control records a take as audio (the back end's recording) and as
// the played presses (the free-chord take); on stop the back end loops what was played and the page
// asks for a name and which files to keep.
import { signal } from "@preact/signals";
import { forgetPresses, setRecorderHooks } from "./presses";
import { PadColour } from "./labels";
import { backendReachable } from "../shell/connection";
import { audioInvoker, sendAudio, session } from "./store";

export interface Artifact {
  key: "master" | "midi";
  label: string;
  checked: boolean;
  color: string;
}

export interface RecorderState {
  active: boolean;
  armed: boolean;
  looping: boolean;
  error: string;
  errorShown: boolean;
  saveOpen: boolean;
  savePending: boolean;
  saveName: string;
  saveArtifacts: Artifact[];
  saveError: string;
  savedOpen: boolean;
  savedPath: string | undefined;
}

const initial = (): RecorderState => ({
  active: false,
  armed: false,
  looping: false,
  error: "",
  errorShown: false,
  saveOpen: false,
  savePending: false,
  saveName: "",
  saveArtifacts: [],
  saveError: "",
  savedOpen: false,
  savedPath: undefined,
});

export const recorder = signal<RecorderState>(initial());
const set = (p: Partial<RecorderState>) => (recorder.value = { ...recorder.value, ...p });

export const BANNER_MS = 8000;
export const MSG_START = "recording could not start";
export const MSG_AUDIO = "the audio could not be saved";
export const MSG_MIDI = "the midi file could not be saved";
export const MSG_TAKE = "the take could not be saved";
export const MSG_REVEAL = "could not open the folder";
export const MSG_DISK_FULL = "the disk is full: the recording stopped";
export const MSG_WRITE_STOPPED = "the audio could not be written: the recording stopped";

const pad = (n: number) => String(n).padStart(2, "0");
export function takeName(d = new Date()): string {
  return `velmora free ${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}-${pad(d.getMinutes())}-${pad(d.getSeconds())}`;
}

let bannerTimer: ReturnType<typeof setTimeout> | undefined;
export function showRecorderError(untilClosed = false): void {
  if (bannerTimer !== undefined) clearTimeout(bannerTimer);
  bannerTimer = undefined;
  set({ errorShown: true });
  if (untilClosed) return;
  bannerTimer = setTimeout(() => {
    bannerTimer = undefined;
    set({ errorShown: false });
  }, BANNER_MS);
}
export function hideRecorderError(): void {
  if (bannerTimer !== undefined) clearTimeout(bannerTimer);
  bannerTimer = undefined;
  set({ errorShown: false });
}

export function disarm(): void {
  if (recorder.value.armed) set({ armed: false });
}

export function loopEnded(): void {
  const r = recorder.value;
  set({ looping: false, ...(r.savePending ? { savePending: false, saveOpen: true } : {}) });
}

export function stopLoop(): void {
  if (recorder.value.looping) sendAudio("free_loop_stop");
  loopEnded();
}

let rememberedName: string | undefined;

export async function startTake(): Promise<void> {
  const fn = audioInvoker();
  const r = recorder.value;
  if (!fn || r.active || r.saveOpen || r.savedOpen) return;
  if (r.savePending) {
    stopLoop();
    return;
  }
  stopLoop();
  const name = takeName();
  set({ error: "" });
  try {
    await fn("start_audio_recording", { takeId: name, stems: ["master"], armed: true });
  } catch (e) {
    console.warn("[free-rec] start failed:", e);
    set({ error: MSG_START });
    showRecorderError();
    return;
  }
  rememberedName = name;
  sendAudio("free_take_start");
  hideRecorderError();
  set({ active: true, armed: true });
}

let stopping = false;

export async function stopTake(): Promise<void> {
  const fn = audioInvoker();
  if (!fn || !recorder.value.active || stopping) return;
  stopping = true;
  try {
    await stopRunningTake(fn);
  } finally {
    stopping = false;
  }
}

async function stopRunningTake(fn: NonNullable<ReturnType<typeof audioInvoker>>): Promise<void> {
  forgetPresses();
  sendAudio("free_kill_all");
  let result: unknown;
  try {
    result = await fn("free_take_stop");
    if (result === true) set({ looping: true });
  } catch (e) {
    console.warn("[free-rec] take stop failed:", e);
  }
  const name = rememberedName ?? takeName();
  rememberedName = undefined;
  set({ active: false, armed: false });
  if (result === "armed") {
    try {
      await fn("cancel_audio_recording");
    } catch (e) {
      console.warn("[free-rec] cancel failed:", e);
    }
    return;
  }
  let audioSaved = false;
  let saveError = "";
  try {
    const summary = (await fn("stop_audio_recording", { bpm: null, labels: {}, midiBytes: null, looping: true, chords: [], trimToMs: null })) as
      | { files?: unknown }
      | null;
    audioSaved = Array.isArray(summary?.files) && summary!.files.length > 0;
  } catch (e) {
    console.warn("[free-rec] stop failed:", e);
    saveError = MSG_AUDIO;
  }
  const saveArtifacts: Artifact[] = [];
  if (audioSaved) saveArtifacts.push({ key: "master", label: "audio", checked: true, color: PadColour.WHITE });
  saveArtifacts.push({ key: "midi", label: "midi", checked: true, color: PadColour.GREY });
  set({ saveName: name, saveArtifacts, saveError, ...(recorder.value.looping ? { savePending: true } : { saveOpen: true }) });
}

export function toggleRecording(): void {
  const r = recorder.value;
  if (r.active) void stopTake();
  else if (r.looping || r.savePending) stopLoop();
  else void startTake();
}

export function setArtifactChecked(key: string, checked: boolean): void {
  set({ saveArtifacts: recorder.value.saveArtifacts.map((a) => (a.key === key ? { ...a, checked } : a)) });
}

/** The last path component (split at "/" or "\", empty parts dropped). */
export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : "";
}

export async function saveTake(typed: string): Promise<void> {
  const r = recorder.value;
  if (!r.saveOpen) return;
  const fn = audioInvoker();
  const name = typed.trim() || r.saveName;
  // Audio the back end could not describe (its stop failed) was never offered: it is kept as it
  // is on disk rather than thrown away unasked.
  const audio = r.saveArtifacts.some((a) => a.key === "master" && a.checked) || audioUnasked(r);
  const midi = r.saveArtifacts.some((a) => a.key === "midi" && a.checked);
  set({ saveOpen: false });
  stopLoop();
  if (!fn) return;
  let savedPath: string | undefined;
  let message = "";
  if (audio) {
    try {
      const p = await fn("finalize_audio_take", { name, drop: [] });
      if (typeof p === "string") savedPath = p;
    } catch (e) {
      console.warn("[free-rec] audio save failed:", e);
      message = MSG_AUDIO;
    }
  } else {
    try {
      await fn("cancel_audio_recording");
    } catch (e) {
      console.warn("[free-rec] cancel failed:", e);
    }
  }
  if (midi) {
    // With the audio saved, the MIDI file is named after the take's folder and written into it.
    const folder = savedPath;
    const base = folder ? lastPathComponent(folder) : name;
    try {
      const p = await fn("free_take_save", { filename: base + ".mid", key: session.value.key, folder: folder ?? null });
      if (!savedPath && typeof p === "string") savedPath = p;
    } catch (e) {
      console.warn("[free-rec] MIDI save failed:", e);
      message = message === MSG_AUDIO ? MSG_TAKE : MSG_MIDI;
    }
  }
  if (message) {
    set({ error: message });
    showRecorderError();
  }
  if (savedPath) set({ savedPath, savedOpen: true });
}

/** The take's audio was not offered because the back end's stop failed: what it holds is unknown. */
function audioUnasked(r: RecorderState): boolean {
  return r.saveError !== "" && !r.saveArtifacts.some((a) => a.key === "master");
}

export function discardTake(): void {
  const r = recorder.value;
  if (!r.saveOpen) return;
  set({ saveOpen: false });
  stopLoop();
  // Only audio the player was shown is thrown away; audio never offered stays under the take's name.
  if (audioUnasked(r)) sendAudio("finalize_audio_take", { name: r.saveName, drop: [] });
  else sendAudio("cancel_audio_recording");
}

export function closeSavedNotice(): void {
  set({ savedOpen: false });
}

/** The take's place, for when the file manager cannot show it. */
export function revealFailedMessage(path: string): string {
  return `${MSG_REVEAL}; the take is saved at ${path}`;
}

export function revealSaved(): void {
  const p = recorder.value.savedPath;
  set({ savedOpen: false });
  const fn = audioInvoker();
  if (!p || !fn || !backendReachable()) return;
  const failed = (e: unknown) => {
    console.warn("[free-audio] reveal_in_file_manager failed:", e);
    set({ error: revealFailedMessage(p) });
    // A path takes longer to read (and copy) than a notice: it stays until closed.
    showRecorderError(true);
  };
  try {
    Promise.resolve(fn("reveal_in_file_manager", { path: p })).catch(failed);
  } catch (e) {
    failed(e);
  }
}

/**
 * The back end committed the running take itself (the audio device or the window was rebuilt):
 * the take is shown as saved, and a commit that failed shows the audio error.
 */
export function recordingInterrupted(payload: unknown): void {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as { takeId?: unknown; files?: unknown; error?: unknown };
  const files = Array.isArray(p.files) ? p.files.filter((f): f is string => typeof f === "string") : [];
  const wasActive = recorder.value.active;
  rememberedName = undefined;
  if (wasActive) {
    forgetPresses();
    sendAudio("free_kill_all");
  }
  set({ active: false, armed: false });
  if (typeof p.error === "string" && p.error !== "") {
    console.warn("[free-rec] interrupted take failed:", p.error);
    set({ error: MSG_AUDIO });
    showRecorderError();
    return;
  }
  if (files.length > 0) set({ savedPath: files[0], savedOpen: true });
}

function keptText(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${pad(s % 60)}`;
}

/**
 * A writer of the running take stopped because the disk is full (or another write failed): the
 * player is told at once how much was kept, and the take is stopped as the stop control does, so
 * the audio written so far is offered for saving.
 */
export function recordingWriteFailed(payload: unknown): void {
  const p = (typeof payload === "object" && payload !== null ? payload : {}) as { diskFull?: unknown; keptMs?: unknown; error?: unknown };
  const keptMs = typeof p.keptMs === "number" && Number.isFinite(p.keptMs) && p.keptMs > 0 ? p.keptMs : 0;
  console.warn("[free-rec] the recording stopped:", p.error);
  const what = p.diskFull === true ? MSG_DISK_FULL : MSG_WRITE_STOPPED;
  set({ error: keptMs > 0 ? `${what}; ${keptText(keptMs)} of audio kept` : `${what}; no audio was kept` });
  // How much was kept matters more than a moment's notice: it stays until closed.
  showRecorderError(true);
  void stopTake();
}

setRecorderHooks({ disarm, loopEnded });

/** Back to a fresh page (tests). */
export function resetRecorder(): void {
  hideRecorderError();
  rememberedName = undefined;
  recorder.value = initial();
}
