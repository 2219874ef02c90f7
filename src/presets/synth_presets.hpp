#pragma once
// Synth preset files: one JSON file per preset in one folder per synth role under the synth
// presets folder, the lookup of a preset by name, the conversion of older texts, and the built-in
// factory presets written into the role folders where missing.
//
// The synth presets folder itself is given by the caller (the application's preset folder of the
// synth kind). All functions run on the main thread; nothing here is locked.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "synth_params/synth_params.hpp"

namespace velmora::presets {

using synth_params::SynthParams;

/// Current format version of preset texts.
inline constexpr std::uint32_t kSynthPresetSchemaVersion = 3;
/// Largest preset file read (bytes); larger files fail as unreadable.
inline constexpr std::uint64_t kMaxSynthPresetBytes = 4 * 1024 * 1024;

/// Folder name of a synth role: 0 "chords", 1 "melody", 2 and above "bass".
std::string_view synth_role_folder(std::uint8_t role);

/// Creates the synth presets folder (with parents) and answers it.
core::Result<std::filesystem::path> ensure_synth_presets_dir(const std::filesystem::path& synth_presets_dir);
/// Creates the role's folder inside the synth presets folder and answers it.
core::Result<std::filesystem::path> ensure_synth_role_dir(const std::filesystem::path& synth_presets_dir,
                                                          std::uint8_t role);

/// Preset names of a folder (files "<name>.json", extension compared without ASCII case, names
/// starting with "_" left out), in enumeration order. Never fails: an unreadable folder gives none.
std::vector<std::string> list_synth_preset_files(const std::filesystem::path& folder);

/// The requested name cleaned for use as a file name (control characters dropped, the characters
/// "*/:<>?\| and the quotation mark replaced by spaces, runs of "." collapsed, white space and "."
/// trimmed from both ends); empty when nothing usable is left.
std::string clean_synth_preset_name(std::string_view requested);

/// "Failed to read preset: <message>".
std::string fmt_preset_read_error(std::string_view message);

/// Reads one preset text: parse, read, convert an older version, sanitise.
core::Result<SynthParams> parse_synth_preset(std::string_view text);

/// Loads a preset by name for a role: factory step, name cleaning, lookup (role 0 first looks in
/// "for_app_presets"; roles 1 and above fall back to "chords"), reading, conversion, sanitising.
core::Result<SynthParams> read_synth_preset(const std::filesystem::path& synth_presets_dir, std::string_view name,
                                            std::uint8_t role);

/// The text of a preset file: the pretty form of the record, line feeds only, no final line end.
std::string synth_preset_file_text(const SynthParams& params);

/// One built-in preset: its name and its text (empty for the entries whose text is not carried).
struct FactorySynthPreset {
  std::string_view name;
  std::string text;
};

/// The role's factory table: 21 entries for the chords role, "[init]" alone for the others.
std::span<const FactorySynthPreset> factory_synth_presets(std::uint8_t role);
/// True when `name` equals, byte for byte, a name of the role's table.
bool is_factory_synth_preset(std::uint8_t role, std::string_view name);

/// Writes the role's factory preset files that are missing ("pluck 1", "mellow 1", "pad 1" for the
/// chords role; "[init]" for the others). Existing entries, whatever they are, are left alone.
/// A file that cannot be written ends the walk with "Failed to write preset: {}" (files written
/// before it stay), and the listing or read that called it fails with that text.
core::Result<void> create_factory_synth_presets(const std::filesystem::path& synth_presets_dir, std::uint8_t role);

}  // namespace velmora::presets
