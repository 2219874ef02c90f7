// The bug report dialog's state: a fresh reference per opening and the send through the back end.
import { signal } from "@preact/signals";
import type { InvokeFn } from "../shell/ipc";

export type BugReportPhase = "edit" | "sending" | "sent" | "failed";
export interface BugReportState {
  open: boolean;
  ref: string;
  message: string;
  replyEmail: string;
  sendLogs: boolean;
  phase: BugReportPhase;
}

export const REF_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
export const COPIED_MS = 1000;

export const bugReport = signal<BugReportState>({ open: false, ref: "", message: "", replyEmail: "", sendLogs: true, phase: "edit" });
const set = (p: Partial<BugReportState>) => (bugReport.value = { ...bugReport.value, ...p });

/** "VE-" and six characters of the alphabet, drawn from the cryptographic random source. */
export function newReference(random: (n: number) => Uint8Array = (n) => crypto.getRandomValues(new Uint8Array(n))): string {
  let s = "VE-";
  for (const b of random(6)) s += REF_ALPHABET[b % 32];
  return s;
}

export function openBugReport(): void {
  bugReport.value = { open: true, ref: newReference(), message: "", replyEmail: "", sendLogs: true, phase: "edit" };
}

export function closeBugReport(): void {
  if (bugReport.value.phase === "sending") return;
  set({ open: false });
}

export function editBugReport(p: Partial<Pick<BugReportState, "message" | "replyEmail" | "sendLogs">>): void {
  if (bugReport.value.phase === "sending") return;
  set(p);
}

export const canSend = (s: BugReportState) => s.phase !== "sending" && s.message.trim() !== "";

/** Sends the report as typed; the reply address trimmed, or null when empty. */
export async function sendBugReport(invoker: () => InvokeFn | undefined): Promise<void> {
  const s = bugReport.value;
  if (!canSend(s)) return;
  set({ phase: "sending" });
  try {
    const fn = invoker();
    if (!fn) throw new Error("not inside the desktop program");
    const reply = s.replyEmail.trim();
    await fn("bug_report_send", { reference: s.ref, message: s.message, sendLogs: s.sendLogs, replyEmail: reply === "" ? null : reply });
    set({ phase: "sent" });
  } catch (e) {
    console.warn("[bug-report] send failed", e);
    set({ phase: "failed" });
  }
}
