/*
 * Finds instrument folders below a library root by listing directories and judging entry names and
 * types. The main walk starts in for_each_instrument_folder, which passes the second-level folders
 * to collect_instrument_folders; that function stops at a folder meeting an instrument rule and
 * otherwise recurses. find_instrument_sidecars is a separate recursion that looks for
 * instrument.json alone and keeps descending below a match. Both get their sub-folders through
 * list_folder, so skipped names and directory links drop out in the same way. The state shared
 * between calls is a per-thread memo pointer, consulted before a walk touches the disk.
 */
#include "sample_loader/discovery.hpp"

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "core/text.hpp"
#include "sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/posix_io.hpp"

namespace velmora::sample_loader::discovery {

namespace {

// Folds only A-Z, so bytes outside ASCII must match exactly. The size test comes first because the
// loop indexes both views with one counter.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kSidecarFileName = "instrument.json";

bool is_sidecar_file(const fs::path& folder) { return is_file_through_link(folder / kSidecarFileName); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One folder's listing with the types the file system reports (a status query only for entries
// whose type it leaves open): the real, not-skipped sub-directories in listing order, and whether
// an entry named "instrument.json" is a file with links followed. False when unreadable.
bool list_folder(const fs::path& folder, std::vector<fs::path>& subdirs, bool& has_sidecar) {
  // The handle is closed on every way out. The descriptor from dirfd below belongs to this stream
  // and must not be closed on its own.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return false;
  // Set only once the folder is open: on failure the caller's flag and list stay as they were, so
  // callers initialise the flag themselves. Sub-folders are appended, not replaced.
  has_sidecar = false;
  while (const dirent* e = ::readdir(dir.get())) {
    // The view points into the entry readdir returned, which the next readdir may overwrite;
    // whatever is kept is copied into a path first.
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    const vfs::ListedKind kind = vfs::listed_entry_kind(::dirfd(dir.get()), *e);
    // Must run before the directory filter below, which drops files and links. A directory with
    // this name leaves the flag alone and goes on as an ordinary sub-folder.
    if (name == kSidecarFileName) {
      if (kind == vfs::ListedKind::File) has_sidecar = true;
      else if (kind == vfs::ListedKind::Symlink) has_sidecar = is_file_through_link(folder / name);
    }
    if (kind != vfs::ListedKind::Dir) continue;
    // The converted text serves the skip test only; the path stored below keeps the raw bytes, so
    // a folder with an invalid UTF-8 name can still be opened.
    if (is_skipped_folder_name(core::utf8_lossy(name))) continue;
    subdirs.push_back(folder / name);
  }
  return true;
}

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
  if (!name.empty() && name.front() == '_') return true;
  if (name == "IR" || name == "drums" || name == "solfege" || name == "scripts") return true;
  return ascii_iequals(name, "har") || ascii_iequals(name, "stac") || ascii_iequals(name, "ghost");
}

bool is_audio_file(const fs::path& path) {
  // Plain auto makes a copy here. A reference would dangle, since the path returned by filename()
  // is gone after this statement.
  const auto name = path.filename().native();
  if (!core::is_valid_utf8(name)) return false;
  return sample_names::is_audio_file(std::string_view(name));
}

std::uint8_t audio_file_kind(const fs::path& path) {
  const auto name = path.filename().native();
  if (!core::is_valid_utf8(name)) return sample_names::kNotAudioKind;
  return sample_names::audio_file_kind(std::string_view(name));
}

bool is_numbered_sample_file_name(std::string_view file_name) {
  // The whole name must be valid UTF-8, extension included. 036_C2.WAV passes, while 36_C2.wav
  // fails the stem test with only two digits.
  if (!core::is_valid_utf8(file_name) || !sample_names::is_audio_file(file_name)) return false;
  return sample_names::is_numbered_sample_stem(sample_names::file_stem(file_name));
}

bool is_numbered_folder_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_real_dir(const fs::path& path) {
  std::error_code ec;
  // A failed query yields a type other than directory, so the error code needs no test of its own.
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_real_dir_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  // The link test comes first because is_directory follows links. It also returns false when the
  // query fails, so the error code is what tells a failure from a plain entry.
  if (entry.is_symlink(ec) || ec) return false;
  return entry.is_directory(ec);
}

bool is_regular_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || ec) return false;
  return entry.is_regular_file(ec);
}

bool is_file_through_link(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::status(path, ec).type();
  // Anything else that exists counts, devices and pipes included. A broken link gives false.
  return !ec && type != fs::file_type::not_found && type != fs::file_type::directory && type != fs::file_type::none;
}

std::optional<fs::path> relative_to(const fs::path& path, const fs::path& root) {
  // Compares text only: no links are resolved and ".." is not collapsed. With root /lib/ the path
  // /lib/chords/./Grand gives chords/Grand, and /library does not count as lying under /lib. A
  // path equal to the root gives an empty path, not none.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty() || *r == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    if (p == path.end() || p->native() != r->native()) return std::nullopt;
    ++p;
  }
  fs::path rel;
  for (; p != path.end(); ++p) {
    if (p->empty() || *p == ".") continue;
    rel /= *p;
  }
  return rel;
}

std::vector<fs::path> list_instrument_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  bool has_sidecar = false;
  (void)list_folder(folder, out, has_sidecar);
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  return out;
}

bool folder_has_audio(const fs::path& folder) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [](const vfs::VfsDirEntry& e) {
    return e.is_file && is_numbered_sample_file_name(e.path.filename().native());
  });
}

