// Guarded access to the page's local storage: a storage failure leaves the in-memory value in place.
//
// Inside the desktop program the program keeps the choices (a keeper): the loopback host serves
// every run on a fresh origin, whose local storage starts empty, so the page takes the kept
// choices into its local storage when it loads and sends every change back. A page that cannot
// reach the program (left open across a restart) changes nothing that is kept.
import { signal } from "@preact/signals";

export const STORAGE_PREFIX = "velmora-free.";

export interface SettingsKeeper {
  /** The kept choices: {kept, values: {name: text}}; `kept` is false while nothing was ever kept. */
  load(): Promise<unknown>;
  /** Sends changes (a null value removes the name); fire and forget. */
  save(changes: Record<string, string | null>): void;
  /** Whether the program can be reached now. */
  reachable(): boolean;
}

let keeper: SettingsKeeper | undefined;

function storage(): Storage | undefined {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

// The names of this page's keys in local storage (without the prefix).
function localNames(s: Storage): string[] {
  const out: string[] = [];
  for (let i = 0; i < s.length; i++) {
    const k = s.key(i);
    if (k !== null && k.startsWith(STORAGE_PREFIX)) out.push(k.slice(STORAGE_PREFIX.length));
  }
  return out;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * Takes the keeper's choices into local storage, replacing the page's own, before the stores read
 * them; when the keeper has never kept any, hands it the page's own (the window's storage of
 * earlier versions). From then on every write goes to the keeper too. A keeper that does not
 * answer within `timeoutMs` (or fails) leaves local storage as it is.
 */
export async function adoptKeptSettings(k: SettingsKeeper, timeoutMs = 5000, wait = (ms: number, f: () => void) => setTimeout(f, ms)): Promise<void> {
  keeper = k;
  let answer: unknown;
  try {
    answer = await Promise.race([k.load(), new Promise((resolve) => wait(timeoutMs, () => resolve(undefined)))]);
  } catch {
    return;
  }
  if (!isObj(answer) || typeof answer.kept !== "boolean" || !isObj(answer.values)) return;
  const s = storage();
  if (!s) return;
  try {
    if (!answer.kept) {
      const mine: Record<string, string> = {};
      for (const name of localNames(s)) {
        const v = s.getItem(STORAGE_PREFIX + name);
        if (v !== null) mine[name] = v;
      }
      if (Object.keys(mine).length > 0) k.save(mine);
      return;
    }
    const values = answer.values;
    for (const name of localNames(s)) if (typeof values[name] !== "string") s.removeItem(STORAGE_PREFIX + name);
    for (const [name, v] of Object.entries(values)) if (typeof v === "string") s.setItem(STORAGE_PREFIX + name, v);
  } catch {
    /* the in-memory defaults stay */
  }
}

/** No keeper any more (tests). */
export function forgetKeeper(): void {
  keeper = undefined;
}

export function readSetting(name: string): string | null {
  try {
    return storage()?.getItem(STORAGE_PREFIX + name) ?? null;
  } catch {
    return null;
  }
}

// False when the page is kept by a program it cannot reach: its choices then stay in memory.
function mayStore(): boolean {
  return !keeper || keeper.reachable();
}

export function writeSetting(name: string, value: string): void {
  if (!mayStore()) return;
  try {
    storage()?.setItem(STORAGE_PREFIX + name, value);
  } catch {
    /* the in-memory value stays */
  }
  keeper?.save({ [name]: value });
}

export function removeSetting(name: string): void {
  if (!mayStore()) return;
  try {
    storage()?.removeItem(STORAGE_PREFIX + name);
  } catch {
    /* nothing to do */
  }
  keeper?.save({ [name]: null });
}

// ---- the program cannot keep the choices ----

/** The notice that the program cannot keep the page's choices, with its reason. */
export const storageNotice = signal({ open: false, reason: "" });

/**
 * `storage-write` {ok, reason}: the program says once when it could not write the choices (it
 * keeps trying) and again when it can; the notice opens with the reason and closes once they are
 * kept again.
 */
export function onStorageWrite(payload: unknown): void {
  if (!isObj(payload)) return;
  if (payload.ok === true) return closeStorageNotice();
  if (payload.ok === false && typeof payload.reason === "string" && payload.reason !== "")
    storageNotice.value = { open: true, reason: payload.reason };
}

export function closeStorageNotice(): void {
  if (storageNotice.value.open) storageNotice.value = { open: false, reason: "" };
}
