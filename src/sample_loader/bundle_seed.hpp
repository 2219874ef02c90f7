#pragma once
// Factory library seeding: what the factory audio library shipped with the program holds and the
// user's library lacks is copied in (whole instrument folders, special folders, single files),
// through a staging name renamed into place (a failed copy removes its staging copy, and one left
// by an ended program is removed by the next seeding). Nothing the user has is changed, and an instrument
// already present elsewhere (same tone code or id) is not copied again. A second step installs
// the packed piano noises over loose copies, moving the loose copies to a trash folder.
// Main thread, before the heal passes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "vfs/pack.hpp"

namespace velmora::sample_loader::bundle_seed {

namespace fs = std::filesystem;

inline constexpr std::string_view kLogTarget = "velmora::sample_loader::bundle_seed";
inline constexpr std::string_view kStagingPrefix = "_velmora_seeding_";
inline constexpr std::string_view kPianoNoiseFolder = "chords/pianos/_acoustic-piano-noises";

struct KnownInstruments {
  std::set<std::uint64_t> tones;
  std::set<std::string> ids;
};

struct SidecarTone {
  std::optional<std::uint64_t> tone;
  std::optional<std::string> id;
};

/// Paths relative to the user library.
struct SeedSummary {
  std::vector<fs::path> copied, already_elsewhere, failed, moved;
  /// Another program held the library's lock past the wait: nothing was seeded at this start.
  bool skipped_busy = false;
};

/// How long a start waits for another program's seeding (or other hold) of the library to end.
inline constexpr std::chrono::milliseconds kSeedLockWait{5000};

SidecarTone read_sidecar_tone(const fs::path& folder);
core::Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target);
core::Result<void> copy_into_place(const fs::path& source, const fs::path& destination, const std::string& name,
                                   bool is_folder);
bool pack_member_matches_file(const vfs::PackFile& pack, const fs::path& file);

/// The factory library: `resource_audio` (the resource root's "audio") when it is a real
/// directory, else "../Resources/audio" beside the executable's folder when that is one.
std::optional<fs::path> factory_library_folder(const std::optional<fs::path>& resource_audio,
                                               const std::optional<fs::path>& executable_dir);

/// One level of the recursive copy (the whole seeding starts it with F, U and an empty path).
void seed_factory_library(const fs::path& source, const fs::path& destination, const fs::path& relative,
                          KnownInstruments& known, SeedSummary& summary);

/// The whole seeding of `user_root` (root kind 0 only) from `factory`: canonical forms, the known
/// instruments, the copy, the piano-noise step and the summary line. The library's lock is waited
/// for at most `lock_wait`; when another program still holds it, the seeding is skipped with a
/// warning (what is missing is copied at a later start) and the start goes on.
SeedSummary seed_user_library(const fs::path& factory, const fs::path& user_root,
                              std::chrono::milliseconds lock_wait = kSeedLockWait);

}  // namespace velmora::sample_loader::bundle_seed
