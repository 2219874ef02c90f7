// Sends the page's console errors and warnings, uncaught errors and unhandled rejections to the
// back end's front-end log, in batches, folding repeats.

export const REPEAT_WINDOW_MS = 5000;
export const FLUSH_DELAY_MS = 1000;
export const LINES_PER_BATCH = 100;
export const TEXT_LIMIT = 2000;

export interface LogSession {
  ts: string;
  userAgent: string;
}
export type SendFn = (lines: string[], session: LogSession | null) => Promise<unknown> | void;
export type ScheduleFn = (fn: () => void, ms: number) => unknown;

interface ConsoleLike {
  error: (...args: unknown[]) => void;
  warn: (...args: unknown[]) => void;
}
interface TargetLike {
  addEventListener(type: string, fn: (e: any) => void): void;
  removeEventListener(type: string, fn: (e: any) => void): void;
}

export function formatLogValue(value: unknown): string {
  if (value instanceof Error) {
    const head = value.name + ": " + value.message;
    const stack = typeof value.stack === "string" ? value.stack : "";
    if (!stack) return head;
    if (stack.startsWith(head)) return head + stack.slice(head.length);
    return head + "\n" + stack;
  }
  if (typeof value === "string") return value;
  if (value === undefined) return "undefined";
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    /* fall through */
  }
  return String(value);
}

export function cutLogText(text: string): string {
  if (text.length <= TEXT_LIMIT) return text;
  return text.slice(0, TEXT_LIMIT) + "… [" + (text.length - TEXT_LIMIT) + " more chars]";
}

export function isoTime(ms: number): string {
  return new Date(ms).toISOString();
}

interface Repeat {
  last: number;
  repeats: number;
}

export function installErrorCapture(
  con: ConsoleLike,
  target: TargetLike,
  userAgent: string,
  now: () => number,
  schedule: ScheduleFn,
  send: SendFn,
): { flush: () => void; uninstall: () => void } {
  let lines: string[] = [];
  let dropped = 0;
  let scheduled = false;
  let sessionSent = false;
  let recording = false;
  const repeats = new Map<string, Repeat>();

  const add = (line: string) => {
    if (lines.length >= LINES_PER_BATCH) dropped++;
    else lines.push(line);
  };
  const repeatedLine = (key: string, r: Repeat) => isoTime(r.last) + " " + key + " (repeated " + r.repeats + " more times)";
  const scheduleFlush = () => {
    if (scheduled) return;
    scheduled = true;
    schedule(flush, FLUSH_DELAY_MS);
  };

  const record = (level: string, text: string) => {
    if (recording) return;
    recording = true;
    try {
      const t = now();
      const key = level + " " + cutLogText(text);
      const r = repeats.get(key);
      if (r && t - r.last < REPEAT_WINDOW_MS) {
        r.repeats++;
        r.last = t;
      } else {
        if (r && r.repeats > 0) add(repeatedLine(key, r));
        repeats.set(key, { last: t, repeats: 0 });
        add(isoTime(t) + " " + key);
      }
      scheduleFlush();
    } catch {
      /* the capture never throws into the page */
    } finally {
      recording = false;
    }
  };

  const sweep = (t: number, all: boolean) => {
    for (const [key, r] of repeats) {
      if (all || t - r.last >= REPEAT_WINDOW_MS) {
        if (r.repeats > 0) add(repeatedLine(key, r));
        repeats.delete(key);
      }
    }
  };

  function flush() {
    scheduled = false;
    const t = now();
    sweep(t, false);
    if (dropped > 0) {
      lines.push(isoTime(t) + " (dropped " + dropped + " more lines in this batch)");
      dropped = 0;
    }
    if (repeats.size > 0) scheduleFlush();
    if (lines.length === 0) return;
    const batch = lines;
    lines = [];
    const session = sessionSent ? null : { ts: isoTime(t), userAgent };
    sessionSent = true;
    try {
      const p = send(batch, session);
      if (p && typeof (p as Promise<unknown>).catch === "function") (p as Promise<unknown>).catch(() => {});
    } catch {
      /* a failed send loses its lines */
    }
  }

  const origError = con.error;
  const origWarn = con.warn;
  con.error = (...args: unknown[]) => {
    record("ERROR", args.map(formatLogValue).join(" "));
    origError.apply(con, args);
  };
  con.warn = (...args: unknown[]) => {
    record("WARN", args.map(formatLogValue).join(" "));
    origWarn.apply(con, args);
  };
  const onError = (e: any) => {
    let text = e && e.error !== undefined && e.error !== null ? formatLogValue(e.error) : e && e.message ? String(e.message) : "unknown error";
    if (e && e.filename) text += " (" + e.filename + ":" + e.lineno + ":" + e.colno + ")";
    record("UNCAUGHT", text);
  };
  const onRejection = (e: any) => record("REJECTION", formatLogValue(e ? e.reason : undefined));
  const onPageHide = () => flush();
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  target.addEventListener("pagehide", onPageHide);

  return {
    flush,
    uninstall() {
      con.error = origError;
      con.warn = origWarn;
      target.removeEventListener("error", onError);
      target.removeEventListener("unhandledrejection", onRejection);
      target.removeEventListener("pagehide", onPageHide);
      sweep(now(), true);
    },
  };
}
