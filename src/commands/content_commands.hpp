#pragma once
// Commands over the library's content: installing a pack, relinking external samples, the
// library root status and the sample report.
namespace velmora::commands {

class CommandTable;

/// Installs install_velmora_pack, relink_external_samples, get_audio_root_status and
/// get_sample_report; they take the managed AppState.
void install_content_commands(CommandTable& table);

}  // namespace velmora::commands
