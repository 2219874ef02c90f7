// Platform and key helpers used by keyboard play and the pads.

export type Platform = "mac" | "linux" | "windows";

export function detectPlatform(nav: { platform?: string; userAgent?: string } = globalThis.navigator ?? {}): Platform {
  const p = nav.platform ?? "";
  const ua = nav.userAgent ?? "";
  if (/mac/i.test(p) || /mac/i.test(ua)) return "mac";
  if (/linux|x11/i.test(p) || /linux|x11/i.test(ua)) return "linux";
  return "windows";
}

export const platform: Platform = detectPlatform();
export const isMac = platform === "mac";

export interface KeyLike {
  code: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

export function primaryModifier(e: KeyLike, mac = isMac): boolean {
  return mac ? e.metaKey : e.ctrlKey;
}

export function isMacControlClick(e: { ctrlKey: boolean; metaKey: boolean }, mac = isMac): boolean {
  return mac && e.ctrlKey && !e.metaKey;
}

export function isAltGr(e: KeyLike): boolean {
  return (e.ctrlKey && e.altKey) || e.code === "AltRight";
}

export function isAltArrow(e: KeyLike, force = false, mac = isMac): boolean {
  if (mac) return false;
  const arrow = e.code.startsWith("Arrow") || e.key.startsWith("Arrow");
  return arrow && (e.altKey || force);
}

const PLAY_EXTRA = new Set([
  "Minus", "Equal", "BracketLeft", "BracketRight", "Semicolon", "Quote", "Backslash", "Comma", "Period", "Slash",
  "Space", "Enter", "NumpadEnter", "NumpadDecimal", "Backquote", "IntlBackslash",
]);

export function isPlayKeyCode(code: string): boolean {
  return (
    /^Key[A-Z]$/.test(code) ||
    /^Digit[0-9]$/.test(code) ||
    /^Numpad[0-9]$/.test(code) ||
    code === "ArrowUp" || code === "ArrowDown" || code === "ArrowLeft" || code === "ArrowRight" ||
    PLAY_EXTRA.has(code)
  );
}

const EDITING_SHORTCUTS = new Set([
  "KeyF", "KeyG", "KeyP", "KeyR", "KeyJ", "KeyS", "KeyU", "KeyO", "KeyN", "KeyT", "KeyW", "KeyH", "KeyD", "KeyE",
  "KeyK", "KeyL", "KeyI", "KeyM", "Minus", "Equal", "Digit0",
]);

/** Whether the web view's own default for this key press must be prevented. */
export function shouldSwallowKey(e: KeyLike, force: boolean, editing: boolean, mac = isMac): boolean {
  if (mac) return false;
  if (isAltArrow(e, force, mac)) return true;
  if (/^F([1-9]|1[0-2])$/.test(e.code) && !e.altKey) return true;
  if (editing) return e.ctrlKey && !e.altKey && EDITING_SHORTCUTS.has(e.code);
  if (e.key === "Alt" || e.key === "AltGraph") return true;
  return isPlayKeyCode(e.code) && (e.ctrlKey || e.altKey || force);
}
