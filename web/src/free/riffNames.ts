// Note names of the current chord's four groups, asked of the back end whenever the selection,
// key, range or instrument changes; an answer that arrives after a further change is dropped.
import { effect, signal } from "@preact/signals";
import { chordTokenFor } from "./chordTable";
import { chordView, isHighVoicing } from "./presses";
import { session } from "./store";

export const riffNames = signal<string[][] | undefined>(undefined);
let signature: string | undefined;

function asNames(v: unknown): string[][] | undefined {
  if (!Array.isArray(v) || v.length !== 4) return undefined;
  return v.map((g) => (Array.isArray(g) ? g.filter((n): n is string => typeof n === "string") : []));
}

/** Recomputes the signature of the current selection and asks for its names when it changed. */
export function refreshRiffNames(): void {
  const s = session.value;
  if (!s.loaded) {
    signature = undefined;
    riffNames.value = undefined;
    return;
  }
  const token = chordTokenFor(s.key, s.loaded.slot, s.loaded.shift, s.loaded.form, s.range);
  const high = isHighVoicing();
  const sig = [token.key, token.chord, token.form, token.range].join("|") + (high ? "|high" : "");
  if (sig === signature) return;
  signature = sig;
  void chordView(token, high).then((answer) => {
    if (signature === sig) riffNames.value = asNames(answer);
  });
}

/** Follows the session for the page's life; returns the stop function. */
export function watchRiffNames(): () => void {
  return effect(() => {
    const s = session.value;
    void s.loaded, s.key, s.range, s.instrument;
    refreshRiffNames();
  });
}

export function resetRiffNames(): void {
  signature = undefined;
  riffNames.value = undefined;
}
