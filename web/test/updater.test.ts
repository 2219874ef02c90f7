import { beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, settle } from "./support/fake";
import type { DownloadEvent } from "../src/small/updater";
import {
  MSG_INSTALL, MSG_RESTART, MSG_UNREACHABLE, MSG_VERIFY, checkForUpdate, downloadPercent, installUpdate, relaunchAfterUpdate,
  resetUpdater, scheduleUpdateCheck, setUpdaterDeps, skipUpdate, updateWindowVisible, updater, type UpdaterDeps,
} from "../src/free/updater";

interface Env {
  deps: UpdaterDeps;
  timers: { fn: () => void; ms: number; live: boolean }[];
  checks: number;
  clock: { now: number; last: number; recording: boolean };
  installs: number;
}

function env(opts: { check?: () => Promise<unknown>; install?: (on: (e: DownloadEvent) => void) => Promise<void>; relaunch?: () => Promise<unknown>; inside?: boolean } = {}): Env {
  const e: Env = { timers: [], checks: 0, installs: 0, clock: { now: 100000, last: 0, recording: false }, deps: undefined as unknown as UpdaterDeps };
  e.deps = {
    inside: opts.inside ?? true,
    loadUpdater: async () => ({
      check: async () => {
        e.checks++;
        return (opts.check ? await opts.check() : { version: "1.2.0" }) as never;
      },
      downloadAndInstall: async (on) => {
        e.installs++;
        if (opts.install) await opts.install(on);
      },
    }),
    loadRelaunch: async () => opts.relaunch ?? (async () => {}),
    recording: () => e.clock.recording,
    lastPress: () => e.clock.last,
    now: () => e.clock.now,
    setTimer: (fn, ms) => {
      const t = { fn, ms, live: true };
      e.timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      if (t) (t as { live: boolean }).live = false;
    },
  };
  setUpdaterDeps(e.deps);
  return e;
}

beforeEach(() => resetUpdater());

test("the check runs once, at the audio start or after 30 s when it hangs", async () => {
  const e = env();
  scheduleUpdateCheck(Promise.resolve());
  scheduleUpdateCheck(Promise.resolve());
  await settle();
  assert.equal(e.checks, 1);
  assert.equal(e.timers[0].live, false);
  assert.equal(updater.value.phase, "available");
  assert.equal(updater.value.version, "1.2.0");

  resetUpdater();
  const h = env();
  scheduleUpdateCheck(new Promise(() => {}));
  await settle();
  assert.equal(h.checks, 0);
  assert.equal(h.timers[0].ms, 30000);
  h.timers[0].fn();
  await settle();
  assert.equal(h.checks, 1);
});

test("a failed audio start leaves the timer; cancel stops it; outside the shell nothing is scheduled", async () => {
  const e = env();
  const cancel = scheduleUpdateCheck(Promise.reject(new Error("no audio")));
  await settle();
  assert.equal(e.timers[0].live, true);
  cancel();
  e.timers[0].fn();
  await settle();
  assert.equal(e.checks, 0);

  resetUpdater();
  const o = env({ inside: false });
  scheduleUpdateCheck(Promise.resolve());
  await settle();
  assert.equal(o.timers.length, 0);
  assert.equal(updater.value.phase, "idle");
  await checkForUpdate();
  assert.equal(updater.value.phase, "unsupported");
});

test("check results: none is up to date, a failure is an error", async () => {
  env({ check: async () => null });
  await checkForUpdate();
  assert.equal(updater.value.phase, "upToDate");
  env({ check: async () => Promise.reject(new Error("dns")) });
  const w = captureWarnings();
  await checkForUpdate();
  w.restore();
  assert.deepEqual([updater.value.phase, updater.value.message], ["error", MSG_UNREACHABLE]);
  assert.deepEqual(w.lines, ["[free-updater] check failed dns"]);
});

test("installing waits for 30 s of quiet and no recording", async () => {
  const e = env();
  await checkForUpdate();
  e.clock.last = e.clock.now - 10000;
  await installUpdate();
  assert.equal(e.installs, 0);
  e.clock.last = e.clock.now - 31000;
  e.clock.recording = true;
  await installUpdate();
  assert.equal(e.installs, 0);
  assert.equal(updateWindowVisible(updater.value, true), false);
  e.clock.recording = false;
  assert.equal(updateWindowVisible(updater.value, false), true);
  await installUpdate();
  assert.equal(e.installs, 1);
  assert.equal(updater.value.phase, "done");
});

test("progress events count the download; an unknown size stays at 0%", async () => {
  const seen: number[] = [];
  env({
    install: async (on) => {
      on({ event: "Started", data: { contentLength: 2000000 } });
      on({ event: "Progress", data: { chunkLength: 500000 } });
      seen.push(downloadPercent(updater.value));
      on({ event: "Progress", data: { chunkLength: 400000 } });
      seen.push(downloadPercent(updater.value));
      on({ event: "Finished" });
      seen.push(downloadPercent(updater.value));
    },
  });
  await checkForUpdate();
  await installUpdate();
  assert.deepEqual(seen, [25, 45, 100]);
  resetUpdater();
  const unknown: number[] = [];
  env({
    install: async (on) => {
      on({ event: "Started", data: { contentLength: null } });
      on({ event: "Progress", data: { chunkLength: 500 } });
      on({ event: "Finished" });
      unknown.push(downloadPercent(updater.value), updater.value.total);
    },
  });
  await checkForUpdate();
  await installUpdate();
  assert.deepEqual(unknown, [0, 0]);
});

test("install failures name verification when the error does; retry and skip", async () => {
  const cases: [string, string][] = [
    ["minisign: signature mismatch", MSG_VERIFY],
    ["could not VERIFY the download", MSG_VERIFY],
    ["disk full", MSG_INSTALL],
  ];
  const w = captureWarnings();
  try {
    for (const [err, msg] of cases) {
      resetUpdater();
      const e = env({ install: async () => Promise.reject(new Error(err)) });
      await checkForUpdate();
      await installUpdate();
      assert.deepEqual([updater.value.phase, updater.value.message], ["failed", msg]);
      await installUpdate();
      assert.equal(e.installs, 2, "retry from failed");
    }
  } finally {
    w.restore();
  }
  skipUpdate();
  assert.equal(updater.value.phase, "skipped");
  await installUpdate();
  assert.equal(updater.value.phase, "skipped");
});

test("a failed relaunch asks for a manual restart", async () => {
  env({ relaunch: async () => Promise.reject(new Error("no")) });
  const w = captureWarnings();
  await relaunchAfterUpdate();
  w.restore();
  assert.deepEqual([updater.value.phase, updater.value.message], ["failed", MSG_RESTART]);
});
