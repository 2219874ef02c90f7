#pragma once
// Instrument-folder discovery over a library root (role / category / instrument folders).
//
// Every pass, generator and reader of the library finds its instruments with these walks. Nothing
// here writes; every function may run on any thread and holds no state beyond a caller's scoped
// `FolderWalkMemo` on its own thread. Walks never follow
// directory links: only real directories are entered.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sample_loader::discovery {

namespace fs = std::filesystem;

/// One instrument folder found by `for_each_instrument_folder`.
struct InstrumentFolder {
  fs::path path;         ///< absolute: the root joined with the folders below it
  std::string category;  ///< `instrument_category` of the path relative to the root; empty when not under it
  bool operator==(const InstrumentFolder&) const = default;
};

/// Names never walked into: a leading "_", "IR" (exact), "har"/"stac"/"ghost" (ASCII case
/// ignored), "drums"/"solfege"/"scripts" (exact, lower case). The empty name is not skipped.
bool is_skipped_folder_name(std::string_view name);

/// Audio extension test and container kind (wav 0 .. ogg 5, 6 for anything else); names only.
bool is_audio_file(const fs::path& path);
std::uint8_t audio_file_kind(const fs::path& path);

/// A file name that is an audio file whose stem is valid UTF-8, at least 4 bytes, three ASCII
/// digits then "_" (036_C2.WAV).
bool is_numbered_sample_file_name(std::string_view file_name);
/// A non-empty, all-ASCII-digit folder name (a numbered sample folder).
bool is_numbered_folder_name(std::string_view name);

/// A directory on disk that is not a link.
bool is_real_dir(const fs::path& path);
/// `symlink_status(entry).type()` is a directory / a regular file, taken from the type the listing
/// reported wherever it reported one (no status query for those entries).
bool is_real_dir_entry(const fs::directory_entry& entry);
bool is_regular_entry(const fs::directory_entry& entry);
/// Exists with links followed and is not a directory.
bool is_file_through_link(const fs::path& path);

/// The path relative to `root` when `path` lies at or under it (component-wise), else none.
std::optional<fs::path> relative_to(const fs::path& path, const fs::path& root);

/// Real, not-skipped sub-directories of a folder (plain listing), sorted by path. Unreadable: empty.
std::vector<fs::path> list_instrument_subfolders(const fs::path& folder);

/// Appends the folder, or the instrument folders below it, by the instrument-folder rules:
/// sidecar file; real hi+lo sub-folders with audio; S/A/T/B set; audio; numbered sample folders.
void collect_instrument_folders(const fs::path& folder, const fs::path& root, std::vector<InstrumentFolder>& out);

/// Which folders directly under a root a walk enters.
enum class RootScope {
  AllFolders,   ///< every sub-folder whose name is not skipped (the main library)
  RoleFolders,  ///< only the role folders "chords", "melody" and "bass" (the second location)
};

/// The role folder names "chords", "melody" and "bass" (exact, case-sensitive).
bool is_role_folder_name(std::string_view name);

/// Every instrument folder under role/category folders of the root, sorted by path (component
/// bytes), then category. With `RootScope::RoleFolders` only the three role folders are entered;
/// paths and categories stay relative to `root` either way. While a `FolderWalkMemo` is alive on
/// the calling thread, a walk it already made is returned again without touching the disk.
std::vector<InstrumentFolder> for_each_instrument_folder(const fs::path& root,
                                                         RootScope scope = RootScope::AllFolders);

/// Remembers the walks of `for_each_instrument_folder` on the thread that made it, for a run of
/// passes that write nothing a walk looks at; the holder calls `forget()` after anything that may
/// have added, moved or removed files under the root. Not nested; the thread's earlier memo, if
/// any, is restored when this one ends.
class FolderWalkMemo {
 public:
  FolderWalkMemo();
  ~FolderWalkMemo();
  FolderWalkMemo(const FolderWalkMemo&) = delete;
  FolderWalkMemo& operator=(const FolderWalkMemo&) = delete;
  void forget() { walks_.clear(); }

 private:
  friend std::vector<InstrumentFolder> for_each_instrument_folder(const fs::path& root, RootScope scope);
  struct Walk {
    fs::path root;
    RootScope scope;
    std::vector<InstrumentFolder> folders;
  };
  std::vector<Walk> walks_;
  FolderWalkMemo* previous_;
};

/// Every folder at or under `folder` holding an instrument.json file, relative to `base`,
/// depth-first, parents before children, in listing order (descends below sidecar folders too).
void find_instrument_sidecars(const fs::path& base, const fs::path& folder, std::vector<fs::path>& out);
/// `find_instrument_sidecars(root, root, out)` as a list.
std::vector<fs::path> find_instrument_sidecars(const fs::path& root);

/// B, T, A, S sub-folders are each a directory (pack-aware) holding audio.
bool is_satb_set(const fs::path& folder);
/// The pack-aware listing of the folder holds a numbered sample file.
bool folder_has_audio(const fs::path& folder);
/// A numbered, non-link sub-folder with audio or a filemap.json file.
bool has_numbered_sample_folders(const fs::path& folder);

/// Category word of a library-relative path: its first valid component, or the next one after
/// "chords" ("chords" itself when nothing follows). Empty for an empty path.
std::string instrument_category(const fs::path& relative);

/// A copy with A-Z mapped to a-z; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);

/// Last component as text when it is valid UTF-8, else none.
std::optional<std::string> file_name_text(const fs::path& path);

}  // namespace velmora::sample_loader::discovery
