// Whether the back end can be reached. In a browser the bridge is a WebSocket to the program,
// which closes when the program quits or crashes; the bridge then retries and tells the page of
// each change with the window event "velmora-connection". Inside the window the bridge lives as
// long as the program, so the page stays connected there.
import { signal } from "@preact/signals";

export type Connection = "connected" | "gone" | "restarted";

/** "gone": nothing answers; "restarted": a program answers at this address but refuses this page (a new run, with a new token). */
export const connection = signal<Connection>("connected");

interface BridgeLike {
  connected?: () => boolean;
}

function bridge(): BridgeLike | undefined {
  return (globalThis as unknown as { __VELMORA__?: BridgeLike }).__VELMORA__;
}

/** Whether commands can reach the back end now (true outside a bridge that reports it). */
export function backendReachable(): boolean {
  return connection.value === "connected";
}

export interface ConnectionDeps {
  /** Called once per loss of the connection (held notes are gone with the program). */
  onLost(): void;
  /** Called when the connection is back after a loss (releases sent meanwhile never arrived). */
  onBack(): void;
  /** Asks whether some program answers at this page's address; true when one refuses the page. */
  probeRefused(): Promise<boolean>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(t: unknown): void;
}

export const PROBE_MS = 2000;

/** Follows the bridge's connection events on `win`; returns the stop function. */
export function watchConnection(win: Pick<Window, "addEventListener" | "removeEventListener">, deps: ConnectionDeps): () => void {
  let timer: unknown;
  let probing = false;
  const probe = () => {
    timer = undefined;
    if (connection.value === "connected" || probing) return;
    probing = true;
    deps
      .probeRefused()
      .catch(() => false)
      .then((refused) => {
        probing = false;
        if (connection.value === "connected") return;
        connection.value = refused ? "restarted" : "gone";
        timer = deps.setTimer(probe, PROBE_MS);
      });
  };
  const onEvent = (e: Event) => {
    const up = (e as CustomEvent<{ connected?: unknown }>).detail?.connected === true;
    if (up) {
      if (timer !== undefined) deps.clearTimer(timer);
      timer = undefined;
      const wasLost = connection.value !== "connected";
      connection.value = "connected";
      if (wasLost) deps.onBack();
      return;
    }
    if (connection.value !== "connected") return;
    connection.value = "gone";
    deps.onLost();
    probe();
  };
  win.addEventListener("velmora-connection", onEvent);
  // A bridge that lost its socket before this page script ran.
  if (bridge()?.connected?.() === false) onEvent(new CustomEvent("velmora-connection", { detail: { connected: false } }));
  return () => {
    win.removeEventListener("velmora-connection", onEvent);
    if (timer !== undefined) deps.clearTimer(timer);
  };
}

/** True when a program answers this page's address but refuses it (403); false when nothing answers. */
export async function probeRefused(fetchFn: typeof fetch = fetch, path = "/"): Promise<boolean> {
  try {
    const r = await fetchFn(path, { cache: "no-store", credentials: "same-origin", redirect: "manual" });
    return r.status === 403;
  } catch {
    return false;
  }
}
