// The settings menu: a full-window sheet with the play options, the theme and the device choosers.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { insideShell } from "../../shell/ipc";
import { openBugReport } from "../bugReport";
import {
  audioEntries,
  channelEntries,
  chooseChannel,
  chooseInputPort,
  chooseOutputDevice,
  chooseOutputPort,
  chooserSelection,
  inputEntries,
  loadDeviceLists,
  outputEntries,
  readDeviceSettings,
  type DeviceLists,
} from "../devices";
import { closeMenu } from "../menu";
import { SUSTAIN_OPTIONS, session, setChordTrigger, toggleAuto, toggleSustainOption, type ChordTrigger, type SustainOption } from "../store";
import { THEMES, isHighContrast, isLight, menuBackground, setTheme, themeState } from "../theme";
import { Chooser } from "./Chooser";

const TRIGGERS: ChordTrigger[] = ["off", "bass", "on"];
const TRIGGER_LABEL: Record<ChordTrigger, string> = { off: "off", bass: "bass only", on: "full chord" };
const SUSTAIN_LABEL: Record<SustainOption, string> = {
  chordSustain: "sustain chords",
  melodySustain: "sustain melody",
  melodyMono: "mono melody",
  holdKillsSustain: "hold kills sustain",
};

/** The menu's zoom: the page scale, at least 0.6; a scale that is not a positive number counts as 1. */
export function menuZoom(scale: number): number {
  const s = Number.isFinite(scale) && scale > 0 ? scale : 1;
  return Math.max(0.6, s);
}

export function Checkbox(props: { checked: boolean; label?: string; dim?: boolean; onToggle: () => void; testId?: string; ariaLabel?: string }) {
  return (
    <span
      class="menu-check"
      role="checkbox"
      tabIndex={0}
      aria-checked={props.checked ? "true" : "false"}
      aria-label={props.label ?? props.ariaLabel}
      data-testid={props.testId}
      style={{ opacity: props.dim ? 0.4 : 1 }}
      onClick={props.onToggle}
      onKeyDown={(e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          props.onToggle();
        }
      }}
    >
      <span class="menu-check-box">{props.checked ? "✓" : ""}</span>
      {props.label && <span class="menu-check-label">{props.label}</span>}
    </span>
  );
}

function Row(props: { label: string; children: ComponentChildren }) {
  return (
    <>
      <div class="menu-label">{props.label}</div>
      <div class="menu-controls">{props.children}</div>
    </>
  );
}

function DeviceRows(props: { extraButtons?: ComponentChildren }) {
  const [lists, setLists] = useState<DeviceLists | undefined>(undefined);
  const [sel, setSel] = useState(() => chooserSelection({ outputs: [], current: null, noDevice: false, inputs: { real: [], virtual: [] }, outPorts: [] }, readDeviceSettings()));
  const [restartNote, setRestartNote] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    loadDeviceLists().then((l) => {
      if (gone) return;
      setLists(l);
      setSel(chooserSelection(l, readDeviceSettings()));
    });
    return () => {
      gone = true;
    };
  }, []);
  const l = lists ?? { outputs: [], current: null, noDevice: false, inputs: { real: [], virtual: [] }, outPorts: [] };
  return (
    <>
      <Row label="audio out">
        <Chooser
          testId="audio-out"
          entries={audioEntries(l.outputs, l.noDevice)}
          value={sel.audio}
          onChoose={(v) => {
            setSel({ ...sel, audio: v });
            setRestartNote(true);
            setSaveError(null);
            void chooseOutputDevice(v).then(setSaveError);
          }}
        />
        {restartNote && !saveError && <span class="menu-note">restart to apply</span>}
        {saveError && (
          <span class="menu-note" data-testid="audio-out-error">
            {saveError}
          </span>
        )}
        {props.extraButtons}
      </Row>
      <Row label="midi">
        <Chooser
          testId="midi-in"
          entries={inputEntries(l.inputs.real, l.inputs.virtual)}
          value={sel.input}
          onChoose={(v) => {
            setSel({ ...sel, input: v });
            void chooseInputPort(v);
          }}
        />
        <Chooser
          testId="midi-out"
          entries={outputEntries(l.outPorts)}
          value={sel.output}
          onChoose={(v) => {
            setSel({ ...sel, output: v });
            void chooseOutputPort(v);
          }}
        />
        <Chooser
          testId="midi-channel"
          width={70}
          entries={channelEntries()}
          value={sel.channel}
          onChoose={(v) => {
            setSel({ ...sel, channel: v });
            void chooseChannel(v);
          }}
        />
      </Row>
    </>
  );
}

