// The play surface under the top bar: seven function pads above seven chord pads, and four spread
// pads above four riff pads.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { GROUPS, type GroupName, lookupChordEntry } from "../chordTable";
import { PadColour, chordLabelLineCount, chordPadLabel, numeralLineCount, numeralPadLabel, riffPadLabel, slotColour } from "../labels";
import { type PressRecord, pressChordPad, pressParts, releasePress } from "../presses";
import { recorder, stopLoop, toggleRecording } from "../recorder";
import { riffNames } from "../riffNames";
import {
  cycleChordTrigger,
  padForm,
  patchUi,
  session,
  setModSource,
  setRange,
  setShiftSource,
  toggleFormMode,
  transposeKey,
  ui,
} from "../store";
import { toggleTouchMode, touchMode } from "../touch";
import { PadButton, pointerIdOf, samePointer } from "./PadButton";

const SHIFT_SYMBOL =
  '<svg viewBox="0 0 1703 1604" style="height:2em;width:auto;vertical-align:middle" aria-hidden="true"><polygon points="851,81 139,794 483,794 483,1547 1220,1547 1220,794 1564,794" fill="none" stroke="currentColor" stroke-width="115" stroke-linejoin="miter"/></svg>';
export const BLINK_MS = 300;
const POINTER_GRACE_MS = 1000;

interface Held {
  press?: PressRecord;
  pointer: number | undefined;
}
let chordHeld: Held | undefined;
let f3Held: Held | undefined;
let f4Held: Held | undefined;
let riffHeld: (Held & { group: GroupName }) | undefined;
const riffPointerGroup = signal<GroupName | undefined>(undefined);
let lastPointerEvent = -Infinity;

function releaseMain(match: (p: number | undefined) => boolean): void {
  if (f3Held && match(f3Held.pointer)) {
    f3Held = undefined;
    setShiftSource("F3", false);
  }
  if (f4Held && match(f4Held.pointer)) {
    f4Held = undefined;
    setModSource("F4", false);
  }
  if (chordHeld && match(chordHeld.pointer)) {
    const p = chordHeld.press;
    chordHeld = undefined;
    releasePress(p);
  }
  if (riffHeld && match(riffHeld.pointer)) {
    const p = riffHeld.press;
    riffHeld = undefined;
    riffPointerGroup.value = undefined;
    releasePress(p);
  }
}

/** Window-level releases of held pads; installed once while the grids are mounted. */
export function installGridReleases(win: Window): () => void {
  const onPointerUp = (e: Event) => {
    lastPointerEvent = performance.now();
    const id = pointerIdOf(e);
    releaseMain((p) => samePointer(p, id));
  };
  const onMouseUp = () => {
    if (performance.now() - lastPointerEvent < POINTER_GRACE_MS) return;
    releaseMain(() => true);
  };
  win.addEventListener("pointerup", onPointerUp);
  win.addEventListener("pointercancel", onPointerUp);
  win.addEventListener("mouseup", onMouseUp);
  return () => {
    win.removeEventListener("pointerup", onPointerUp);
    win.removeEventListener("pointercancel", onPointerUp);
    win.removeEventListener("mouseup", onMouseUp);
  };
}

function useBlink(armed: boolean): boolean {
  const [lit, setLit] = useState(true);
  useEffect(() => {
    if (!armed) return;
    setLit(true);
    const t = setInterval(() => setLit((v) => !v), BLINK_MS);
    return () => clearInterval(t);
  }, [armed]);
  return !armed || lit;
}

function f7Press(): void {
  const r = recorder.value;
  if (r.looping && !r.active) stopLoop();
  else if (session.value.shiftHeld || r.active) toggleRecording();
  else patchUi({ menuOpen: !ui.value.menuOpen });
}

