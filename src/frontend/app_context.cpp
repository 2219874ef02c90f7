/*
 * Gathers the program's fixed facts (identity, window, icon, updater settings and the shell
 * commands the page may call) into an AppContext, then turns that into the configuration for the
 * shell. build_app_context comes first; shell_config copies from its result and adds the page
 * storage path and a callback that passes file requests to serve_asset. Update settings are
 * checked on the way in: a host or key that fails its check is logged and left out, and the
 * context is still built. The local helpers decode base64 for the key check and draw the icon.
 */
#include "frontend/app_context.hpp"

#include <cmath>

#include "core/log.hpp"
#include "frontend/embedded_assets.hpp"

#ifndef VELMORA_UPDATE_HOST
#define VELMORA_UPDATE_HOST ""
#endif
#ifndef VELMORA_UPDATE_PUBKEY
#define VELMORA_UPDATE_PUBKEY ""
#endif

namespace velmora::frontend {
namespace {

constexpr const char* kLog = "velmora::frontend";

// The shell commands the page of window "main" may call (99).
const char* const kAllowedShellCommands[] = {
    // application (7)
    "app.bundle_type", "app.identifier", "app.name", "app.version", "app.shell_version", "app.register_listener",
    "app.remove_listener",
    // events (4)
    "event.emit", "event.emit_to", "event.listen", "event.unlisten",
    // images (5)
    "image.new", "image.from_bytes", "image.from_path", "image.rgba", "image.size",
    // menus (22)
    "menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.remove_at", "menu.items",
    "menu.get", "menu.popup", "menu.create_default", "menu.set_as_app_menu", "menu.set_as_window_menu",
    "menu.set_as_windows_menu", "menu.set_as_help_menu", "menu.text", "menu.set_text", "menu.is_enabled",
    "menu.set_enabled", "menu.is_checked", "menu.set_checked", "menu.set_accelerator", "menu.set_icon",
    // paths (8)
    "path.basename", "path.dirname", "path.extname", "path.is_absolute", "path.join", "path.normalize",
    "path.resolve", "path.resolve_directory",
    // resources (1)
    "resources.close",
    // tray (11)
    "tray.new", "tray.get_by_id", "tray.remove_by_id", "tray.set_icon", "tray.set_icon_as_template",
    "tray.set_menu", "tray.set_show_menu_on_left_click", "tray.set_temp_dir_path", "tray.set_title",
    "tray.set_tooltip", "tray.set_visible",
    // web views (4)
    "webview.list", "webview.position", "webview.size", "webview.toggle_devtools",
    // window: read-only queries and maximise toggle (26)
    "window.list", "window.scale_factor", "window.inner_position", "window.outer_position", "window.inner_size",
    "window.outer_size", "window.is_fullscreen", "window.is_minimized", "window.is_maximized",
    "window.is_focused", "window.is_decorated", "window.is_resizable", "window.is_maximizable",
    "window.is_minimizable", "window.is_closable", "window.is_visible", "window.is_enabled", "window.title",
    "window.current_monitor", "window.primary_monitor", "window.available_monitors",
    "window.monitor_from_point", "window.cursor_position", "window.theme", "window.is_always_on_top",
    "window.toggle_maximize",
    // window: changes (5)
    "window.close", "window.destroy", "window.set_size", "window.start_dragging", "window.unmaximize",
    // process (1): restart only, never exit
    "process.restart",
    // system shell (1): open with the desktop's handler, never run or spawn
    "opener.open_url",
    // updater (4)
    "updater.check", "updater.download", "updater.download_and_install", "updater.install",
    // the page's remembered choices, kept by the program (2)
    "storage.load", "storage.set",
};

// Maps a character of the standard base64 alphabet to 0 to 63 and anything else to -1. That
// includes '=', so a caller must deal with padding before asking.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoder: the length must be a multiple of 4, '=' may stand only in the last two places,
// and any other character outside the alphabet, line breaks included, fails the whole input. Empty
// input gives an empty string and not a failure. Example: "TWE=" supplies 18 bits, of which 16
// come out as "Ma" and the last 2 are dropped.
std::optional<std::string> base64_decode(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // In "A===" the first '=' is at 1, and 1 + 2 < 4, so it is refused.
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    // Refuses data after padding, as in "AB=C".
    if (pad) return std::nullopt;
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Bits already written out stay in the upper part of buf until they are shifted off the top.
    // Being unsigned makes that well defined, and the 0xff mask below keeps them out of the
    // output.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    // At most one byte is ready per character: over a group of four, bits goes 6, 12 down to 4, 10
    // down to 2, and 8 down to 0.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  return out;
}

// A procedural 32 x 32 RGBA icon: a yellow ring with a dot on transparency.
std::vector<std::uint8_t> make_icon() {
  // All zeros means fully transparent, so the pixels skipped below need no write.
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distance from the pixel's centre to the image's centre. Pixel (16, 3) gives hypot(0.5,
      // -12.5), about 12.5, and lies in the ring; pixel (16, 16) gives about 0.7 and lies in the
      // dot.
      double d = std::hypot(x + 0.5 - 16.0, y + 0.5 - 16.0);
      bool ring = d > 11.0 && d < 14.5;
      bool dot = d < 4.0;
      if (!ring && !dot) continue;
      std::uint8_t* p = &px[static_cast<std::size_t>(y * 32 + x) * 4];
      p[0] = 0xff, p[1] = 0xed, p[2] = 0x68, p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

// Both macros must expand to string literals, since they initialise std::string members.
UpdateSettings build_update_settings() { return {VELMORA_UPDATE_HOST, VELMORA_UPDATE_PUBKEY}; }

// Peels two layers of base64: the outer one gives a comment line and a key line, and the key line
// gives 42 raw bytes, which in minisign's layout are a 2-byte algorithm tag, an 8-byte key id and
// the 32-byte key. Only this form is checked.
bool is_minisign_pubkey(const std::string& key) {
  if (key.size() != 152) return false;
  auto text = base64_decode(key);
  if (!text) return false;
  // "untrusted comment: minisign public key <ID>\n<base64 key line>\n"
  auto nl = text->find('\n');
  if (nl == std::string::npos || !text->starts_with("untrusted comment:")) return false;
  std::string line = text->substr(nl + 1);
  // One trailing newline is dropped because the decoder accepts no line breaks; for the same
  // reason a third line would fail below.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  auto raw = base64_decode(line);
  return raw && raw->size() == 42 && (*raw)[0] == 'E' && (*raw)[1] == 'd';
}

// Bad update settings cost only a warning. Host and key are judged separately, so one can be kept
// while the other stays empty.
core::Result<AppContext> build_app_context(const UpdateSettings& settings) {
  AppContext ctx;
  ctx.app = {kAppIdentifier, kProductName, kAppVersion};
  ctx.package = {"velmora", kAppVersion, "VELMORA Team", "VELMORA - Music Chord Application"};

  platform::shell::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "[velmora free]";
  main.width = 970;
  main.height = 380;
  main.min_width = 600;
  main.min_height = 250;
  // The window starts hidden and has no native frame; the page's command list includes dragging,
  // maximising and closing it.
  main.visible = false;
  main.decorations = false;
  main.resizable = true;
  main.focus = true;
  main.background_rgba = 0x595959ff;
  ctx.windows.push_back(main);

  ctx.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
  ctx.external_bins = {"target/release/cyclescout", "target/release/tailprobe"};

  if (!settings.host.empty()) {
    std::string host = settings.host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (host.starts_with("https://")) ctx.updater.endpoints.push_back(host + kUpdatePath);
    else core::log::warn(kLog, "[updater] the update host must be an https address; updates are off");
  }
  if (!settings.pubkey.empty()) {
    if (is_minisign_pubkey(settings.pubkey)) ctx.updater.pubkey = settings.pubkey;
    else core::log::warn(kLog, "[updater] the configured public key is not a minisign public key; updates are off");
  }

  ctx.capability.window_label = "main";
  // The table holds bare names, while the capability holds them with the "shell:" prefix, the form
  // in which the page sends them.
  for (const char* c : kAllowedShellCommands) ctx.capability.allowed.insert(std::string("shell:") + c);
  ctx.default_icon_rgba = make_icon();
  return ctx;
}

platform::shell::ShellConfig shell_config(const AppContext& context) {
  platform::shell::ShellConfig cfg;
  cfg.app = context.app;
  cfg.windows = context.windows;
  cfg.capability = context.capability;
  cfg.default_icon_rgba = context.default_icon_rgba;
  // The watchdog's answer counts when it arrives, not when the main loop gets to it: a page that
  // floods the program cannot delay another page's answer past the watchdog's wait.
  cfg.arrival_commands = {"stuck_note_vouch"};
  // Without a local data folder the path stays unset. The identifier is part of the path, so
  // changing it would leave the page's saved choices behind.
  if (auto root = platform::shell::local_data_root()) cfg.page_storage_file = *root / context.app.identifier / "page_storage.json";
  // Captures nothing, so the callback does not depend on the context's lifetime. An empty result
  // means that the asset is not in the table or could not be decompressed.
  cfg.files = [](std::string_view path) -> std::optional<platform::shell::ServedFile> {
    auto a = serve_asset(path);
    if (!a) return std::nullopt;
    return platform::shell::ServedFile{std::move(a->content_type), std::move(a->body)};
  };
  return cfg;
}

}  // namespace velmora::frontend
