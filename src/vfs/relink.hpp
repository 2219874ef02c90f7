#pragma once
// Relinking the external samples of one instrument after their files moved: the missing files are
// searched by name under a folder the user points at (bounded in time, links and hidden folders
// never entered), the best candidate is chosen by its trailing path components, the maps are
// rewritten, the changed folder prefix is learnt as a path prefix mapping and, on request, the
// maps of every other instrument are healed with the stored mappings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::vfs {

namespace fs = std::filesystem;

/// What relinking needs of the library.
struct RelinkHooks {
  /// The sample folders of an instrument folder (itself, its numbered sub-folders, articulations).
  std::function<std::vector<fs::path>(const fs::path& instrument)> sample_folders;
  /// The instrument folders under a library root, absolute.
  std::function<std::vector<fs::path>(const fs::path& root)> instrument_folders;
  /// A monotonic clock (injected by tests).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds search_budget{10000};
};

struct RelinkOutcome {
  std::uint32_t relinked = 0;
  std::uint32_t healed_others = 0;
  std::optional<std::string> error;
};

/// The last components two textual paths share (both separators count; 0 when the names differ).
std::size_t shared_trailing_components(std::string_view a, std::string_view b);

/// Depth-first search of `root` for files named in `wanted`, until every name was found (then the
/// folders already queued are still listed) or `deadline` passes. Paths come back in path order.
std::map<std::string, std::vector<fs::path>> search_wanted_files(const fs::path& root, const std::set<std::string>& wanted,
                                                                 const RelinkHooks& hooks,
                                                                 std::chrono::steady_clock::time_point deadline);

/// Relinks the instrument folder `instrument` from `search`; `roots` (when given) are healed too.
RelinkOutcome relink_samples_under(const fs::path& instrument, const fs::path& search,
                                   const std::optional<std::vector<fs::path>>& roots, const RelinkHooks& hooks);

}  // namespace velmora::vfs