export function MainGrid() {
  const s = session.value;
  const u = ui.value;
  const r = recorder.value;
  const hint = u.logoHovered;
  const shift = s.shiftHeld;
  const lit = useBlink(r.active && r.armed);
  const f7Colour = r.active ? (r.armed && !lit ? PadColour.BLACK : PadColour.RED) : PadColour.BLACK;
  const f7Label = r.active ? "stop" : r.looping ? "stop loop" : shift ? "rec" : "menu";
  const fn = [
    { id: "F1", html: hint ? "−" : shift ? "key<br>-3" : "key<br>-", sel: false, press: () => transposeKey(shift ? -3 : -1) },
    { id: "F2", html: hint ? "=" : shift ? "key<br>+3" : "key<br>+", sel: false, press: () => transposeKey(shift ? 3 : 1) },
    {
      id: "F3",
      html: hint ? "8" : SHIFT_SYMBOL,
      sel: shift,
      press: (e: Event) => {
        f3Held = { pointer: pointerIdOf(e) };
        setShiftSource("F3", true);
      },
    },
    {
      id: "F4",
      html: hint ? "9" : s.formMode === "triad" ? "7" : "sus",
      sel: s.modHeld || s.modLatched,
      press: (e: Event) => {
        f4Held = { pointer: pointerIdOf(e) };
        setModSource("F4", true);
      },
    },
    { id: "F5", html: hint ? "0" : "ext.", sel: s.formMode === "7th", press: () => toggleFormMode() },
    {
      id: "F6",
      html: hint ? (shift ? "⇧ctrl 9" : "ctrl 9") : shift ? "touch" : `<span style="font-size:0.85em">trigger<br>${s.chordTrigger}</span>`,
      sel: shift && touchMode.value.on,
      press: () => (session.value.shiftHeld ? void toggleTouchMode(true) : cycleChordTrigger()),
    },
    { id: "F7", html: hint ? "ctrl 0<br>=<br>rec" : f7Label, sel: r.active || r.looping || u.menuOpen, press: f7Press, colour: f7Colour },
  ];
  const names: string[] = [];
  for (let slot = 1; slot <= 7; slot++) {
    try {
      names.push(lookupChordEntry(s.key, slot, shift, padForm(slot), s.range).name);
    } catch {
      names.push("");
    }
  }
  const numerals = s.padView === "numerals";
  const minLines = Math.max(
    ...names.map((n, i) => (numerals ? numeralLineCount(s.key, i + 1, shift, padForm(i + 1), n) : chordLabelLineCount(n))),
  );
  return (
    <div class="pad-grid main-grid" data-testid="main-grid">
      {fn.map((f) => (
        <PadButton key={f.id} id={f.id} kind="fn" html={f.html} colour={f.colour ?? PadColour.BLACK} selected={f.sel} onPress={f.press} />
      ))}
      {names.map((name, i) => {
        const slot = i + 1;
        const html = hint
          ? String(slot)
          : numerals
            ? numeralPadLabel(s.key, slot, shift, padForm(slot), name, minLines)
            : chordPadLabel(name, minLines);
        return (
          <PadButton
            key={"pad" + slot}
            id={"free-pad-" + slot}
            kind="chord"
            html={html}
            colour={slotColour(s.key, slot, shift)}
            selected={s.loaded?.slot === slot}
            onPress={(e) => {
              const prev = chordHeld?.press;
              chordHeld = undefined;
              releasePress(prev);
              const press = pressChordPad(slot);
              chordHeld = { press, pointer: pointerIdOf(e) };
            }}
          />
        );
      })}
    </div>
  );
}

const SPREAD: { name: string; range: number; hint: string }[] = [
  { name: "deep", range: 0, hint: "ctrl 1" },
  { name: "wide", range: 3, hint: "ctrl 2" },
  { name: "mid", range: 1, hint: "ctrl 3" },
  { name: "high", range: 2, hint: "ctrl 4" },
];
const RIFF_HINTS: Record<GroupName, string> = {
  bass: "&nbsp;<br>↵<br>␣",
  low: "▲<br>↵<br>◀",
  mid: "▲<br>↵<br>▼",
  high: "▲<br>↵<br>▶",
};

export function SideGrid() {
  const s = session.value;
  const u = ui.value;
  const hint = u.logoHovered;
  const names = riffNames.value;
  return (
    <div class="side-column">
      <div class="pad-grid side-grid" data-testid="side-grid">
        {SPREAD.map((p) => (
          <PadButton
            key={p.name}
            id={"free-spread-" + p.name}
            kind="fn"
            html={hint ? p.hint : p.name}
            colour={PadColour.BLACK}
            selected={s.range === p.range}
            onPress={() => setRange(p.range)}
          />
        ))}
        {GROUPS.map((g, gi) => {
          const label = !s.loaded ? g : names && names[gi].length > 0 ? riffPadLabel(names[gi]) : "&nbsp;";
          return (
            <PadButton
              key={g}
              id={g}
              kind="fn"
              raw
              className="free-riff-pad"
              html={hint ? RIFF_HINTS[g] : label}
              colour={PadColour.BLACK}
              selected={u.riffLit[g] || riffPointerGroup.value === g}
              onPress={(e) => {
                const prev = riffHeld?.press;
                riffHeld = undefined;
                releasePress(prev);
                const press = pressParts([g]);
                riffHeld = { press, pointer: pointerIdOf(e), group: g };
                riffPointerGroup.value = g;
              }}
            />
          );
        })}
      </div>
      {hint && <div class="esc-shortcut-hint">esc = kill all notes / leave menu</div>}
    </div>
  );
}

export function PadRow() {
  useEffect(() => installGridReleases(window), []);
  return (
    <div class="pad-row" data-testid="pad-row">
      <MainGrid />
      <SideGrid />
    </div>
  );
}
