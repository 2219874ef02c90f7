import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { settle } from "./support/fake";
import { connection, probeRefused, watchConnection } from "../src/shell/connection";

const announce = (win: EventTarget, connected: boolean) => win.dispatchEvent(new CustomEvent("velmora-connection", { detail: { connected } }));

function harness(refused: () => boolean) {
  const win = new EventTarget() as unknown as Window;
  const timers: { fn: () => void; ms: number }[] = [];
  let lost = 0;
  let back = 0;
  let probes = 0;
  const stop = watchConnection(win, {
    onLost: () => void lost++,
    onBack: () => void back++,
    probeRefused: async () => {
      probes++;
      return refused();
    },
    setTimer: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimer: (t) => void (timers[t as number] = { fn: () => {}, ms: -1 }),
  });
  const fire = async () => {
    const t = timers.shift();
    t?.fn();
    await settle();
  };
  return { win, timers, fire, stop, lost: () => lost, back: () => back, probes: () => probes };
}

beforeEach(() => {
  connection.value = "connected";
});

test("losing the program covers the page once, tells a new run apart and clears when the socket is back", async () => {
  let refused = false;
  const h = harness(() => refused);
  announce(h.win, false);
  await settle();
  assert.equal(connection.value, "gone");
  assert.equal(h.lost(), 1);
  // The bridge's further failed attempts do not let go of anything again.
  announce(h.win, false);
  assert.equal(h.lost(), 1);
  // A program answers at the address but refuses this page's token: started anew.
  refused = true;
  assert.deepEqual(h.timers.map((t) => t.ms), [2000]);
  await h.fire();
  assert.equal(connection.value, "restarted");
  assert.equal(h.probes(), 2);
  announce(h.win, true);
  assert.equal(connection.value, "connected");
  assert.equal(h.back(), 1);
  announce(h.win, true);
  assert.equal(h.back(), 1, "only a connection that was lost comes back");
  // The pending probe was cancelled and does not bring the notice back.
  await h.fire();
  assert.equal(connection.value, "connected");
  h.stop();
  announce(h.win, false);
  assert.equal(connection.value, "connected", "stopped watching");
});

test("the probe tells a refusing program from no program", async () => {
  const answer = (status: number) => (async () => ({ status }) as Response) as typeof fetch;
  assert.equal(await probeRefused(answer(403)), true);
  assert.equal(await probeRefused(answer(200)), false);
  assert.equal(await probeRefused((async () => Promise.reject(new TypeError("Failed to fetch"))) as typeof fetch), false);
});
