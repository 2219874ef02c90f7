#pragma once
// The trackpad mode commands.
namespace velmora::commands {
class CommandTable;
/// Installs start_trackpad_mode, stop_trackpad_mode and set_trackpad_piano_submode.
void install_trackpad_commands(CommandTable& table);
}  // namespace velmora::commands
