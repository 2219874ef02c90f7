/*
 * Works out where the program keeps its data on Linux: the user's music, config and data folders,
 * the writable and resource roots, and the preset, recording and audio folders below them.
 * Environment variables and the user-dirs file become a KnownFolders value, from which
 * init_path_roots fills two process-wide slots. The path functions then derive folders from a
 * PathRoots value; their overloads without one take it from path_roots(), so init_path_roots or
 * the setters must run first, or the roots read as absent. The rest makes folders private to the
 * user and recognises sample library folders, including a second location held behind a lock.
 */
#include "app/app_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/once.hpp"
#include "core/text.hpp"

namespace velmora::app {
namespace {

constexpr std::string_view kLogTarget = "velmora::app_paths";
// user-dirs.dirs is a few short lines.
constexpr std::uint64_t kMaxUserDirsBytes = 64 * 1024;

// The slot and the optional inside it carry different facts: a slot set to nullopt means "decided,
// there is no such root", which init_path_roots leaves alone, while an unset slot is still open.
core::OnceSlot<std::optional<fs::path>> g_writable_root;
core::OnceSlot<std::optional<fs::path>> g_resource_root;
std::atomic<bool> g_drum_fallback_warned{false};

// Empty and relative values count as unset, so a variable such as XDG_DATA_HOME=data falls through
// to the HOME-based default instead of depending on the working directory.
std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

// The folder name is used both below the writable root and below the resource root. The fallback
// is relative to the working directory and serves when there is no writable root.
struct PresetKindInfo {
  std::string_view folder;
  bool user_subfolder;
  bool has_factory_folder;
  std::string_view fallback;
};

// The enum value is the row index, so the rows must stay in the order of PresetKind. A value
// outside the table gets the first row.
const PresetKindInfo& kind_info(PresetKind kind) {
  static constexpr PresetKindInfo kInfo[] = {
      {"app_presets", true, true, "../public/app_presets/user"},
      {"song_presets", false, false, "../public/song_presets"},
      {"drum_presets", true, true, "../public/drum_presets/user"},
      {"synth_presets", false, true, "../public/synth_presets"},
      {"fx_presets", false, true, "../public/fx_presets"},
  };
  const auto i = static_cast<std::size_t>(kind);
  return kInfo[i < std::size(kInfo) ? i : 0];
}

// Flattens both kinds of absence, slot not set and slot set to nullopt, into one nullopt.
std::optional<fs::path> slot_value(const core::OnceSlot<std::optional<fs::path>>& slot) {
  const std::optional<fs::path>* v = slot.get();
  return v != nullptr ? *v : std::nullopt;
}

}  // namespace

SecondLocationSlot ACTIVE_SECOND_LOCATION;

// With home /home/u, the line XDG_MUSIC_DIR="$HOME/Music" gives /home/u/Music. Lines that are
// unquoted, relative or for other keys are skipped and leave an earlier match standing.
std::optional<fs::path> parse_xdg_music_dir(std::string_view text, const fs::path& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = core::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    constexpr std::string_view kKey = "XDG_MUSIC_DIR=";
    if (line.rfind(kKey, 0) != 0) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash yields the character after it, so \" becomes a plain quote. A lone backslash
      // at the very end has nothing to escape and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    fs::path dir;
    if (std::string_view(unescaped).rfind("$HOME", 0) == 0) {
      std::string_view rest = std::string_view(unescaped).substr(5);
      // Refuses names that merely begin with the variable, such as $HOMEWORK/x. The slashes after
      // $HOME are then removed because joining home with an absolute path would discard home.
      if (home.empty() || (!rest.empty() && rest.front() != '/')) continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      dir = rest.empty() ? home : home / rest;
    } else if (!unescaped.empty() && unescaped.front() == '/') {
      dir = unescaped;
    } else {
      continue;
    }
    // A music folder equal to the home folder is how the file says "not set".
    if (!home.empty() && dir.lexically_normal() == home.lexically_normal()) {
      // Also drops a folder found on an earlier line, so a later "not set" entry wins like any
      // other last entry.
      found.reset();
      continue;
    }
    found = dir;  // the last entry wins, as the file's readers do
  }
  return found;
}

