// The pad button that every pad of the play surface is drawn with.
import { useRef } from "preact/hooks";
import { themeState, padStyle, type PadKind } from "../theme";

export const CLICK_DEDUP_MS = 1000;

/** The event's numeric pointer id, else none. */
export function pointerIdOf(e: Event): number | undefined {
  const id = (e as PointerEvent).pointerId;
  return typeof id === "number" ? id : undefined;
}
/** Two pointer ids are the same when either is none or both are equal. */
export function samePointer(a: number | undefined, b: number | undefined): boolean {
  return a === undefined || b === undefined || a === b;
}

/** Calls `press` once per click whether or not the web view delivers pointer events. */
export function pressHandlers(
  press: (e: Event) => void,
  disabled: () => boolean,
  last: { current: number },
  now: () => number = () => performance.now(),
) {
  return {
    onPointerDown(e: Event) {
      last.current = now();
      e.preventDefault();
      if (!disabled()) press(e);
    },
    onMouseDown(e: Event) {
      e.preventDefault();
      if (now() - last.current < CLICK_DEDUP_MS) return;
      if (!disabled()) press(e);
    },
  };
}

export interface PadButtonProps {
  id: string;
  kind: PadKind;
  html: string;
  colour: string;
  selected?: boolean;
  disabled?: boolean;
  label?: string;
  labelColour?: string;
  className?: string;
  raw?: boolean;
  width?: number;
  ariaLabel?: string;
  onPress: (e: Event) => void;
}

export function PadButton(p: PadButtonProps) {
  const theme = themeState.value.theme;
  const selected = p.selected === true;
  const disabled = p.disabled === true;
  const st = padStyle(theme, p.kind, p.colour, selected);
  const lastPointer = useRef(-Infinity);
  const h = pressHandlers(p.onPress, () => disabled, lastPointer);
  const style: Record<string, string> = {
    "--button-bg-color": st.background,
    background: st.background,
    color: st.color,
  };
  if (st.border) style.border = st.border;
  if (st.blur !== undefined) {
    style.backdropFilter = `blur(${st.blur}px)`;
    style["-webkit-backdrop-filter"] = `blur(${st.blur}px)`;
  }
  if (p.width !== undefined) style.width = p.width + "px";
  if (disabled) style.cursor = "not-allowed";
  const kindClass = p.kind === "chord" ? "chord-button" : p.kind === "fn" ? "fn-button" : "strum-button";
  const showRaw = p.kind === "strum" || p.raw === true;
  const faceClass = "pad-face-text" + (p.kind === "fn" ? " fn-face-text" : "");
  const labelColour = theme === 6 ? "#aaaaaa" : p.labelColour ?? "var(--color-velmora-label)";
  return (
    <div class="pad-wrap" style={disabled ? { opacity: 0.4, cursor: "not-allowed" } : undefined}>
      {p.label !== undefined && (
        <div class="fn-label" style={{ color: labelColour }}>
          {p.label}
        </div>
      )}
      <button
        type="button"
        tabIndex={-1}
        class={kindClass + (p.className ? " " + p.className : "")}
        data-testid={p.id}
        data-state={selected ? "1" : "0"}
        data-lit={selected ? "1" : "0"}
        aria-disabled={disabled ? "true" : undefined}
        aria-label={p.ariaLabel}
        style={style}
        onPointerDown={h.onPointerDown}
        onMouseDown={h.onMouseDown}
      >
        {showRaw ? (
          <span class="pad-face-raw" dangerouslySetInnerHTML={{ __html: p.html }} />
        ) : (
          <span class={faceClass}>
            <span class="pad-face-outline" aria-hidden="true" dangerouslySetInnerHTML={{ __html: p.html }} />
            <span class="pad-face-fill" dangerouslySetInnerHTML={{ __html: p.html }} />
          </span>
        )}
      </button>
    </div>
  );
}
