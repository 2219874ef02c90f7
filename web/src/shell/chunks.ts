// Paths of the small on-demand scripts, filled in by the build.
declare const __VELMORA_CHUNKS__: { updater: string; relaunch: string; app: string; webview: string } | undefined;
export const chunkPaths =
  typeof __VELMORA_CHUNKS__ !== "undefined" ? __VELMORA_CHUNKS__ : { updater: "", relaunch: "", app: "", webview: "" };
