// The effect preset bar (▲/▼, the name with its list, "save") and the save prompt.
import { useEffect, useRef, useState } from "preact/hooks";
import { fxState } from "../fxPanel";
import { cleanPresetName, loadPreset, presetList, refreshPresetList, savePreset, stepPreset } from "../fxPresets";
import { dragSteps } from "../chooser";

function SavePrompt(props: { current: string | undefined; onClose: () => void }) {
  const [text, setText] = useState(props.current ?? "my fx");
  const [overwrite, setOverwrite] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | undefined>(undefined);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  // The prompt closes once the program has written the preset; a save that fails stays open and
  // says why, so the name can be kept or changed and tried again.
  const save = () => {
    if (saving) return;
    setSaving(true);
    setFailure(undefined);
    void savePreset(overwrite && props.current ? props.current : text).then((why) => {
      setSaving(false);
      if (why === undefined) props.onClose();
      else setFailure(why);
    });
  };
  return (
    <div class="modal-frame" role="dialog" aria-label="save fx preset" data-testid="fx-save-prompt" onKeyDown={(e) => e.stopPropagation()}>
      <div class="modal-panel">
        <div class="dialog-title">save as:</div>
        <input
          ref={field}
          data-testid="fx-save-name"
          size={Math.max(24, text.length + 2)}
          disabled={overwrite}
          value={overwrite && props.current ? props.current : text}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              save();
            } else if (e.key === "Escape") {
              e.preventDefault();
              props.onClose();
            } else if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && cleanPresetName(e.key) === "") e.preventDefault();
          }}
          onInput={(e) => {
            const el = e.currentTarget as HTMLInputElement;
            const v = cleanPresetName(el.value);
            if (v !== el.value) el.value = v;
            setText(v);
          }}
        />
        {props.current && (
          <label class="bug-logs">
            <input type="checkbox" checked={overwrite} onChange={(e) => setOverwrite((e.currentTarget as HTMLInputElement).checked)} />
            overwrite?
          </label>
        )}
        {failure !== undefined && (
          <div class="fx-save-failure" role="alert" data-testid="fx-save-failure">
            {"not saved: " + failure}
          </div>
        )}
        <button class="main-button" disabled={saving} onClick={save}>
          save (⏎)
        </button>
        <a class="plain-link" href="#" onClick={(e) => (e.preventDefault(), props.onClose())}>
          discard (esc)
        </a>
      </div>
    </div>
  );
}

export function FxPresetBar() {
  const current = fxState.value.currentPreset;
  const [listOpen, setListOpen] = useState(false);
  const [prompt, setPrompt] = useState(false);
  const drag = useRef<{ y: number; applied: number; dragged: boolean } | undefined>(undefined);
  useEffect(() => {
    void refreshPresetList();
  }, []);
  useEffect(() => {
    if (!listOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopImmediatePropagation();
        setListOpen(false);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [listOpen]);
  return (
    <div class="fx-preset-bar fx-control" data-testid="fx-preset-bar">
      <span class="chooser-steps">
        <button class="chooser-step" aria-label="previous preset" onClick={() => void stepPreset(-1)}>▲</button>
        <button class="chooser-step" aria-label="next preset" onClick={() => void stepPreset(1)}>▼</button>
      </span>
      <button
        class="fx-preset-name"
        data-testid="fx-preset-name"
        style={{ color: current ? "#ffed68" : "#d0d0d0" }}
        onPointerDown={(e) => (drag.current = { y: e.clientY, applied: 0, dragged: false })}
        onPointerMove={(e) => {
          const d = drag.current;
          if (!d) return;
          const n = dragSteps(e.clientY - d.y);
          if (n !== d.applied) {
            d.dragged = true;
            void stepPreset(n > d.applied ? 1 : -1);
            d.applied = n;
          }
        }}
        onClick={() => {
          const d = drag.current;
          drag.current = undefined;
          if (d?.dragged) return;
          if (listOpen) return setListOpen(false);
          void refreshPresetList().then(() => setListOpen(true));
        }}
      >
        {current ?? "fx preset"}
      </button>
      <button class="fx-cal" data-testid="fx-preset-save" onClick={() => setPrompt(true)}>
        save
      </button>
      {listOpen && (
        <>
          <div class="chooser-backdrop" onClick={() => setListOpen(false)} />
          <div class="chooser-list" role="listbox">
            <div class="chooser-items" style={{ maxHeight: "240px" }}>
              {presetList.value.length === 0 && <div class="chooser-item">no presets yet</div>}
              {presetList.value.map((p) => (
                <div
                  key={p.name + (p.isFactory ? "*" : "")}
                  class={"chooser-item" + (p.name === current ? " current" : "")}
                  role="option"
                  onClick={() => {
                    setListOpen(false);
                    void loadPreset(p);
                  }}
                >
                  {p.name}
                </div>
              ))}
            </div>
          </div>
        </>
      )}
      {prompt && <SavePrompt current={current} onClose={() => setPrompt(false)} />}
    </div>
  );
}
