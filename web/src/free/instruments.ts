// The instrument list of the picker in the order of the library's order files, the facts the play
// side keeps per instrument, the sequence that makes the back end play a chosen instrument, and the
// audio start of the page.
import { signal } from "@preact/signals";
import { backendReachable } from "../shell/connection";
import { getInvoker, insideShell, type InvokeFn } from "../shell/ipc";
import { highVoicing } from "./presses";
import {
  type InstrumentEntry,
  applyHumanise,
  audioInvoker,
  chooseInitialInstrument,
  instrumentMeta,
  isCustomSynthId,
  sendAudio,
  session,
  setAudioInvoker,
} from "./store";

export const FALLBACK_INSTRUMENTS: InstrumentEntry[] = [
  { id: "piano.grd", name: "90s piano", category: "pianos" },
  { id: "upright2", name: "dusty piano", category: "pianos" },
  { id: "piano.out", name: "lo-fi piano", category: "pianos" },
  { id: "rockorgan2", name: "rock organ", category: "organs" },
  { id: "tonewheel", name: "tonewheel organ", category: "organs" },
  { id: "glock", name: "glockenspiel", category: "mallets" },
  { id: "marimba", name: "marimba", category: "mallets" },
  { id: "nervous_energy", name: "nervous energy", category: "synth_pluck" },
  { id: "juno.pwpluck", name: "pw pluck", category: "synth_pluck" },
  { id: "jx3p.dco", name: "dco piano", category: "synth_keys" },
  { id: "juno.rich", name: "rich", category: "synth_keys" },
  { id: "juno.openpad", name: "open pad", category: "synth_sustain" },
  { id: "jx3p.simple", name: "simple", category: "synth_sustain" },
];

export const CUSTOM_SYNTH_PRESETS = ["pluck 1", "pad 1", "mellow 1"];

export const CURATED: [string, string][] = [
  ["piano.grd", "90s piano"],
  ["upright2", "dusty piano"],
  ["piano.out", "lo-fi piano"],
  ["rockorgan2", "rock organ"],
  ["tonewheel", "tonewheel organ"],
  ["glock", "glockenspiel"],
  ["marimba", "marimba"],
  ["nervous_energy", "nervous synth"],
  ["juno.pwpluck", "pw pluck synth"],
  ["synth_custom:pluck 1", "custom pluck"],
  ["jx3p.dco", "dco synth"],
  ["juno.rich", "rich synth"],
  ["synth_custom:mellow 1", "mellow synth"],
  ["juno.openpad", "open pad"],
  ["jx3p.simple", "simple pad"],
  ["synth_custom:pad 1", "custom pad"],
];

export function categoryLabel(cat: string): string {
  const labels: Record<string, string> = {
    synth_pluck: "synth: pluck",
    synth_keys: "synth: keys",
    synth_sustain: "synth: sustain",
    synth_pad: "synth: pad",
    synth_custom: "synth: custom",
  };
  return labels[cat] ?? cat;
}

/**
 * The ordered list the picker shows. Before the first load it is the fallback list, except inside
 * the program, where the fallback's names are not those of the program's library: there the list
 * stays empty until the program has given its own (a page that cannot reach it shows none).
 */
export const instrumentList = signal<InstrumentEntry[]>(insideShell ? [] : FALLBACK_INSTRUMENTS);

const toneCodes = new Map<string, number>();
export function knownTone(id: string): number | undefined {
  return toneCodes.get(id);
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function absorbInstrumentList(list: unknown): void {
  if (!Array.isArray(list)) return;
  for (const e of list) {
    if (!isObj(e)) continue;
    const sc = isObj(e.sidecar) ? e.sidecar : undefined;
    const id = sc && typeof sc.id === "string" ? sc.id : undefined;
    if (!id) continue;
    const tone = num(e.tone) ?? num(sc!.rustTone);
    if (tone !== undefined) toneCodes.set(id, tone);
    const beh = isObj(sc!.behavior) ? sc!.behavior : {};
    const hold = (v: unknown) => {
      const n = num(v);
      return n !== undefined && n >= 0 ? n : undefined;
    };
    instrumentMeta.set(id, {
      type: typeof sc!.type === "string" ? sc!.type : undefined,
      category: typeof e.category === "string" ? e.category : undefined,
      minHoldLow: hold(beh.minHoldMsLow),
      minHoldHigh: hold(beh.minHoldMsHigh),
    });
    const voicing = isObj(sc!.voicing) ? sc!.voicing : undefined;
    const sd = voicing && isObj(voicing.spreadDefault) ? voicing.spreadDefault : undefined;
    const low = sd ? num(sd.low) : undefined;
    if (low !== undefined && low >= 50) highVoicing.add(id);
    else highVoicing.delete(id);
  }
}

export async function toneForInstrument(id: string, invoker: InvokeFn | undefined): Promise<number | undefined> {
  const t = toneCodes.get(id);
  if (t !== undefined || !invoker) return t;
  try {
    absorbInstrumentList(await invoker("list_instruments", {}));
  } catch {
    /* ignored */
  }
  return toneCodes.get(id);
}

// ---- ordering ----

export interface MenuMetadata {
  instrumentJsons: Record<string, unknown>;
  orderFiles: Record<string, unknown>;
}

export function parseOrderList(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => {
      const c = l.indexOf("//");
      return (c >= 0 ? l.slice(0, c) : l).trim();
    })
    .filter((l) => l !== "" && !l.startsWith("#"));
}

