// Knobs and number fields of the effects panel: vertical drag (finer with Shift), Alt-click reset,
// and for numbers a double-click text entry.
import { useEffect, useRef, useState } from "preact/hooks";
import { dragValue } from "../fxParams";
import { isMac } from "../../shell/platform";

interface DragProps {
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (v: number) => void;
  resetTo: number;
  /** Ctrl/Cmd-click without movement (bypass toggle of the strip). */
  onCommandClick?: () => void;
}

function snap(v: number, step: number | undefined, min: number, max: number): number {
  if (!step) return v;
  const s = Math.round((v - min) / step) * step + min;
  return Math.min(max, Math.max(min, +s.toFixed(6)));
}

/** The click that ends a press on a control is swallowed before anything else sees it: a drag
 *  changes its value only, and the strip around the control must not take that click for a press
 *  on its surface (a web engine that does not keep the pointer on the control sends it there). */
let swallowNextClick = false;
globalThis.addEventListener?.(
  "click",
  (e) => {
    if (!swallowNextClick || e.detail === 0) return;  // keyboard and scripted clicks pass
    swallowNextClick = false;
    e.stopPropagation();
    e.preventDefault();
  },
  { capture: true },
);
// A press released where no click follows (outside the page) leaves the flag set: the next press
// clears it, so it can never eat the click of a later press.
globalThis.addEventListener?.("pointerdown", () => (swallowNextClick = false), { capture: true });

interface DragState {
  pointer: number;
  y: number;
  x: number;
  start: number;
  moved: number;
  command: boolean;
  end: () => void;
}

function useDrag(p: DragProps) {
  const st = useRef<DragState | undefined>(undefined);
  // The props of the latest render: a drag outlives the render it started in.
  const props = useRef(p);
  props.current = p;
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    // No text selection, focus change or compatibility mouse press: the press belongs to the control.
    e.preventDefault();
    if (e.altKey) {
      p.onChange(p.resetTo);
      return;
    }
    st.current?.end();
    const target = e.currentTarget as Element;
    try {
      target.setPointerCapture?.(e.pointerId);
    } catch {
      /* the page-wide listeners below follow the pointer anyway */
    }
    // The drag follows the pointer through listeners on the whole page, not on the control: a web
    // engine that does not keep a captured pointer on the control (or loses the capture) still
    // reports every move, and the release outside the control still ends the drag.
    const move = (ev: PointerEvent) => {
      const s = st.current;
      if (!s || ev.pointerId !== s.pointer) return;
      ev.preventDefault();
      s.moved = Math.max(s.moved, Math.abs(ev.clientX - s.x) + Math.abs(ev.clientY - s.y));
      if (s.command) return;
      const q = props.current;
      const v = snap(dragValue(s.start, ev.clientY - s.y, q.min, q.max, ev.shiftKey), q.step, q.min, q.max);
      if (v !== q.value) q.onChange(v);
    };
    const up = (ev: PointerEvent) => {
      const s = st.current;
      if (!s || ev.pointerId !== s.pointer) return;
      s.end();
      swallowNextClick = true;
      if (s.command && s.moved <= 3) props.current.onCommandClick?.();
    };
    const cancel = (ev: PointerEvent) => {
      if (st.current && ev.pointerId === st.current.pointer) st.current.end();
    };
    const noSelect = (ev: Event) => ev.preventDefault();
    const end = () => {
      removeEventListener("pointermove", move, true);
      removeEventListener("pointerup", up, true);
      removeEventListener("pointercancel", cancel, true);
      removeEventListener("selectstart", noSelect, true);
      try {
        if (target.hasPointerCapture?.(e.pointerId)) target.releasePointerCapture(e.pointerId);
      } catch {
        /* already released */
      }
      st.current = undefined;
    };
    addEventListener("pointermove", move, true);
    addEventListener("pointerup", up, true);
    addEventListener("pointercancel", cancel, true);
    addEventListener("selectstart", noSelect, true);
    st.current = {
      pointer: e.pointerId,
      y: e.clientY,
      x: e.clientX,
      start: p.value,
      moved: 0,
      command: (isMac ? e.metaKey : e.ctrlKey) && !e.altKey,
      end,
    };
  };
  useEffect(() => () => st.current?.end(), []);
  // Some engines start a selection from the mouse press even when its pointer press was handled.
  const onMouseDown = (e: MouseEvent) => e.preventDefault();
  return { onPointerDown, onMouseDown };
}

export function Knob(props: DragProps & { label: string; display: string; reversed?: boolean; testId?: string }) {
  const drag = useDrag(props);
  const span = props.max - props.min;
  let frac = span > 0 ? (props.value - props.min) / span : 0;
  if (props.reversed) frac = 1 - frac;
  const angle = -135 + 270 * frac;
  return (
    <div class="fx-knob fx-control" data-testid={props.testId} {...drag}>
      <div class="fx-knob-dial" style={{ transform: `rotate(${angle}deg)` }}>
        <div class="fx-knob-mark" />
      </div>
      <div class="fx-knob-label">{props.label}</div>
      <div class="fx-knob-value">{props.display}</div>
    </div>
  );
}

export function NumberField(props: DragProps & { label?: string; display: string; disabled?: boolean; testId?: string }) {
  const drag = useDrag(props);
  const [editing, setEditing] = useState<string | undefined>(undefined);
  const commit = () => {
    const t = editing;
    setEditing(undefined);
    if (t === undefined || t.trim() === "") return;
    const v = Number(t);
    if (!Number.isFinite(v)) return;
    props.onChange(Math.min(props.max, Math.max(props.min, v)));
  };
  return (
    <div class={"fx-number fx-control" + (props.disabled ? " disabled" : "")} data-testid={props.testId}>
      {props.label && <span class="fx-number-label">{props.label}</span>}
      {editing !== undefined ? (
        <input
          class="fx-number-input"
          value={editing}
          ref={(el) => el?.focus()}
          onInput={(e) => setEditing((e.currentTarget as HTMLInputElement).value)}
          onKeyDown={(e) => {
            e.stopPropagation();
            if (e.key === "Enter") commit();
            else if (e.key === "Escape") setEditing(undefined);
          }}
          onBlur={commit}
        />
      ) : (
        <span
          class="fx-number-value"
          {...(props.disabled ? {} : drag)}
          onDblClick={() => !props.disabled && setEditing(String(props.value))}
        >
          {props.display}
        </span>
      )}
    </div>
  );
}
