// The web-view queries of the shell.
import { call } from "./shell-call";
export const getAllWebviews = () => call("webview.list");
export const webviewPosition = () => call("webview.position");
export const webviewSize = () => call("webview.size");
export const toggleDevtools = () => call("webview.toggle_devtools");
