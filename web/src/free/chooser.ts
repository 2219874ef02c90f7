// Rules of the stepping chooser control: stepping with wrap-around, drag steps and list placement.
import { signal } from "@preact/signals";

/** The value `delta` entries away from `current` (wrapping); an unknown value counts as the first. */
export function stepValue<T>(values: readonly T[], current: T, delta: number): T | undefined {
  if (values.length === 0) return undefined;
  const i = Math.max(0, values.indexOf(current));
  const n = values.length;
  return values[(((i + delta) % n) + n) % n];
}

export const DRAG_START_PX = 6;
export const DRAG_STEP_PX = 10;

/** Steps a drag has earned: upward (negative dy) selects the next entries. */
export function dragSteps(dy: number): number {
  if (Math.abs(dy) < DRAG_START_PX) return 0;
  return -Math.trunc(dy / DRAG_STEP_PX);
}

/** Where the list opens and how tall it is, from the room below and above the button. */
export function listPlacement(roomBelow: number, roomAbove: number, entries: number): { above: boolean; height: number } {
  const wanted = Math.min(30 * entries, 360);
  const above = roomBelow < wanted && roomAbove > roomBelow;
  const room = above ? roomAbove : roomBelow;
  return { above, height: Math.min(360, Math.max(90, room - 12)) };
}

/** The close function of the chooser list that is open, if any (Escape closes it first). */
export const openChooser = signal<(() => void) | undefined>(undefined);
