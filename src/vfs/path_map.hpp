#pragma once
// Program-wide path prefix mappings: when a folder of external samples moves, relinking stores how
// the old prefix became the new one, and every external sample map loaded afterwards heals its
// missing entries with these pairs. The pairs live in `sample_path_map.json` in the application
// data folder (newest first, at most 16) and in a process-wide cache read from the file once.
//
// Paths compare by components as textual paths with both separators: "\" and "/" separate,
// repeated separators count once, "." is dropped and ".." removes the component before it (so a
// stored path can never heal to a place outside the new prefix); a drive letter ("D:") compares
// without letter case, every other component exactly. The healed candidates themselves are tested
// on the file system with this system's rules.
//
// Any thread. File problems never reach the caller: they give an empty list or pairs kept in
// memory only, and nothing is logged.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "vfs/filemap.hpp"

namespace velmora::vfs {

inline constexpr std::string_view kPathMapFileName = "sample_path_map.json";
inline constexpr std::size_t kMaxPathRebases = 16;
inline constexpr std::uint64_t kMaxPathMapBytes = std::uint64_t{1} << 20;

struct PathRebase {
  std::string old_prefix;  ///< "oldPrefix"
  std::string new_prefix;  ///< "newPrefix"
  bool operator==(const PathRebase&) const = default;
};

struct MappingFile {
  std::vector<PathRebase> mappings;  ///< newest first
};

/// Where the application data folder is (none while unknown). Installed once at start-up; the
/// default knows no folder, so the pairs are held in memory only.
using AppDataRootSource = std::function<std::optional<std::filesystem::path>()>;
void set_path_map_data_root(AppDataRootSource source);

/// Forgets the cached pairs, so the next load reads the file again (tests, a new data folder).
void reset_path_map_cache();

/// The file text parsed: the pairs, or the reader's error (a missing "oldPrefix"/"newPrefix", a
/// member given twice, not JSON). Other members are ignored; no "mappings" gives no pairs.
core::Result<MappingFile> parse_mapping_file(std::string_view text);
/// The file text: {"mappings": [{"oldPrefix": ..., "newPrefix": ...}, ...]}, pretty, final line
/// feed. None when a prefix is not valid UTF-8.
std::optional<std::string> mapping_file_text(const MappingFile& file);

/// A copy of the cached pairs, loading the file on the first call (empty when nothing is known).
std::vector<PathRebase> load_path_map();

/// Whether `prefix` is a prefix of `path` by components (both normalised first).
bool path_has_prefix(std::string_view path, std::string_view prefix);
/// Whether two paths are equal by components.
bool paths_equal(std::string_view a, std::string_view b);
/// `path` moved from `old_prefix` to `new_prefix`: the new prefix joined with the remaining
/// components (with the new prefix's separator), or none when the old prefix does not match.
std::optional<std::string> rebase_path(std::string_view path, std::string_view old_prefix, std::string_view new_prefix);

/// For each missing name in order whose map value is a string: the first pair (newest first) whose
/// old prefix matches and whose candidate is an existing regular file. Names no pair heals are left
/// out.
HealedMap mapped_filemap_entries(const nlohmann::json& object, const std::vector<std::string>& missing,
                                 const std::vector<PathRebase>& pairs);

/// Puts `rebase` at the front (an equal pair moves there), keeps the newest 16, writes the file
/// when the data folder is known (failures ignored) and replaces the cache. Returns the new list.
std::vector<PathRebase> remember_path_rebase(const PathRebase& rebase);

}  // namespace velmora::vfs