// The environment and file reader are passed in, so the lookup itself touches neither. HOME is
// resolved first because the config, data and music defaults are built from it.
KnownFolders known_folders_from(const EnvLookup& env,
                                const std::function<std::optional<std::string>(const fs::path&)>& read_file) {
  KnownFolders known;
  known.profile = absolute_env(env, "HOME");
  known.roaming_app_data = absolute_env(env, "XDG_CONFIG_HOME");
  if (!known.roaming_app_data && known.profile) known.roaming_app_data = *known.profile / ".config";
  known.local_app_data = absolute_env(env, "XDG_DATA_HOME");
  if (!known.local_app_data && known.profile) known.local_app_data = *known.profile / ".local" / "share";
  if (known.roaming_app_data) {
    if (std::optional<std::string> text = read_file(*known.roaming_app_data / "user-dirs.dirs")) {
      known.music = parse_xdg_music_dir(*text, known.profile.value_or(fs::path{}));
    }
  }
  if (!known.music && known.profile) known.music = *known.profile / "Music";
  return known;
}

KnownFolders system_known_folders() {
  return known_folders_from(
      [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      [](const fs::path& path) -> std::optional<std::string> {
        // A file that cannot be read within the cap is treated as absent, which leads to the Music
        // folder under HOME.
        auto text = core::read_file_capped(path, kMaxUserDirsBytes);
        if (!text) return std::nullopt;
        return std::move(*text);
      });
}

// The config folder is the last resort, for example when HOME is unset, XDG_CONFIG_HOME is
// absolute and no music entry was found.
std::optional<fs::path> user_music_root(const KnownFolders& known) {
  if (known.music) return *known.music / "Velmora";
  if (known.profile) return *known.profile / "Music" / "Velmora";
  if (known.roaming_app_data) return *known.roaming_app_data / "velmora";
  return std::nullopt;
}

// Uses lstat so that a symbolic link is judged as the link itself and reported as NotOurs, not
// followed to its target.
PrivateFolder make_private_folder(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return PrivateFolder::Failed;
    std::error_code ec;
    // The error is ignored here because the mkdir below fails in turn if the parent is still
    // missing. If something else creates the folder between lstat and mkdir, EEXIST sends it back
    // through the ownership and mode checks.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    // Made private at once: a folder that others could open for a moment could be held open.
    if (::mkdir(folder.c_str(), 0700) != 0) return errno == EEXIST ? make_private_folder(folder) : PrivateFolder::Failed;
    return PrivateFolder::Created;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return PrivateFolder::NotOurs;
  if ((st.st_mode & 077) == 0) return PrivateFolder::AlreadyPrivate;
  // Masking only removes permissions: 0755 becomes 0700, and 0550 becomes 0500 without gaining
  // owner write.
  if (::chmod(folder.c_str(), st.st_mode & 0700) != 0) return PrivateFolder::Failed;
  return PrivateFolder::Tightened;
}

std::vector<fs::path> private_data_folders(const PathRoots& roots, const KnownFolders& known) {
  std::vector<fs::path> out;
  if (roots.writable) out.push_back(*roots.writable);
  if (known.local_app_data) out.push_back(*known.local_app_data / kAppIdentifier);
  return out;
}

std::optional<fs::path> app_log_folder(const KnownFolders& known) {
  if (!known.local_app_data) return std::nullopt;
  return *known.local_app_data / kAppIdentifier / "logs";
}

std::optional<fs::path> program_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Turns \\?\C:\App into C:\App and \\?\UNC\host\share into \\host\share. Anything else, including
// ordinary Linux paths, comes back unchanged.
fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& s = path.native();
  if (s.size() < 4 || !core::is_valid_utf8(s)) return path;
  std::string out;
  if (s.rfind("\\\\?\\UNC\\", 0) == 0) {
    out = "\\\\" + s.substr(8);
  } else if (s.rfind("\\\\?\\", 0) == 0 && s.size() >= 7) {
    const char letter = s[4];
    const bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!ascii_letter || s[5] != ':' || s[6] != '\\') return path;
    out = s.substr(4);
  } else {
    return path;
  }
  // Windows needs the prefix for paths beyond its classic length limit, so a long result keeps its
  // original form.
  if (out.size() > 259) return path;
  return fs::path(out);
}

bool set_writable_root(std::optional<fs::path> root) { return g_writable_root.set(std::move(root)); }
bool set_resource_root(std::optional<fs::path> root) { return g_resource_root.set(std::move(root)); }

// Roots set beforehand take precedence, even when set to nullopt, so overrides must come before
// this call.
void init_path_roots(const KnownFolders& known, const std::optional<fs::path>& program_dir) {
  if (!g_writable_root.is_set()) set_writable_root(user_music_root(known));
  if (!g_resource_root.is_set()) {
    set_resource_root(program_dir ? std::optional<fs::path>(strip_verbatim_prefix(*program_dir)) : std::nullopt);
  }
}

PathRoots path_roots() { return {slot_value(g_writable_root), slot_value(g_resource_root)}; }

