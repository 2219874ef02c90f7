// The bug report dialog and the update window. Texts from outside are rendered as text.
import { useEffect, useRef, useState } from "preact/hooks";
import { getInvoker } from "../../shell/ipc";
import { COPIED_MS, bugReport, canSend, closeBugReport, editBugReport, sendBugReport } from "../bugReport";
import { SUPPORT_ADDRESS } from "../support";
import { downloadPercent, installUpdate, relaunchAfterUpdate, skipUpdate, updater } from "../updater";

/** Text-area height: 18 px a row, at least 72 px; a dialog of 7 or more rows has 120 px. */
export function messageHeight(rows: number): number {
  return rows >= 7 ? 120 : Math.max(72, rows * 18);
}

export function BugReportDialog() {
  const s = bugReport.value;
  const sending = s.phase === "sending";
  const field = useRef<HTMLTextAreaElement>(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    field.current?.focus();
  }, [s.ref]);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = () => {
    const ref = s.ref;
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(ref))
      .then(() => setCopied(true))
      .catch(() => console.warn("[bug-report] copy failed"));
  };
  const hint = <div class="bug-hint">{"to send screenshots, email them to " + SUPPORT_ADDRESS + " with the ref as the subject."}</div>;
  return (
    <div
      class="modal-frame"
      role="dialog"
      aria-label="bug report"
      data-testid="bug-report"
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Escape") {
          e.preventDefault();
          closeBugReport();
        }
      }}
    >
      <div class="modal-panel bug-panel">
        <div class="bug-header">
          <span class="bug-title">BUG REPORT</span>
          <button class="bug-close" aria-label="close bug report" disabled={sending} onClick={closeBugReport}>
            ×
          </button>
        </div>
        {s.phase === "sent" ? (
          <>
            <div class="bug-sent" data-testid="bug-sent">{"sent — ref " + s.ref}</div>
            {hint}
            <button class="main-button" onClick={closeBugReport}>
              close
            </button>
          </>
        ) : (
          <>
            <textarea
              ref={field}
              class="bug-message"
              rows={4}
              style={{ minHeight: messageHeight(4) + "px" }}
              placeholder="what happened?"
              disabled={sending}
              value={s.message}
              onInput={(e) => editBugReport({ message: (e.currentTarget as HTMLTextAreaElement).value })}
            />
            <input
              class="bug-email"
              type="email"
              placeholder="your email (for a reply)"
              disabled={sending}
              value={s.replyEmail}
              onInput={(e) => editBugReport({ replyEmail: (e.currentTarget as HTMLInputElement).value })}
            />
            {s.phase === "failed" && <div class="bug-failed">{"couldn't send — email " + SUPPORT_ADDRESS + " with ref " + s.ref}</div>}
            <div class="bug-row">
              <button class="bug-ref" data-testid="bug-ref" onClick={copy}>
                {"ref: " + s.ref}
              </button>
              {copied && <span class="bug-copied">copied</span>}
              <label class="bug-logs">
                <input type="checkbox" checked={s.sendLogs} disabled={sending} onChange={(e) => editBugReport({ sendLogs: (e.currentTarget as HTMLInputElement).checked })} />
                include logs
              </label>
            </div>
            <button class="main-button" disabled={!canSend(s)} style={{ opacity: canSend(s) ? 1 : 0.5 }} onClick={() => void sendBugReport(getInvoker)}>
              {sending ? "sending…" : "send"}
            </button>
            {hint}
          </>
        )}
      </div>
    </div>
  );
}

export function UpdateWindow() {
  const s = updater.value;
  const pct = downloadPercent(s);
  const guardKeys = (e: KeyboardEvent) => {
    if (e.key === " " || e.key === "Enter") e.preventDefault();
  };
  return (
    <div class="modal-frame" role="dialog" aria-label="update available" data-testid="update-window" onKeyDown={guardKeys}>
      <div class="modal-panel update-panel">
        {s.phase === "failed" ? (
          <>
            <div class="update-failed">Update failed.</div>
            {s.message && <div class="update-message">{s.message}</div>}
            <button class="main-button" onClick={() => void installUpdate()}>
              Retry
            </button>
            <a class="plain-link" href="#" onClick={(e) => (e.preventDefault(), skipUpdate())}>
              Skip till next restart
            </a>
          </>
        ) : (
          <>
            <div class="update-heading">
              update available{s.total > 0 ? "  (" + Math.round(s.total / 1000000).toFixed(0) + " MB)" : ""}
            </div>
            {s.phase === "available" && (
              <>
                <div class="update-version">{"velmora free " + s.version}</div>
                <button class="main-button" onClick={() => void installUpdate()}>
                  update
                </button>
                <a class="plain-link" href="#" onClick={(e) => (e.preventDefault(), skipUpdate())}>
                  skip till next restart
                </a>
              </>
            )}
            {s.phase === "installing" && (
              <>
                <div class="update-bar">
                  <div class="update-fill" style={{ width: pct + "%" }} />
                </div>
                <div class="update-message">{pct < 100 ? "downloading…" : "installing…"}</div>
              </>
            )}
            {s.phase === "done" && (
              <button class="main-button" onClick={() => void relaunchAfterUpdate()}>
                restart app to complete update
              </button>
            )}
          </>
        )}
      </div>
    </div>
  );
}
