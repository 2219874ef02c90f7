// The five visual themes and the colour rules of the pad button.
import { signal } from "@preact/signals";
import { PadColour, selectedColour } from "./labels";
import { readSetting, writeSetting } from "./storage";

export const THEMES: { id: number; label: string }[] = [
  { id: 0, label: "default" },
  { id: 3, label: "dark mono" },
  { id: 4, label: "light" },
  { id: 5, label: "light mono" },
  { id: 6, label: "high contrast" },
];
const KNOWN = new Set(THEMES.map((t) => t.id));

export const themeState = signal({ theme: 0 });

export function loadTheme(): void {
  const v = readSetting("theme");
  if (v !== null && /^\d$/.test(v) && KNOWN.has(Number(v))) themeState.value = { theme: Number(v) };
}

export function setTheme(id: number): void {
  if (!KNOWN.has(id)) return;
  themeState.value = { theme: id };
  writeSetting("theme", String(id));
}

export const isGlass = (t: number) => t === 3 || t === 4 || t === 5;
export const isLight = (t: number) => t === 4 || t === 5;
export const isMono = (t: number) => t === 3 || t === 5;
export const isHighContrast = (t: number) => t === 6;

export function pageClasses(t: number): string[] {
  if (isHighContrast(t)) return ["theme-highcontrast"];
  if (!isGlass(t)) return [];
  const c = ["theme-glass", t === 3 ? "theme-dark" : "theme-light"];
  if (isMono(t)) c.push("theme-mono");
  c.push("has-bg-image");
  return c;
}

export function pageStyle(t: number): Record<string, string> {
  if (isHighContrast(t)) return { "background-color": "#494949" };
  if (isGlass(t)) return { "--theme-bg-image": t === 3 ? "url('/gfx/dark/wood.jpg')" : "url('/gfx/light/wood.jpg')" };
  return { "background-color": "#595959" };
}

export function bodyBackground(t: number): string {
  return isHighContrast(t) ? "#494949" : isGlass(t) ? "transparent" : "#595959";
}

export function menuBackground(t: number): string {
  return isHighContrast(t) ? "#494949" : t === 3 ? "#292929" : isLight(t) ? "#dddddd" : "#595959";
}

export function windowIconColours(t: number): { color: string; hover: string } {
  return isLight(t) ? { color: "#000000", hover: "#ffed68" } : { color: "#ffed68", hover: "#000000" };
}

export function highContrastColour(c: string): string {
  switch (c) {
    case PadColour.BLUE:
    case PadColour.BLUE_LIT:
      return "#a8d8f0";
    case PadColour.RED:
    case PadColour.RED_LIT:
      return "#ffb8b8";
    case PadColour.PINK:
    case PadColour.PINK_LIT:
      return PadColour.RED;
    case PadColour.GREY:
    case PadColour.GREY_LIT:
      return "#909090";
    default:
      return c;
  }
}

export function translucentColour(c: string): string {
  const l = c.toLowerCase();
  const fam = (xs: string[]) => xs.map((x) => x.toLowerCase()).includes(l);
  if (fam([PadColour.YELLOW, PadColour.YELLOW_LIT, "var(--color-button-yellow-selected)"])) return "rgba(255, 255, 102, 0.6)";
  if (fam([PadColour.RED, PadColour.RED_LIT, "var(--color-button-red-selected)"])) return "rgba(255, 101, 102, 0.6)";
  if (fam([PadColour.BLUE, PadColour.BLUE_LIT, "var(--color-button-blue-selected)"])) return "rgba(77, 199, 255, 0.6)";
  if (fam([PadColour.GREY, PadColour.GREY_LIT, "var(--color-button-grey-selected)"])) return "rgba(120, 120, 120, 0.6)";
  if (l === "#000000" || l === "#1a1a1a") return "rgba(0, 0, 0, 0)";
  if (l === "var(--color-button-black-selected)") return "rgba(96, 96, 96, 0.6)";
  return "rgba(128, 128, 128, 0.6)";
}

export function isBright(c: string): boolean {
  const l = c.toLowerCase();
  const bright = [
    PadColour.YELLOW, PadColour.YELLOW_LIT, "var(--color-button-yellow-selected)",
    PadColour.BLUE, PadColour.BLUE_LIT, "var(--color-button-blue-selected)",
    PadColour.RED, PadColour.RED_LIT, "var(--color-button-red-selected)",
    "#7dcc7d", "#8ae08a", "#dedede", "#eeeeee", "#ffffff",
  ].map((x) => x.toLowerCase());
  return bright.includes(l);
}

export type PadKind = "chord" | "fn" | "strum";

export interface PadStyle {
  background: string;
  color: string;
  border?: string;
  blur?: number;
}

/** Colours of one pad button in one theme. */
export function padStyle(theme: number, kind: PadKind, colour: string, selected: boolean): PadStyle {
  const black = colour === PadColour.BLACK;
  const baseBg = selected ? (black ? "var(--color-button-black-selected)" : selectedColour(colour)) : colour;
  const baseText = black ? "var(--color-button-yellow-selected)" : selected ? "var(--color-button-selected-text)" : "var(--color-button-dark-text)";
  const border = selected && !black ? "2px solid var(--color-button-black)" : undefined;
  if (isHighContrast(theme)) {
    if (kind === "chord") return selected ? { background: "#000000", color: "#ffffff" } : { background: highContrastColour(colour), color: "#000000" };
    return { background: selected ? "#ffffff" : baseBg, color: selected ? "#000000" : "#ffffff", border };
  }
  if (isGlass(theme)) {
    if (kind === "chord" && isMono(theme)) {
      const bright = isBright(colour);
      if (selected)
        return { background: theme === 5 ? "rgba(0, 0, 0, 0.5)" : "rgba(120, 120, 120, 0.6)", color: bright ? "#ffff66" : "#ffffff", blur: 8 };
      return {
        background: theme === 5 ? "rgba(255, 255, 255, 0.5)" : "rgba(0, 0, 0, 0)",
        color: bright ? "#ffff66" : theme === 5 ? "#ffffff" : "#999999",
        border: "1px solid rgba(255, 255, 255, 0.35)",
        blur: 8,
      };
    }
    if (kind === "chord") {
      if (selected) return { background: "rgba(0, 0, 0, 0.85)", color: "var(--color-button-yellow-selected)", blur: 8, border };
      return { background: black ? translucentColour(colour) : baseBg, color: black ? baseText : "#000000", blur: black ? 8 : 5 };
    }
    let bg: string;
    if (theme === 4) bg = selected ? "rgba(120, 120, 120, 0.85)" : "rgba(0, 0, 0, 0.85)";
    else if (theme === 5) bg = selected ? "rgba(255, 255, 255, 0.5)" : "rgba(255, 255, 255, 0.3)";
    else bg = translucentColour(baseBg);
    return { background: bg, color: baseText, border, blur: black ? 8 : 5 };
  }
  return { background: baseBg, color: baseText, border };
}
