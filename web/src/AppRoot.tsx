// The root view: drag strip and close button, the scaled play layout and the dialog host.
import { useEffect, useState } from "preact/hooks";
import { getInvoker, insideShell, listen, shellCommand, type Unlisten } from "./shell/ipc";
import { chunkPaths } from "./shell/chunks";
import { bugReport, openBugReport } from "./free/bugReport";
import { restoreDevices, setDeviceCommands } from "./free/devices";
import { closeMenu, menuPages, onAppMenu, onMenuEscape, setMenuPage } from "./free/menu";
import { MapEditor } from "./free/ui/MapEditor";
import { CreditsPage, GuidePage } from "./free/ui/MenuPages";
import { Checkbox } from "./free/ui/SettingsMenu";
import { Chooser } from "./free/ui/Chooser";
import { PROTOCOLS, chooseProtocol } from "./free/lights";
import { setDirect } from "./free/midiMap";
import { SUPPORT_ADDRESS } from "./free/support";
import { lastPressTime } from "./free/store";
import { scheduleUpdateCheck, setUpdaterDeps, updateWindowVisible, updater, type ShellUpdater } from "./free/updater";
import { BugReportDialog, UpdateWindow } from "./free/ui/BugReport";
import { SettingsMenu } from "./free/ui/SettingsMenu";
import { closeFxPanel, fxState, onAudioRestarted, setFxInvoker, startFxPanel, toggleFxPanel } from "./free/fxPanel";
import { installStripHooks } from "./free/fxStrips";
import { FxPanel } from "./free/ui/FxPanel";
import { FxPresetBar } from "./free/ui/FxPresetBar";
import { handleMidiInput, setLedHooks, stopMidiInput, type MidiInputPayload } from "./free/midiInput";
import { loadMidiMap, midiMap, setLayoutProtocolHook } from "./free/midiMap";
import {
  lightpadIndexDiscovered, lightpadModeChanged, lights, loadLights, setLedPort, setLightsDeps, setNotePressed, setProtocolOnly, stopLights, syncLights,
} from "./free/lights";
import { readDeviceSettings } from "./free/devices";
import { session } from "./free/store";
import { startAudio } from "./free/instruments";
import { installKeyboard, probeSectionKey } from "./free/keyboard";
import { recorder, recordingInterrupted, recordingWriteFailed } from "./free/recorder";
import { watchRiffNames } from "./free/riffNames";
import { answerStuckNoteQuery } from "./free/vouch";
import { connection, watchConnection } from "./shell/connection";
import { finishOwnPresses, forgetPresses } from "./free/presses";
import { releaseAll } from "./free/keyboard";
import { ui } from "./free/store";
import { bodyBackground, pageClasses, pageStyle, themeState, windowIconColours } from "./free/theme";
import { touchWarning } from "./free/touch";
import { ErrorBanner, SavePrompt, SavedNotice, StorageNotice, TouchWarning, TouchpadNotice } from "./free/ui/Dialogs";
import { PadRow } from "./free/ui/PadGrids";
import { TopBar } from "./free/ui/TopBar";

export const LAYOUT_WIDTH = 910;
const REF_WIDTH = 950;
const REF_HEIGHT = 360;

/** min((w − 20) / 950, (h − 20) / 360); the old scale stays when either difference is not positive. */
export function computeScale(width: number, height: number, previous: number): number {
  const dw = width - 20;
  const dh = height - 20;
  if (dw <= 0 || dh <= 0) return previous;
  return Math.min(dw / REF_WIDTH, dh / REF_HEIGHT);
}

function outlineFilter() {
  const offsets = [];
  for (let i = 0; i < 32; i++) {
    const dx = Math.round(2.5 * Math.cos((i * Math.PI) / 16) * 10000) / 10000;
    const dy = Math.round(2.5 * Math.sin((i * Math.PI) / 16) * 10000) / 10000;
    offsets.push(<feOffset key={i} in="SourceAlpha" dx={dx} dy={dy} result={"o" + i} />);
  }
  return (
    <svg width="0" height="0" style={{ position: "absolute" }} aria-hidden="true">
      <defs>
        <filter id="rounded-pad-outline" x="-10%" y="-10%" width="120%" height="120%">
          {offsets}
          <feMerge result="merged">
            {offsets.map((_, i) => (
              <feMergeNode key={i} in={"o" + i} />
            ))}
          </feMerge>
          <feFlood flood-color="#000" flood-opacity="0.6" result="ink" />
          <feComposite in="ink" in2="merged" operator="in" result="outline" />
          <feMerge>
            <feMergeNode in="outline" />
            <feMergeNode in="SourceGraphic" />
          </feMerge>
        </filter>
      </defs>
    </svg>
  );
}

export interface OverlayState {
  settingsOpen: boolean;
  fxPanelOpen: boolean;
}

/** What the close button does: close the settings menu, else the effects panel, else the window. */
export function closeAction(s: OverlayState): "settings" | "fx" | "window" {
  if (s.settingsOpen) return "settings";
  if (s.fxPanelOpen) return "fx";
  return "window";
}

