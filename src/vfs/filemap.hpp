#pragma once
// The external sample map of a sample folder: `filemap.json`, one JSON object whose members are
// sample names with the absolute paths of their audio files anywhere on disk. Keys beginning with
// "_" are notes and are ignored everywhere. Entries sort into usable (`kept`), well formed but
// absent (`missing`), and never usable (`invalid`).
//
// The map is read from disk directly, never from a pack. Any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::vfs {

inline constexpr std::string_view kFilemapFileName = "filemap.json";
/// Largest `filemap.json` read; a larger file counts as unreadable.
inline constexpr std::uint64_t kMaxFilemapBytes = std::uint64_t{16} << 20;

struct FilemapParse {
  std::vector<std::pair<std::string, std::string>> kept;  ///< (name, path), by name
  std::vector<std::string> missing;                       ///< by name
  std::vector<std::string> invalid;                       ///< by name
  bool operator==(const FilemapParse&) const = default;
  std::size_t entry_count() const { return kept.size() + missing.size() + invalid.size(); }
};

/// Sample name → new path, as produced by healing and relinking.
using HealedMap = std::map<std::string, std::string>;

/// The outcome of reading a folder's `filemap.json`.
struct FilemapFile {
  enum class Status { Unreadable, NotJson, NotObject, Ok };
  Status status = Status::Unreadable;
  std::string error;       ///< NotJson: the parser's text
  nlohmann::json object;   ///< Ok: the object, members ordered by key
};

/// The map text parsed (size cap and nesting limit of the JSON reader): the object, or the status
/// saying why not. Used for the file and by the fuzz target.
FilemapFile parse_filemap_text(std::string_view text);

/// Reads and parses `<folder>/filemap.json` from disk.
FilemapFile read_filemap_file(const std::filesystem::path& folder);

/// The folder's map object, or none when it cannot be read, is not JSON or is not an object.
std::optional<nlohmann::json> read_filemap_text(const std::filesystem::path& folder);

/// Sorts the members (keys beginning with "_" skipped) into kept, missing and invalid. A value that
/// is not an object gives three empty lists.
///  - invalid: the name fails the sample-name grammar, the value is not a string, or the path has
///    no audio extension (wav, aif, aiff, flac, mp3, ogg, ncw in any letter case);
///  - kept: the path is absolute and a regular file lies there (links followed);
///  - missing: anything else (a relative path, nothing there, a folder).
FilemapParse parse_filemap(const nlohmann::json& object);

/// The file text: two-space pretty layout, keys ascending, one final line feed ("{}\n" when empty).
std::string filemap_text(const nlohmann::json& object);

/// Replaces `<folder>/filemap.json` atomically (a failed write leaves the old file). A map file
/// without write permission is not replaced ("Permission denied").
core::Result<void> write_filemap(const std::filesystem::path& folder, const nlohmann::json& object);

/// Sets each healed name to its new path (bad UTF-8 replaced by U+FFFD), adding missing members.
/// A value that is not an object is left unchanged.
void apply_healed_paths(nlohmann::json& object, const HealedMap& healed);

/// True when `path` names an existing regular file, links followed (NUL bytes never match).
bool is_existing_regular_file(std::string_view path);

}  // namespace velmora::vfs
