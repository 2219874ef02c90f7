// The application script: boot in the fixed order, then the root view.
import { render } from "preact";
import { AppRoot } from "./AppRoot";
import { loadFromStorage } from "./free/store";
import { adoptKeptSettings, onStorageWrite, type SettingsKeeper } from "./free/storage";
import { loadTheme } from "./free/theme";
import { backendReachable } from "./shell/connection";
import { insideShell, listen, shellCommand } from "./shell/ipc";
import { frameCheck, inNextTask, scheduleSplashFade, startDiagnostics, startHeartbeat, watchSplashReady } from "./shell/boot";

export { getInvoker, currentInvoker, invokeQuiet, insideShell } from "./shell/ipc";

startDiagnostics();
// Inside the program the stores read the choices it keeps (the page's origin is new every run of
// the loopback host); they are in local storage before anything reads it.
const kept = insideShell ? adoptKeptSettings(settingsKeeper()) : Promise.resolve();
// The program says when it cannot write the choices it keeps, and when it can again.
if (insideShell) void listen("storage-write", (e) => onStorageWrite(e.payload)).catch(() => undefined);
void kept.then(() => {
  loadFromStorage();
  loadTheme();
  frameCheck();
  watchSplashReady();
  // Mount, fade and heartbeat follow in the next task: the splash logo's decode, already finished
  // by now in most starts, then marks the splash ready (and sends splash-ready) before the root
  // view's first render holds the page's thread for tens of milliseconds. The splash covers the
  // view until its fade, so nothing the user sees comes later.
  inNextTask(() => {
    const mount = document.getElementById("app");
    if (mount) render(<AppRoot />, mount);
    scheduleSplashFade();
    startHeartbeat();
  });
});

function settingsKeeper(): SettingsKeeper {
  return {
    load: () => shellCommand("storage.load"),
    save: (changes) => {
      if (!backendReachable()) return;
      shellCommand("storage.set", { changes }).catch((e) => console.warn("[storage] keeping a choice failed:", e));
    },
    reachable: backendReachable,
  };
}