bool is_satb_set(const fs::path& folder) {
  for (const char* part : {"B", "T", "A", "S"}) {
    const fs::path sub = folder / part;
    if (!vfs::vfs_is_dir(sub) || !folder_has_audio(sub)) return false;
  }
  return true;
}

bool has_numbered_sample_folders(const fs::path& folder) {
  auto entries = vfs::vfs_read_dir(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (!e.is_dir || e.is_symlink) continue;
    const std::string name = e.path.filename().native();
    if (!core::is_valid_utf8(name) || !is_numbered_folder_name(name)) continue;
    // The file map is looked up on disk with links followed, so a numbered folder can qualify
    // without any audio.
    if (folder_has_audio(e.path) || is_file_through_link(e.path / "filemap.json")) return true;
  }
  return false;
}

void collect_instrument_folders(const fs::path& folder, const fs::path& root, std::vector<InstrumentFolder>& out) {
  // The chain stops at the first rule that holds, so a sidecar spares the listings the later rules
  // need. Linked hi and lo folders fail is_real_dir and make no pair.
  const bool is_instrument = is_sidecar_file(folder) ||
                             (is_real_dir(folder / "hi") && is_real_dir(folder / "lo") &&
                              folder_has_audio(folder / "hi") && folder_has_audio(folder / "lo")) ||
                             is_satb_set(folder) || folder_has_audio(folder) || has_numbered_sample_folders(folder);
  if (is_instrument) {
    const auto rel = relative_to(folder, root);
    // A folder outside the root is still recorded, with an empty category.
    out.push_back(InstrumentFolder{folder, rel ? instrument_category(*rel) : std::string()});
    // Returning here keeps an instrument's own sub-folders, such as hi and lo, from being reported
    // as further instruments.
    return;
  }
  for (const auto& sub : list_instrument_subfolders(folder)) collect_instrument_folders(sub, root, out);
}

bool is_role_folder_name(std::string_view name) { return name == "chords" || name == "melody" || name == "bass"; }

namespace {
// Points at the innermost live memo of this thread and does not own it. The destructor writes the
// same thread's pointer, so a memo must end on the thread that made it, in reverse order of
// creation.
thread_local FolderWalkMemo* active_memo = nullptr;
}  // namespace

FolderWalkMemo::FolderWalkMemo() : previous_(active_memo) { active_memo = this; }
FolderWalkMemo::~FolderWalkMemo() { active_memo = previous_; }

std::vector<InstrumentFolder> for_each_instrument_folder(const fs::path& root, RootScope scope) {
  FolderWalkMemo* memo = active_memo;
  if (memo) {
    // Roots are compared as written, so /lib and /lib/ count as two walks. The caller gets a copy
    // and may change it freely.
    for (const auto& w : memo->walks_) {
      if (w.scope == scope && w.root == root) return w.folders;
    }
  }
  std::vector<InstrumentFolder> out;
  // The root and the folders directly under it are entered without being tested, so samples lying
  // there make no instrument. The level below is the first that can be one itself.
  for (const auto& role : list_instrument_subfolders(root)) {
    if (scope == RootScope::RoleFolders && !is_role_folder_name(role.filename().native())) continue;
    for (const auto& category : list_instrument_subfolders(role)) collect_instrument_folders(category, root, out);
  }
  std::sort(out.begin(), out.end(), [](const InstrumentFolder& a, const InstrumentFolder& b) {
    const auto c = core::compare_paths(a.path, b.path);
    if (c != 0) return c < 0;
    return a.category < b.category;
  });
  // Empty results are remembered too: a root that was missing on the first walk stays empty until
  // forget().
  if (memo) memo->walks_.push_back({root, scope, out});
  return out;
}

void find_instrument_sidecars(const fs::path& base, const fs::path& folder, std::vector<fs::path>& out) {
  // The folder's own listing tells whether it holds the sidecar, so no status query is made for
  // it nor for any sub-folder; a folder that cannot be listed is still asked directly.
  std::vector<fs::path> subdirs;
  bool has_sidecar = false;
  // Search permission without read permission makes the listing fail, yet a known name can still
  // be looked up.
  if (!list_folder(folder, subdirs, has_sidecar)) has_sidecar = is_sidecar_file(folder);
  if (has_sidecar) {
    // When base does not contain the folder, its sidecar is left out. The starting folder itself
    // appears as an empty path when it equals base.
    if (auto rel = relative_to(folder, base)) out.push_back(*rel);
  }
  for (const auto& sub : subdirs) find_instrument_sidecars(base, sub, out);
}

std::vector<fs::path> find_instrument_sidecars(const fs::path& root) {
  std::vector<fs::path> out;
  find_instrument_sidecars(root, root, out);
  return out;
}

std::string instrument_category(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& c : relative) {
    if (c.empty() || c == "." || c == "/") continue;
    // Invalid components are dropped without leaving a gap, so the next valid one moves up.
    // chords/pianos/Grand gives pianos, melody/wind/Flute gives melody.
    if (!core::is_valid_utf8(c.native())) continue;
    parts.push_back(c.native());
  }
  if (parts.empty()) return {};
  if (parts[0] == "chords") return parts.size() > 1 ? parts[1] : parts[0];
  return parts[0];
}

std::string ascii_lowercase(std::string_view text) { return core::to_ascii_lower(text); }

std::optional<std::string> file_name_text(const fs::path& path) {
  const fs::path name = path.filename();
  // A path ending in a slash has an empty last component and so gives none.
  if (name.empty()) return std::nullopt;
  if (!core::is_valid_utf8(name.native())) return std::nullopt;
  return name.native();
}

}  // namespace velmora::sample_loader::discovery
