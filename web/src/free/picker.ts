// Pure helpers of the top bar: the picker's type-ahead search, its rows, the beta tag rule and
// the vertical drag stepper shared by the key and instrument buttons.
import type { InstrumentEntry } from "./store";

export function normaliseSearch(s: string): string {
  return s.toLowerCase().replace(/\s+/g, " ").trim();
}

export function searchText(e: InstrumentEntry): string {
  return normaliseSearch(e.name + " " + e.name.replace(/[_-]+/g, " "));
}

/** Entries containing every word of the query; those beginning with the whole query first. */
export function searchEntries(entries: readonly InstrumentEntry[], query: string): InstrumentEntry[] {
  const q = normaliseSearch(query);
  const words = q.split(" ").filter((w) => w !== "");
  const matches = entries.filter((e) => {
    const t = searchText(e);
    return words.every((w) => t.includes(w));
  });
  const first = matches.filter((e) => searchText(e).startsWith(q));
  return [...first, ...matches.filter((e) => !first.includes(e))];
}

/** Whether a typed key starts or extends the search ("" when it does not). */
export function searchChar(key: string, active: boolean): string {
  if (key.length !== 1) return "";
  if (key === " ") return active ? " " : "";
  return /^[\p{L}\p{N}-]$/u.test(key) ? key : "";
}

export function isBetaVersion(version: string): boolean {
  const m = /^(\d+)\.(\d+)\.(\d+)(.*)$/.exec(version.trim());
  if (!m) return true;
  const [maj, min, pat] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (maj < 1) return true;
  if (maj === 1 && min === 0 && pat === 0) return m[4] !== "";
  return false;
}

/** Folder rows of the top level: one per category other than the empty one, in list order. */
export function pickerFolders(entries: readonly InstrumentEntry[]): string[] {
  const out: string[] = [];
  for (const e of entries) if (e.category !== "" && !out.includes(e.category)) out.push(e.category);
  return out;
}

export function stepIn<T>(list: readonly T[], current: T, delta: number): T | undefined {
  if (list.length === 0) return undefined;
  const i = list.indexOf(current);
  const base = i < 0 ? 0 : i;
  return list[(((base + delta) % list.length) + list.length) % list.length];
}

export const DRAG_START_PX = 6;
export const DRAG_STEP_PX = 10;

/**
 * Vertical drag stepping: up = next, down = previous, one step per 10 px from the press position,
 * starting once the pointer moved 6 px. Returns the steps to apply for a pointer position.
 */
export class DragStepper {
  private startY = 0;
  private applied = 0;
  tracking = false;
  dragging = false;
  start(y: number): void {
    this.startY = y;
    this.applied = 0;
    this.tracking = true;
    this.dragging = false;
  }
  move(y: number): number {
    if (!this.tracking) return 0;
    const dy = this.startY - y;
    if (!this.dragging && Math.abs(dy) >= DRAG_START_PX) this.dragging = true;
    if (!this.dragging) return 0;
    const want = Math.trunc(dy / DRAG_STEP_PX);
    const delta = want - this.applied;
    this.applied = want;
    return delta;
  }
  /** Ends tracking; true when a drag happened (the following click is swallowed). */
  end(): boolean {
    const d = this.dragging;
    this.tracking = false;
    this.dragging = false;
    return d;
  }
}

/** Smallest height the instrument list keeps, however little room is left below it (layout px). */
export const DROPDOWN_MIN_HEIGHT = 120;

/**
 * Height (layout px) of a dropdown that wants `wanted` px and starts `top` window px from the top
 * of a window `viewport` px high, drawn at `scale`: it ends `margin` px above the window's bottom
 * edge, so the list scrolls inside itself instead of running out of the window.
 */
export function fitDropdownHeight(wanted: number, top: number, viewport: number, scale: number, margin = 8): number {
  const s = Number.isFinite(scale) && scale > 0 ? scale : 1;
  const room = Math.floor((viewport - top - margin) / s);
  if (!Number.isFinite(room)) return wanted;
  return Math.max(Math.min(wanted, DROPDOWN_MIN_HEIGHT), Math.min(wanted, room));
}
