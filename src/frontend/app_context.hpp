#pragma once
// The application context: identity, the single window, updater settings, the page's capability
// and the served files. Built once at start-up, before the shell.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::frontend {

inline constexpr const char* kAppIdentifier = "com.velmora.free";
inline constexpr const char* kProductName = "velmora free";
inline constexpr const char* kAppVersion = "0.999.20";
inline constexpr const char* kUpdatePath = "/velmora-free/beta/1/latest-{{target}}.json";

struct PackageInfo {
  std::string name;         // "velmora"
  std::string version;      // "0.999.20"
  std::string authors;      // "VELMORA Team"
  std::string description;  // "VELMORA - Music Chord Application"
};

/// Updater settings. Host and public key are settings of the build; with no host the updater has
/// no endpoint and checks nothing.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // host + kUpdatePath
  std::string pubkey;                  // minisign public key, 152 base64 characters
  std::string windows_install_mode = "passive";
};

struct BuildConfig {
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://localhost:5180";
};

struct AppContext {
  platform::shell::AppInfo app;
  PackageInfo package;
  std::vector<platform::shell::WindowConfig> windows;  // exactly one: "main"
  BuildConfig build;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_bins;
  UpdaterConfig updater;
  platform::shell::Capability capability;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32 RGBA
};

/// The update settings the build was configured with (empty when none).
struct UpdateSettings {
  std::string host;    // e.g. "https://downloads.example" (no trailing slash)
  std::string pubkey;
};
UpdateSettings build_update_settings();

/// True when `key` is 152 base64 characters that decode to a two-line minisign public key text.
bool is_minisign_pubkey(const std::string& key);

core::Result<AppContext> build_app_context(const UpdateSettings& settings = build_update_settings());

/// The shell configuration for the context: the window, the capability and the embedded files.
platform::shell::ShellConfig shell_config(const AppContext& context);

}  // namespace velmora::frontend
