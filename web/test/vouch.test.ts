import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { fakeInvoker, installMemoryStorage, settle } from "./support/fake";
import { releasePress, resetPresses, startPress } from "../src/free/presses";
import { resetStore, setAudioInvoker } from "../src/free/store";
import { answerStuckNoteQuery, noteNumber, readQuery, resetVouch } from "../src/free/vouch";

// C major in the back end's spelling: bass C2 G2, low C3 E3, mid G3 C4, high E4 G4.
const C_MAJOR = [["C2", "G2"], ["C3", "E3"], ["G3", "C4"], ["E4", "G4"]];
const token = { key: 0, chord: 0, form: 0, range: 1 };

let inv: ReturnType<typeof fakeInvoker>;
beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  resetVouch();
  inv = fakeInvoker({ free_chord_view: C_MAJOR });
  setAudioInvoker(inv.fn);
});

const voices = (...pairs: [number, number][]) => pairs.map(([note, group]) => ({ note, group, ageMs: 9500 }));
async function ask(queryId: number, v: ReturnType<typeof voices>, looping = false) {
  inv.calls.length = 0;
  await answerStuckNoteQuery({ queryId, voices: v }, () => looping);
  await settle();
  const answers = inv.of("stuck_note_vouch");
  assert.ok(answers.length <= 1, "at most one answer per query");
  // No answer at all when nothing is vouched for.
  return answers[0]?.args ?? { queryId, notes: [], groups: [] };
}

test("note names of the back end become MIDI notes", () => {
  const cases: [string, number | undefined][] = [
    ["C4", 60], ["C#4", 61], ["Bb3", 58], ["B#3", 60], ["Cb4", 59], ["F##2", 43], ["Ebb5", 74], ["C-1", 0], ["G9", 127],
    ["G#9", undefined], ["Cb-1", undefined], ["H4", undefined], ["C", undefined], ["c4", undefined], ["C4 ", undefined],
  ];
  for (const [name, want] of cases) assert.equal(noteNumber(name), want, name);
});

test("a held chord vouches for its own notes in the press group only, and no longer once released", async () => {
  const p = startPress("chord", { kind: "chord", token, pads: [1, 2] }, [80, 80, 80, 80]);
  const q = voices([48, 0], [52, 0], [55, 0], [60, 0], [36, 0], [64, 0], [48, 4]);
  assert.deepEqual(await ask(3, q), { queryId: 3, notes: [48, 52, 55, 60], groups: [0, 0, 0, 0] });
  // The next query while it is held answers the same from the kept chord notes.
  assert.deepEqual((await ask(4, q)).notes, [48, 52, 55, 60]);
  assert.equal(inv.of("free_chord_view").length, 0);
  releasePress(p, true);
  assert.deepEqual(await ask(5, q), { queryId: 5, notes: [], groups: [] });
  assert.equal(inv.of("stuck_note_vouch").length, 0, "nothing held: no answer");
});

test("octave-up presses vouch for the shifted notes, capped as the back end caps them", async () => {
  startPress("chord", { kind: "chord", token, pads: [3], octaveUp: true }, [80, 80]);
  assert.deepEqual((await ask(1, voices([64, 0], [76, 0], [79, 0]))).notes, [76, 79]);
  resetPresses();
  // In high voicing a note that would pass 108 stays where it is.
  inv.answers.free_chord_view = [[], [], [], ["C8", "E7"]];
  resetVouch();
  startPress("chord", { kind: "chord", token, high: true, pads: [3], octaveUp: true }, [80, 80]);
  assert.deepEqual((await ask(2, voices([108, 0], [100, 0], [112, 0]))).notes, [108, 100]);
});

test("melody notes, the looper and unusable queries", async () => {
  startPress("melody", { kind: "note", note: 72 }, [90]);
  startPress("chord", { kind: "silent" }, []);
  assert.deepEqual(await ask(5, voices([72, 0], [72, 4], [40, 4])), { queryId: 5, notes: [72], groups: [0] });
  // While the loop plays, the looper's group is its own keeper.
  assert.deepEqual(await ask(6, voices([72, 4], [40, 4], [41, 0]), true), { queryId: 6, notes: [72, 40], groups: [4, 4] });
  // A chord whose notes cannot be read vouches for nothing rather than for everything.
  inv.answers.free_chord_view = new Error("no table");
  startPress("chord", { kind: "chord", token: { ...token, chord: 3 } }, [80]);
  assert.deepEqual((await ask(7, voices([65, 0], [72, 0]))).notes, [72]);

  for (const bad of [null, 7, {}, { queryId: -1, voices: [] }, { queryId: 1.5, voices: [] }, { queryId: "2" }]) {
    assert.equal(readQuery(bad), undefined, JSON.stringify(bad));
    inv.calls.length = 0;
    await answerStuckNoteQuery(bad, () => false);
    assert.equal(inv.of("stuck_note_vouch").length, 0);
  }
});
