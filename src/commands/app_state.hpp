#pragma once
// The managed states the command modules take, as far as the commands built here need them, and
// the small services start-up hands to the commands (the application's paths and settings live
// above this module, so they come in as values and function objects).
//
// Start-up builds one `AppState` and one `StuckNoteVouchState` and registers both with the shell
// (`manage`) before the first command arrives.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commands/invoke_handler.hpp"
#include "core/result.hpp"
#include "midi/output.hpp"
#include "platform/midi_ports/midi_ports.hpp"
#include "platform/audio_device/audio_device.hpp"
#include "sample_loader/audio_library.hpp"
#include "sample_loader/loading/analysis_pool.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_store.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/watchdog.hpp"

namespace velmora::fx {
struct FxShared;
}
namespace velmora::free_chords {
struct FreeVoiceState;
}

namespace velmora::commands {

namespace fs = std::filesystem;

/// Where the report service lives. Nothing remote is built in: without a base URL the report
/// command answers an error.
struct BugReportSettings {
  /// Base URL; the request goes to base + "/bug-report". Must be https:// unless
  /// `allow_plain_http` is set.
  std::optional<std::string> base_url;
  /// Accept an http:// base URL (loopback test services only).
  bool allow_plain_http = false;
};

/// The bug-report settings the build was configured with (VELMORA_BUG_REPORT_URL; empty: none).
BugReportSettings build_bug_report_settings();

/// What start-up knows about the application's folders and settings.
struct AppServices {
  /// The candidates `find_audio_dir` searches for the library root.
  sample_loader::audio_library::AudioDirCandidates audio_dirs;
  /// The writable app-data root (holds "logs", the library-seen marker, the content-update
  /// bookkeeping); none when unknown.
  std::optional<fs::path> app_data_root;
  /// The resource root, the program's own folder with its factory files ("licenses", "amps",
  /// "audio/IR/…", the factory library "audio"); read only. None when unknown.
  std::optional<fs::path> resource_root;
  /// The process-wide second library location (read and replace; any thread).
  std::function<std::optional<fs::path>()> second_location;
  std::function<void(std::optional<fs::path>)> set_second_location;
  /// `folder/audio` when that is a library root, else `folder` when it is one, else none.
  std::function<std::optional<fs::path>(const fs::path& folder)> resolve_library_folder;
  /// Whether two folders are the same (canonical forms compared; false without `b`).
  std::function<bool(const fs::path& a, const std::optional<fs::path>& b)> same_folder;
  /// Prepares a second library location and merges its instruments into the ToneInfo table
  /// (blocking; called off the main thread).
  std::function<void(const fs::path& second_root, const fs::path& main_root)> scan_second_location;
  /// What the memory estimate reads (policy, machine memory, device rate).
  sample_loader::loading::RamEnvironment ram;
  /// The synth presets folder (the preset folder of the synth kind); none when unknown.
  std::optional<fs::path> synth_presets_dir;
  /// Sends Note Off for every note free-chord play holds on the MIDI outputs (under the
  /// free-chord MIDI-out lock); empty while no MIDI output exists.
  std::function<void()> midi_all_held_notes_off;
  BugReportSettings bug_report = build_bug_report_settings();
};

/// The main managed state of the commands.
struct AppState {
  AppServices services;
  /// The sample-loader handle: store, loader channel, library root and shared loader values;
  /// none when start-up built no sample library.
  std::optional<sample_loader::loading::SampleSourceHandle> loader;
  /// The audio host whose output devices `list_output_devices` names (none: the system host).
  std::shared_ptr<platform::audio_device::Host> audio_host;
  /// The sending end of the MIDI output thread's queue, and the output port names of its last scan;
  /// none while no MIDI output runs.
  std::optional<midi::MidiOutSender> midi_out;
  std::shared_ptr<midi::SharedPortNames> midi_port_names;
  /// The MIDI port library the port listings ask (none: a system backend made for each listing).
  std::shared_ptr<platform::midi_ports::MidiBackend> midi_backend;
  /// The recordings folder (free-chord takes are saved there).
  std::optional<fs::path> recordings_dir;
  /// The voice engine behind its readers-writer lock.
  voice_manager::VoiceManagerHandle voices;
  /// The analysis queue of the library's background analysis (none without a library).
  std::shared_ptr<sample_loader::loading::AnalysisQueue> analysis_queue;

  /// Pack files waiting to be opened (filled by the program's file-open path).
  std::mutex pending_packs_mutex;
  std::vector<fs::path> pending_open_packs;

  /// The library root (searched anew each call), or its error text.
  core::Result<fs::path> find_audio_dir() const;
};

/// The stuck-note watchdog's answer slot (the page's answer to its latest query), shared with the
/// voice engine's stuck-note watchdog, which reads it.
using StuckNoteVouchState = voice_manager::StuckNoteVouchState;

/// The parameter name under which commands take a managed state of type T: "fx" for the effects
/// chain, "voices" for the free-chord voices, "state" for every other state.
template <class T>
constexpr std::string_view state_parameter_name() {
  if constexpr (std::is_same_v<T, fx::FxShared>) return "fx";
  else if constexpr (std::is_same_v<T, free_chords::FreeVoiceState>) return "voices";
  else return "state";
}

/// "state `{parameter}` of command `{command}` was never registered with the shell ({type})"
std::string missing_state_text(std::string_view parameter, std::string_view command, std::string_view type);

/// The managed state of type T that the message's command takes, from the context's shell; an
/// error naming the parameter and the command when it was never registered.
template <class T>
core::Result<std::shared_ptr<T>> managed(const platform::shell::InvokeMessage& message, const CommandContext& context) {
  if (context.shell) {
    if (auto found = context.shell->states().state<T>()) return found;
  }
  return core::err(
      missing_state_text(state_parameter_name<T>(), message.command, platform::shell::type_name(typeid(T))));
}

/// Path text for the page: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& path);

/// Answers with a JSON value that keeps its keys in insertion order; numbers that stand for 32-bit
/// floats are written with the shortest digits of the float when `f32` is set; non-finite numbers
/// become null.
void answer_ordered(const platform::shell::Responder& responder, const nlohmann::ordered_json& value, bool f32 = false);

}  // namespace velmora::commands
