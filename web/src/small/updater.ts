// Update checks, download and installation through the shell's updater.
import { call } from "./shell-call";
export interface UpdateInfo {
  version: string;
  date?: string;
  body?: string;
}
/** Progress of a download: its start with the announced length, each chunk, and the end. */
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export async function check(): Promise<UpdateInfo | null> {
  return (await call("updater.check")) as UpdateInfo | null;
}
export const download = () => call("updater.download");
export const install = () => call("updater.install");

/** Downloads, verifies and installs the update found by the last check, reporting progress. */
export async function downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
  const g = (globalThis as any).__VELMORA__;
  let unlisten: (() => void) | undefined;
  if (g && onEvent) unlisten = await g.listen("updater-download-progress", (e: { payload: DownloadEvent }) => onEvent(e.payload));
  try {
    await call("updater.download_and_install");
  } finally {
    unlisten?.();
  }
}
