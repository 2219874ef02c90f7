// The application script: boot in the fixed order, then the root view.
import { render } from "preact";
import { AppRoot } from "./AppRoot";
import { loadFromStorage } from "./free/store";
import { loadTheme } from "./free/theme";
import { frameCheck, scheduleSplashFade, startDiagnostics, startHeartbeat, watchSplashReady } from "./shell/boot";

export { getInvoker, currentInvoker, invokeQuiet, insideShell } from "./shell/ipc";

startDiagnostics();
loadFromStorage();
loadTheme();
frameCheck();
watchSplashReady();
const mount = document.getElementById("app");
if (mount) render(<AppRoot />, mount);
scheduleSplashFade();
startHeartbeat();