std::string_view preset_folder_name(PresetKind kind) { return kind_info(kind).folder; }

std::optional<fs::path> app_data_root(const PathRoots& roots) {
  if (!roots.writable) return std::nullopt;
  return *roots.writable / ".data-free";
}
std::optional<fs::path> app_data_root() { return app_data_root(path_roots()); }

std::optional<fs::path> resource_path(const PathRoots& roots, const fs::path& relative) {
  if (!roots.resource) return std::nullopt;
  return *roots.resource / relative;
}
std::optional<fs::path> resource_path(const fs::path& relative) { return resource_path(path_roots(), relative); }

fs::path user_recordings_dir(const PathRoots& roots) {
  return roots.writable ? *roots.writable / "user_recordings_free" : fs::path("../public/user_recordings");
}
fs::path user_recordings_dir() { return user_recordings_dir(path_roots()); }

fs::path user_audio_dir(const PathRoots& roots) {
  return roots.writable ? *roots.writable / "audio" : fs::path("../public/audio");
}
fs::path user_audio_dir() { return user_audio_dir(path_roots()); }

// Drum with a writable root gives .data-free/presets/drum_presets/user below it; Song has no user
// subfolder and stops at song_presets. The exchange limits the warning to one per flag, and the
// kind is tested first so other kinds leave the flag untouched.
fs::path preset_dir(const PathRoots& roots, PresetKind kind, std::atomic<bool>& warned) {
  const PresetKindInfo& info = kind_info(kind);
  if (roots.writable) {
    fs::path dir = *roots.writable / ".data-free" / "presets" / info.folder;
    if (info.user_subfolder) dir /= "user";
    return dir;
  }
  fs::path fallback(info.fallback);
  if (kind == PresetKind::Drum && !warned.exchange(true)) {
    core::log::warn(kLogTarget, "[paths] no writable root resolved; drum grooves fall back to {}", fallback.string());
  }
  return fallback;
}
fs::path preset_dir(PresetKind kind) { return preset_dir(path_roots(), kind, g_drum_fallback_warned); }

// Gives nullopt for kinds without a factory folder, such as Song, as well as when the resource
// root is absent.
std::optional<fs::path> app_preset_subdir(const PathRoots& roots, PresetKind kind) {
  const PresetKindInfo& info = kind_info(kind);
  if (!info.has_factory_folder || !roots.resource) return std::nullopt;
  return *roots.resource / info.folder;
}
std::optional<fs::path> app_preset_subdir(PresetKind kind) { return app_preset_subdir(path_roots(), kind); }

fs::path midi_maps_dir(const PathRoots& roots) {
  return roots.writable ? *roots.writable / ".data-free" / "presets" / "midi_maps" : fs::path("../public/midi_maps");
}
fs::path midi_maps_dir() { return midi_maps_dir(path_roots()); }

// Returns a copy made under the shared lock, so callers can keep using it while another thread
// sets a new folder.
std::optional<fs::path> SecondLocationSlot::get() const {
  std::shared_lock lock(mutex_);
  return folder_;
}

void SecondLocationSlot::set(std::optional<fs::path> folder) {
  std::unique_lock lock(mutex_);
  folder_ = std::move(folder);
}

std::optional<fs::path> second_audio_location() { return ACTIVE_SECOND_LOCATION.get(); }

// One of the three subfolders is enough. The error_code overload makes an unreadable entry count
// as missing instead of throwing.
bool is_library_root(const fs::path& folder) {
  for (const char* name : {"chords", "bass", "melody"}) {
    std::error_code ec;
    if (fs::is_directory(folder / name, ec)) return true;
  }
  return false;
}

// The audio subfolder is tried first, so choosing either /x or /x/audio finds a library in
// /x/audio. An audio folder without library subfolders does not end the search; the folder itself
// is still checked.
std::optional<fs::path> resolve_library_folder(const fs::path& folder) {
  std::error_code ec;
  fs::file_status st = fs::status(folder, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  fs::path audio = folder / "audio";
  if (fs::is_directory(audio, ec) && is_library_root(audio)) return audio;
  if (is_library_root(folder)) return folder;
  return std::nullopt;
}

// Canonical paths let a symbolic link match its target. A path that cannot be resolved, for
// instance because it does not exist, is compared as given.
bool same_folder(const fs::path& a, const std::optional<fs::path>& b) {
  if (!b) return false;
  auto canonical_or_given = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  return core::compare_paths(canonical_or_given(a), canonical_or_given(*b)) == std::strong_ordering::equal;
}

}  // namespace velmora::app
