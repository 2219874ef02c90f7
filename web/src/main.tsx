// The application script: boot in the fixed order, then the root view.
import { render } from "preact";
import { AppRoot } from "./AppRoot";
import { loadFromStorage } from "./free/store";
import { loadTheme } from "./free/theme";
import { frameCheck, inNextTask, scheduleSplashFade, startDiagnostics, startHeartbeat, watchSplashReady } from "./shell/boot";

export { getInvoker, currentInvoker, invokeQuiet, insideShell } from "./shell/ipc";

startDiagnostics();
loadFromStorage();
loadTheme();
frameCheck();
watchSplashReady();
// Mount, fade and heartbeat follow in the next task: the splash logo's decode, already finished
// by now in most starts, then marks the splash ready (and sends splash-ready) before the root
// view's first render holds the page's thread for tens of milliseconds. The splash covers the view
// until its fade, so nothing the user sees comes later.
inNextTask(() => {
  const mount = document.getElementById("app");
  if (mount) render(<AppRoot />, mount);
  scheduleSplashFade();
  startHeartbeat();
});
