#pragma once
// The recording commands: start, stop (commit), finalize and cancel of audio takes.
#include <memory>

#include "audio/take_session.hpp"

namespace velmora::commands {

class CommandTable;

/// Installs start_audio_recording, stop_audio_recording, finalize_audio_take and
/// cancel_audio_recording over the session slot and what the takes reach of the program.
void install_recording_commands(CommandTable& table, std::shared_ptr<audio::RecordingState> state,
                                std::shared_ptr<audio::RecordingContext> context);

}  // namespace velmora::commands
