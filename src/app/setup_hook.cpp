/*
 * Runs the start-up steps that need the shell and builds the callbacks that serve it afterwards.
 * setup_app publishes the shell through APP_HANDLE first, because event senders find it there; it
 * then links the log folder, starts take recovery, settles the second audio location, and starts
 * the MIDI watcher and the UI watchdog. Long work goes to threads or shell tasks. A step that
 * fails is logged or passed over, except that a MIDI watcher that cannot start is fatal. The run
 * event handler keeps the program alive while the watchdog rebuilds the window.
 */
#include "app/setup_hook.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_paths.hpp"
#include "app/boot.hpp"
#include "audio/recording_recovery.hpp"
#include "midi/shared.hpp"
#include "midi/watcher.hpp"
#include "note_expression/expression.hpp"
#include "platform/midi_ports/midi_ports.hpp"
#include "app/civil_time.hpp"
#include "app/early_settings.hpp"
#include "app/log_writer.hpp"
#include "app/logging.hpp"
#include "app/window/show_sequence.hpp"
#include "app/window/webview_keys.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/thread.hpp"
#include "tone/tone.hpp"
#include "vfs/quoted.hpp"

namespace velmora::app {

namespace fs = std::filesystem;
using platform::shell::Shell;

// Holds a plain pointer and owns nothing: the shell must outlive whatever still emits through it.
core::OnceSlot<Shell*> APP_HANDLE;

core::Result<void> AppHandleEvents::emit(std::string_view name, const nlohmann::json& payload) {
  Shell* const* shell = APP_HANDLE.get();
  if (!shell) return core::err("the application handle is not set yet");
  return (*shell)->emit(name, payload);
}

core::Result<void> AppHandleEvents::emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) {
  Shell* const* shell = APP_HANDLE.get();
  if (!shell) return core::err("the application handle is not set yet");
  return (*shell)->emit_ordered(name, payload);
}

namespace {

constexpr std::string_view kLinkTarget = "velmora::log_locations";
constexpr std::string_view kPathsTarget = "velmora::app_paths";

// A path as text with a leading "\\?\" removed, for the link comparison.
std::string plain_text(const fs::path& p) {
  std::string s = p.native();
  if (s.starts_with("\\\\?\\")) s.erase(0, 4);
  return s;
}

std::optional<std::string> process_env(std::string_view name) {
  // The name is copied because a string_view need not be terminated, as getenv requires.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void install_load_failure_callback(const LibraryPhase& library) {
  if (!library.source || !library.source->library) return;
  // The callback holds no shell; it looks it up through APP_HANDLE at each failure, so one
  // reported before the handle is set is dropped with an error.
  auto notifier = std::make_shared<sample_loader::loading::LoadFailureNotifier>(
      [](tone::Tone tone, std::uint64_t found) {
        // Delivery failures are of no consequence to the loader.
        (void)AppHandleEvents().emit_ordered("instrument-load-failed",
                                             nlohmann::ordered_json{{"tone", tone::tone_code(tone)}, {"found", found}});
      });
  // Declared outside the locked block, so if this is the last reference to the old notifier, it is
  // destroyed after the library lock is released.
  std::shared_ptr<sample_loader::loading::LoadFailureNotifier> previous;
  {
    std::unique_lock lock(library.source->library->lock);
    previous = std::exchange(library.source->library->load_failure_notifier, std::move(notifier));
  }
}

void start_banner(Shell& shell, const fs::path& app_log_dir, const std::string& version) {
  const std::string line =
      session_start_line(now_timestamp(), version, session_system_text(read_os_version_text()));
  // The banner travels with the request to open app.log. Without a sender, or when the send fails,
  // start-up goes on without it.
  if (auto* sender = log_sender.get()) {
    (void)sender->try_send(LogWriterMsg::open_log(app_log_dir / "app.log", line));
  }
}

void second_location_step(Shell& shell, const SetupInputs& inputs) {
  const std::optional<fs::path> primary =
      inputs.library && inputs.library->root ? inputs.library->root : std::nullopt;
  const auto data_root = app_data_root();
  const auto setting = read_second_location_setting(data_root);
  const std::optional<fs::path> settings_path =
      data_root ? std::optional<fs::path>(*data_root / kMenuSettingsFile) : std::nullopt;
  const auto decided = decide_second_location(setting, settings_path, primary);
  ACTIVE_SECOND_LOCATION.set(decided);
  const auto active = ACTIVE_SECOND_LOCATION.get();
  if (!active) return;
  // The scan needs the library's queue and the main root as well as the second folder, so a
  // location that was accepted is still skipped when either is absent.
  if (!inputs.library || !inputs.library->source || !primary) {
    core::log::warn("velmora",
                    "[audio-2nd] 2nd location set but no sample library / primary audio path resolved — skipping scan");
    return;
  }
  // The scan walks and rewrites a whole library; it runs on a worker, never on the window's loop.
  auto library = inputs.library;
  auto library_inputs = inputs.library_inputs;
  // Captures copies and not the inputs reference, because the task may run after setup_app has
  // returned.
  shell.spawn_task([library, library_inputs, second = *active, main_root = *primary] {
    scan_second_location(library->queue, second, main_root, library_inputs);
  });
}

}  // namespace

