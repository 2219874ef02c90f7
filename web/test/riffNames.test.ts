import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { installMemoryStorage, settle } from "./support/fake";
import { highVoicing, resetPresses } from "../src/free/presses";
import { refreshRiffNames, resetRiffNames, riffNames } from "../src/free/riffNames";
import { patch, resetStore, selectPad, setAudioInvoker, setKey } from "../src/free/store";

let pending: { args: Record<string, unknown>; resolve(v: unknown): void; reject(e: unknown): void }[];
beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  resetRiffNames();
  pending = [];
  setAudioInvoker((cmd, args) => {
    assert.equal(cmd, "free_chord_view");
    return new Promise((resolve, reject) => pending.push({ args: args!, resolve, reject }));
  });
});

const names = (root: string) => [[root + "2"], [root + "3"], ["E3"], ["G3"]];

test("names follow the selection; a late answer for an older selection is dropped", async () => {
  refreshRiffNames();
  assert.equal(pending.length, 0, "nothing loaded: nothing asked");
  selectPad(1);
  refreshRiffNames();
  refreshRiffNames();
  assert.equal(pending.length, 1, "an unchanged signature asks once");
  assert.deepEqual(pending[0].args, { token: { key: 0, chord: 0, form: 0, range: 1 }, high: false });
  setKey("D");
  refreshRiffNames();
  assert.equal(pending.length, 2);
  pending[1].resolve(names("D"));
  await settle();
  pending[0].resolve(names("C"));
  await settle();
  assert.deepEqual(riffNames.value, names("D"));
  highVoicing.add("upright2");
  refreshRiffNames();
  assert.deepEqual(pending[2].args.high, true);
  pending[2].reject(new Error("gone"));
  const orig = console.warn;
  console.warn = () => {};
  await settle();
  console.warn = orig;
  assert.equal(riffNames.value, undefined, "a failed view leaves no names");
  patch({ loaded: undefined });
  refreshRiffNames();
  assert.equal(riffNames.value, undefined);
});
