#pragma once
// The preset, settings-file and menu commands: decoding and wiring of the bodies in presets/.
#include <filesystem>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "presets/preset_files.hpp"

namespace velmora::commands {

class CommandTable;

/// Where the preset commands find their folders and the library; each is asked at every call.
struct PresetCommandPlaces {
  std::function<presets::PresetFolders()> folders;
  std::function<core::Result<std::filesystem::path>()> library_root;     ///< the error text of a missing root
  std::function<std::optional<std::filesystem::path>()> second_location;  ///< a copy, read once per call
  std::function<std::int64_t()> now_seconds;                              ///< wall clock, whole seconds
};

/// Installs the list, load, save, delete and rename commands of presets and settings files, the
/// MIDI map commands and get_menu_metadata.
void install_preset_commands(CommandTable& table, PresetCommandPlaces places);

}  // namespace velmora::commands
