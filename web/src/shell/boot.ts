// Boot of the page: missing-feature fill-in, error capture, frame check, splash-ready, splash fade
// and the liveness heartbeat.
import { emit, getInvoker, insideShell, invokeQuiet } from "./ipc";
import { installErrorCapture } from "./errorCapture";
import { checkAndFillNatives } from "./polyfills";

export const SPLASH_READY_TIMEOUT_MS = 1500;
export const SPLASH_MIN_MS = 2000;
export const SPLASH_FADE_MS = 400;
export const HEARTBEAT_MS = 1000;

/** Step 1: fill in missing natives, then capture errors when inside the shell. */
export function startDiagnostics(): void {
  const missing = checkAndFillNatives();
  if (!insideShell) return;
  getInvoker();
  let userAgent = navigator.userAgent;
  if (missing.length > 0) userAgent += " | missing natives (polyfilled where possible): " + missing.join(", ");
  installErrorCapture(
    console,
    window,
    userAgent,
    () => Date.now(),
    (fn, ms) => setTimeout(fn, ms),
    (lines, session) => {
      const fn = getInvoker();
      if (!fn) return;
      return fn("frontend_error_log", { lines, session });
    },
  );
}

/** Step 3: a page inside a frame shows "page not found" and does not boot. */
export function frameCheck(): void {
  let framed = false;
  try {
    framed = window.self !== window.top;
  } catch {
    framed = true;
  }
  if (!framed) return;
  const p = document.createElement("p");
  p.textContent = "page not found";
  p.style.cssText = "color:#ffed68;font-family:sans-serif;text-align:center;margin-top:40vh";
  document.body.replaceChildren(p);
  throw new Error("[boot] not booting inside a frame");
}

/** Step 4: tells the back end once that the splash content is painted (or after 1500 ms). */
export function watchSplashReady(): void {
  let signalled = false;
  let observer: MutationObserver | undefined;
  const signal = () => {
    if (signalled) return;
    signalled = true;
    observer?.disconnect();
    emit("splash-ready").catch(() => {});
  };
  const content = document.getElementById("splash-content");
  if (!content || content.classList.contains("font-ready")) {
    signal();
    return;
  }
  observer = new MutationObserver(() => {
    if (content.classList.contains("font-ready")) signal();
  });
  observer.observe(content, { attributes: true, attributeFilter: ["class"] });
  setTimeout(signal, SPLASH_READY_TIMEOUT_MS);
}

/**
 * Runs `fn` as a task of its own after the tasks already queued (a message-channel hop, which
 * neither a hidden page's timer throttling nor a paused test clock holds back; a zero timer where
 * there are no message channels).
 */
export function inNextTask(fn: () => void): void {
  if (typeof MessageChannel !== "function") {
    setTimeout(fn, 0);
    return;
  }
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    fn();
  };
  channel.port2.postMessage(null);
}

/** Step 6: fades the splash out, not before 2000 ms after the splash script ran. */
export function scheduleSplashFade(): void {
  const splash = document.getElementById("splash");
  if (!splash) return;
  const stored = Number(splash.dataset.startTime);
  const start = Number.isFinite(stored) && stored > 0 ? stored : Date.now();
  const wait = Math.max(0, SPLASH_MIN_MS - (Date.now() - start));
  setTimeout(() => {
    splash.classList.add("fade-out");
    setTimeout(() => splash.remove(), SPLASH_FADE_MS);
  }, wait);
}

/** Step 7: liveness every second, visibility at once on change. */
export function startHeartbeat(): void {
  if (!insideShell) return;
  const visible = () => document.visibilityState === "visible";
  let first = true;
  setInterval(() => {
    const v = visible();
    invokeQuiet("ui_heartbeat", { visible: v });
    if (first) {
      first = false;
      invokeQuiet("ui_visibility", { visible: v });
    }
  }, HEARTBEAT_MS);
  document.addEventListener("visibilitychange", () => invokeQuiet("ui_visibility", { visible: visible() }));
}
