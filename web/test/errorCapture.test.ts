import { test } from "node:test";
import assert from "node:assert/strict";
import { cutLogText, formatLogValue, installErrorCapture, type LogSession } from "../src/shell/errorCapture";

// A hand-driven clock and timer queue.
function harness() {
  let now = Date.UTC(2026, 0, 1);
  let timers: { at: number; fn: () => void }[] = [];
  const sent: { lines: string[]; session: LogSession | null }[] = [];
  const printed: string[] = [];
  const con = { error: (...a: unknown[]) => printed.push("E " + a.join(" ")), warn: (...a: unknown[]) => printed.push("W " + a.join(" ")) };
  const listeners = new Map<string, (e: any) => void>();
  const target = {
    addEventListener: (t: string, fn: (e: any) => void) => listeners.set(t, fn),
    removeEventListener: (t: string) => listeners.delete(t),
  };
  const capture = installErrorCapture(con, target, "UA", () => now, (fn, ms) => timers.push({ at: now + ms, fn }), (lines, session) => {
    sent.push({ lines, session });
  });
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const t = timers[0];
      if (!t || t.at > end) break;
      timers = timers.slice(1);
      now = t.at;
      t.fn();
    }
    now = end;
  };
  return { con, target, listeners, capture, sent, printed, advance, get now() { return now; } };
}

test("fifty equal errors within 5 s fold into one line and one repeat line", () => {
  const h = harness();
  for (let i = 0; i < 50; i++) {
    h.con.error("boom");
    h.advance(10);
  }
  h.advance(10_000);
  const lines = h.sent.flatMap((b) => b.lines);
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^2026-01-01T00:00:00\.000Z ERROR boom$/);
  assert.match(lines[1], /ERROR boom \(repeated 49 more times\)$/);
  assert.equal(h.printed.length, 50, "the console's own function still runs");
});

test("a warning every second for a minute gives one line and one repeat of 59", () => {
  const h = harness();
  for (let i = 0; i < 60; i++) {
    h.con.warn("tick");
    h.advance(1000);
  }
  h.advance(20_000);
  const lines = h.sent.flatMap((b) => b.lines);
  assert.deepEqual(lines.length, 2);
  assert.match(lines[0], / WARN tick$/);
  assert.match(lines[1], / WARN tick \(repeated 59 more times\)$/);
});

test("150 distinct errors give 100 lines and a dropped line of 50", () => {
  const h = harness();
  for (let i = 0; i < 150; i++) h.con.error("e" + i);
  h.advance(1000);
  assert.equal(h.sent.length, 1);
  assert.equal(h.sent[0].lines.length, 101);
  assert.match(h.sent[0].lines[100], / \(dropped 50 more lines in this batch\)$/);
});

test("only the first batch carries the session record, even when its send failed", () => {
  let calls = 0;
  const sessions: (LogSession | null)[] = [];
  let now = 0;
  const timers: (() => void)[] = [];
  const con = { error: () => {}, warn: () => {} };
  const target = { addEventListener() {}, removeEventListener() {} };
  installErrorCapture(con, target, "UA x", () => now, (fn) => timers.push(fn), (_l, s) => {
    calls++;
    sessions.push(s);
    if (calls === 1) throw new Error("send failed");
  });
  con.error("a");
  timers.shift()!();
  now += 6000;
  con.error("b");
  timers.shift()!();
  assert.deepEqual(sessions, [{ ts: new Date(0).toISOString(), userAgent: "UA x" }, null]);
});

test("uncaught errors and rejections are recorded with their levels", () => {
  const h = harness();
  const err = new Error("bad");
  err.stack = "Error: bad\n    at f (x.js:1:2)";
  h.listeners.get("error")!({ error: err, filename: "app.js", lineno: 3, colno: 4 });
  h.listeners.get("error")!({ message: "plain" });
  h.listeners.get("unhandledrejection")!({ reason: { code: 7 } });
  h.listeners.get("pagehide")!({});
  assert.deepEqual(
    h.sent[0].lines.map((l) => l.slice(25)),
    ["UNCAUGHT Error: bad\n    at f (x.js:1:2) (app.js:3:4)", "UNCAUGHT plain", 'REJECTION {"code":7}'],
  );
});

test("uninstall restores the console and writes pending repeats", () => {
  const h = harness();
  const original = h.con.error;
  h.con.error("x");
  h.con.error("x");
  h.capture.uninstall();
  assert.notEqual(h.con.error, original);
  h.capture.flush();
  const lines = h.sent.flatMap((b) => b.lines);
  assert.match(lines[lines.length - 1], /ERROR x \(repeated 1 more times\)$/);
});

test("value formatting and text cut", () => {
  const e = new TypeError("nope");
  e.stack = "at somewhere";
  assert.equal(formatLogValue(e), "TypeError: nope\nat somewhere");
  assert.equal(formatLogValue("s"), "s");
  assert.equal(formatLogValue(undefined), "undefined");
  assert.equal(formatLogValue({ a: [1] }), '{"a":[1]}');
  const cyclic: any = {};
  cyclic.self = cyclic;
  assert.equal(formatLogValue(cyclic), "[object Object]");
  assert.equal(formatLogValue(() => 1), "() => 1");
  assert.equal(cutLogText("a".repeat(2000)), "a".repeat(2000));
  assert.equal(cutLogText("a".repeat(2005)), "a".repeat(2000) + "… [5 more chars]");
});
