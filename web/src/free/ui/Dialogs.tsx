// The recorder's dialogs (save prompt, saved notice, error banner) and the touch-mode warning.
// Names and paths that come from outside are rendered as text.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { platform } from "../../shell/platform";
import {
  closeSavedNotice,
  discardTake,
  hideRecorderError,
  lastPathComponent,
  recorder,
  revealSaved,
  saveTake,
  setArtifactChecked,
} from "../recorder";
import { closeStorageNotice, storageNotice } from "../storage";
import { answerTouchWarning, closeTouchpadNotice, touchWarning, touchpadNotice } from "../touch";

/** Keeps letters, digits, space, "_", "(", ")" and "-". */
export function cleanTakeName(s: string): string {
  return s.replace(/[^\p{L}\p{N} _()\-]/gu, "");
}

/** The platform's name as the page's texts use it. */
export function platformLabel(p = platform): string {
  return p === "windows" ? "Windows" : p === "mac" ? "macOS" : "Linux";
}

export function fileManagerName(p = platform): string {
  return p === "windows" ? "Explorer" : p === "mac" ? "Finder" : "file manager";
}

export function SavePrompt() {
  const r = recorder.value;
  const [name, setName] = useState(r.saveName);
  const field = useRef<HTMLInputElement>(null);
  // Before the prompt is painted, so nothing typed into it can be reset afterwards.
  useLayoutEffect(() => {
    setName(r.saveName);
    field.current?.focus();
    field.current?.select();
  }, [r.saveName]);
  return (
    <div class="dialog-overlay" role="dialog" aria-label="save take">
      <div class="dialog-panel save-prompt">
        <div class="dialog-title">save as:</div>
        <input
          ref={field}
          class="save-name"
          data-testid="save-name"
          value={name}
          onInput={(e) => {
            const el = e.currentTarget as HTMLInputElement;
            const v = cleanTakeName(el.value);
            if (v !== el.value) el.value = v;
            setName(v);
          }}
          onKeyDown={(e) => {
            if (e.repeat) return;
            if (e.key === "Enter") {
              e.preventDefault();
              // The field's own text: a state update of the last keystroke may not have rendered yet.
              void saveTake(e.currentTarget.value);
            } else if (e.key === "Escape") {
              e.preventDefault();
              discardTake();
            }
          }}
        />
        {r.saveError && <div class="prompt-error">{r.saveError}</div>}
        {r.saveArtifacts.length >= 2 && (
          <div class="artifact-row">
            {r.saveArtifacts.map((a) => (
              <span
                key={a.key}
                role="checkbox"
                tabIndex={0}
                aria-checked={a.checked ? "true" : "false"}
                data-testid={"artifact-" + a.key}
                class="artifact"
                style={{ color: a.color, borderColor: a.color }}
                onClick={() => setArtifactChecked(a.key, !a.checked)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    e.stopPropagation();
                    setArtifactChecked(a.key, !a.checked);
                  }
                }}
              >
                {a.checked ? "☑" : "☐"} {a.label}
              </span>
            ))}
          </div>
        )}
        <div class="dialog-buttons">
          <button type="button" class="main-button" data-testid="save-take" onClick={() => void saveTake(field.current?.value ?? name)}>
            save (⏎)
          </button>
          <button type="button" class="link-button" data-testid="discard-take" onClick={() => discardTake()}>
            discard (esc)
          </button>
        </div>
      </div>
    </div>
  );
}

export function SavedNotice() {
  const r = recorder.value;
  const name = r.savedPath ? lastPathComponent(r.savedPath) : "";
  return (
    <div class="dialog-overlay" role="dialog" aria-label="recording saved">
      <div class="dialog-panel saved-notice">
        <div class="saved-title">recording saved</div>
        {name && <div class="saved-file">{name}</div>}
        {r.savedPath && (
          <a class="saved-reveal" href="#" onClick={(e) => (e.preventDefault(), revealSaved())}>
            show in {fileManagerName()}
          </a>
        )}
        <button type="button" class="main-button" onClick={() => closeSavedNotice()}>
          ok (⏎)
        </button>
      </div>
    </div>
  );
}

export function ErrorBanner() {
  const r = recorder.value;
  if (!r.errorShown || r.active || r.error === "") return null;
  return (
    <div class="recorder-banner" role="alert" data-testid="recorder-banner">
      <span class="recorder-banner-text">{r.error}</span>
      <button type="button" class="banner-close" aria-label="close notice" onClick={() => hideRecorderError()}>
        ×
      </button>
    </div>
  );
}

/** Touch mode is on but no touchpad can be read: the back end's reason, until closed or the mode ends. */
export function TouchpadNotice() {
  const n = touchpadNotice.value;
  if (!n.open) return null;
  return (
    <div class="recorder-banner touchpad-banner" role="alert" data-testid="touchpad-notice">
      <span class="recorder-banner-text">{"no touchpad can be read: " + n.reason}</span>
      <button type="button" class="banner-close" aria-label="close notice" onClick={() => closeTouchpadNotice()}>
        ×
      </button>
    </div>
  );
}

/** The program cannot keep the page's choices: its reason, until closed or they are kept again. */
export function StorageNotice() {
  const n = storageNotice.value;
  if (!n.open) return null;
  return (
    <div class="recorder-banner touchpad-banner storage-banner" role="alert" data-testid="storage-notice">
      <span class="recorder-banner-text">{"your choices cannot be kept: " + n.reason}</span>
      <button type="button" class="banner-close" aria-label="close notice" onClick={() => closeStorageNotice()}>
        ×
      </button>
    </div>
  );
}

export function TouchWarning() {
  const w = touchWarning.value;
  return (
    <div class="dialog-overlay touch-warning-host" role="dialog" aria-label="touch mode">
      <div class="dialog-panel touch-warning">
        <p>
          {"You are about to enter piano touch mode. "}
          {"It freezes the mouse pointer in place (it stays visible)"}
          {" so you can play via the trackpad."}
        </p>
        <p style={{ color: "#f06e6e", fontWeight: "bold" }}>IMPORTANT: to leave this mode, press the ESCAPE key.</p>
        <p>Reading the touchpad (/dev/input) needs membership of the input group.</p>
        <label class="checkbox-row">
          <input
            type="checkbox"
            checked={w.dontShowAgain}
            onChange={(e) => (touchWarning.value = { ...w, dontShowAgain: (e.currentTarget as HTMLInputElement).checked })}
          />
          {" don't show this again"}
        </label>
        <button type="button" class="main-button" onClick={() => answerTouchWarning(true)}>
          continue (⏎)
        </button>
      </div>
    </div>
  );
}
