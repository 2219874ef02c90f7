/*
 * Runs an update in three steps: check() fetches and filters the manifest, download() fetches and
 * verifies the archive, and install() hands the verified bytes to install_release. The steps
 * communicate through found_, verified_ and verified_version_, so they must run in that order. One
 * mutex, taken without waiting, covers each public operation and turns an overlapping one into an
 * error. The version is compared with the running one at each step, and the signature's trusted
 * comment must agree with the manifest before any bytes are kept.
 */
#include "platform/updater/updater.hpp"

#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "platform/updater/fetch.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/version.hpp"

#ifndef VELMORA_UPDATE_HOST
#define VELMORA_UPDATE_HOST ""
#endif
#ifndef VELMORA_UPDATE_PUBKEY
#define VELMORA_UPDATE_PUBKEY ""
#endif

namespace velmora::platform::updater {
namespace fs = std::filesystem;
namespace json = core::json;
namespace {

constexpr std::string_view kLog = "velmora::platform::updater";

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  std::string version;
  // Optional members may be absent from the manifest; parse_manifest turns an absent one into an
  // empty string.
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

const json::RecordReader<PlatformEntry>& platform_reader() {
  // Built once on first use and then shared by reference, so parsing a manifest does not rebuild
  // the field table.
  static const auto r = json::RecordReader<PlatformEntry>("struct PlatformEntry")
                            .field("url", &PlatformEntry::url)
                            .field("signature", &PlatformEntry::signature);
  return r;
}

const json::RecordReader<Manifest>& manifest_reader() {
  static const auto r =
      json::RecordReader<Manifest>("struct Manifest")
          .field("version", &Manifest::version)
          .field("notes", &Manifest::notes)
          .field("pub_date", &Manifest::pub_date)
          .field("platforms", &Manifest::platforms, [](json::Reader& reader) {
            return json::read_string_map(reader, [](json::Reader& inner) { return platform_reader().read(inner); });
          });
  return r;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so the caller's value_or falls back to the
  // build's value.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string endpoint_for_host(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return {};
  return host + std::string(kManifestPath);
}

// The trusted comment's version must be the offered one (build metadata included) and newer than
// the running one.
core::Result<void> signed_version_matches(std::string_view comment, std::string_view offered_text,
                                          std::string_view current_text) {
  auto named = trusted_comment_version(comment);
  if (!named) return tl::unexpected(named.error());
  auto offered = parse_version(offered_text);
  auto current = parse_version(current_text);
  if (!offered || !current) return core::err("the offered or running version is not a version");
  // Build metadata does not count in semantic version precedence, so "0.999.21+other" and
  // "0.999.21" rank as equal. The separate build comparison is what tells them apart.
  if (compare_versions(*named, *offered) != 0 || named->build != offered->build)
    return core::err(fmt::format("the signature is for release \"{}\", but the manifest offers {}", comment, offered_text));
  if (compare_versions(*named, *current) <= 0)
    return core::err(fmt::format("the signed release \"{}\" is not newer than the running {}", comment, current_text));
  return {};
}

std::string replace_target(std::string url, std::string_view target) {
  constexpr std::string_view kTargetField = "{{target}}";
  // The search resumes after the inserted text, so a target that itself contained the field could
  // not cause an endless loop.
  for (auto at = url.find(kTargetField); at != std::string::npos; at = url.find(kTargetField, at + target.size()))
    url.replace(at, kTargetField.size(), target);
  return url;
}

}  // namespace

// Decided when compiling, not from the machine: a 32-bit x86 build on a 64-bit system still asks
// for "linux-i686". The result must match a key under the manifest's "platforms".
std::string platform_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Settings settings_from_configuration(std::string current_version) {
  Settings s;
  s.current_version = std::move(current_version);
  s.target = platform_target();
  s.endpoint = endpoint_for_host(env_text("VELMORA_UPDATE_HOST").value_or(VELMORA_UPDATE_HOST));
  s.pubkey = env_text("VELMORA_UPDATE_PUBKEY").value_or(VELMORA_UPDATE_PUBKEY);
  // With neither source the root stays unset. Checking and downloading still work then, and
  // install_locked() returns the error.
  if (auto root = env_text("VELMORA_UPDATE_ROOT")) s.install_root = fs::path(*root);
  else if (auto dir = running_program_dir()) s.install_root = install_root_of(*dir);
  return s;
}

core::Result<std::optional<Release>> parse_manifest(std::string_view text, std::string_view target) {
  auto manifest = json::read_text<Manifest>(
      text, [](json::Reader& r) { return manifest_reader().read(r); }, json::ReadOptions{1 << 20});
  if (!manifest) return core::err(fmt::format("the release manifest is not valid: {}", manifest.error()));
  // Rejecting a bad version here is what lets check() dereference its own parse of the same text
  // without testing it.
  if (auto v = parse_version(manifest->version); !v)
    return core::err(fmt::format("the release manifest is not valid: {}", v.error()));
  auto it = manifest->platforms.find(std::string(target));
  // A missing target is a success holding no release, which callers must tell apart from an error.
  if (it == manifest->platforms.end()) return std::optional<Release>();
  Release r;
  r.version = manifest->version;
  r.date = manifest->pub_date.value_or("");
  r.notes = manifest->notes.value_or("");
  r.url = it->second.url;
  r.signature = it->second.signature;
  return std::optional<Release>(std::move(r));
}

// Trailing blanks are trimmed before the prefix test, and the prefix ends in a space. So "velmora
// free " shrinks to "velmora free" and no longer matches, while a doubled space leaves " 1.4.0",
// which does not parse as a version.
core::Result<Version> trusted_comment_version(std::string_view comment) {
  std::string_view text = comment;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // The whole comment is checked: a signature made with the same key for another product (or any
  // other comment) that merely ends in a version is not one of this program's releases.
  std::optional<Version> v;
  if (text.starts_with(kTrustedCommentPrefix)) {
    if (auto parsed = parse_version(text.substr(kTrustedCommentPrefix.size()))) v = std::move(*parsed);
  }
  if (!v)
    return core::err(fmt::format("the signature's trusted comment \"{}\" names no release version (expected \"{}<version>\")",
                                 comment, kTrustedCommentPrefix));
  return std::move(*v);
}

nlohmann::json release_json(const Release& release, std::string_view current_version) {
  // Empty date and notes become JSON null, so the page sees the same value whether the manifest
  // left them out or gave them empty.
  return {{"version", release.version},
          {"currentVersion", current_version},
          {"date", release.date.empty() ? nlohmann::json() : nlohmann::json(release.date)},
          {"body", release.notes.empty() ? nlohmann::json() : nlohmann::json(release.notes)}};
}

Updater::Updater(Settings settings, core::EventSink* events) : settings_(std::move(settings)), events_(events) {}

void Updater::emit(const nlohmann::json& payload) {
  // The sink's result is dropped: a progress event that cannot be delivered must not stop the
  // update.
  if (events_) (void)events_->emit(kProgressEvent, payload);
}

core::Result<std::optional<Release>> Updater::check() {
  // Held until return, including the network fetch. A second caller gets the error at once instead
  // of waiting behind a slow server.
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return core::err("an update is already in progress");
  if (settings_.endpoint.empty()) return core::err("updates are not configured in this build (no update host)");
  // An update that could never be verified is not offered.
  if (auto key = parse_public_key(settings_.pubkey); !key) return tl::unexpected(key.error());
  auto current = parse_version(settings_.current_version);
  if (!current) return core::err(fmt::format("the running version {}", current.error()));
  const std::string url = replace_target(settings_.endpoint, settings_.target);
  FetchOptions options{fmt::format("velmora/{}", settings_.current_version), settings_.max_manifest_bytes,
                       settings_.connect_timeout, settings_.stall_timeout};
  auto body = fetch(url, options);
  if (!body) return tl::unexpected(body.error());
  auto release = parse_manifest(*body, settings_.target);
  if (!release) return tl::unexpected(release.error());
  // Cleared only once a manifest has been read, so a failed fetch or parse keeps the earlier
  // release. From here on, a result of no release, or a refused address, leaves nothing for
  // download() to use.
  found_.reset();
  if (!*release) {
    core::log::info(kLog, "[updater] the release manifest has no download for {}", settings_.target);
    return std::optional<Release>();
  }
  auto offered = parse_version((*release)->version);
  // Equal versions are filtered out too, and so is a pre-release of the running version:
  // 0.999.20-rc.1 ranks below 0.999.20.
  if (compare_versions(*offered, *current) <= 0) {
    core::log::info(kLog, "[updater] release {} is not newer than {}", (*release)->version, settings_.current_version);
    return std::optional<Release>();
  }
  if (auto ok = check_update_url((*release)->url); !ok) return core::err(fmt::format("the release manifest's download: {}", ok.error()));
  found_ = *release;
  // Checking again and finding the same version keeps the bytes already verified, so install()
  // still works. If 0.999.21 was downloaded and 0.999.22 is now offered, the old bytes are
  // dropped.
  if (verified_version_ != found_->version) verified_.reset();
  core::log::info(kLog, "[updater] release {} is available", found_->version);
  return found_;
}

core::Result<void> Updater::download() {
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return core::err("an update is already in progress");
  return download_locked();
}

// The caller must hold busy_. The key and signature are parsed before the fetch, so malformed ones
// fail without transferring the archive.
core::Result<void> Updater::download_locked() {
  if (!found_) return core::err("no update to download: check for one first");
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return tl::unexpected(key.error());
  auto signature = parse_signature(found_->signature);
  if (!signature) return tl::unexpected(signature.error());
  FetchOptions options{fmt::format("velmora/{}", settings_.current_version), settings_.max_archive_bytes,
                       settings_.connect_timeout, settings_.stall_timeout};
  FetchCallbacks callbacks;
  callbacks.on_start = [this](std::optional<std::uint64_t> length) {
    // A server that announces no length yields a null contentLength, so the page cannot count on a
    // total.
    emit({{"event", "Started"}, {"data", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}}});
  };
  callbacks.on_chunk = [this](std::size_t n) { emit({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
  auto bytes = fetch(found_->url, options, callbacks);
  if (!bytes) return tl::unexpected(bytes.error());
  // Marks the end of the transfer, not success: it is sent before verification, and a refusal
  // after it reaches the caller only through the returned error.
  emit({{"event", "Finished"}});
  if (auto ok = verify(*key, *signature, *bytes); !ok) {
    core::log::warn(kLog, "[updater] release {} refused: {}", found_->version, ok.error());
    return ok;
  }
  // The signed version, not the unsigned manifest's, decides what is installed.
  if (auto bound = signed_version_matches(signature->trusted_comment, found_->version, settings_.current_version); !bound) {
    core::log::warn(kLog, "[updater] release {} refused: {}", found_->version, bound.error());
    return bound;
  }
  // Bytes and version are stored together, after both checks have passed. install_locked() relies
  // on verified_version_ describing exactly these bytes.
  verified_ = std::move(*bytes);
  verified_version_ = found_->version;
  return {};
}

core::Result<void> Updater::install() {
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return core::err("an update is already in progress");
  return install_locked();
}

core::Result<void> Updater::install_locked() {
  if (!verified_) return core::err("no verified update to install: download it first");
  // Checked again here: nothing older than or equal to the running version is installed.
  auto current = parse_version(settings_.current_version);
  // Uses the version stored with the bytes rather than found_, which a later check() may have
  // cleared.
  auto offered = parse_version(verified_version_);
  if (!current || !offered || compare_versions(*offered, *current) <= 0)
    return core::err(fmt::format("release {} is not newer than the running {}", verified_version_, settings_.current_version));
  if (!settings_.install_root)
    return core::err("this copy of velmora cannot update itself: it was not started from an install folder's current release");
  InstallLayout layout{*settings_.install_root, settings_.program_name};
  auto installed = install_release(layout, verified_version_, *verified_, settings_.archive_limits);
  if (!installed) return tl::unexpected(installed.error());
  // Reached only on success, so a failed install keeps the bytes for another try. Clearing both
  // makes a repeated install() fail until a new check and download.
  verified_.reset();
  found_.reset();
  return {};
}

core::Result<void> Updater::download_and_install() {
  // One lock spans both steps, so no other check or download can replace the bytes in between. The
  // _locked forms are called because a std::mutex must not be locked again by the thread that
  // holds it.
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock) return core::err("an update is already in progress");
  if (auto r = download_locked(); !r) return r;
  return install_locked();
}

}  // namespace velmora::platform::updater
