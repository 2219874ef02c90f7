// The application script: boot in the fixed order, then the root view.
import { render } from "preact";
import { AppRoot } from "./AppRoot";
import { frameCheck, scheduleSplashFade, startDiagnostics, startHeartbeat, watchSplashReady } from "./shell/boot";

export { getInvoker, currentInvoker, invokeQuiet, insideShell } from "./shell/ipc";

startDiagnostics();
frameCheck();
watchSplashReady();
const mount = document.getElementById("app");
if (mount) render(<AppRoot />, mount);
scheduleSplashFade();
startHeartbeat();
