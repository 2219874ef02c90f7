/*
 * Finds where a path lies, on disk or inside a .velmora pack, and reads, measures, tests and lists
 * through that answer. vfs_resolve asks the disk first, then find_pack_upwards, which tries
 * pack_for_folder on one enclosing folder after another and collects the names passed on the way;
 * reversed, they become the member path. vfs_read, vfs_file_len and vfs_is_dir switch on the
 * resolved kind, while vfs_list_dir does its own merge of disk entries and pack children. Threads
 * share two process-wide objects: the folder cache, whose entries hold for one modification time,
 * and the set of keys already warned about.
 */
#include "vfs/access.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/posix_io.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;
namespace names = sample_names;
namespace {

constexpr std::string_view kLogTarget = "velmora::vfs";
// A path not on disk is looked for in the packs of this many enclosing folders.
constexpr int kPackSearchLevels = 4;

// Outcome of one folder search, valid only while the folder's modification time still equals
// `modified`. An empty `pack_path` is an answer too: the search ended without a single usable
// candidate.
struct FolderCacheEntry {
  FileTime modified{0};
  std::optional<fs::path> pack_path;
};

struct FolderCache {
  std::shared_mutex mutex;
  std::map<fs::path, FolderCacheEntry> entries;
  // Atomic, so pack_generation can read it without taking the mutex that guards `entries`.
  std::atomic<std::uint64_t> generation{0};
};

FolderCache& folder_cache() {
  static FolderCache cache;
  return cache;
}

struct WarnOnce {
  std::shared_mutex mutex;
  // Keys are never removed, so a warning stays silent for the rest of the process, even after
  // clear_pack_folder_cache.
  std::set<fs::path> keys;
};

WarnOnce& warn_once_set() {
  static WarnOnce set;
  return set;
}

struct Split {
  fs::path parent;
  std::string name;
};

// The parent folder and last name of a path, textually ("a" → "" and "a"); none for an empty path
// or the root.
std::optional<Split> split_last(const fs::path& path) {
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s == "/") return std::nullopt;
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return Split{fs::path(), std::string(s)};
  // "a//b" leaves "a/" here, which the loop trims to "a"; "/a" leaves nothing, which stands for
  // the root and becomes "/".
  std::string_view parent = s.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return Split{fs::path(parent), std::string(s.substr(slash + 1))};
}

fs::path join_names(const std::vector<std::string>& reversed) {
  fs::path out;
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) out /= *it;
  return out;
}

// Uses lstat, so a link to a regular file does not count.
bool is_regular_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct FoundPack {
  PackHandle pack;
  std::vector<std::string> below;  // names from the pack's folder down to the path, reversed
};

// The nearest backing pack among `start` and its ancestors, `levels` folders at most.
// `below` starts with the names already walked.
FoundPack find_pack_upwards(fs::path start, std::vector<std::string> below, int levels) {
  fs::path current = std::move(start);
  for (int level = 0; level < levels; ++level) {
    // `start` itself uses up the first level. For Grand/a/b/c/x.wav the folders tried are c, b, a
    // and Grand; one folder deeper, Grand would be the fifth and is not reached.
    if (auto pack = pack_for_folder(current)) return FoundPack{std::move(pack), std::move(below)};
    if (level + 1 == levels) break;
    auto split = split_last(current);
    // A relative path ends here: "a" has the empty parent, and the empty path cannot be split
    // again.
    if (!split) break;
    below.push_back(std::move(split->name));
    current = std::move(split->parent);
  }
  return FoundPack{nullptr, {}};
}

bool is_pack_name(std::string_view path) {
  auto ext = names::file_extension(path);
  // The length test turns away other extensions before any case folding.
  if (!ext || ext->size() != 7) return false;
  return core::to_ascii_lower(*ext) == "velmora";
}

}  // namespace

bool is_pack_file_name(const fs::path& path) { return is_pack_name(path.native()); }

