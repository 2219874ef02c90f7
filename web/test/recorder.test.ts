import { afterEach, beforeEach, mock, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker, installMemoryStorage, settle } from "./support/fake";
import { killAllPresses, pressChordPad, resetPresses } from "../src/free/presses";
import {
  discardTake,
  hideRecorderError,
  lastPathComponent,
  recorder,
  recordingInterrupted,
  recordingWriteFailed,
  resetRecorder,
  revealSaved,
  saveTake,
  setArtifactChecked,
  startTake,
  stopTake,
  takeName,
  toggleRecording,
} from "../src/free/recorder";
import { resetStore, setAudioInvoker, setKey } from "../src/free/store";

let inv: ReturnType<typeof fakeInvoker>;
let w: ReturnType<typeof captureWarnings>;
beforeEach(() => {
  installMemoryStorage();
  resetStore();
  resetPresses();
  resetRecorder();
  mock.timers.enable({ apis: ["setTimeout", "Date"], now: new Date(2025, 2, 9, 14, 5, 7).getTime() });
  inv = fakeInvoker({
    free_take_stop: true,
    stop_audio_recording: { take_id: "t", files: ["/rec/t/master.wav"], stems: [], warnings: [] },
    finalize_audio_take: "/home/u/Music/velmora free/my take",
    free_take_save: (a: unknown) => "/rec/" + (a as { filename: string }).filename,
  });
  setAudioInvoker(inv.fn);
  w = captureWarnings();
});
afterEach(() => {
  w.restore();
  mock.timers.reset();
});

test("take names use the local date and time", () => {
  assert.equal(takeName(new Date(2025, 2, 9, 14, 5, 7)), "velmora free 2025-03-09 14-05-07");
  assert.equal(lastPathComponent("C:\\takes\\a take\\"), "a take");
  assert.equal(lastPathComponent("/"), "");
});

test("start, then stop without playing: the audio take is cancelled, no prompt", async () => {
  inv.answers.free_take_stop = "armed";
  await startTake();
  assert.deepEqual(inv.calls.slice(0, 2), [
    { cmd: "start_audio_recording", args: { takeId: "velmora free 2025-03-09 14-05-07", stems: ["master"], armed: true } },
    { cmd: "free_take_start", args: undefined },
  ]);
  assert.equal(recorder.value.active && recorder.value.armed, true);
  await stopTake();
  assert.deepEqual(inv.names().slice(2), ["free_kill_all", "free_take_stop", "cancel_audio_recording"]);
  assert.equal(recorder.value.saveOpen || recorder.value.savePending || recorder.value.active, false);
});

test("the first sounding press disarms; stop while looping waits, F7 again opens the prompt", async () => {
  await startTake();
  pressChordPad(1);
  assert.equal(recorder.value.armed, false);
  await stopTake();
  assert.deepEqual(inv.of("stop_audio_recording")[0].args, { bpm: null, labels: {}, midiBytes: null, looping: true, chords: [], trimToMs: null });
  assert.equal(recorder.value.looping, true);
  assert.equal(recorder.value.savePending, true);
  assert.equal(recorder.value.saveOpen, false);
  assert.deepEqual(recorder.value.saveArtifacts.map((a) => a.key), ["master", "midi"]);
  await startTake();
  assert.equal(inv.of("start_audio_recording").length, 1, "a start while pending only opens the prompt");
  assert.equal(recorder.value.saveOpen, true);
  assert.equal(inv.of("free_loop_stop").length, 1);
});

test("save with both boxes: the MIDI file is named after the audio take's folder and written into it", async () => {
  await startTake();
  pressChordPad(1);
  await stopTake();
  toggleRecording();
  setKey("E♭m");
  await saveTake("  my take ");
  assert.deepEqual(inv.of("finalize_audio_take")[0].args, { name: "my take", drop: [] });
  assert.deepEqual(inv.of("free_take_save")[0].args, { filename: "my take.mid", key: "E♭m", folder: "/home/u/Music/velmora free/my take" });
  assert.equal(recorder.value.savedOpen, true);
  assert.equal(recorder.value.savedPath, "/home/u/Music/velmora free/my take");
  revealSaved();
  assert.deepEqual(inv.calls[inv.calls.length - 1], { cmd: "reveal_in_file_manager", args: { path: "/home/u/Music/velmora free/my take" } });
  assert.equal(recorder.value.savedOpen, false);
});

test("a file manager that cannot be opened: the page says so and where the take is, until closed", async () => {
  await startTake();
  pressChordPad(1);
  await stopTake();
  toggleRecording();
  await saveTake("my take");
  inv.answers.reveal_in_file_manager = new Error("could not open file manager: xdg-open: no method available");
  revealSaved();
  await settle();
  assert.equal(recorder.value.savedOpen, false);
  assert.equal(recorder.value.error, "could not open the folder; the take is saved at /home/u/Music/velmora free/my take");
  assert.equal(recorder.value.errorShown, true);
  mock.timers.tick(60000);
  assert.equal(recorder.value.errorShown, true, "the path stays until the banner is closed");
  hideRecorderError();
  assert.equal(recorder.value.errorShown, false);
  // An opened folder says nothing.
  resetRecorder();
  await startTake();
  pressChordPad(1);
  await stopTake();
  toggleRecording();
  await saveTake("my take");
  inv.answers.reveal_in_file_manager = null;
  revealSaved();
  await settle();
  assert.equal(recorder.value.errorShown, false);
  assert.equal(recorder.value.error, "");
});

