import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { connection, watchConnection } from "../src/shell/connection";

const announce = (win: EventTarget, connected: boolean) => win.dispatchEvent(new CustomEvent("velmora-connection", { detail: { connected } }));

beforeEach(() => {
  connection.value = "connected";
});

test("losing the program covers the page once and clears when the socket is back", () => {
  const win = new EventTarget() as unknown as Window;
  let lost = 0;
  let back = 0;
  const stop = watchConnection(win, { onLost: () => void lost++, onBack: () => void back++ });
  announce(win, false);
  assert.equal(connection.value, "gone");
  assert.equal(lost, 1);
  // The bridge's further failed attempts do not let go of anything again.
  announce(win, false);
  assert.equal(lost, 1);
  announce(win, true);
  assert.equal(connection.value, "connected");
  assert.equal(back, 1);
  announce(win, true);
  assert.equal(back, 1, "only a connection that was lost comes back");
  stop();
  announce(win, false);
  assert.equal(connection.value, "connected", "stopped watching");
});

test("a bridge whose socket was refused before the page ran shows the notice at once", () => {
  const g = globalThis as unknown as { __VELMORA__?: unknown };
  g.__VELMORA__ = { connected: () => false };
  try {
    let lost = 0;
    const stop = watchConnection(new EventTarget() as unknown as Window, { onLost: () => void lost++, onBack: () => {} });
    assert.equal(connection.value, "gone");
    assert.equal(lost, 1);
    stop();
  } finally {
    delete g.__VELMORA__;
  }
});
