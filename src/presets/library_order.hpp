#pragma once
// The library menu order pass: keeps the "_order.txt" files of one library root in step with the
// instrument folders on disk (category instrument lists, with the timbre order for "synth…"
// categories; the chords category list with the built-in "synth_custom" entry; the bass and
// melody sub-folder lists). Runs last among the library's self-heal passes; writes a file only
// when its text changes.
#include <filesystem>
#include <vector>

#include "presets/order_files.hpp"
#include "sample_loader/discovery.hpp"

namespace velmora::presets {

/// The built-in entries of the chords category list.
const std::vector<BuiltinEntry>& builtin_menu_entries();

/// Runs the pass over `root`. Never fails; problems are logged. `credits` supplies the entries'
/// descriptions (none when empty). `scope` says which folders under the root are walked for
/// instruments (only the role folders for a second library location).
void sync_audio_order_files(const std::filesystem::path& root, const CreditFieldReader& credits = {},
                            sample_loader::discovery::RootScope scope = sample_loader::discovery::RootScope::AllFolders);

}  // namespace velmora::presets
