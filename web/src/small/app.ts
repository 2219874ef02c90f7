// The program's identity as the shell reports it.
import { call } from "./shell-call";
export const getVersion = () => call("app.version") as Promise<string>;
export const getName = () => call("app.name") as Promise<string>;
export const getIdentifier = () => call("app.identifier") as Promise<string>;
export const getShellVersion = () => call("app.shell_version") as Promise<string>;
