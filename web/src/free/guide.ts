// The recording-program setup guide: choosing the system's text, the edition filter, one copy per
// mode and the split into the setup part, program sections and troubleshooting.
import linuxGuide from "../data/dawGuides/GUIDE-linux.md";
import macGuide from "../data/dawGuides/GUIDE-mac.md";
import windowsGuide from "../data/dawGuides/GUIDE-windows.md";
import { renderMarkdown } from "./markdown";

export const GUIDES: Record<string, string> = {
  "../data/dawGuides/GUIDE-linux.md": linuxGuide,
  "../data/dawGuides/GUIDE-mac.md": macGuide,
  "../data/dawGuides/GUIDE-windows.md": windowsGuide,
};

export type GuideSystem = "mac" | "windows" | "linux";
export function guideSystem(userAgent: string): GuideSystem {
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "mac";
  if (ua.includes("windows")) return "windows";
  if (ua.includes("linux") || ua.includes("x11")) return "linux";
  return "mac";
}
export const SYSTEM_LABEL: Record<GuideSystem, string> = { mac: "MacOS", windows: "Windows", linux: "Linux" };
export const guideText = (s: GuideSystem) => GUIDES["../data/dawGuides/GUIDE-" + s + ".md"];

/** Rewrites the texts for this edition: no multi-channel MIDI, the menu's own names. */
export function editionFilter(text: string): string {
  let t = text.replace(/\r\n?/g, "\n");
  t = t.split("\n").filter((l) => !l.includes("MULTI-CHANNEL MIDI")).join("\n");
  const names: Record<string, string> = { "AUDIO OUTPUT": "audio out", OUT: "midi out", IN: "midi in" };
  t = t.replace(/Settings → AUDIO\/MIDI → (AUDIO OUTPUT|OUT|IN): /g, (_, k: string) => "menu → " + names[k] + ": ");
  t = t.split(" (click **refresh** if it's missing)").join(" (reopen the menu if it's missing)");
  t = t.replace(/([,;]) (then )?click \*\*refresh\*\* in Velmora\./g, (_, mark: string) => mark + " " + (mark === "," ? "then " : "") + "reopen Velmora's menu.");
  t = t.split("; mute channel 1 when using multi-channel Out tracks").join("");
  t = t.split("**AUDIO OUTPUT**").join("**audio out**").split("**OUT**").join("**midi out**").split("**IN**").join("**midi in**");
  return t;
}

export const MODES = ["Audio to DAW", "MIDI to DAW", "MIDI from DAW"] as const;
export type Mode = (typeof MODES)[number];

/** The document with only this mode's third-level parts (their headings dropped). */
export function modeCopy(text: string, mode: Mode): string {
  const out: string[] = [];
  let skipping = false;
  for (const line of text.split("\n")) {
    const h = /^(#{1,3}) (.*)$/.exec(line);
    if (h) {
      skipping = false;
      if (h[1].length === 3 && (MODES as readonly string[]).includes(h[2].trim())) {
        skipping = h[2].trim() !== mode;
        continue;
      }
    }
    if (!skipping) out.push(line);
  }
  return out.join("\n");
}

export interface ParsedGuide {
  title: string;
  head: string;
  programs: { name: string; html: string }[];
  tail: string;
}

export function parseGuide(text: string): ParsedGuide {
  let title = "";
  const head: string[] = [];
  const tail: string[] = [];
  const programs: { name: string; lines: string[] }[] = [];
  let where: "none" | "head" | "program" | "tail" = "none";
  for (const line of text.split("\n")) {
    const h1 = /^# (.*)$/.exec(line);
    if (h1 && title === "") {
      title = h1[1].trim();
      continue;
    }
    const h2 = /^## (.*)$/.exec(line);
    if (h2 && where !== "tail") {
      const name = h2[1].trim();
      const l = name.toLowerCase();
      if (/^(one-time|macos|windows|linux) setup$/.test(l) && programs.length === 0) {
        where = "head";
        head.push(line);
        continue;
      }
      if (["what you can record", "expected capabilities", "troubleshooting", "further reading"].includes(l)) {
        where = "tail";
        tail.push(line);
        continue;
      }
      where = "program";
      programs.push({ name, lines: [] });
      continue;
    }
    if (where === "head") head.push(line);
    else if (where === "tail") tail.push(line);
    else if (where === "program") programs[programs.length - 1].lines.push(line);
  }
  return { title, head: renderMarkdown(head.join("\n")), programs: programs.map((p) => ({ name: p.name, html: renderMarkdown(p.lines.join("\n")) })), tail: renderMarkdown(tail.join("\n")) };
}

/** The three columns of the guide page for a system. */
export function guideColumns(system: GuideSystem): { mode: Mode; guide: ParsedGuide }[] {
  const text = editionFilter(guideText(system));
  return MODES.map((mode) => ({ mode, guide: parseGuide(modeCopy(text, mode)) }));
}