const dropChords = (parts: string[]) => (parts[0] === "chords" ? parts.slice(1) : parts);

function orderCompare(list: readonly string[] | undefined, a: string, b: string): number {
  const l = list ?? [];
  const ia = l.indexOf(a);
  const ib = l.indexOf(b);
  if (ia >= 0 || ib >= 0) {
    const pa = ia >= 0 ? ia : Number.MAX_SAFE_INTEGER;
    const pb = ib >= 0 ? ib : Number.MAX_SAFE_INTEGER;
    return pa - pb;
  }
  return a.localeCompare(b);
}

export function orderMenu(entries: readonly InstrumentEntry[], meta: MenuMetadata | undefined): InstrumentEntry[] {
  const orders = new Map<string, string[]>();
  const paths = new Map<string, string[]>();
  if (meta) {
    for (const [path, text] of Object.entries(meta.orderFiles)) {
      if (typeof text !== "string") continue;
      orders.set(dropChords(path.split("/")).join("/"), parseOrderList(text));
    }
    for (const [path, json] of Object.entries(meta.instrumentJsons)) {
      if (!isObj(json) || json.menuHidden === true || typeof json.id !== "string") continue;
      paths.set(json.id, dropChords(path.split("/")));
    }
  }
  const top = orders.get("_order.txt");
  const groups = new Map<string, InstrumentEntry[]>();
  for (const e of entries) {
    if (!groups.has(e.category)) groups.set(e.category, []);
    groups.get(e.category)!.push(e);
  }
  const cats = [...groups.keys()].filter((c) => c !== "synth_custom");
  cats.sort((a, b) => orderCompare(top, a, b));
  if (groups.has("synth_custom")) {
    const tl = top ?? [];
    const pos = tl.indexOf("synth_custom");
    let at: number;
    if (pos >= 0) {
      at = cats.findIndex((c) => {
        const p = tl.indexOf(c);
        return p < 0 || p > pos;
      });
      if (at < 0) at = cats.length;
    } else {
      let last = -1;
      cats.forEach((c, i) => {
        if (c.startsWith("synth_")) last = i;
      });
      at = last >= 0 ? last + 1 : cats.length;
    }
    cats.splice(at, 0, "synth_custom");
  }
  const out: InstrumentEntry[] = [];
  for (const cat of cats) {
    const list = groups.get(cat)!.slice();
    if (cat !== "synth_custom") {
      const keyOf = (e: InstrumentEntry): string[] => {
        const p = paths.get(e.id);
        if (!p || p[0] !== cat || p.length < 3) return [e.id];
        if ((cat === "bass" || cat === "melody") && p.length >= 4) return [p[1], p[2]];
        return [p[1]];
      };
      const catOrder = orders.get(cat + "/_order.txt");
      list.sort((a, b) => {
        const ka = keyOf(a);
        const kb = keyOf(b);
        const c = orderCompare(catOrder, ka[0], kb[0]);
        if (c !== 0 || ka.length < 2 || kb.length < 2) return c;
        return orderCompare(orders.get(cat + "/" + ka[0] + "/_order.txt"), ka[1], kb[1]);
      });
    }
    out.push(...list);
  }
  return out;
}

