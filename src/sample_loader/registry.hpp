#pragma once
// The instrument registry: the sidecars of one library root read with the typed reader into the
// per-tone behaviour records of the ToneInfo table. Writes no file; runs on the caller's thread.
#include <filesystem>
#include <vector>

#include "tone/tone_info.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::registry {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader::discovery";

/// Release-tail reverb and melody reverb of one instrument.
struct ResolvedReverb {
  bool release_reverb_on = false;
  tone::ReleaseTailSize release_reverb_size = tone::ReleaseTailSize::Short;
  std::optional<tone::MelodyReverb> melody_reverb;
  bool operator==(const ResolvedReverb&) const = default;
};
ResolvedReverb resolve_reverb(const sidecar::SidecarBehavior& behavior, std::string_view category);

/// True when some counted samples of the folder have a release point and some have none.
bool patchy_release_coverage(const fs::path& folder, const fs::path& relative);

/// One record per listed folder (relative to `root`) whose sidecar reads; a later folder whose
/// code gives the same tone replaces an earlier one. With `second_location` the records' folders
/// are absolute. Warnings go to the log and, when given, to `report`.
tone::ToneInfoMap build_registry_from_disk(const fs::path& root, const std::vector<fs::path>& folders,
                                                bool second_location, sidecar::PassReport* report = nullptr);

}  // namespace velmora::sample_loader::registry