// Repeated starts settle: the first makes the link, the next finds it right, and a changed log
// folder has the old link replaced. Failures are returned as NotMade with a reason, for
// log_link_outcome to report.
LogLinkOutcome link_log_folder(const fs::path& logs_dir, const fs::path& app_log_dir) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  if (!ec) fs::create_directories(app_log_dir, ec);
  if (ec) return {LogLinkOutcome::Kind::NotMade, ec.message()};
  const fs::path link = logs_dir / kAppLogsLinkName;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // existing and gets replaced.
  const fs::file_status status = fs::symlink_status(link, ec);
  if (!ec && fs::exists(status)) {
    // A real file or folder under the link's name may hold the user's data, so it is never
    // removed.
    if (!fs::is_symlink(status)) return {LogLinkOutcome::Kind::LeftAlone, {}};
    std::error_code read_ec;
    const fs::path target = fs::read_symlink(link, read_ec);
    // A link that cannot be read is treated as stale and falls through to the removal.
    if (!read_ec && plain_text(target) == plain_text(app_log_dir)) return {LogLinkOutcome::Kind::AlreadyRight, {}};
    // Removes the link entry only; a link is never followed by remove.
    std::error_code rm_ec;
    if (!fs::remove(link, rm_ec) || rm_ec) return {LogLinkOutcome::Kind::NotMade, "stale link not removed"};
  }
  std::error_code make_ec;
  fs::create_directory_symlink(app_log_dir, link, make_ec);
  if (make_ec) return {LogLinkOutcome::Kind::NotMade, make_ec.message()};
  return {LogLinkOutcome::Kind::Made, {}};
}

// Made and AlreadyRight log nothing, so a start without trouble stays quiet here.
void log_link_outcome(const LogLinkOutcome& outcome) {
  if (outcome.kind == LogLinkOutcome::Kind::LeftAlone) {
    core::log::info(kLinkTarget, "[logs] '{}' exists and is not a link: left alone", kAppLogsLinkName);
  } else if (outcome.kind == LogLinkOutcome::Kind::NotMade) {
    core::log::info(kLinkTarget, "[logs] '{}' link not made: {}", kAppLogsLinkName, outcome.reason);
  }
}