export function curateMenu(entries: readonly InstrumentEntry[]): InstrumentEntry[] {
  const lib = entries.filter((e) => e.category !== "synth_custom");
  const curatedIds = new Set(CURATED.map(([id]) => id));
  if (lib.length === 0 || !lib.every((e) => curatedIds.has(e.id))) return entries.slice();
  const present = new Set(entries.map((e) => e.id));
  const out: InstrumentEntry[] = CURATED.filter(([id]) => present.has(id)).map(([id, name]) => ({ id, name, category: "" }));
  for (const e of entries) if (!curatedIds.has(e.id)) out.push(e);
  return out;
}

function customSynthEntries(presets: unknown): InstrumentEntry[] {
  if (!Array.isArray(presets)) return [];
  const names = new Set(presets.filter(isObj).map((p) => p.name).filter((n): n is string => typeof n === "string"));
  return CUSTOM_SYNTH_PRESETS.filter((n) => names.has(n)).map((n) => ({ id: "synth_custom:" + n, name: n, category: "synth_custom" }));
}

export async function loadInstrumentList(invoker?: InvokeFn): Promise<InstrumentEntry[]> {
  const fn = invoker ?? (insideShell ? getInvoker() : undefined) ?? audioInvoker();
  if (!fn) return FALLBACK_INSTRUMENTS.slice();
  let lib: InstrumentEntry[] = [];
  try {
    const list = await fn("list_instruments", {});
    absorbInstrumentList(list);
    if (Array.isArray(list)) {
      for (const e of list) {
        if (!isObj(e) || !isObj(e.sidecar)) continue;
        const sc = e.sidecar;
        if (sc.menuHidden === true || typeof sc.id !== "string" || typeof sc.name !== "string") continue;
        lib.push({ id: sc.id, name: sc.name, category: typeof e.category === "string" ? e.category : "" });
      }
    }
  } catch {
    lib = [];
  }
  let custom: InstrumentEntry[] = [];
  try {
    custom = customSynthEntries(await fn("list_synth_presets", { role: 0 }));
  } catch {
    custom = [];
  }
  if (lib.length === 0) return [...FALLBACK_INSTRUMENTS, ...custom];
  let meta: MenuMetadata | undefined;
  try {
    const m = await fn("get_menu_metadata", {});
    if (isObj(m)) meta = { instrumentJsons: isObj(m.instrumentJsons) ? m.instrumentJsons : {}, orderFiles: isObj(m.orderFiles) ? m.orderFiles : {} };
  } catch {
    meta = undefined;
  }
  return orderMenu([...lib, ...custom], meta);
}

export async function loadInstrument(id: string): Promise<void> {
  const fn = audioInvoker();
  if (!fn) return;
  try {
    if (isCustomSynthId(id)) {
      sendAudio("set_tone", { tone: 2 });
      sendAudio("load_synth_preset", { name: id.slice("synth_custom:".length), role: 0 });
      return;
    }
    const tone = await toneForInstrument(id, fn);
    if (tone === undefined) {
      console.warn("[free-audio] no tone for instrument " + id);
      return;
    }
    let estimate: unknown;
    try {
      estimate = await fn("estimate_instrument_ram", { tone });
    } catch {
      estimate = undefined;
    }
    if (isObj(estimate) && estimate.needsConfirm === true) {
      await fn("approve_instrument_ram", { tone });
      // The page approves on the player's behalf; the front-end log keeps a trace of it.
      console.warn("[free-audio] memory estimate of " + id + " approved by the page (tone " + tone + ")");
    }
    sendAudio("set_tone", { tone });
    sendAudio("warm_fret_layers", { tone, slot: "main" });
  } catch (e) {
    console.warn("[free-audio] loading " + id + " failed:", e);
  }
}

export async function startAudio(): Promise<void> {
  const fn = (insideShell ? getInvoker() : undefined) ?? audioInvoker();
  if (!fn) return;
  setAudioInvoker(fn);
  try {
    await fn("init_audio", {});
  } catch (e) {
    console.warn("[free-audio] init_audio failed:", e);
  }
  applyHumanise(session.value.humanise);
  sendAudio("set_volume", { volumeDb: session.value.volume });
  const list = await loadInstrumentList(fn);
  // Without the program (a page left open across a restart) the list is only the fallback: the
  // page neither shows it nor lets it replace the chosen instrument.
  if (!backendReachable()) return;
  instrumentList.value = list;
  chooseInitialInstrument(list);
  await loadInstrument(session.value.instrument);
}

/** Back to a fresh page (tests). */
export function resetInstruments(): void {
  toneCodes.clear();
  instrumentList.value = FALLBACK_INSTRUMENTS;
}