std::optional<fs::path> next_pack_file(fs::directory_iterator& it) {
  const fs::directory_iterator end;
  while (it != end) {
    std::optional<fs::path> found;
    std::error_code ec;
    // Asks about the entry itself, so a link is seen as a link and not as its target.
    const auto status = it->symlink_status(ec);
    if (!ec && !fs::is_directory(status) && !fs::is_symlink(status) && is_pack_file_name(it->path())) {
      // Copied out before the increment below, which replaces the entry that `it` refers to.
      found = it->path();
    }
    // Moves on before returning, so the next call starts behind the file just found. If the
    // increment fails the listing ends, but a file already found is still handed back.
    it.increment(ec);
    if (ec) it = end;
    if (found) return found;
  }
  return std::nullopt;
}

void warn_pack_once(const fs::path& key, std::string_view message) {
  auto& set = warn_once_set();
  {
    // The shared lock keeps the common case, a key already known, from blocking other readers.
    std::shared_lock lock(set.mutex);
    if (set.keys.count(key) != 0) return;
  }
  bool inserted;
  {
    std::unique_lock lock(set.mutex);
    // Two threads can both pass the check above with the same key; only the one whose insert
    // succeeds logs. The message is written after the lock is released.
    inserted = set.keys.insert(key).second;
  }
  if (inserted) core::log::warn(kLogTarget, "[pack] {}", message);
}

// pack_open is asked on every call, also for a pack that failed before; only the warning is
// limited to one.
PackHandle open_pack_logged(const fs::path& pack_path) {
  auto pack = pack_open(pack_path);
  if (pack) return std::move(*pack);
  warn_pack_once(pack_path,
                 fmt::format("{} is not a readable pack ({}) \u2014 ignoring it", quoted_form(pack_path), pack.error()));
  return nullptr;
}

PackHandle pack_for_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  // Taken before the folder is searched. If the folder changes during the search, the result is
  // stored under the older time and a later call with a newer time searches again.
  const FileTime modified = file_time_of(st);
  auto name = names::last_component(folder.native());
  // A folder whose name is missing or not UTF-8 has no backing pack, whatever files it holds.
  if (!name || !core::is_valid_utf8(*name)) return nullptr;

  const fs::path candidate = folder / (std::string(*name) + ".velmora");
  // Checked ahead of the cache on every call, so a pack named after the folder takes effect even
  // when the cached entry still matches. If that pack is unreadable the result is none; the
  // folder's other pack files are not tried.
  if (is_regular_no_follow(candidate)) return open_pack_logged(candidate);

  auto& cache = folder_cache();
  {
    std::shared_lock lock(cache.mutex);
    auto it = cache.entries.find(folder);
    if (it != cache.entries.end() && it->second.modified == modified) {
      if (!it->second.pack_path) return nullptr;
      // Copied while the lock is held, since the entry may be replaced or cleared once it is
      // released. Opening the pack then happens without holding up other threads.
      const fs::path pack_path = *it->second.pack_path;
      lock.unlock();
      return open_pack_logged(pack_path);
    }
  }

  std::optional<fs::path> result;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    std::vector<fs::path> found;
    while (auto next = next_pack_file(it)) found.push_back(std::move(*next));
    if (found.size() == 1) {
      result = std::move(found.front());
    } else if (found.size() > 1) {
      // Keyed by the folder, while open_pack_logged uses the pack's path, so the two warnings do
      // not silence each other.
      warn_pack_once(folder, fmt::format("{} holds {} .velmora files and none is named {}.{} \u2014 none of them is used",
                                         quoted_form(folder), found.size(), *name, "velmora"));
    }
  }
  {
    std::unique_lock lock(cache.mutex);
    // Replaces an entry with an outdated time. Two threads may have searched the same folder at
    // once; the later store stands.
    cache.entries.insert_or_assign(folder, FolderCacheEntry{modified, result});
  }
  return result ? open_pack_logged(*result) : nullptr;
}

