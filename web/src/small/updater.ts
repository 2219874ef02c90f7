// Update checks, download and installation through the shell's updater.
import { call } from "./shell-call";
export interface UpdateInfo {
  version: string;
  date?: string;
  body?: string;
}
export async function check(): Promise<UpdateInfo | null> {
  return (await call("updater.check")) as UpdateInfo | null;
}
export const download = () => call("updater.download");
export const install = () => call("updater.install");
export const downloadAndInstall = () => call("updater.download_and_install");
