#pragma once
// The program's updater: checks the release manifest, downloads and verifies the archive of a
// newer release and installs it (see install.hpp). The page drives it through the shell's
// "updater.*" commands and follows the download through "updater-download-progress" events:
//   {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
//   {"event":"Finished"}.
//
// The release manifest (JSON, fetched from the endpoint with "{{target}}" replaced by the
// platform key, e.g. "linux-x86_64"):
//   {"version": "0.999.21", "notes": "…", "pub_date": "2026-12-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/velmora-0.999.21.tar.gz",
//                                   "signature": "<the whole minisign signature file>"}}}
// "notes" and "pub_date" are optional. Nothing is written before the signature of the downloaded
// bytes verifies against the configured public key. The manifest itself is not signed, so the
// version is taken from the signature: its trusted comment (authenticated with the bytes) is
// "velmora free <version>" ("velmora free 0.999.21"), whose version must be the manifest's
// "version" and newer than the running one; otherwise anyone able to change the manifest could offer an old signed
// release under a new number and roll users back.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "platform/updater/archive.hpp"
#include "platform/updater/install.hpp"
#include "platform/updater/version.hpp"

namespace velmora::platform::updater {

inline constexpr std::string_view kProgressEvent = "updater-download-progress";
inline constexpr std::string_view kManifestPath = "/velmora-free/beta/1/latest-{{target}}.json";

struct Settings {
  /// The manifest address with "{{target}}" in it; empty: updates are not configured.
  std::string endpoint;
  /// The minisign public key (any form parse_public_key reads); empty: not configured.
  std::string pubkey;
  std::string current_version;
  std::string target;  ///< platform key, from platform_target()
  /// Where releases are installed; none: installing is refused with a clear error.
  std::optional<std::filesystem::path> install_root;
  std::string program_name = "velmora";
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  ArchiveLimits archive_limits;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds stall_timeout{60'000};
};

/// "linux-x86_64", "linux-aarch64", … for the running build.
std::string platform_target();

/// The settings of this build for a program of version `current_version`: the build's update host
/// (plus kManifestPath) and public key, each replaced by the environment's VELMORA_UPDATE_HOST and
/// VELMORA_UPDATE_PUBKEY when set; the install root from VELMORA_UPDATE_ROOT, else the root the
/// running program was started from (install_root_of).
Settings settings_from_configuration(std::string current_version);

/// A release found by a check.
struct Release {
  std::string version;
  std::string date;   ///< "pub_date", may be empty
  std::string notes;  ///< "notes", may be empty
  std::string url;
  std::string signature;  ///< the signature file's text
};

/// Reads a manifest's text. The release for `target`, or none when the manifest has no download
/// for it. Errors: the typed reader's texts, a version that is not a semantic version.
core::Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view target);

/// What a release signature's trusted comment holds before the version.
inline constexpr std::string_view kTrustedCommentPrefix = "velmora free ";

/// The version a signature's trusted comment names. The whole comment must be "velmora free "
/// followed by a version (trailing blanks aside): "velmora free 0.999.21" gives 0.999.21. Errors
/// for any other form, such as another product's name before the version.
core::Result<Version> trusted_comment_version(std::string_view trusted_comment);

/// The page's view of a release: {"version","currentVersion","date","body"}.
nlohmann::json release_json(const Release& release, std::string_view current_version);

class Updater {
 public:
  /// `events` receives the progress events (may be null); it must outlive the updater.
  Updater(Settings settings, core::EventSink* events);

  const Settings& settings() const { return settings_; }

  /// Fetches the manifest. A release newer than the running version, or none. Keeps it for
  /// download().
  core::Result<std::optional<Release>> check();
  /// Downloads the kept release's archive (progress events) and verifies its signature; keeps the
  /// verified bytes for install(). Errors: no release kept, transport, verification.
  core::Result<void> download();
  /// Installs the verified download. Errors: nothing downloaded, no install root, install steps.
  core::Result<void> install();
  /// download() then install().
  core::Result<void> download_and_install();

 private:
  core::Result<void> download_locked();
  core::Result<void> install_locked();
  void emit(const nlohmann::json& payload);

  Settings settings_;
  core::EventSink* events_;
  std::mutex busy_;  // one operation at a time
  std::optional<Release> found_;
  std::optional<std::string> verified_;  // archive bytes whose signature verified
  std::string verified_version_;
};

}  // namespace velmora::platform::updater
