#pragma once
// Files the front end stores through the back end without the back end reading them: the three
// settings files, effect presets and app snapshots, user and song presets, the factory app
// presets, MIDI maps; the preset listings ordered by their order files, renaming, and the menu
// metadata of the library. Every operation answers the command's JSON reply or its error text.
//
// All writes are atomic (a reader sees the old or the new file, never a partial one). Names that
// become file names refuse NUL, "/" and "\\"; walks do not follow links to folders.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::presets {

namespace fs = std::filesystem;

/// The folders the commands work in, resolved from the program's roots by the caller.
struct PresetFolders {
  std::optional<fs::path> app_data;     ///< the app-data folder; none without a writable root
  fs::path fx_user;                     ///< user effect presets
  std::optional<fs::path> fx_factory;   ///< factory effect presets (resource folder)
  fs::path app_user;                    ///< the user's app presets ("app_presets/user")
  fs::path song;                        ///< song presets
  std::optional<fs::path> app_factory;  ///< factory app presets tree (resource folder)
  fs::path midi_maps;                   ///< MIDI maps
};

// Settings files in the app-data folder: "menu_settings.json", "fx_session.json",
// "midi_calibration.json". Saves answer null or "no writable data dir" / "mkdir failed: …" /
// "lock failed: …" / "write failed: …" / "rename failed: …", or an error naming the file when it
// is a folder or not a regular file (left as it is); loads answer the text or null, never an
// error. A settings file that is a link is written through: the file it leads to is replaced
// atomically and the link stays (a link that leads to no file is refused). Merges and saves hold
// the folder's cross-process lock (`core::FolderLock`) from before their read until after their
// write, so two programs of one user lose none of each other's changes. The lock is waited for
// at most `core::kMainLoopLockWait` (not again while the folder already has kept writes): while
// another program holds the folder, the write is kept and done as soon as the folder is free, or
// at the next start when the program ends first (`core::deferred_writes`); a file keeps one edit,
// its latest whole save with the member changes made after it. The answer is "busy: the folder
// <folder> is locked by another program; the change is kept and written as soon as it is free".
enum class SettingsFile { MenuSettings, FxSession, MidiCalibration };
std::string_view settings_file_name(SettingsFile file);
/// Stores `text` whole. For menu_settings.json, when both the current file and `text` are JSON
/// objects, the members the back end writes itself ("modeSetup_audioOutputDevice",
/// "modeSetup_audioBufferSize", "audioSecondLocation") that `text` does not name are kept: they
/// are added at the end and the object is written in the standard layout.
core::Result<nlohmann::json> save_settings_file(const PresetFolders& f, SettingsFile file, std::string_view text);
nlohmann::json load_settings_file(const PresetFolders& f, SettingsFile file);
/// Sets top-level members of a settings file in `app_data`, keeping its other members in their
/// order (new members go last); a null value removes its member. A missing, empty or blank file
/// starts empty. Nothing is written, and the error names the file, when it is not a JSON object
/// (also when it nests deeper than the JSON reader allows), is larger than 4 MiB, is a folder or
/// not a regular file. The file is rewritten atomically. Any thread.
core::Result<void> merge_settings_members(const std::optional<fs::path>& app_data, SettingsFile file,
                                          const nlohmann::ordered_json& changes);

// Effect presets ("<name>.json" unless the name already ends in ".json").
core::Result<nlohmann::json> save_fx_preset(const PresetFolders& f, std::string_view name, std::string_view content);
core::Result<nlohmann::json> save_fx_app_preset(const PresetFolders& f, std::string_view name,
                                                std::string_view content);
core::Result<nlohmann::json> load_fx_preset(const PresetFolders& f, std::string_view name, bool is_factory,
                                            bool check_app_snapshot);

// User and song presets, factory app presets, MIDI maps.
/// The cleaned base name of a user preset (blanks and ".txt" endings removed), or
/// "preset name is empty" / "invalid preset name '<name>'".
core::Result<std::string> validate_preset_name(std::string_view name);
core::Result<nlohmann::json> load_user_preset(const PresetFolders& f, std::string_view filename);
core::Result<nlohmann::json> save_user_preset(const PresetFolders& f, std::string_view filename,
                                              std::string_view content);
core::Result<nlohmann::json> delete_user_preset(const PresetFolders& f, std::string_view filename);
/// `now_seconds`: the current time in whole seconds since 1970 (for the fallback name).
core::Result<nlohmann::json> get_next_preset_filename(const PresetFolders& f, std::int64_t now_seconds);
core::Result<nlohmann::json> load_factory_preset(const PresetFolders& f, std::string_view rel);
core::Result<nlohmann::json> save_midi_map(const PresetFolders& f, std::string_view filename, std::string_view content);
core::Result<nlohmann::json> load_midi_map(const PresetFolders& f, std::string_view filename);

// Listings ordered by order files (records keep their keys in the order the page expects), and
// renaming.
nlohmann::ordered_json list_fx_presets(const PresetFolders& f);
nlohmann::ordered_json list_user_presets(const PresetFolders& f);
nlohmann::ordered_json list_app_presets(const PresetFolders& f);
core::Result<nlohmann::json> rename_user_preset(const PresetFolders& f, std::string_view from, std::string_view to,
                                                bool is_song);

/// {"instrumentJsons": {rel: {id, menuHidden, type}}, "orderFiles": {rel: text}} over the
/// library root and the role folders of the second location (which win on equal paths).
nlohmann::ordered_json menu_metadata(const fs::path& library_root, const std::optional<fs::path>& second_location);

}  // namespace velmora::presets
