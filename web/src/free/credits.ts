// The credits page's sections: instruments in menu order with their credit files, shared sample
// folders, and the back end's built-in sections.
import { getInvoker, insideShell, type InvokeFn } from "../shell/ipc";
import { FALLBACK_INSTRUMENTS, absorbInstrumentList, categoryLabel, knownTone, orderMenu, type MenuMetadata } from "./instruments";
import type { InstrumentEntry } from "./store";

export interface CreditLine {
  name: string;
  description: string;
  author: string;
  licenceTag: string;
  creditPath: string | undefined;
}
export interface CreditSection {
  title: string;
  note: string;
  entries: CreditLine[];
  footer: string;
}

export const PATENT_NOTICE = "Parts of the chord-pad method may be covered by pending patent applications of the maker.";
export const INTRO = [
  "All samples and packs may have been edited (trimmed, pruned, augmented, converted, looped, re-tuned, EQ'd etc).",
  "Many thanks to the original sample creators for making VELMORA possible.",
  "Hardware names identify what was sampled; they are trademarks of their respective owners and no endorsement is implied.",
];

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");
const line = (e: Record<string, unknown>, name: string): CreditLine => ({
  name,
  description: str(e.description),
  author: str(e.author),
  licenceTag: str(e.licenceTag),
  creditPath: typeof e.creditPath === "string" && e.creditPath !== "" ? e.creditPath : undefined,
});

/** The author shown after the description: none when empty or already named there. */
export function shownAuthor(c: CreditLine): string {
  if (c.author === "" || c.description.toLowerCase().includes(c.author.toLowerCase())) return "";
  return c.author;
}

export interface CreditInputs {
  instruments: unknown;
  meta: MenuMetadata | undefined;
  instrumentCredits: unknown;
  sharedCredits: unknown;
  sections: unknown;
}

export function buildCreditSections(inp: CreditInputs): CreditSection[] {
  absorbInstrumentList(inp.instruments);
  let entries: InstrumentEntry[] = [];
  if (Array.isArray(inp.instruments))
    for (const e of inp.instruments) {
      if (!isObj(e) || !isObj(e.sidecar)) continue;
      const sc = e.sidecar;
      if (sc.menuHidden === true || typeof sc.id !== "string" || typeof sc.name !== "string") continue;
      entries.push({ id: sc.id, name: sc.name, category: typeof e.category === "string" ? e.category : "" });
    }
  const byTone = new Map<number, Record<string, unknown>>();
  if (Array.isArray(inp.instrumentCredits)) for (const c of inp.instrumentCredits) if (isObj(c) && typeof c.tone === "number") byTone.set(c.tone, c);
  const sections: CreditSection[] = [];
  const sectionFor = (title: string) => {
    let s = sections.find((x) => x.title === title);
    if (!s) sections.push((s = { title, note: "", entries: [], footer: "" }));
    return s;
  };
  const builtIn = entries.length === 0;
  if (builtIn) entries = FALLBACK_INSTRUMENTS.slice();
  else entries = orderMenu(entries, inp.meta);
  for (const e of entries) {
    const title = categoryLabel(e.category).toUpperCase();
    const tone = knownTone(e.id);
    const c = !builtIn && tone !== undefined ? byTone.get(tone) : undefined;
    sectionFor(title).entries.push(c ? line(c, e.name) : { name: e.name, description: "", author: "", licenceTag: "", creditPath: undefined });
  }
  if (Array.isArray(inp.sharedCredits))
    for (const c of inp.sharedCredits) {
      if (!isObj(c) || typeof c.category !== "string" || typeof c.name !== "string") continue;
      const cat = c.category;
      const s = sections.find((x) => x.title === cat.toUpperCase());
      if (s) s.entries.push(line(c, c.name));
    }
  if (Array.isArray(inp.sections))
    for (const b of inp.sections) {
      if (!isObj(b) || typeof b.title !== "string" || b.title === "DRUMS") continue;
      const list = Array.isArray(b.entries) ? b.entries.filter((e): e is Record<string, unknown> => isObj(e) && typeof e.name === "string" && e.name !== "Tonal.js") : [];
      if (list.length === 0) continue;
      const footer = str(b.footer);
      sections.push({ title: b.title, note: str(b.note), entries: list.map((e) => line(e, e.name as string)), footer: /patent pending/i.test(footer) ? PATENT_NOTICE : footer });
    }
  return sections.filter((s) => s.entries.length > 0);
}

async function read(fn: InvokeFn, command: string): Promise<unknown> {
  try {
    return await fn(command, {});
  } catch (e) {
    console.warn("[FreeCredits] " + command + " failed:", e);
    return undefined;
  }
}

export async function loadCredits(invoker: () => InvokeFn | undefined = () => (insideShell ? getInvoker() : undefined)): Promise<CreditSection[]> {
  const fn = invoker();
  if (!fn) return buildCreditSections({ instruments: [], meta: undefined, instrumentCredits: [], sharedCredits: [], sections: [] });
  const [instruments, m, instrumentCredits, sharedCredits, sections] = await Promise.all(
    ["list_instruments", "get_menu_metadata", "list_instrument_credits", "list_shared_credits", "list_credit_sections"].map((c) => read(fn, c)),
  );
  const meta = isObj(m) ? { instrumentJsons: isObj(m.instrumentJsons) ? m.instrumentJsons : {}, orderFiles: isObj(m.orderFiles) ? m.orderFiles : {} } : undefined;
  return buildCreditSections({ instruments, meta, instrumentCredits, sharedCredits, sections });
}

export async function openCreditFile(path: string, invoker: () => InvokeFn | undefined = getInvoker): Promise<void> {
  try {
    const fn = invoker();
    if (!fn) throw new Error("not inside the desktop program");
    await fn("open_credit_file", { path });
  } catch (e) {
    console.warn("[FreeCredits] could not open credit file:", e);
  }
}
