// The page's remembered choices. Outside the desktop program they live in the page's local storage
// (guarded: a storage failure leaves the in-memory value in place).
//
// Inside the desktop program the program keeps the choices (a keeper): the page holds the kept
// choices in memory and sends every change back. They never go into the origin's local storage,
// which outlives the run and is read by whoever serves that address later; what earlier versions
// left there is handed to the program once and removed when the program has them. A page that
// cannot reach the program (left open across a restart) changes nothing that is kept.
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
// The choices while a keeper is adopted (names without the prefix).
let memory: Map<string, string> | undefined;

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
 * Takes the keeper's choices into the page's memory before the stores read them. When the keeper
 * has never kept any, it is handed the page's own from local storage (the window's storage of
 * earlier versions), which stay there until a later start finds them kept; once the keeper
 * answers that it keeps choices, the page's own are removed from local storage. A keeper that does
 * not answer within `timeoutMs` (or fails) leaves local storage as it is, and the page starts from
 * what it holds. From then on every change goes to memory and to the keeper, never to local
 * storage.
 */
export async function adoptKeptSettings(k: SettingsKeeper, timeoutMs = 5000, wait = (ms: number, f: () => void) => setTimeout(f, ms)): Promise<void> {
  keeper = k;
  const s = storage();
  const own = new Map<string, string>();
  try {
    if (s) {
      for (const name of localNames(s)) {
        const v = s.getItem(STORAGE_PREFIX + name);
        if (v !== null) own.set(name, v);
      }
    }
  } catch {
    /* nothing of the page's own */
  }
  memory = own;
  let answer: unknown;
  try {
    answer = await Promise.race([k.load(), new Promise((resolve) => wait(timeoutMs, () => resolve(undefined)))]);
  } catch {
    return;
  }
  if (!isObj(answer) || typeof answer.kept !== "boolean" || !isObj(answer.values)) return;
  if (!answer.kept) {
    if (own.size > 0) k.save(Object.fromEntries(own));
    return;
  }
  const kept = new Map<string, string>();
  for (const [name, v] of Object.entries(answer.values)) if (typeof v === "string") kept.set(name, v);
  memory = kept;
  try {
    if (s) for (const name of localNames(s)) s.removeItem(STORAGE_PREFIX + name);
  } catch {
    /* left for the next start */
  }
}

/** No keeper any more (tests). */
export function forgetKeeper(): void {
  keeper = undefined;
  memory = undefined;
}

export function readSetting(name: string): string | null {
  if (memory) return memory.get(name) ?? null;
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
  if (memory) {
    memory.set(name, value);
    keeper?.save({ [name]: value });
    return;
  }
  try {
    storage()?.setItem(STORAGE_PREFIX + name, value);
  } catch {
    /* the in-memory value stays */
  }
  keeper?.save({ [name]: value });
}

export function removeSetting(name: string): void {
  if (!mayStore()) return;
  if (memory) {
    memory.delete(name);
    keeper?.save({ [name]: null });
    return;
  }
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
