// Knobs and number fields of the effects panel: vertical drag (finer with Shift), Alt-click reset,
// and for numbers a double-click text entry.
import { useRef, useState } from "preact/hooks";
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

function useDrag(p: DragProps) {
  const st = useRef<{ y: number; x: number; start: number; moved: number; command: boolean } | undefined>(undefined);
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    if (e.altKey) {
      e.preventDefault();
      p.onChange(p.resetTo);
      return;
    }
    st.current = { y: e.clientY, x: e.clientX, start: p.value, moved: 0, command: (isMac ? e.metaKey : e.ctrlKey) && !e.altKey };
    try {
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    } catch {
      /* dragging still works inside the control */
    }
  };
  const onPointerMove = (e: PointerEvent) => {
    const s = st.current;
    if (!s) return;
    s.moved = Math.abs(e.clientX - s.x) + Math.abs(e.clientY - s.y);
    if (s.command) return;
    const v = snap(dragValue(s.start, e.clientY - s.y, p.min, p.max, e.shiftKey), p.step, p.min, p.max);
    if (v !== p.value) p.onChange(v);
  };
  const onPointerUp = () => {
    const s = st.current;
    st.current = undefined;
    if (s?.command && s.moved <= 3) p.onCommandClick?.();
  };
  return { onPointerDown, onPointerMove, onPointerUp, onPointerCancel: () => (st.current = undefined) };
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
