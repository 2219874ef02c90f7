// Restarts the program (after an update).
import { call } from "./shell-call";
export const relaunch = () => call("process.restart");
