#pragma once
// Pack-aware file access: a folder reads the same whether its files lie loose on disk or inside the
// folder's pack. Loose files always win over pack members of the same name.
//
// The pack backing a folder F is F/<name of F>.velmora when that is a regular file, else the only
// regular *.velmora file directly in F (any letter case of the extension); with several and none
// named after F, none backs F (warned once). A path that is not on disk is looked for in the
// backing pack of its parent folder or of up to three further ancestors, the nearest pack deciding.
//
// Broken packs never fail a caller: they are warned about once per path ("[pack] ..." on
// `velmora::vfs`) and the folder behaves as unpacked. Every function may be called from any
// thread; the process-wide caches are locked only around the map operations.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "vfs/pack.hpp"

namespace velmora::vfs {

/// Where a path lies: on disk, inside a pack (a member or a member directory), or nowhere.
struct VfsTarget {
  enum class Kind { Disk, InPack, NotFound };
  Kind kind = Kind::NotFound;
  std::filesystem::path disk_path;  ///< Disk: the path itself
  PackHandle pack;                  ///< InPack: the backing pack
  std::string member;               ///< InPack: member path or member directory

  bool on_disk() const { return kind == Kind::Disk; }
  bool in_pack() const { return kind == Kind::InPack; }
  bool not_found() const { return kind == Kind::NotFound; }
};

/// One item of a listing. A disk link has only `is_symlink`; every other entry has exactly one of
/// `is_dir` (a folder or member directory) or `is_file` (anything else).
struct VfsDirEntry {
  std::filesystem::path path;  ///< listed folder joined with the entry's name
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  bool operator==(const VfsDirEntry&) const = default;
};

/// The pack that backs a folder, or none (also for links, non-folders and unreadable packs).
PackHandle pack_for_folder(const std::filesystem::path& folder);

/// `pack_open`, with a failure turned into a one-time warning and none.
PackHandle open_pack_logged(const std::filesystem::path& pack_path);

/// True when the last component's extension is "velmora" in any ASCII letter case.
bool is_pack_file_name(const std::filesystem::path& path);

/// The next pack file of a folder listing (folders, links and unreadable entries skipped), or none
/// at the end. Advances `it`.
std::optional<std::filesystem::path> next_pack_file(std::filesystem::directory_iterator& it);

/// Logs "[pack] {message}" at warning level, the first time only for each key path.
void warn_pack_once(const std::filesystem::path& key, std::string_view message);

/// Forgets which folders have which packs (the pack cache itself stays) and counts the clearing.
void clear_pack_folder_cache();

/// How many times `clear_pack_folder_cache` has run in this process.
std::uint64_t pack_generation();

/// Member path text of a relative path: its components joined with "/" ("." and ".." kept as
/// such, so they never match a canonical member). None when a component is not UTF-8 or for an
/// empty path.
std::optional<std::string> member_rel_path(const std::filesystem::path& relative);

VfsTarget vfs_resolve(const std::filesystem::path& path);

/// The whole file, from disk or from the pack. Files and members longer than `max_bytes` are
/// refused before reading. "{quoted path} not found" when it is nowhere; "{member} not in pack"
/// for a member directory.
core::Result<std::string> vfs_read(const std::filesystem::path& path, std::uint64_t max_bytes = kDefaultReadCap);

/// Length in bytes (a disk path is measured through links).
core::Result<std::uint64_t> vfs_file_len(const std::filesystem::path& path);

/// A real folder on disk (not a link) or a member directory of a backing pack. False on any failure.
bool vfs_is_dir(const std::filesystem::path& path);

/// Disk entries (pack files hidden) merged with the pack's children of the folder that are not on
/// disk (exact names), sorted by path component by component. Fails only when the folder cannot
/// be listed on disk and no pack contributes; the error is the system's text.
core::Result<std::vector<VfsDirEntry>> vfs_read_dir(const std::filesystem::path& folder);

/// `vfs_read_dir` together with where its entries lie, so a caller need not resolve them again.
struct VfsListing {
  std::vector<VfsDirEntry> entries;  ///< exactly what `vfs_read_dir` gives
  /// One per entry: its member path in `pack` when only the pack holds it, else empty (on disk).
  std::vector<std::string> members;
  /// The backing pack whose children were merged in; none when no pack contributed.
  PackHandle pack;
};
core::Result<VfsListing> vfs_list_dir(const std::filesystem::path& folder);

}  // namespace velmora::vfs
