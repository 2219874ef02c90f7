// The stepping chooser: the selected entry's label with ▲/▼ steps, vertical drag steps and a list.
import { useEffect, useRef, useState } from "preact/hooks";
import { DRAG_START_PX, dragSteps, listPlacement, openChooser, stepValue } from "../chooser";

export interface Entry<T> {
  value: T;
  label: string;
}

export function Chooser<T>(props: { entries: readonly Entry<T>[]; value: T; onChoose: (v: T) => void; width?: number; testId?: string; title?: string }) {
  const { entries, value, onChoose } = props;
  const values = entries.map((e) => e.value);
  const current = entries.find((e) => e.value === value);
  const [open, setOpen] = useState<{ above: boolean; height: number } | undefined>(undefined);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const drag = useRef<{ y: number; start: T; dragged: boolean; applied: number } | undefined>(undefined);
  const [moreBelow, setMoreBelow] = useState(false);
  const scroller = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  // One stable close function, registered as soon as the list opens, so Escape finds it at once.
  const closeRef = useRef<() => void>(() => {});
  closeRef.current = () => {
    if (openChooser.value === close) openChooser.value = undefined;
    setOpen(undefined);
  };
  const close = useRef(() => closeRef.current()).current;
  useEffect(() => () => {
    if (openChooser.value === close) openChooser.value = undefined;
  }, []);
  useEffect(() => () => clearInterval(scroller.current), []);
  useEffect(() => {
    if (!open || !moreBelow) clearInterval(scroller.current);
  }, [open, moreBelow]);
  useEffect(() => {
    const l = list.current;
    if (open && l) setMoreBelow(l.scrollTop + l.clientHeight < l.scrollHeight - 1);
  }, [open]);

  const step = (d: number) => {
    const v = stepValue(values, value, d);
    if (v !== undefined) onChoose(v);
  };
  const onPointerDown = (e: PointerEvent) => {
    if (e.button !== 0) return;
    if ((e.ctrlKey && e.altKey) || e.getModifierState?.("AltGraph")) return;
    drag.current = { y: e.clientY, start: value, dragged: false, applied: 0 };
    try {
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    } catch {
      /* a pointer that cannot be captured still drags inside the button */
    }
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dy = e.clientY - d.y;
    if (!d.dragged && Math.abs(dy) < DRAG_START_PX) return;
    d.dragged = true;
    const n = dragSteps(dy);
    if (n !== d.applied) {
      d.applied = n;
      const v = stepValue(values, d.start, n);
      if (v !== undefined && v !== value) onChoose(v);
    }
  };
  const onClick = () => {
    const d = drag.current;
    drag.current = undefined;
    if (d?.dragged) return;
    if (open) return close();
    const r = button.current?.getBoundingClientRect();
    // The list stays where it can be seen and clicked: inside the window, inside a scrolling box
    // around the chooser (which cuts off what lies outside it), and, opened upwards, below the
    // window's drag strip, which lies over the top of the page and takes its presses.
    let top = document.querySelector(".drag-strip")?.getBoundingClientRect().bottom ?? 0;
    let bottom = window.innerHeight;
    for (let a = button.current?.parentElement; a; a = a.parentElement) {
      if (!/(auto|scroll|hidden)/.test(getComputedStyle(a).overflowY)) continue;
      const box = a.getBoundingClientRect();
      top = Math.max(top, box.top);
      bottom = Math.min(bottom, box.bottom);
      break;
    }
    const below = r ? Math.max(0, bottom - r.bottom) : 360;
    const above = r ? Math.max(0, r.top - top) : 0;
    setOpen(listPlacement(below, above, entries.length));
    openChooser.value = close;
  };
  const onScroll = () => {
    const l = list.current;
    if (l) setMoreBelow(l.scrollTop + l.clientHeight < l.scrollHeight - 1);
  };

  return (
    <span class="chooser" data-testid={props.testId} title={props.title}>
      <span class="chooser-steps">
        <button class="chooser-step" aria-label="previous" onClick={() => step(-1)}>▲</button>
        <button class="chooser-step" aria-label="next" onClick={() => step(1)}>▼</button>
      </span>
      <button
        ref={button}
        class="chooser-button"
        style={{ width: (props.width ?? 214) + "px" }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerCancel={() => (drag.current = undefined)}
        onClick={onClick}
      >
        {current ? current.label : ""}
      </button>
      {open && (
        <>
          <div class="chooser-backdrop" onClick={close} />
          <div class={"chooser-list" + (open.above ? " above" : "")} style={{ maxHeight: open.height + "px" }} role="listbox">
            <div class="chooser-items" ref={list} onScroll={onScroll} style={{ maxHeight: open.height + "px" }}>
              {entries.map((e, i) => (
                <div
                  key={i}
                  role="option"
                  aria-selected={e.value === value ? "true" : "false"}
                  class={"chooser-item" + (e.value === value ? " current" : "")}
                  onClick={() => {
                    close();
                    onChoose(e.value);
                  }}
                >
                  {e.label}
                </div>
              ))}
            </div>
            {moreBelow && (
              <div
                class="chooser-more"
                onMouseEnter={() => {
                  clearInterval(scroller.current);
                  scroller.current = setInterval(() => {
                    const l = list.current;
                    if (!l) return;
                    l.scrollTop += 3;
                    onScroll();
                  }, 16);
                }}
                onMouseLeave={() => clearInterval(scroller.current)}
              >
                ▼
              </div>
            )}
          </div>
        </>
      )}
    </span>
  );
}