void clear_pack_folder_cache() {
  auto& cache = folder_cache();
  {
    std::unique_lock lock(cache.mutex);
    cache.entries.clear();
  }
  // Raised after the entries are cleared, with release order matching the acquire in
  // pack_generation: whoever reads the new number comes after that clearing.
  cache.generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t pack_generation() { return folder_cache().generation.load(std::memory_order_acquire); }

std::optional<std::string> member_rel_path(const fs::path& relative) {
  std::string out;
  for (const auto& component : relative) {
    const std::string& text = component.native();
    if (text.empty()) continue;  // a trailing separator
    // An absolute path starts with the component "/" and can never name a member.
    if (text == "/") return std::nullopt;
    if (!core::is_valid_utf8(text)) return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out += text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// For Grand/hi/060_C4.wav with no hi on disk, the walk starts in Grand/hi with "060_C4.wav", adds
// "hi" and finds the pack in Grand; the reversed names give the member "hi/060_C4.wav".
VfsTarget vfs_resolve(const fs::path& path) {
  struct stat st {};
  // lstat succeeds for a dangling link as well, so such a link is on disk and hides a pack member
  // of that name.
  if (::lstat(path.c_str(), &st) == 0) return VfsTarget{VfsTarget::Kind::Disk, path, nullptr, {}};
  auto split = split_last(path);
  if (!split) return {};
  auto found = find_pack_upwards(split->parent, {split->name}, kPackSearchLevels);
  if (!found.pack) return {};
  auto member = member_rel_path(join_names(found.below));
  if (!member) return {};
  // The first pack found settles the matter: if it lacks the name, no higher folder is tried.
  // Member directories match too, so InPack does not promise a readable file.
  if (found.pack->members.count(*member) == 0 && found.pack->member_dirs.count(*member) == 0) return {};
  return VfsTarget{VfsTarget::Kind::InPack, {}, std::move(found.pack), std::move(*member)};
}

core::Result<std::string> vfs_read(const fs::path& path, std::uint64_t max_bytes) {
  auto target = vfs_resolve(path);
  switch (target.kind) {
    case VfsTarget::Kind::Disk:
      try {
        return core::read_file_capped(path, max_bytes);
      } catch (const std::bad_alloc&) {
        // Running out of memory becomes an ordinary error for the caller instead of an exception.
        return core::err(fmt::format("cannot allocate memory to read {}", quoted_form(path)));
      }
    case VfsTarget::Kind::InPack:
      return pack_read_member(*target.pack, target.member, max_bytes);
    case VfsTarget::Kind::NotFound:
      break;
  }
  return core::err(fmt::format("{} not found", quoted_form(path)));
}

core::Result<std::uint64_t> vfs_file_len(const fs::path& path) {
  auto target = vfs_resolve(path);
  switch (target.kind) {
    case VfsTarget::Kind::Disk: {
      struct stat st {};
      // Resolving used lstat but the size comes from stat, so a dangling link gets as far as this
      // line and yields the system's error text.
      if (::stat(path.c_str(), &st) != 0) return core::err(core::os_error_text(errno));
      return static_cast<std::uint64_t>(st.st_size);
    }
    case VfsTarget::Kind::InPack: {
      auto it = target.pack->members.find(target.member);
      // Reached for a member directory, which resolves as InPack but has no entry in `members`.
      if (it == target.pack->members.end()) return core::err(fmt::format("{} not in pack", target.member));
      return it->second.length;
    }
    case VfsTarget::Kind::NotFound:
      break;
  }
  return core::err(fmt::format("{} not found", quoted_form(path)));
}

bool vfs_is_dir(const fs::path& path) {
  auto target = vfs_resolve(path);
  switch (target.kind) {
    case VfsTarget::Kind::Disk: {
      struct stat st {};
      // The target carries no file type, so the disk is asked again; a loose file gives false even
      // if the pack has a directory of that name.
      return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    case VfsTarget::Kind::InPack:
      return target.pack->member_dirs.count(target.member) != 0;
    case VfsTarget::Kind::NotFound:
      break;
  }
  return false;
}

core::Result<std::vector<VfsDirEntry>> vfs_read_dir(const fs::path& folder) {
  auto listing = vfs_list_dir(folder);
  if (!listing) return tl::unexpected(std::move(listing.error()));
  return std::move(listing->entries);
}

core::Result<VfsListing> vfs_list_dir(const fs::path& folder) {
  // Entries are gathered by name and get their full paths once sorted. Every entry lies directly in
  // `folder`, so ordering the paths component by component is ordering the names as bytes (names
  // are never empty, "." or ".." here: the listing skips those two and pack members are canonical).
  struct Named {
    std::string name;
    std::string member;  // inside the pack, for an entry only the pack holds
    bool is_dir = false;
    bool is_file = false;
    bool is_symlink = false;
  };
  std::vector<Named> named;
  // Kept rather than returned at once, because a folder missing on disk may still exist inside a
  // pack.
  std::optional<std::string> list_error;

  if (DIR* dir = ::opendir(folder.c_str())) {
    // The listing's own type serves where the file system reports one (no status query per
    // entry); an entry whose type cannot be had is left out.
    // A read error ends the listing with the entries read so far.
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      Named entry;
      switch (listed_entry_kind(::dirfd(dir), *e)) {
        // Inside the switch this continues the surrounding while loop, so the entry is dropped.
        case ListedKind::Gone: continue;
        case ListedKind::Symlink: entry.is_symlink = true; break;
        case ListedKind::Dir: entry.is_dir = true; break;
        case ListedKind::File: break;
      }
      entry.is_file = !entry.is_symlink && !entry.is_dir;
      // Decided by name alone, before any pack is looked up: broken or passed-over pack files are
      // hidden as well. Folders and links with such a name stay listed.
      if (entry.is_file && is_pack_name(name)) continue;
      entry.name = std::string(name);
      named.push_back(std::move(entry));
    }
    ::closedir(dir);
  } else {
    list_error = core::os_error_text(errno);
  }

  // Starts at the folder itself with no names walked, so an empty `below` means that the pack lies
  // in this very folder and its whole top level is merged.
  auto found = find_pack_upwards(folder, {}, kPackSearchLevels);
  bool pack_contributed = false;
  VfsListing out;
  if (found.pack) {
    std::optional<std::string> prefix;
    if (found.below.empty()) {
      prefix = std::string();
    } else if (auto member = member_rel_path(join_names(found.below));
               member && found.pack->member_dirs.count(*member) != 0) {
      // The closing slash keeps "hi/" from also matching members such as "hi.wav" or "hi2/x.wav".
      prefix = fmt::format("{}/", *member);
    }
    if (prefix) {
      pack_contributed = true;
      out.pack = found.pack;
      std::unordered_set<std::string> disk_names;
      for (const auto& n : named) disk_names.insert(n.name);
      std::map<std::string, bool> children;  // name → is a folder
      // Members are in key order, so those sharing the prefix stand together and the loop can stop
      // at the first that does not. With prefix "hi/", "hi/060_C4.wav" gives the file "060_C4.wav"
      // and "hi/deep/x.wav" the folder "deep"; further members below "deep" fall on the same key.
      for (auto m = found.pack->members.lower_bound(*prefix);
           m != found.pack->members.end() && m->first.starts_with(*prefix); ++m) {
        const std::string_view rest = std::string_view(m->first).substr(prefix->size());
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
          children.insert_or_assign(std::string(rest), false);
        } else {
          children.insert_or_assign(std::string(rest.substr(0, slash)), true);
        }
      }
      for (auto& [name, is_dir] : children) {
        // A folder present both on disk and in the pack is listed once, as the disk entry; its
        // packed children are merged when that folder is listed itself.
        if (disk_names.count(name) != 0) continue;
        Named entry;
        entry.member = *prefix + name;
        entry.name = name;
        entry.is_dir = is_dir;
        entry.is_file = !is_dir;
        named.push_back(std::move(entry));
      }
    }
  }
  if (list_error && !pack_contributed) return core::err(*list_error);

  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  out.entries.reserve(named.size());
  out.members.reserve(named.size());
  // One loop fills both vectors, which keeps `members[i]` belonging to `entries[i]`; a disk entry
  // contributes an empty string.
  for (auto& n : named) {
    out.entries.push_back(VfsDirEntry{folder / n.name, n.is_dir, n.is_file, n.is_symlink});
    out.members.push_back(std::move(n.member));
  }
  return out;
}

}  // namespace velmora::vfs
