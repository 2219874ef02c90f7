#pragma once
// The shell's set-up hook and what it needs: the process-wide application handle, the "app logs"
// link from the data root to the application log folder, the start banner of app.log, the second
// library location, and the background threads (UI watchdog among them). Runs once, on the main
// (event-loop) thread, before the first run event.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/library_phase.hpp"
#include "app/ui_watchdog.hpp"
#include "commands/system_log.hpp"
#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "core/once.hpp"
#include "midi/output.hpp"
#include "midi/watcher.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::app {

/// The application handle, set once by the set-up hook; read to emit events from threads.
extern core::OnceSlot<platform::shell::Shell*> APP_HANDLE;

/// Events through APP_HANDLE; an error (nothing sent) while it is empty.
class AppHandleEvents final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override;
  core::Result<void> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) override;
};

inline constexpr std::string_view kAppLogsLinkName = "app logs";

struct LogLinkOutcome {
  enum class Kind : std::uint8_t { Made, AlreadyRight, LeftAlone, NotMade };
  Kind kind = Kind::Made;
  std::string reason;  ///< NotMade only
};

/// Makes `logs_dir`/"app logs" a directory link to `app_log_dir` (creating both folders first). An
/// existing link to the same folder is kept; a link elsewhere is removed (the link itself, never
/// what it points to) and made anew; a real folder or file is left alone.
LogLinkOutcome link_log_folder(const std::filesystem::path& logs_dir, const std::filesystem::path& app_log_dir);

/// Logs a LeftAlone or NotMade outcome (target `velmora::log_locations`).
void log_link_outcome(const LogLinkOutcome& outcome);

/// "audioSecondLocation" of menu_settings.json in the data root: a non-empty string, verbatim.
std::optional<std::string> read_second_location_setting(const std::optional<std::filesystem::path>& data_root);

/// An optional value as the "[audio-2nd]" lines show it: Some("…") or None.
std::string optional_form(const std::optional<std::string>& text);
std::string optional_form(const std::optional<std::filesystem::path>& path);

/// The second location the setting names, with the "[audio-2nd]" lines: none when unset, when it
/// does not resolve to a library, or when it is the primary tree itself. Only a setting that is
/// present but unusable is warned about ("DROPPED").
std::optional<std::filesystem::path> decide_second_location(const std::optional<std::string>& setting,
                                                            const std::optional<std::filesystem::path>& settings_path,
                                                            const std::optional<std::filesystem::path>& primary);

/// What the program hands to the set-up hook.
struct SetupInputs {
  std::string app_version;
  /// The library phase's results (no root: no library).
  std::shared_ptr<const LibraryPhase> library;
  LibraryPhaseInputs library_inputs;
  /// Silences every note and ends a running take before the watchdog rebuilds the window; empty
  /// while no voice engine or recorder exists.
  std::function<void()> silence_and_end_take;
  /// The MIDI output queue, for the MIDI input watcher (none: no watcher).
  std::optional<midi::MidiOutSender> midi_output;
  /// Voices ringing at the latest audio block, for the watcher's reconnect deferral (normally the
  /// audio callback's `audio::active_voice_count()`); null: the watcher counts none.
  const std::atomic<std::uint64_t>* ringing_voices = nullptr;
  /// Reads the environment (tests replace it).
  std::function<std::optional<std::string>(std::string_view)> env;
  /// Overrides the UI watchdog's clock and sleep (tests); empty: real time.
  std::function<void(UiWatchdogHost&)> adjust_watchdog;
};

/// The MIDI input watcher's context over `backend`: the page events, the output queue, the shared
/// MIDI state, the expression table and the live ringing-voice count of `inputs`.
midi::MidiInputWatcher::Context midi_watcher_context(const SetupInputs& inputs,
                                                     std::shared_ptr<platform::midi_ports::MidiBackend> backend);

/// The program's steps of the set-up hook (the show sequence and keyboard fixes run around it in
/// the window module). Never fails.
void setup_app(platform::shell::Shell& shell, const SetupInputs& inputs);

/// The watchdog's view of the shell: the page state, the main window, its destruction and the
/// rebuilt window with its own show sequence.
UiWatchdogHost shell_watchdog_host(platform::shell::Shell& shell, std::shared_ptr<commands::UiWatchdogState> state,
                                   std::function<void()> silence_and_end_take);

/// The run-event handler: refuses an exit request without a code while the watchdog rebuilds the
/// main window; on the exit event runs `quit_fade` (when given).
platform::shell::Shell::RunEventHandler make_run_event_handler(std::function<bool()> quit_fade);

}  // namespace velmora::app