export function SettingsMenu(props: { scale: number; onCredits?: () => void; deviceButtons?: ComponentChildren; extraDeviceButton?: ComponentChildren; midiDeviceRow?: ComponentChildren; children?: ComponentChildren }) {
  const s = session.value;
  const theme = themeState.value.theme;
  const themeIndex = Math.max(0, THEMES.findIndex((t) => t.id === theme));
  const panelBg = isLight(theme) ? "rgba(0,0,0,0.55)" : "rgba(0,0,0,0.4)";
  return (
    <div
      class={"settings-sheet" + (isHighContrast(theme) ? " settings-highcontrast" : "")}
      role="dialog"
      aria-label="menu"
      data-testid="settings-menu"
      style={{ background: menuBackground(theme) }}
    >
      <div class="settings-content" style={{ zoom: String(menuZoom(props.scale)) }}>
        <div class="settings-header">
          <div class="settings-title">
            [velmora<span class="settings-colon">:</span>free]
          </div>
          <div class="settings-header-buttons">
            <button class="menu-button" onClick={openBugReport}>
              report a bug
            </button>
            {props.onCredits && (
              <button class="menu-button" onClick={props.onCredits}>
                credits
              </button>
            )}
            <button class="menu-close" aria-label="close menu" onClick={closeMenu}>
              ×
            </button>
          </div>
        </div>
        <div class="settings-grid" style={{ background: panelBg }}>
          <Row label="chord pad trigger">
            <input
              type="range"
              min={0}
              max={2}
              step={1}
              aria-label="chord pad trigger"
              data-testid="chord-trigger"
              value={TRIGGERS.indexOf(s.chordTrigger)}
              onInput={(e) => setChordTrigger(TRIGGERS[Number((e.currentTarget as HTMLInputElement).value)])}
            />
            <span class="menu-value">{TRIGGER_LABEL[s.chordTrigger]}</span>
            <span class="menu-label inline">ui theme</span>
            <input
              type="range"
              min={0}
              max={THEMES.length - 1}
              step={1}
              aria-label="ui theme"
              data-testid="theme-slider"
              value={themeIndex}
              onInput={(e) => setTheme(THEMES[Number((e.currentTarget as HTMLInputElement).value)].id)}
            />
            <span class="menu-value">{THEMES[themeIndex].label}</span>
          </Row>
          <Row label="auto-set">
            <Checkbox checked={s.auto} ariaLabel="auto-set" testId="auto-set" onToggle={toggleAuto} />
            {SUSTAIN_OPTIONS.map((o) => (
              <Checkbox key={o} checked={s[o]} label={SUSTAIN_LABEL[o]} dim={s.auto && !s.autoOverride[o]} onToggle={() => toggleSustainOption(o)} />
            ))}
          </Row>
          {insideShell ? (
            <DeviceRows
              extraButtons={
                <>
                  {props.deviceButtons}
                  {props.extraDeviceButton}
                </>
              }
            />
          ) : (
            <Row label="audio/midi">
              <span class="menu-value">not available in the browser</span>
            </Row>
          )}
          {props.midiDeviceRow && <Row label="midi device">{props.midiDeviceRow}</Row>}
        </div>
      </div>
      {props.children}
    </div>
  );
}
