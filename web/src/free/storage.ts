// Guarded access to the page's local storage: a storage failure leaves the in-memory value in place.
export const STORAGE_PREFIX = "velmora-free.";

function storage(): Storage | undefined {
  try {
    return typeof localStorage !== "undefined" ? localStorage : undefined;
  } catch {
    return undefined;
  }
}

export function readSetting(name: string): string | null {
  try {
    return storage()?.getItem(STORAGE_PREFIX + name) ?? null;
  } catch {
    return null;
  }
}

export function writeSetting(name: string, value: string): void {
  try {
    storage()?.setItem(STORAGE_PREFIX + name, value);
  } catch {
    /* the in-memory value stays */
  }
}

export function removeSetting(name: string): void {
  try {
    storage()?.removeItem(STORAGE_PREFIX + name);
  } catch {
    /* nothing to do */
  }
}
