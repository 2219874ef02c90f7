// The strip above the pads: chord display, wordmark, key selector, instrument picker and volume.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { chunkPaths } from "../../shell/chunks";
import { insideShell } from "../../shell/ipc";
import { KEY_SELECTOR_ORDER, MAJOR_KEYS } from "../chordTable";
import { categoryLabel, curateMenu, instrumentList, loadInstrument } from "../instruments";
import { chordDisplayLabel, keyLabel } from "../labels";
import { DragStepper, fitDropdownHeight, isBetaVersion, pickerFolders, searchChar, searchEntries, stepIn } from "../picker";
import { type InstrumentEntry, currentChordEntry, patchUi, session, setInstrument, setKey, setVolume, togglePadView, ui } from "../store";
import { themeState, isGlass } from "../theme";
import { releaseAll } from "../keyboard";

export const WEB_ADDRESS = "velmora.example";
const colX = (c: number) => 20 + 80 * c + 35;

function Html({ html, class: cls }: { html: string; class?: string }) {
  return <span class={cls} dangerouslySetInnerHTML={{ __html: html }} />;
}

/** Installs a window Escape closer that runs before other key handlers while `open`. */
function useEscapeCloser(open: boolean, close: () => void) {
  useLayoutEffect(() => {
    if (!open) return;
    const h = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.repeat) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      close();
    };
    window.addEventListener("keydown", h, true);
    return () => window.removeEventListener("keydown", h, true);
  }, [open]);
}

function useOutsideClick(open: boolean, ref: { current: HTMLElement | null }, close: () => void) {
  useLayoutEffect(() => {
    if (!open) return;
    const h = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) close();
    };
    window.addEventListener("pointerdown", h, true);
    return () => window.removeEventListener("pointerdown", h, true);
  }, [open]);
}

function useDragStepper(step: (delta: number) => void) {
  const st = useRef(new DragStepper());
  const swallowClick = useRef(false);
  return {
    onPointerDown(e: PointerEvent) {
      if (e.button !== 0 || (e.ctrlKey && e.altKey)) return;
      st.current.start(e.clientY);
      try {
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
      } catch {
        /* a pointer that is already gone cannot be captured; the drag still works inside the button */
      }
      e.preventDefault();
    },
    onPointerMove(e: PointerEvent) {
      const d = st.current.move(e.clientY);
      if (st.current.dragging) document.documentElement.style.cursor = "ns-resize";
      if (d !== 0) step(d);
    },
    onPointerUp(e: PointerEvent) {
      try {
        (e.currentTarget as HTMLElement).releasePointerCapture?.(e.pointerId);
      } catch {
        /* not captured */
      }
      if (st.current.end()) {
        document.documentElement.style.cursor = "";
        swallowClick.current = true;
      }
    },
    onPointerCancel() {
      if (st.current.end()) document.documentElement.style.cursor = "";
    },
    takeClick(): boolean {
      const s = swallowClick.current;
      swallowClick.current = false;
      return s;
    },
  };
}

function ChordDisplay() {
  const entry = currentChordEntry();
  const hint = ui.value.logoHovered;
  const glass = isGlass(themeState.value.theme);
  return (
    <button
      type="button"
      tabIndex={-1}
      class="chord-display"
      data-testid="chord-display"
      style={{
        left: colX(0.5) + "px",
        fontSize: entry ? "23px" : "19px",
        background: glass ? "#000000" : "var(--color-velmora-bg)",
      }}
      onClick={() => togglePadView()}
    >
      {hint ? "tab" : <Html html={chordDisplayLabel(entry?.name)} />}
    </button>
  );
}

function Wordmark() {
  const [beta, setBeta] = useState(false);
  useEffect(() => {
    if (!insideShell || !chunkPaths.app) {
      setBeta(true);
      return;
    }
    import(/* @vite-ignore */ chunkPaths.app)
      .then((m: { getVersion(): Promise<string> }) => m.getVersion())
      .then((v) => setBeta(isBetaVersion(String(v))))
      .catch((e) => {
        console.warn("[beta tag] no app version", e);
        setBeta(true);
      });
  }, []);
  return (
    <div class="wordmark-box" style={{ left: colX(3) + "px" }}>
      <button
        type="button"
        tabIndex={-1}
        class="free-wordmark"
        data-testid="free-wordmark"
        onClick={() => patchUi({ logoHovered: false, menuOpen: !ui.value.menuOpen })}
        onPointerEnter={() => {
          if (!ui.value.menuOpen) patchUi({ logoHovered: true });
        }}
        onPointerLeave={() => patchUi({ logoHovered: false })}
      >
        [velmora<span style={{ margin: "0 2px" }}>:</span>free]
        {beta && <span class="beta-tag">beta</span>}
      </button>
      <div class="wordmark-web">{WEB_ADDRESS}</div>
    </div>
  );
}