// A missing root, an unreadable file, bad JSON and a missing key all give the same empty result as
// a location never chosen, so the caller cannot tell them apart.
std::optional<std::string> read_second_location_setting(const std::optional<fs::path>& data_root) {
  if (!data_root) return std::nullopt;
  auto text = core::read_file_capped(*data_root / kMenuSettingsFile, kMaxSettingsFileBytes);
  if (!text) return std::nullopt;
  const auto doc = core::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("audioSecondLocation");
  // A number or "" under the key counts as unset, while "/music" is returned as it stands. The
  // type is tested first because get_ref needs a string.
  if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Writes None for an absent value, so the log tells it from an empty text, which appears inside
// Some(...).
std::string optional_form(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", vfs::quoted_form(*text)) : std::string("None");
}
std::string optional_form(const std::optional<fs::path>& path) {
  return path ? fmt::format("Some({})", vfs::quoted_form(*path)) : std::string("None");
}

// A setting is used only if it resolves to a library folder that is not the primary one. With
// primary /a, a setting that resolves to /b returns /b; one that resolves to /a is dropped with a
// warning, since the same tree would otherwise be taken twice.
std::optional<fs::path> decide_second_location(const std::optional<std::string>& setting,
                                               const std::optional<fs::path>& settings_path,
                                               const std::optional<fs::path>& primary) {
  core::log::info(kPathsTarget, "[audio-2nd] settings file key = {} (menu_settings.json at {}); primary audio tree = {}",
                  optional_form(setting), optional_form(settings_path), optional_form(primary));
  std::optional<fs::path> result;
  // No setting is the normal case (never chosen, or cleared): nothing was dropped, so no warning.
  if (!setting) {
    // nothing to decide
  } else if (auto resolved = resolve_library_folder(*setting); !resolved) {
    // Only the warning uses this check: it tells a missing folder from one that exists but has no
    // library in it. The error code keeps the check from throwing.
    std::error_code ec;
    const bool exists = fs::exists(*setting, ec);
    core::log::warn(kPathsTarget,
                    "[audio-2nd] DROPPED: {} did not resolve — exists={}, has chords/bass/melody here or in ./audio = no",
                    vfs::quoted_form(*setting), exists ? "true" : "false");
  } else if (same_folder(*resolved, primary)) {
    core::log::warn(kPathsTarget,
                    "[audio-2nd] DROPPED: resolved root {} IS the primary audio tree {} (self-collision — expected in a "
                    "RELEASE build, a bug in dev)",
                    vfs::quoted_form(*resolved), optional_form(primary));
  } else {
    core::log::info(kPathsTarget, "[audio-2nd] 2nd audio location active: {}", vfs::quoted_form(*resolved));
    result = *resolved;
  }
  if (!result) core::log::info(kPathsTarget, "[audio-2nd] no usable 2nd audio location configured");
  return result;
}

// The callbacks keep a reference to the shell, so it must outlive the host and the thread that
// runs it. The watchdog state is shared, and each callback that needs it holds its own copy of the
// pointer.
UiWatchdogHost shell_watchdog_host(Shell& shell, std::shared_ptr<commands::UiWatchdogState> state,
                                   std::function<void()> silence_and_end_take) {
  UiWatchdogHost host;
  const core::Instant started = core::mono_now();
  // Ends early when the program stops, so the thread is joined before static destruction.
  host.sleep = [](std::chrono::milliseconds d) { core::shutdown::sleep_for(d); };
  // Milliseconds since this host was built, on a monotonic clock, so a change of the system time
  // does not look like a silent page.
  host.now_ms = [started] { return static_cast<std::int64_t>(core::whole_millis_between(started, core::mono_now())); };
  host.page = [state] { return std::pair{state->heartbeat_count.load(), state->page_visible.load()}; };
  host.window = [&shell] {
    WindowReport report;
    // A missing window or a failed query counts as minimised.
    const bool exists = shell.has_window("main");
    auto visible = shell.window_visible("main");
    auto minimised = shell.window_minimised("main");
    // Each flag falls back on its own: if the visibility query fails but the other says not
    // minimised, the report is visible = false, minimised = false.
    report.visible = exists && visible && *visible;
    report.minimised = !exists || !minimised || *minimised;
    return report;
  };
  host.has_main_window = [&shell] { return shell.has_window("main"); };
  host.destroy_main_window = [&shell] { return shell.destroy_window("main"); };
  // An empty function would throw when called, so a function that does nothing takes its place.
  host.silence_and_end_take = silence_and_end_take ? std::move(silence_and_end_take) : [] {};
  // Taken while the first window stands: the loopback host's page has no native window to show.
  const bool served = !shell.backend() || !shell.backend()->native_window("main");
  host.build_main_window = [&shell, served]() -> core::Result<void> {
    window::ShowSequence sequence = window::make_show_sequence("[ui-watchdog]");
    sequence.served = served;
    // Listening starts before the window is created, so a page that is ready early is not missed.
    window::listen_splash_ready(sequence, shell);
    // Rebuilds from the first configured window, which must therefore be the one labelled "main"
    // that the other callbacks ask for.
    if (shell.config().windows.empty()) return core::err("the application configuration has no window");
    if (auto r = shell.create_window(shell.config().windows.front()); !r) return r;
    window::browser_accelerator_keys_off(shell);
    window::webview_keys_off(shell);
    // Started only once the window exists; a failed creation has already returned its error and
    // leaves no timer behind.
    window::spawn_show_safety_timer(sequence, shell);
    return {};
  };
  host.exit_program = [&shell](int code) {
    // Quitting the backend belongs on the main thread, and happens only if request_exit agrees.
    auto posted = shell.run_on_main([&shell, code] {
      if (shell.request_exit(code) && shell.backend()) shell.backend()->quit(code);
    });
    // If the exit cannot even be posted, the process ends here, without running static destructors
    // or exit handlers.
    if (!posted) std::_Exit(code);
  };
  host.log_file = [](std::string_view text) { ui_watchdog_log(text); };
  return host;
}

// The shared MIDI state and the expression table are passed as addresses, so both must live as
// long as the watcher, whose thread setup_app detaches. Without an output in the inputs, the
// context keeps its default one.
midi::MidiInputWatcher::Context midi_watcher_context(const SetupInputs& inputs,
                                                     std::shared_ptr<platform::midi_ports::MidiBackend> backend) {
  midi::MidiInputWatcher::Context context;
  context.backend = std::move(backend);
  context.events = std::make_shared<AppHandleEvents>();
  if (inputs.midi_output) context.output = *inputs.midi_output;
  context.shared = &midi::midi_shared();
  context.expression = &note_expression::expression_table();
  context.ringing_voices = inputs.ringing_voices;
  return context;
}

void setup_app(Shell& shell, const SetupInputs& inputs) {
  // The inputs may bring their own lookup in place of the process environment; here it decides
  // only whether the watchdog runs.
  const auto env = inputs.env ? inputs.env : process_env;

  // Must come before the steps below: the load failure callback and the MIDI watcher send their
  // events through this handle.
  APP_HANDLE.set(&shell);

  if (inputs.library) install_load_failure_callback(*inputs.library);

  // Path roots (normally fixed before the shell was built).
  init_path_roots(system_known_folders(), program_folder());

  // The application log folder, linked from the data root, and the session's start banner.
  if (auto app_logs = shell.app_log_dir()) {
    std::error_code ec;
    fs::create_directories(*app_logs, ec);
    if (auto data_root = app_data_root()) log_link_outcome(link_log_folder(*data_root / "logs", *app_logs));
    start_banner(shell, *app_logs, inputs.app_version);
  }

  // Recording recovery: unfinished takes of an earlier run.
  if (auto rec = core::spawn_thread({"rec-recovery", 0}, [] { audio::recording_recovery_worker(user_recordings_dir()); });
      rec) {
    rec->detach();
  } else {
    core::log::warn("velmora::recording_recovery", "[rec-recover] could not start the recovery thread: {}", rec.error());
  }

  second_location_step(shell, inputs);

  // The MIDI input watcher.
  if (inputs.midi_output) {
    auto watcher = midi::start_midi_input_watcher(midi_watcher_context(inputs, platform::midi_ports::make_rtmidi_backend()));
    // fatal_stop is relied on not to return, since the watcher is used right after without another
    // check.
    if (!watcher) fatal_stop("failed to spawn thread", watcher.error());
    watcher->detach();
  }

  // The UI watchdog.
  if (ui_watchdog_disabled(env(kUiWatchdogVar))) {
    core::log::info(kWatchdogTarget, "[ui-watchdog] disabled by VELMORA_UI_WATCHDOG=off");
    return;
  }
  auto state = shell.states().state<commands::UiWatchdogState>();
  if (!state) {
    core::log::error(kWatchdogTarget, "[ui-watchdog] could not spawn the thread: {}", state.error());
    return;
  }
  UiWatchdogHost host = shell_watchdog_host(shell, *state, inputs.silence_and_end_take);
  // The last chance to replace callbacks: the next statement moves the host into the thread.
  if (inputs.adjust_watchdog) inputs.adjust_watchdog(host);
  // The lambda is mutable because it moves the host on into run_ui_watchdog. Unlike the two
  // threads above, this one is not detached but started through the shutdown helper, and its sleep
  // ends early at shutdown.
  auto thread =
      core::shutdown::spawn_helper({"ui-watchdog", 0}, [host = std::move(host)]() mutable { run_ui_watchdog(std::move(host)); });
  if (!thread) {
    core::log::error(kWatchdogTarget, "[ui-watchdog] could not spawn the thread: {}", thread.error());
    return;
  }
  core::log::info(kWatchdogTarget, "[ui-watchdog] running (poll {} ms, silence {} ms, cooldown {} ms, max {} recreates)",
                  kWatchdogPollMs, kWatchdogSilenceMs, kWatchdogCooldownMs, kWatchdogMaxRebuilds);
}

platform::shell::Shell::RunEventHandler make_run_event_handler(std::function<bool()> quit_fade) {
  return [quit_fade = std::move(quit_fade)](Shell&, platform::shell::RunEvent& event) {
    using Kind = platform::shell::RunEvent::Kind;
    if (event.kind == Kind::ExitRequested) {
      // An exit that carries a code was asked for by the program and is never held back, not even
      // during a rebuild.
      if (event.exit_code) return;
      // While the watchdog has the old window destroyed and the new one not yet built, an exit
      // request without a code is refused; otherwise the rebuild could end the program.
      if (ui_rebuild_in_progress.load()) {
        core::log::warn("velmora", "[ui-watchdog] exit prevented while the main window is rebuilt");
        if (event.prevent_exit) event.prevent_exit();
      }
      return;
    }
    if (event.kind == Kind::Exit && quit_fade) {
      // quit_fade must stay on the left of the &&: with the level test first, the fade would not
      // run at all when debug logging is off. Its result affects only the log line, not the exit.
      if (!quit_fade() && core::log::enabled(core::log::Level::Debug, "velmora")) {
        core::log::debug("velmora", "[audio] quit fade not confirmed (no running stream?)");
      }
    }
  };
}

}  // namespace velmora::app
