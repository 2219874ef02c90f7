// The settings menu's pages and the order in which Escape closes what is open.
import { signal } from "@preact/signals";
import { bugReport, closeBugReport } from "./bugReport";
import { openChooser } from "./chooser";
import { closeFxPanel, fxState } from "./fxPanel";
import { patchUi, ui } from "./store";

export interface MenuPages {
  credits: boolean;
  mapEditor: boolean;
  guide: boolean;
}
export const menuPages = signal<MenuPages>({ credits: false, mapEditor: false, guide: false });

/** Opens or closes a page over the menu; the map editor and the guide keep keyboard play off. */
export function setMenuPage(page: keyof MenuPages, open: boolean): void {
  const p = { ...menuPages.value, [page]: open };
  menuPages.value = p;
  patchUi({ menuPageOpen: p.mapEditor || p.guide });
}

export function closeMenu(): void {
  menuPages.value = { credits: false, mapEditor: false, guide: false };
  patchUi({ menuOpen: false, menuPageOpen: false });
}

export type EscapeTarget = "bugReport" | "chooser" | "credits" | "mapEditor" | "guide" | "menu" | "fx" | "none";

export function escapeTarget(s: { bugOpen: boolean; chooserOpen: boolean; menuOpen: boolean; pages: MenuPages; fxOpen?: boolean }): EscapeTarget {
  if (s.bugOpen) return "bugReport";
  if (s.chooserOpen) return "chooser";
  if (s.pages.credits) return "credits";
  if (s.pages.mapEditor) return "mapEditor";
  if (s.pages.guide) return "guide";
  if (s.menuOpen) return "menu";
  if (s.fxOpen) return "fx";
  return "none";
}

/** Window key handler that runs before all others: Escape closes the topmost open thing. */
export function onMenuEscape(e: KeyboardEvent): void {
  if (e.code !== "Escape" && e.key !== "Escape") return;
  const t = escapeTarget({ bugOpen: bugReport.value.open, chooserOpen: openChooser.value !== undefined, menuOpen: ui.value.menuOpen, pages: menuPages.value, fxOpen: fxState.value.open });
  if (t === "none") return;
  e.preventDefault();
  e.stopImmediatePropagation();
  if (e.repeat) return;
  if (t === "bugReport") closeBugReport();
  else if (t === "chooser") openChooser.value?.();
  else if (t === "menu") closeMenu();
  else if (t === "fx") closeFxPanel();
  else setMenuPage(t, false);
}

/** The `app-menu` request of a native application menu. */
export function onAppMenu(payload: unknown, openBug: () => void): void {
  if (payload === "preferences") patchUi({ menuOpen: true });
  else if (payload === "bug_report") openBug();
}
