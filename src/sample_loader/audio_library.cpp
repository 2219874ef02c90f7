/*
 * Finds the audio library root by walking an ordered candidate list and taking the first folder
 * with a visible entry. A successful search stores the winner's kind in a global behind a mutex,
 * and audio_root_kind reads it back; a failed search leaves the stored kind alone. Tone code
 * lookups run the same search, so they touch the disk and can change that kind too.
 */
#include "sample_loader/audio_library.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::audio_library {

using sidecar::quoted;

namespace {

std::mutex g_kind_lock;
std::uint8_t g_kind = kRootKindUnresolved;

// Dot-files alone do not count, so a folder holding just hidden files is passed over for the next
// candidate. A missing or unreadable folder answers false as well.
bool holds_something(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return false;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.empty() || name.front() != '.') return true;
  }
  return false;
}

bool same_path(const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) == 0; }

}  // namespace

core::Result<fs::path> find_audio_dir(const AudioDirCandidates& c) {
  std::vector<fs::path> list;
  std::optional<fs::path> first, second, third;
  if (c.user_audio_dir) list.push_back(*(first = *c.user_audio_dir));
  if (c.resource_root) list.push_back(*(second = *c.resource_root / "audio"));
  if (c.executable_dir) list.push_back(*(third = *c.executable_dir / ".." / "Resources" / "audio"));
  list.push_back(c.working_dir ? *c.working_dir / ".." / "public" / "audio" : fs::path("../public/audio"));
  for (const auto& candidate : list) {
    if (!holds_something(candidate)) continue;
    core::log::info(kLogTarget, "Found audio directory: {}", quoted(candidate));
    std::uint8_t kind = 2;
    // The kind goes by path rather than list position, and the user's folder is compared first: if
    // two candidates name the same path, kind 0 wins.
    if (first && same_path(candidate, *first)) kind = 0;
    else if ((second && same_path(candidate, *second)) || (third && same_path(candidate, *third))) kind = 1;
    {
      std::lock_guard guard(g_kind_lock);
      g_kind = kind;
    }
    // The marker is written once and its result is ignored, so a data folder that cannot be
    // written does not spoil the search.
    if (kind == 0 && c.app_data_root) {
      const fs::path marker = *c.app_data_root / kSeenMarker;
      std::error_code ec;
      if (!fs::exists(marker, ec)) {
        fs::create_directories(*c.app_data_root, ec);
        (void)core::write_file_atomically(marker, "");
      }
    }
    return candidate;
  }
  std::string tried = "[";
  for (std::size_t i = 0; i < list.size(); ++i) tried += (i ? ", " : "") + quoted(list[i]);
  tried += "]";
  return core::err(fmt::format("Could not find audio directory. Tried: {}", tried));
}

std::uint8_t audio_root_kind() {
  std::lock_guard guard(g_kind_lock);
  return g_kind;
}

std::optional<fs::path> tone_code_folder_path(std::uint16_t code, const AudioDirCandidates& candidates,
                                              const tone::ToneInfoTable& table) {
  auto folder = table.read(tone::tone_from_code(code), [](const tone::ToneInfo& i) { return i.folder; });
  // Asking the table first means an unknown code costs no disk search.
  if (!folder) return std::nullopt;
  auto root = find_audio_dir(candidates);
  if (!root) return std::nullopt;
  return *root / *folder;
}

}  // namespace velmora::sample_loader::audio_library