/**
 * Covers the page while the program cannot be reached. Every start of the program serves the page
 * at a new address with a new token, so this page never reaches it again and a reload is refused:
 * the player opens the new address. The window's page never shows this (its bridge lives as long
 * as the program).
 */
function BackendGone() {
  return (
    <div class="backend-gone-notice" role="alert" data-testid="backend-gone">
      <div class="backend-gone-title">velmora is not running</div>
      <div class="backend-gone-text">
        this page cannot play again, and reloading it does not help: every start of velmora serves the page at a new
        address, so open the address it printed in the terminal. The velmora window needs nothing of this.
      </div>
    </div>
  );
}

export function AppRoot() {
  const [scale, setScale] = useState(() => computeScale(window.innerWidth, window.innerHeight, 1));
  const fxPanelOpen = fxState.value.open;
  const theme = themeState.value.theme;
  const u = ui.value;
  const r = recorder.value;
  const link = connection.value;

  useEffect(() => {
    let gone = false;
    const onResize = () => setScale((s) => computeScale(window.innerWidth, window.innerHeight, s));
    onResize();
    window.addEventListener("resize", onResize);
    document.fonts?.load('16px "Bravura Text"').catch(() => {});
    // Escape for the menu and its dialogs runs before every other key handler.
    window.addEventListener("keydown", onMenuEscape, true);
    setDeviceCommands({ inside: insideShell, invoker: getInvoker });
    setFxInvoker(() => (insideShell ? getInvoker() : undefined));
    const unhookStrips = installStripHooks();
    loadMidiMap();
    loadLights();
    setLayoutProtocolHook(setProtocolOnly);
    setLedHooks({ setPort: setLedPort, setPressed: setNotePressed });
    setLightsDeps({
      invoker: () => (insideShell ? getInvoker() : undefined),
      savedInput: () => readDeviceSettings().midiIn ?? "",
      play: () => ({ key: session.value.key, shift: session.value.shiftHeld }),
    });
    if (insideShell) void startFxPanel();
    setUpdaterDeps({
      inside: insideShell,
      loadUpdater: () => import(/* @vite-ignore */ chunkPaths.updater) as Promise<ShellUpdater>,
      loadRelaunch: async () => ((await import(/* @vite-ignore */ chunkPaths.relaunch)) as { relaunch: () => Promise<unknown> }).relaunch,
      recording: () => recorder.value.active,
      lastPress: lastPressTime,
      now: () => Date.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    });
    const audioStart = startAudio();
    audioStart.catch((e) => console.warn("[free] audio boot failed", e));
    const cancelUpdateCheck = scheduleUpdateCheck(audioStart);
    if (insideShell) void restoreDevices();
    void probeSectionKey();
    const detachKeyboard = installKeyboard(window);
    // With the program gone its voices are gone too: the page lets go of everything it holds.
    const stopConnection = watchConnection(window, {
      onLost: () => {
        releaseAll();
        forgetPresses();
      },
      // The program let go of what the closed connection held when it closed; ending every press
      // here would also end those of other pages that play meanwhile.
      onBack: () => {},
    });
    const stopRiffNames = watchRiffNames();
    // A reload or a closed tab sends no releases: the page lets go of what it holds as it goes
    // (the program also lets go of what a closed connection held).
    const onPageHide = () => finishOwnPresses();
    window.addEventListener("pagehide", onPageHide);
    let unlistenRec: Unlisten | undefined;
    let unlistenRecWrite: Unlisten | undefined;
    let unlistenMenu: Unlisten | undefined;
    let unlistenRestart: Unlisten | undefined;
    let unlistenMidi: Unlisten | undefined;
    let unlistenPadIndex: Unlisten | undefined;
    let unlistenPadMode: Unlisten | undefined;
    let unlistenStuck: Unlisten | undefined;
    if (insideShell) {
      listen("stuck-note-query", (e) => void answerStuckNoteQuery(e.payload, () => recorder.value.looping))
        .then((u) => (gone ? u() : (unlistenStuck = u)))
        .catch((e) => console.warn("[free-audio] stuck-note-query listen failed:", e));
      listen("audio-engine-restarted", () => void onAudioRestarted())
        .then((u) => (gone ? u() : (unlistenRestart = u)))
        .catch((e) => console.warn("[FX IPC] audio-engine-restarted listen failed:", e));
      listen<MidiInputPayload>("midi-input", (e) => handleMidiInput(e.payload))
        .then((u) => (gone ? u() : (unlistenMidi = u)))
        .catch(() => {});
      listen("lightpad-index-discovered", () => lightpadIndexDiscovered())
        .then((u) => (gone ? u() : (unlistenPadIndex = u)))
        .catch(() => {});
      listen("lightpad-mode-changed", (e) => lightpadModeChanged(e.payload))
        .then((u) => (gone ? u() : (unlistenPadMode = u)))
        .catch(() => {});
      listen("app-menu", (e) => onAppMenu(e.payload, openBugReport))
        .then((u) => (gone ? u() : (unlistenMenu = u)))
        .catch((e) => console.warn("[IPC] app-menu listen failed:", e));
      listen("recording-interrupted", (e) => recordingInterrupted(e.payload))
        .then((u) => (gone ? u() : (unlistenRec = u)))
        .catch((e) => console.warn("[free-rec] recording-interrupted listen failed:", e));
      listen("recording-write-failed", (e) => recordingWriteFailed(e.payload))
        .then((u) => (gone ? u() : (unlistenRecWrite = u)))
        .catch((e) => console.warn("[free-rec] recording-write-failed listen failed:", e));
    }
    return () => {
      gone = true;
      detachKeyboard();
      stopConnection();
      stopRiffNames();
      window.removeEventListener("pagehide", onPageHide);
      unlistenRec?.();
      unlistenRecWrite?.();
      unlistenMenu?.();
      unlistenRestart?.();
      unlistenMidi?.();
      unlistenPadIndex?.();
      unlistenPadMode?.();
      unlistenStuck?.();
      stopMidiInput();
      void stopLights();
      unhookStrips();
      cancelUpdateCheck();
      window.removeEventListener("keydown", onMenuEscape, true);
      window.removeEventListener("resize", onResize);
    };
  }, []);

  const mapNow = midiMap.value;
  const keyNow = session.value.key;
  const shiftNow = session.value.shiftHeld;
  useEffect(() => {
    if (insideShell && lights.value.protocol !== "off") void syncLights();
  }, [mapNow, keyNow, shiftNow]);

  useEffect(() => {
    document.body.style.backgroundColor = bodyBackground(theme);
    document.body.classList.toggle("body-highcontrast", theme === 6);
  }, [theme]);

  const onClose = () => {
    const what = closeAction({ settingsOpen: u.menuOpen, fxPanelOpen });
    if (what === "settings") closeMenu();
    else if (what === "fx") closeFxPanel();
    else shellCommand("window.close").catch((e) => console.warn("[IPC] window close failed:", e));
  };
  const onDrag = (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    shellCommand("window.start_dragging").catch((err) => console.warn("[IPC] window drag failed:", err));
  };
  const icons = windowIconColours(theme);
  const rootStyle: Record<string, string> = { ...pageStyle(theme), "--window-icon-color": icons.color, "--window-icon-hover-color": icons.hover };

  return (
    <>
      {outlineFilter()}
      <div class={["app-root", "theme-" + theme, ...pageClasses(theme), ...(link === "connected" ? [] : ["backend-gone"])].join(" ")} data-testid="app-root" data-theme={theme} data-scale={scale} style={rootStyle}>
        {/* The open effects panel fills the window up to its top edge, where the strip would take its clicks. */}
        {insideShell && !fxPanelOpen && <div class="drag-strip" data-testid="drag-strip" onMouseDown={onDrag} />}
        {insideShell && (
          <button class="window-close" aria-label="Close window" onClick={onClose}>
            ×
          </button>
        )}
        <div class="play-layout" style={{ width: LAYOUT_WIDTH + "px", transform: `scale(${scale})`, transformOrigin: "top center" }}>
          <div class="play-surface" data-testid="play-surface">
            <TopBar />
            <PadRow />
            <ErrorBanner />
            <TouchpadNotice />
            <StorageNotice />
          </div>
        </div>
        <FxPanel presetBar={<FxPresetBar />} />
        {u.menuOpen && (
          <SettingsMenu
            scale={scale}
            deviceButtons={
              <button
                class="menu-button"
                data-testid="open-fx"
                onClick={() => {
                  closeMenu();
                  toggleFxPanel();
                }}
              >
                output fx
              </button>
            }
            extraDeviceButton={
              <button class="menu-button" data-testid="open-guide" onClick={() => setMenuPage("guide", true)}>
                daw setup
              </button>
            }
            onCredits={() => setMenuPage("credits", true)}
            midiDeviceRow={
              <>
                <button class="menu-button" data-testid="edit-map" onClick={() => setMenuPage("mapEditor", true)}>
                  edit map
                </button>
                <span class="menu-label inline">led protocol</span>
                <Chooser
                  testId="led-protocol"
                  title={"If your controller has coloured LEDs on each key, try these modes to see which works for your model. Write to " + SUPPORT_ADDRESS + " if yours is missing. We can add more models to future versions."}
                  entries={PROTOCOLS.map((p) => ({ value: p.id as string, label: p.label }))}
                  value={lights.value.protocol}
                  onChoose={chooseProtocol}
                />
                <Checkbox checked={midiMap.value.direct} label="direct play" testId="direct-play" onToggle={() => setDirect(!midiMap.value.direct)} />
              </>
            }
          >
            {menuPages.value.guide && <GuidePage />}
            {menuPages.value.mapEditor && <MapEditor />}
            {menuPages.value.credits && <CreditsPage />}
          </SettingsMenu>
        )}
        {(r.saveOpen || r.savedOpen) && <div class="dialog-host">{r.saveOpen ? <SavePrompt /> : <SavedNotice />}</div>}
        {touchWarning.value.open && <TouchWarning />}
        {bugReport.value.open && <BugReportDialog />}
        {updateWindowVisible(updater.value, r.active) && <UpdateWindow />}
        {link !== "connected" && <BackendGone />}
      </div>
    </>
  );
}
