// The built program started headless on its loopback host, with `home` as a fresh home folder,
// for the factory browser tests.
import { spawn } from "node:child_process";
import { join } from "node:path";

/** Starts `velmora --serve`; `address` resolves to the printed page address, `err` collects the log. */
export function startServedHost(velmora, home) {
  const env = { ...process.env, HOME: home, XDG_MUSIC_DIR: join(home, "Music"), XDG_DATA_HOME: join(home, "data"),
    XDG_CONFIG_HOME: join(home, "config"), VELMORA_UI_WATCHDOG: "off", VELMORA_LOG: "info", VELMORA_LOG_STYLE: "never" };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const host = spawn(velmora, ["--serve"], { env, stdio: ["ignore", "pipe", "pipe"] });
  const served = { host, err: "", address: undefined };
  let out = "";
  host.stderr.on("data", (d) => (served.err += d));
  served.address = new Promise((resolve, reject) => {
    host.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/served at (http:\/\/127\.\d+\.\d+\.\d+:\d+\/\?token=[0-9a-f]+)/);
      if (m) resolve(m[1]);
    });
    host.on("exit", (code) => reject(new Error("velmora exited with " + code)));
  });
  return served;
}
