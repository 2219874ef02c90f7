import { test } from "node:test";
import assert from "node:assert/strict";
import { captureWarnings, fakeInvoker } from "./support/fake";
import { bugReport, closeBugReport, editBugReport, newReference, openBugReport, sendBugReport } from "../src/free/bugReport";

test("references are VE- and six alphabet characters taken modulo 32", () => {
  assert.equal(newReference(() => new Uint8Array([0, 31, 32, 255, 8, 14])), "VE-A9A9JQ");
  for (let i = 0; i < 50; i++) assert.match(newReference(), /^VE-[ABCDEFGHJKLMNPQRSTUVWXYZ2-9]{6}$/);
});

test("each opening gives a new reference and an empty message", () => {
  openBugReport();
  const first = bugReport.value.ref;
  editBugReport({ message: "crash", replyEmail: "a@b" });
  closeBugReport();
  openBugReport();
  assert.notEqual(bugReport.value.ref, first);
  assert.deepEqual({ ...bugReport.value, ref: "" }, { open: true, ref: "", message: "", replyEmail: "", sendLogs: true, phase: "edit" });
});

test("blank messages are not sent; text goes as typed, the reply trimmed or null", async () => {
  const cases: { message: string; reply: string; sent: unknown }[] = [
    { message: "   ", reply: "", sent: undefined },
    { message: "  it hangs  ", reply: "", sent: { message: "  it hangs  ", replyEmail: null, sendLogs: false } },
    { message: "x", reply: "  me@ex.org ", sent: { message: "x", replyEmail: "me@ex.org", sendLogs: false } },
  ];
  for (const c of cases) {
    const f = fakeInvoker();
    openBugReport();
    editBugReport({ message: c.message, replyEmail: c.reply, sendLogs: false });
    await sendBugReport(() => f.fn);
    const calls = f.of("bug_report_send");
    if (c.sent === undefined) {
      assert.equal(calls.length, 0);
      assert.equal(bugReport.value.phase, "edit");
    } else {
      assert.deepEqual(calls[0].args, { ...(c.sent as object), reference: bugReport.value.ref });
      assert.equal(bugReport.value.phase, "sent");
    }
  }
});

test("a failed send, or none possible, ends in failed and may be sent again", async () => {
  const w = captureWarnings();
  try {
    openBugReport();
    editBugReport({ message: "m" });
    await sendBugReport(() => undefined);
    assert.equal(bugReport.value.phase, "failed");
    const f = fakeInvoker({ bug_report_send: new Error("http 500") });
    await sendBugReport(() => f.fn);
    assert.equal(bugReport.value.phase, "failed");
    assert.equal(f.calls.length, 1);
  } finally {
    w.restore();
  }
  assert.deepEqual(w.lines, ["[bug-report] send failed not inside the desktop program", "[bug-report] send failed http 500"]);
});

test("the dialog cannot be closed while sending", async () => {
  openBugReport();
  editBugReport({ message: "m" });
  let release!: () => void;
  const pending = sendBugReport(() => () => new Promise<void>((r) => (release = r)));
  closeBugReport();
  assert.equal(bugReport.value.open, true);
  release();
  await pending;
  closeBugReport();
  assert.equal(bugReport.value.open, false);
});
