// The update flow: one check per start (after the audio start or 30 s), installing on request but
// never while a take records or within 30 s of the last played note, and the restart afterwards.
import { signal } from "@preact/signals";
import type { DownloadEvent, UpdateInfo } from "../small/updater";

export type UpdaterPhase = "idle" | "checking" | "available" | "upToDate" | "error" | "unsupported" | "installing" | "failed" | "done" | "skipped";
export interface UpdaterState {
  phase: UpdaterPhase;
  version: string;
  message: string;
  done: number;
  total: number;
}

export const CHECK_FALLBACK_MS = 30000;
export const PLAY_QUIET_MS = 30000;
export const MSG_UNREACHABLE = "couldn't reach the update server";
export const MSG_VERIFY = "the update failed verification, so nothing was installed";
export const MSG_INSTALL = "the update couldn't be installed";
export const MSG_RESTART = "restart velmora free to finish the update";

export interface ShellUpdater {
  check(): Promise<UpdateInfo | null>;
  downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void>;
}

export interface UpdaterDeps {
  inside: boolean;
  loadUpdater(): Promise<ShellUpdater>;
  loadRelaunch(): Promise<() => Promise<unknown>>;
  recording(): boolean;
  lastPress(): number;
  now(): number;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
}

const initial = (): UpdaterState => ({ phase: "idle", version: "", message: "", done: 0, total: 0 });
export const updater = signal<UpdaterState>(initial());
const set = (p: Partial<UpdaterState>) => (updater.value = { ...updater.value, ...p });

let deps: UpdaterDeps | undefined;
let found: UpdateInfo | undefined;
let scheduled = false;
let cancelled = false;

export function setUpdaterDeps(d: UpdaterDeps): void {
  deps = d;
}

/** Back to a fresh page (tests). */
export function resetUpdater(): void {
  updater.value = initial();
  found = undefined;
  scheduled = false;
  cancelled = false;
}

/** Runs the check once when the audio start succeeds or after 30 s; gives the cancel function. */
export function scheduleUpdateCheck(audioStart: Promise<unknown>): () => void {
  const d = deps;
  if (!d || !d.inside || scheduled) return () => {};
  scheduled = true;
  let ran = false;
  const runOnce = () => {
    if (ran || cancelled) return;
    ran = true;
    d.clearTimer(timer);
    void checkForUpdate();
  };
  const timer = d.setTimer(runOnce, CHECK_FALLBACK_MS);
  audioStart.then(runOnce, () => {});
  return () => {
    cancelled = true;
    d.clearTimer(timer);
  };
}

export async function checkForUpdate(): Promise<void> {
  const p = updater.value.phase;
  if (p === "checking" || p === "installing") return;
  const d = deps;
  if (!d || !d.inside) {
    set({ phase: "unsupported" });
    return;
  }
  set({ phase: "checking", message: "" });
  try {
    const u = await d.loadUpdater();
    const r = await u.check();
    if (r) {
      found = r;
      set({ phase: "available", version: String(r.version ?? "") });
    } else {
      found = undefined;
      set({ phase: "upToDate" });
    }
  } catch (e) {
    console.warn("[free-updater] check failed", e);
    found = undefined;
    set({ phase: "error", message: MSG_UNREACHABLE });
  }
}

export function updaterBusy(now: number): boolean {
  const d = deps;
  if (!d) return false;
  if (d.recording()) return true;
  const last = d.lastPress();
  return last !== 0 && now - last < PLAY_QUIET_MS;
}

export function installFailureMessage(e: unknown): string {
  const t = String(e instanceof Error ? e.message : e).toLowerCase();
  return t.includes("signature") || t.includes("minisign") || t.includes("verif") ? MSG_VERIFY : MSG_INSTALL;
}

export async function installUpdate(): Promise<void> {
  const d = deps;
  const p = updater.value.phase;
  if (!d || !found || (p !== "available" && p !== "failed") || updaterBusy(d.now())) return;
  set({ phase: "installing", message: "", done: 0, total: 0 });
  try {
    const u = await d.loadUpdater();
    await u.downloadAndInstall((e) => {
      const s = updater.value;
      if (e.event === "Started") set({ total: Math.max(0, Number(e.data?.contentLength ?? 0) || 0) });
      else if (e.event === "Progress") set({ done: s.done + (Number(e.data?.chunkLength) || 0) });
      else if (e.event === "Finished" && s.total > 0) set({ done: s.total });
    });
    set({ phase: "done" });
  } catch (e) {
    console.warn("[free-updater] install failed", e);
    set({ phase: "failed", message: installFailureMessage(e) });
  }
}

export async function relaunchAfterUpdate(): Promise<void> {
  try {
    const relaunch = await deps!.loadRelaunch();
    await relaunch();
  } catch (e) {
    console.warn("[free-updater] relaunch failed", e);
    set({ phase: "failed", message: MSG_RESTART });
  }
}

export function skipUpdate(): void {
  const p = updater.value.phase;
  if (p === "available" || p === "failed") set({ phase: "skipped" });
}

/** Percent of the download bar: 0 while the size is unknown. */
export function downloadPercent(s: UpdaterState): number {
  return s.total > 0 ? Math.min(100, Math.round((s.done / s.total) * 100)) : 0;
}

export function updateWindowVisible(s: UpdaterState, recording: boolean): boolean {
  return !recording && (s.phase === "available" || s.phase === "installing" || s.phase === "done" || s.phase === "failed");
}
