// Whether the back end can be reached. In a browser the bridge is a WebSocket to the program,
// which closes when the program quits or crashes; the bridge then retries and tells the page of
// each change with the window event "velmora-connection". Inside the window the bridge lives as
// long as the program, so the page stays connected there.
import { signal } from "@preact/signals";

export type Connection = "connected" | "gone";

/**
 * "gone": the bridge's socket is closed. The page cannot tell a program that has stopped from one
 * started again (whose new token it does not have) until that one answers, so it shows one notice
 * for both from the start instead of changing its words while it waits.
 */
export const connection = signal<Connection>("connected");

interface BridgeLike {
  connected?: () => boolean;
}

function bridge(): BridgeLike | undefined {
  return (globalThis as unknown as { __VELMORA__?: BridgeLike }).__VELMORA__;
}

/** Whether commands can reach the back end now (true outside a bridge that reports it). */
export function backendReachable(): boolean {
  // The bridge's own word counts before its event is handled (a call that just failed).
  return connection.value === "connected" && bridge()?.connected?.() !== false;
}

export interface ConnectionDeps {
  /** Called once per loss of the connection (held notes are gone with the program). */
  onLost(): void;
  /** Called when the connection is back after a loss (releases sent meanwhile never arrived). */
  onBack(): void;
}

/** Follows the bridge's connection events on `win`; returns the stop function. */
export function watchConnection(win: Pick<Window, "addEventListener" | "removeEventListener">, deps: ConnectionDeps): () => void {
  const onEvent = (e: Event) => {
    const up = (e as CustomEvent<{ connected?: unknown }>).detail?.connected === true;
    if (up) {
      const wasLost = connection.value !== "connected";
      connection.value = "connected";
      if (wasLost) deps.onBack();
      return;
    }
    if (connection.value !== "connected") return;
    connection.value = "gone";
    deps.onLost();
  };
  win.addEventListener("velmora-connection", onEvent);
  // A bridge that lost its socket before this page script ran (a page reloaded after a restart).
  if (bridge()?.connected?.() === false) onEvent(new CustomEvent("velmora-connection", { detail: { connected: false } }));
  return () => win.removeEventListener("velmora-connection", onEvent);
}