/** The key list's height where the window has room for it (layout px). */
const KEY_LIST_HEIGHT = 320;

function KeySelector() {
  const key = session.value.key;
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const drag = useDragStepper((d) => setKey(stepIn(KEY_SELECTOR_ORDER, key, d) ?? key));
  useEscapeCloser(open, () => setOpen(false));
  useOutsideClick(open, box, () => setOpen(false));
  useLayoutEffect(() => {
    const el = list.current;
    if (!open || !el) return;
    // The list ends inside the window, so that scrolling it brings every key into view: below the
    // button there is less room than its 320 px in a small window.
    const r = el.getBoundingClientRect();
    const fit = fitDropdownHeight(KEY_LIST_HEIGHT, r.top, window.innerHeight, el.offsetHeight > 0 ? r.height / el.offsetHeight : 1);
    el.style.maxHeight = fit + "px";
    const cur = el.querySelector<HTMLElement>(".active");
    if (cur) el.scrollTop = cur.offsetTop - el.clientHeight / 2 + cur.offsetHeight / 2;
  }, [open]);
  const majors = KEY_SELECTOR_ORDER.filter((k) => !k.endsWith("m"));
  const minorOf = (maj: string) => {
    const pc = (MAJOR_KEYS as readonly string[]).indexOf(maj);
    return ["Cm", "C♯m", "Dm", "E♭m", "Em", "Fm", "F♯m", "Gm", "A♭m", "Am", "B♭m", "Bm"][pc];
  };
  return (
    <div class="top-item" ref={box} style={{ left: colX(5.5) + "px" }}>
      <select
        class="visually-hidden"
        data-testid="key-selector"
        aria-label="key"
        value={key}
        onChange={(e) => {
          setKey((e.currentTarget as HTMLSelectElement).value);
          setOpen(false);
          (e.currentTarget as HTMLSelectElement).blur();
        }}
      >
        {KEY_SELECTOR_ORDER.map((k) => (
          <option key={k} value={k}>
            {k}
          </option>
        ))}
      </select>
      <button
        type="button"
        tabIndex={-1}
        class="pill-button key-button"
        data-testid="key-button"
        onPointerDown={drag.onPointerDown}
        onPointerMove={drag.onPointerMove}
        onPointerUp={drag.onPointerUp}
        onPointerCancel={drag.onPointerCancel}
        onClick={() => {
          if (!drag.takeClick()) setOpen(!open);
        }}
      >
        <span style={{ fontSize: "0.75em" }}>key:</span> <Html html={keyLabel(key)} />
      </button>
      {open && (
        <div class="dropdown key-dropdown" ref={list} data-testid="key-dropdown">
          {majors.map((maj) => (
            <div class="key-row" key={maj}>
              {[maj, minorOf(maj)].map((k) => (
                <div
                  key={k}
                  class={"dropdown-row" + (k === key ? " active" : "")}
                  data-key={k}
                  onClick={() => {
                    setKey(k);
                    setOpen(false);
                  }}
                >
                  <Html html={keyLabel(k)} />
                </div>
              ))}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function chooseInstrument(e: InstrumentEntry): void {
  if (e.id === session.value.instrument) return;
  releaseAll();
  setInstrument(e.id, e.category);
  void loadInstrument(e.id);
}

/**
 * The name breaks between its words only: a word too wide for the button makes the text wider than
 * the button, so the font shrinks until the word fits. Only a word that is still too wide at the
 * smallest size may break inside.
 */
function fitName(el: HTMLElement | null): void {
  if (!el) return;
  let size = 17.25;
  el.style.overflowWrap = "";
  el.style.fontSize = size + "px";
  const parent = el.parentElement;
  const maxW = parent ? parent.clientWidth - 8 : 110;
  while (size > 9 && (el.scrollHeight > 2 * 1.15 * size + 1 || el.scrollWidth > maxW)) {
    size -= 0.5;
    el.style.fontSize = size + "px";
  }
  if (el.scrollWidth > maxW) el.style.overflowWrap = "anywhere";
}

function ScrollArrow({ target }: { target: { current: HTMLElement | null } }) {
  const [more, setMore] = useState(false);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  useEffect(() => {
    const el = target.current;
    if (!el) return;
    const check = () => setMore(el.scrollTop + el.clientHeight < el.scrollHeight - 1);
    check();
    el.addEventListener("scroll", check);
    return () => el.removeEventListener("scroll", check);
  });
  useEffect(() => () => clearInterval(timer.current), []);
  if (!more) return null;
  return (
    <div
      class="scroll-arrow"
      onPointerEnter={() => {
        clearInterval(timer.current);
        timer.current = setInterval(() => target.current && (target.current.scrollTop += 3), 16);
      }}
      onPointerLeave={() => clearInterval(timer.current)}
    >
      ▼
    </div>
  );
}

function InstrumentPicker() {
  const entries = curateMenu(instrumentList.value);
  const current = session.value.instrument;
  const currentEntry = entries.find((e) => e.id === current);
  const [open, setOpenState] = useState(false);
  const [folder, setFolder] = useState<string | undefined>(undefined);
  const [search, setSearch] = useState({ active: false, query: "", selected: 0 });
  const [hover, setHover] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const nameRef = useRef<HTMLSpanElement>(null);
  const dropdown = useRef<HTMLDivElement>(null);
  const [room, setRoom] = useState<number | undefined>(undefined);
  const setOpen = (v: boolean) => {
    setOpenState(v);
    patchUi({ instMenuOpen: v });
    if (!v) setSearch({ active: false, query: "", selected: 0 });
    if (v) setFolder(undefined);
  };
  const step = (d: number) => {
    const next = stepIn(entries, currentEntry ?? entries[0], d);
    if (next) chooseInstrument(next);
  };
  const drag = useDragStepper(step);
  useEffect(() => () => patchUi({ instMenuOpen: false }), []);
  useOutsideClick(open, box, () => setOpen(false));
  useLayoutEffect(() => fitName(nameRef.current), [current, currentEntry?.name]);
  useEffect(() => {
    document.fonts?.ready.then(() => fitName(nameRef.current)).catch(() => {});
  }, []);
  const results = search.active ? searchEntries(entries, search.query) : [];
  // Subscribed right after the render, so keys typed at once after opening reach the search.
  useLayoutEffect(() => {
    if (!open) return;
    const h = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        if (e.repeat) return;
        e.preventDefault();
        e.stopImmediatePropagation();
        if (search.active) setSearch({ active: false, query: "", selected: 0 });
        else setOpen(false);
        return;
      }
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      const ch = searchChar(e.key, search.active);
      if (ch) {
        e.preventDefault();
        e.stopImmediatePropagation();
        setSearch({ active: true, query: search.query + ch, selected: 0 });
        return;
      }
      if (!search.active) return;
      if (e.key === "Backspace") {
        e.preventDefault();
        e.stopImmediatePropagation();
        const q = search.query.slice(0, -1);
        setSearch(q === "" ? { active: false, query: "", selected: 0 } : { ...search, query: q, selected: 0 });
      } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        e.stopImmediatePropagation();
        const n = results.length;
        const sel = Math.min(Math.max(0, search.selected + (e.key === "ArrowDown" ? 1 : -1)), Math.max(0, n - 1));
        setSearch({ ...search, selected: sel });
      } else if (e.key === "Enter") {
        e.preventDefault();
        e.stopImmediatePropagation();
        const r = results[search.selected];
        if (r) {
          setOpen(false);
          chooseInstrument(r);
        }
      }
    };
    window.addEventListener("keydown", h, true);
    return () => window.removeEventListener("keydown", h, true);
  }, [open, search, results.length]);
  useLayoutEffect(() => {
    const cur = list.current?.querySelector<HTMLElement>(".active");
    if (open && cur && list.current) list.current.scrollTop = cur.offsetTop - list.current.clientHeight / 2 + cur.offsetHeight / 2;
  }, [open, folder]);

  const row = (e: InstrumentEntry, i: number, selected: boolean) => (
    <div
      key={e.id}
      class={"dropdown-row" + (e.id === current ? " active" : "") + (selected ? " selected" : "")}
      data-instrument={e.id}
      onPointerEnter={search.active ? () => setSearch({ ...search, selected: i }) : undefined}
      onClick={() => {
        setOpen(false);
        chooseInstrument(e);
      }}
    >
      {e.name}
    </div>
  );
  let rows: preact.JSX.Element[] = [];
  if (search.active) {
    rows = results.length > 0 ? results.map((e, i) => row(e, i, i === search.selected)) : [<div key="none" class="dropdown-row no-matches">no matches</div>];
  } else if (folder === undefined) {
    rows = [
      ...entries.filter((e) => e.category === "").map((e, i) => row(e, i, false)),
      ...pickerFolders(entries).map((c) => (
        <div key={"folder:" + c} class="dropdown-row folder-row" data-folder={c} onClick={() => setFolder(c)}>
          {categoryLabel(c)} ▶
        </div>
      )),
    ];
  } else {
    rows = [
      <div key="back" class="dropdown-row back-row" onClick={() => setFolder(undefined)}>
        <span style={{ fontSize: "0.7em" }}>◀</span> back
      </div>,
      ...entries.filter((e) => e.category === folder).map((e, i) => row(e, i, false)),
    ];
  }
  const rowCount = search.active ? results.length + 1 : rows.length;
  const wanted = rowCount > 6 ? 320 : 200;
  // The list ends inside the window: below the picker there is less room than 320 px in a small window.
  useLayoutEffect(() => {
    const el = dropdown.current;
    if (!open || !el) return;
    const r = el.getBoundingClientRect();
    const fit = fitDropdownHeight(wanted, r.top, window.innerHeight, el.offsetHeight > 0 ? r.height / el.offsetHeight : 1);
    if (fit !== room) setRoom(fit);
  });
  return (
    <div class="top-item" ref={box} style={{ left: colX(7.5) + "px" }} onPointerEnter={() => setHover(true)} onPointerLeave={() => setHover(false)}>
      <button
        type="button"
        tabIndex={-1}
        class="pill-button instrument-button"
        data-testid="instrument-picker"
        onPointerDown={drag.onPointerDown}
        onPointerMove={drag.onPointerMove}
        onPointerUp={drag.onPointerUp}
        onPointerCancel={drag.onPointerCancel}
        onClick={() => {
          if (!drag.takeClick()) setOpen(!open);
        }}
      >
        <span class="instrument-name" ref={nameRef}>
          {currentEntry?.name ?? (entries.length > 0 ? current : "")}
        </span>
      </button>
      {hover && !open && (
        <div class="instrument-steps">
          <button type="button" tabIndex={-1} aria-label="previous instrument" onClick={() => step(-1)}>
            ▲
          </button>
          <button type="button" tabIndex={-1} aria-label="next instrument" onClick={() => step(1)}>
            ▼
          </button>
        </div>
      )}
      {open && (
        <div class="dropdown picker-dropdown" data-testid="picker-dropdown" ref={dropdown} style={{ height: Math.min(wanted, room ?? wanted) + "px" }}>
          {search.active && <input class="picker-search" data-testid="picker-search-field" readOnly value={search.query} />}
          <div class="dropdown-list" ref={list}>
            {rows}
          </div>
          <ScrollArrow target={list} />
        </div>
      )}
    </div>
  );
}

function Volume() {
  return (
    <label class="top-item volume" style={{ left: colX(9.5) - 12 + "px" }}>
      vol:
      <input
        type="range"
        min={-30}
        max={0}
        step={1}
        data-testid="free-volume"
        value={session.value.volume}
        onInput={(e) => setVolume(Number((e.currentTarget as HTMLInputElement).value))}
      />
    </label>
  );
}

export function TopBar() {
  return (
    <div class="top-bar" data-testid="top-bar">
      <ChordDisplay />
      <Wordmark />
      <KeySelector />
      <InstrumentPicker />
      <Volume />
    </div>
  );
}