test("save with only midi: the audio take is cancelled and the MIDI path is shown", async () => {
  inv.answers.free_take_stop = false;
  await startTake();
  pressChordPad(1);
  await stopTake();
  assert.equal(recorder.value.saveOpen, true);
  setArtifactChecked("master", false);
  await saveTake("");
  assert.equal(inv.of("finalize_audio_take").length, 0);
  assert.equal(inv.of("cancel_audio_recording").length, 1);
  assert.deepEqual(inv.of("free_take_save")[0].args, { filename: "velmora free 2025-03-09 14-05-07.mid", key: "C", folder: null });
  assert.equal(recorder.value.savedPath, "/rec/velmora free 2025-03-09 14-05-07.mid");
});

test("failures: start, audio and midi each set their message", async () => {
  inv.answers.start_audio_recording = new Error("device");
  await startTake();
  assert.equal(recorder.value.error, "recording could not start");
  assert.equal(recorder.value.errorShown, true);
  mock.timers.tick(8000);
  assert.equal(recorder.value.errorShown, false);

  delete inv.answers.start_audio_recording;
  inv.answers.free_take_stop = false;
  inv.answers.finalize_audio_take = new Error("disk");
  inv.answers.free_take_save = new Error("disk");
  await startTake();
  pressChordPad(1);
  await stopTake();
  await saveTake("x");
  assert.equal(recorder.value.error, "the take could not be saved");
  assert.equal(recorder.value.savedOpen, false);
  assert.ok(w.lines.includes("[free-rec] audio save failed: disk"));
  assert.ok(w.lines.includes("[free-rec] MIDI save failed: disk"));

  inv.answers.stop_audio_recording = new Error("gone");
  await startTake();
  pressChordPad(1);
  await stopTake();
  assert.equal(recorder.value.saveError, "the audio could not be saved");
  assert.deepEqual(recorder.value.saveArtifacts.map((a) => a.key), ["midi"]);
  // The audio was never offered: a discard keeps what the back end holds rather than deleting it.
  discardTake();
  assert.deepEqual(inv.calls[inv.calls.length - 1], { cmd: "finalize_audio_take", args: { name: recorder.value.saveName, drop: [] } });
  assert.equal(inv.of("cancel_audio_recording").length, 0);

  // Saved with only the MIDI box: the unoffered audio is kept too, and the MIDI goes beside it.
  inv.answers.finalize_audio_take = "/rec/kept";
  await startTake();
  pressChordPad(1);
  await stopTake();
  await saveTake("");
  assert.equal(inv.of("cancel_audio_recording").length, 0);
  assert.equal(inv.of("free_take_save").at(-1)!.args!.folder, "/rec/kept");
});

test("a disk that fills during a take: told at once with what was kept, the take stops and its audio is offered", async () => {
  await startTake();
  pressChordPad(1);
  recordingWriteFailed({ stem: "master", diskFull: true, keptMs: 25_400, error: "No space left on device" });
  assert.equal(recorder.value.error, "the disk is full: the recording stopped; 0:25 of audio kept");
  assert.equal(recorder.value.errorShown, true);
  await settle();
  assert.equal(inv.of("stop_audio_recording").length, 1, "stopped as the stop control does");
  assert.equal(recorder.value.active, false);
  assert.deepEqual(recorder.value.saveArtifacts.map((a) => a.key), ["master", "midi"]);
  mock.timers.tick(20_000);
  assert.equal(recorder.value.errorShown, true, "stays until closed");
  toggleRecording(); // the player's own stop press now ends the loop and opens the prompt
  await settle();
  assert.equal(inv.of("start_audio_recording").length, 1);
  assert.equal(recorder.value.saveOpen, true);
  await saveTake("");
  assert.equal(inv.of("finalize_audio_take").length, 1);
  assert.equal(inv.of("free_take_save")[0].args!.folder, "/home/u/Music/velmora free/my take");

  const cases: [unknown, string][] = [
    [{ diskFull: false, keptMs: 61_000, error: "Input/output error" }, "the audio could not be written: the recording stopped; 1:01 of audio kept"],
    [{ diskFull: true, keptMs: 0 }, "the disk is full: the recording stopped; no audio was kept"],
    [null, "the audio could not be written: the recording stopped; no audio was kept"],
  ];
  for (const [payload, text] of cases) {
    recordingWriteFailed(payload);
    assert.equal(recorder.value.error, text);
  }
  await settle();
  assert.equal(inv.of("stop_audio_recording").length, 1, "no take running: nothing more to stop");
});

test("kill all while looping with a pending prompt clears the loop and opens the prompt", async () => {
  await startTake();
  pressChordPad(1);
  await stopTake();
  killAllPresses();
  assert.equal(recorder.value.looping, false);
  assert.equal(recorder.value.saveOpen, true);
});

test("an interrupted take that the back end saved is shown as saved, not as a failure", async () => {
  await startTake();
  pressChordPad(1);
  recordingInterrupted({ takeId: "velmora free 2025-03-09 14-05-07", files: ["/rec/take/master.wav"], error: null });
  assert.equal(recorder.value.active, false);
  assert.equal(recorder.value.savedOpen, true);
  assert.equal(recorder.value.savedPath, "/rec/take/master.wav");
  assert.equal(recorder.value.error, "");
  await settle();
  toggleRecording();
  await settle();
  assert.equal(inv.of("stop_audio_recording").length, 0, "nothing left to stop");

  resetRecorder();
  await startTake();
  recordingInterrupted({ takeId: null, files: [], error: "disk full" });
  assert.equal(recorder.value.error, "the audio could not be saved");
  assert.equal(recorder.value.savedOpen, false);
});
