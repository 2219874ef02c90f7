#pragma once
// Where the program's folders are. Everything derives from two roots resolved once at start-up:
// the writable root (the product folder in the user's Music folder) and the resource root (the
// program's own folder). The path operations only compute paths; none creates a folder.
//
// Known folders on Linux: Music = the XDG music directory (else ~/Music); profile = $HOME;
// roaming application data = $XDG_CONFIG_HOME (else ~/.config); local application data =
// $XDG_DATA_HOME (else ~/.local/share).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppIdentifier = "com.velmora.free";

/// What `make_private_folder` found and did.
enum class PrivateFolder { Created, Tightened, AlreadyPrivate, NotOurs, Failed };

/// Makes one of the program's own data folders the user's alone, so that no other local user can
/// read it or take the locks of the folders in it: a missing folder is created with mode 0700
/// (its missing parents as usual); an existing real folder of this user that others may enter
/// loses their permissions. A link, or a folder of another user, is left as it is (NotOurs).
PrivateFolder make_private_folder(const fs::path& folder);


/// The user's known folders; an absent one could not be given by the system.
struct KnownFolders {
  std::optional<fs::path> music;
  std::optional<fs::path> profile;
  std::optional<fs::path> roaming_app_data;
  std::optional<fs::path> local_app_data;
};

/// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The XDG_MUSIC_DIR entry of a user-dirs.dirs text ("$HOME/…" or an absolute path, in double
/// quotes). None when missing, relative, or naming the home folder itself (which means unset).
std::optional<fs::path> parse_xdg_music_dir(std::string_view user_dirs_text, const fs::path& home);

/// The known folders from the environment; `read_file` reads user-dirs.dirs (none when it cannot).
/// XDG variables count only when they hold an absolute path; without HOME only absolute XDG
/// variables can give a folder.
KnownFolders known_folders_from(const EnvLookup& env,
                                const std::function<std::optional<std::string>(const fs::path&)>& read_file);

/// The known folders of this process's user.
KnownFolders system_known_folders();

/// <Music>/Velmora, else <profile>/Music/Velmora, else <roaming app data>/velmora, else none.
std::optional<fs::path> user_music_root(const KnownFolders& known);

/// The application log folder: <local app data>/com.velmora.free/logs; none without local app data.
std::optional<fs::path> app_log_folder(const KnownFolders& known);

/// The folder of the running program (from /proc/self/exe); none when it cannot be found.
std::optional<fs::path> program_folder();

/// Turns a Windows verbatim path ("\\?\C:\x", "\\?\UNC\server\share") into its plain form; every
/// other path, one that is not UTF-8, and a result longer than 259 bytes come back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path);

/// The two roots.
struct PathRoots {
  std::optional<fs::path> writable;
  std::optional<fs::path> resource;
};

/// Fills the process-wide root slots once; a later call changes nothing and returns false.
bool set_writable_root(std::optional<fs::path> root);
bool set_resource_root(std::optional<fs::path> root);
/// Resolves and stores both roots: the writable root by `user_music_root`, the resource root from
/// the program folder through `strip_verbatim_prefix`. Slots already filled stay as they are.
void init_path_roots(const KnownFolders& known, const std::optional<fs::path>& program_dir);
/// The process-wide roots (each none until set, or when it resolved to none). Any thread.
PathRoots path_roots();

/// Preset kinds and their folders.
enum class PresetKind : std::uint8_t { App = 0, Song = 1, Drum = 2, Synth = 3, Fx = 4 };

/// "app_presets", "song_presets", "drum_presets", "synth_presets", "fx_presets".
std::string_view preset_folder_name(PresetKind kind);

// Derived folders, from given roots (tests) or from the process-wide roots.

/// W/.data-free; none without a writable root.
std::optional<fs::path> app_data_root(const PathRoots& roots);
/// The data folders the program keeps its files in: the writable root and the local application
/// data folder (logs, the web view's storage).
std::vector<fs::path> private_data_folders(const PathRoots& roots, const KnownFolders& known);
std::optional<fs::path> app_data_root();
/// R/<relative>; none without a resource root.
std::optional<fs::path> resource_path(const PathRoots& roots, const fs::path& relative);
std::optional<fs::path> resource_path(const fs::path& relative);
/// W/user_recordings_free, else "../public/user_recordings".
fs::path user_recordings_dir(const PathRoots& roots);
fs::path user_recordings_dir();
/// W/audio, else "../public/audio".
fs::path user_audio_dir(const PathRoots& roots);
fs::path user_audio_dir();
/// W/.data-free/presets/<kind folder>, with "user" appended for app and drum; without a writable
/// root the development fallback. For drum without a writable root it warns once per `warned`
/// flag (once per process for the process-wide form).
fs::path preset_dir(const PathRoots& roots, PresetKind kind, std::atomic<bool>& warned);
fs::path preset_dir(PresetKind kind);
/// R/<kind folder>; none for song and without a resource root.
std::optional<fs::path> app_preset_subdir(const PathRoots& roots, PresetKind kind);
std::optional<fs::path> app_preset_subdir(PresetKind kind);
/// W/.data-free/presets/midi_maps, else "../public/midi_maps".
fs::path midi_maps_dir(const PathRoots& roots);
fs::path midi_maps_dir();

/// The second audio location: an optional folder behind a readers-writer lock, empty at start.
/// Readers get a copy.
class SecondLocationSlot {
 public:
  std::optional<fs::path> get() const;
  void set(std::optional<fs::path> folder);

 private:
  mutable std::shared_mutex mutex_;
  std::optional<fs::path> folder_;
};

extern SecondLocationSlot ACTIVE_SECOND_LOCATION;

/// A copy of ACTIVE_SECOND_LOCATION.
std::optional<fs::path> second_audio_location();

/// Whether `chords`, `bass` or `melody` inside `folder` is a directory (links followed).
bool is_library_root(const fs::path& folder);

/// `folder/audio` when it is a library root, else `folder` when it is one, else none; none when
/// the folder cannot be examined.
std::optional<fs::path> resolve_library_folder(const fs::path& folder);

/// False without `b`; otherwise both paths in canonical form where that succeeds, compared
/// component by component, exactly.
bool same_folder(const fs::path& a, const std::optional<fs::path>& b);

}  // namespace velmora::app
