#pragma once
// The samples of one sample folder: its audio files (loose or inside the folder's pack) merged with
// the usable entries of its external sample map, with missing map entries healed by the known
// path prefix mappings and the healed map written back. Never fails; problems are logged and give
// fewer entries. Any thread; no state of its own (every call reads the disk again).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vfs/access.hpp"
#include "vfs/filemap.hpp"

namespace velmora::vfs {

struct SampleOrigin {
  std::filesystem::path folder;  ///< the folder holding the `filemap.json`
  std::string key;               ///< the map key the entry came from
  bool operator==(const SampleOrigin&) const = default;
};

struct SampleEntry {
  std::string stem;                   ///< file name without its last extension, or the map key
  std::filesystem::path path;         ///< folder joined with the file name, or the stored path
  std::optional<SampleOrigin> origin; ///< none for a file of the folder
  bool operator==(const SampleEntry&) const = default;
};

struct SampleListing {
  /// The folder's own files sorted by path, then the map entries not shadowed by a file, by name.
  std::vector<SampleEntry> entries;
  /// The map after healing; none when the folder has no usable `filemap.json`.
  std::optional<FilemapParse> filemap;
};

/// Lists one sample folder. One file per stem (the lower container rank wins: wav, aiff, aif,
/// flac, mp3, ogg); a local file shadows a map entry of the same stem. Logs "[filemap] parse failed
/// for ..." and "... is not a JSON object; ignoring" (velmora::filemap), the healing lines
/// (velmora::relink) and the summary "[filemap] F: m missing, i invalid of n entries"
/// (velmora::sample_loader::scan_rr).
SampleListing load_filemap(const std::filesystem::path& folder);

/// The same, with the folder's files taken from `listing`, the folder's own `vfs_read_dir` that the
/// caller has just made (empty when that failed), so a folder listed for another purpose is not
/// read a second time. The sample map is read as above.
SampleListing load_filemap(const std::filesystem::path& folder, const std::vector<VfsDirEntry>& listing);

/// The instrument folder itself, then its sub-folders (not links) named only with the digits 0-9,
/// sorted by path. A listing failure gives the folder alone.
std::vector<std::filesystem::path> list_sample_subfolders(const std::filesystem::path& instrument);

/// Ascending distinct string numbers 1..6 for which some sample folder of the instrument has a
/// muted-string sample (stems like S3X or s5x_rr2).
std::vector<std::uint8_t> filemap_muted_strings(const std::filesystem::path& instrument);

}  // namespace velmora::vfs
