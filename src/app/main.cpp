// The desktop program's entry: brings the parts of the system up in their fixed order, marking the
// end of each phase with a boot checkpoint.
//
// The last phase hands the main thread to the application shell (a window when a display exists,
// otherwise, or with --serve, the page on a loopback address), which runs until the program exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_paths.hpp"
#include "app/boot.hpp"
#include "app/early_settings.hpp"
#include "app/engine_startup.hpp"
#include "app/file_size_limit.hpp"
#include "app/library_phase.hpp"
#include "app/logging.hpp"
#include "app/quit_signals.hpp"
#include "app/setup_hook.hpp"
#include "app/window/run_shell.hpp"
#include "audio/audio_diagnostics.hpp"
#include "audio/audio_engine.hpp"
#include "audio/audio_supervisor.hpp"
#include "audio/master_out.hpp"
#include "audio/take_session.hpp"
#include "audio/voice_manager_link.hpp"
#include "commands/app_state.hpp"
#include "commands/content_commands.hpp"
#include "commands/events.hpp"
#include "commands/preset_commands.hpp"
#include "commands/recording_commands.hpp"
#include "commands/trackpad_commands.hpp"
#include "commands/system_log.hpp"
#include "free_chords/midi_out.hpp"
#include "free_chords/voice_engine.hpp"
#include "free_chords/voices.hpp"
#include "platform/audio_device/audio_device.hpp"
#include "platform/shell/window_host.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/deferred_writes.hpp"
#include "core/files.hpp"
#include "core/shutdown.hpp"
#include "core/thread.hpp"
#include "frontend/app_context.hpp"
#include "fx/fx_host.hpp"
#include "presets/library_order.hpp"
#include "presets/synth_presets.hpp"
#include "sample_loader/loading/noise_sample.hpp"
#include "synth/oscillator.hpp"
#include "trackpad_viz/trackpad_mode.hpp"
#include "vfs/path_map.hpp"
#include "vfs/quoted.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/watchdog.hpp"

namespace {

constexpr std::string_view kTarget = "velmora";
constexpr std::string_view kStartupPreset = "pluck 1";


// The generated application context is built on a thread of its own with an 8 MiB stack (the
// build is deep), and main waits for it. Either failure ends the program with status 101.
velmora::frontend::AppContext build_context_on_big_stack() {
  using namespace velmora;
  core::Result<frontend::AppContext> built = core::err("the context thread returned nothing");
  auto thread = core::spawn_thread({"", 8 * 1024 * 1024}, [&built] { built = frontend::build_app_context(); });
  if (!thread) app::fatal_stop("unable to create thread with 8MiB stack", thread.error());
  thread->join();
  if (!built) app::fatal_stop("velmora: the generated application context failed during creation", built.error());
  return std::move(*built);
}

// The start-up synth preset and the noise clip it asks for, read before any lock is taken.
struct StartupSynth {
  std::optional<velmora::synth_params::SynthParams> params;
  velmora::sample_loader::loading::NoiseHandle noise;
};

StartupSynth read_startup_synth(float output_rate) {
  using namespace velmora;
  StartupSynth out;
  const auto presets_dir = app::preset_dir(app::PresetKind::Synth);
  auto params = presets::read_synth_preset(presets_dir, kStartupPreset, 0);
  if (!params) {
    core::log::warn(kTarget, "Could not load {} preset: {}", kStartupPreset, params.error());
    return out;
  }
  out.noise = app::load_params_noise(*params, presets_dir, output_rate);
  out.params = std::move(*params);
  return out;
}

}  // namespace

constexpr std::string_view kUsage =
    "velmora — the velmora free chord instrument\n"
    "\n"
    "Usage: velmora [--serve] [--help]\n"
    "\n"
    "  --serve   serve the page on a loopback address instead of opening the window (also the\n"
    "            default without a display); the address printed carries this run's token, which\n"
    "            the page opened there keeps for its connection to the program\n"
    "  -h, --help  print this text and exit\n"
    "\n"
    "Environment: VELMORA_LOG (log filter, e.g. info or warn,velmora::midi=debug), VELMORA_LOG_STYLE\n"
    "(auto, always, never), VELMORA_RAM_POLICY (off, force), VELMORA_AUDIO_DIAGNOSTICS,\n"
    "VELMORA_UI_WATCHDOG=off, VELMORA_TIMBRE_FORCE_ORDER, VELMORA_NO_BLOCKS_CLUSTER,\n"
    "VELMORA_TRACKPAD_REPLAY (a file of recorded touchpad frames), VELMORA_UPDATE_HOST (the update\n"
    "server, https), VELMORA_UPDATE_PUBKEY (its minisign public key), VELMORA_UPDATE_ROOT (the folder\n"
    "holding the releases and the current link).\n";

bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

int main(int argc, char** argv) {
  using namespace velmora;
  app::ignore_file_size_signal();
  app::ignore_broken_pipe_signal();
  if (wants_help(argc, argv)) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }

  // Logging and start message.
  app::install_logging(app::logging_env_from_process());
  core::log::info(kTarget, "VELMORA starting...");

  // Ctrl-C, SIGTERM (and SIGHUP without a window) quit as the close button does.
  const bool windowed = !app::window::wants_serve(argc, argv) && platform::shell::display_available();
  if (auto r = app::install_quit_signals(!windowed); !r) core::log::warn(kTarget, "[shutdown] quit signals not installed: {}", r.error());

  // Audio diagnostics switch (only VELMORA_AUDIO_DIAGNOSTICS=1).
  if (auto diagnostics = audio::start_audio_diagnostics_from_env(); !diagnostics) {
    app::fatal_stop("audio diagnostic worker", diagnostics.error());
  }

  // Boot clock; checkpoint 1 marks its start.
  const core::Instant boot_start = core::mono_now();
  core::Instant previous = boot_start;
  app::boot_checkpoint(boot_start, previous, "app-nap disabled");

  // Application context, held until the shell is built.
  frontend::AppContext context = build_context_on_big_stack();

  // Path roots.
  const app::KnownFolders known_folders = app::system_known_folders();
  app::init_path_roots(known_folders, app::program_folder());
  // The data folders are the user's alone: no other local user reads them or takes their locks.
  for (const auto& folder : app::private_data_folders(app::path_roots(), known_folders)) {
    const auto made = app::make_private_folder(folder);
    if (made == app::PrivateFolder::Tightened)
      core::log::info("velmora::app_paths", "[paths] {} was open to other users: now it is the user's alone",
                      vfs::quoted_form(folder));
    else if (made == app::PrivateFolder::Failed)
      core::log::warn("velmora::app_paths", "[paths] {} could not be made the user's alone", vfs::quoted_form(folder));
  }
  vfs::set_path_map_data_root([] { return app::app_data_root(); });
  app::boot_checkpoint(boot_start, previous, "app_paths roots pre-resolved (writable + resource, pre-Builder)");

  // Changes kept over the last exit for folders another program held are done before any file
  // they change is read.
  if (auto root = app::app_data_root()) {
    core::deferred_writes().set_index_file(*root / "kept_writes.txt");
    core::deferred_writes().resume(core::kMainLoopLockWait);
  }

  // Audio device settings, read before any device opens.
  app::apply_audio_device_settings(app::read_audio_device_settings(app::app_data_root()));

  // Voice engine at 48000 Hz with its "release-tail-render" worker.
  voice_manager::VoiceManagerHandle voices = voice_manager::make_voice_manager(true);
  app::install_modelled_strings(voices, app::app_data_root());

  // Library and sample loader.
  auto events = std::make_shared<app::AppHandleEvents>();
  app::LibraryPhaseInputs library_inputs;
  const app::PathRoots roots = app::path_roots();
  library_inputs.candidates.user_audio_dir = app::user_audio_dir();
  library_inputs.candidates.resource_root = roots.resource;
  library_inputs.candidates.app_data_root = app::app_data_root();
  library_inputs.candidates.executable_dir = app::program_folder();
  library_inputs.program_root = roots.resource;
  library_inputs.factory_library = app::resource_path("audio");
  library_inputs.ram.policy = static_cast<sample_loader::loading::RamPolicy>(app::ram_policy());
  library_inputs.ram.events = events;
  library_inputs.ram.device_rate = app::output_rate_source();
  library_inputs.ram.second_location = [] { return app::second_audio_location(); };
  library_inputs.order_files_pass = app::library_order_files_pass();
  auto library = std::make_shared<app::LibraryPhase>(app::run_library_phase(library_inputs));
  if (library->source) app::install_sample_source(voices, *library->source, library_inputs.ram);
  app::boot_checkpoint(boot_start, previous, "SampleLibrary::new (scan + registry; analysis pool spawned; solfege lazy)");

  // Memory policy and MIDI.
  app::log_ram_report();
  const app::MidiHandle midi = app::start_midi_output();
  app::boot_checkpoint(boot_start, previous, "MIDI handle spawned (port connect deferred to bg)");

  // Effects chain at 48000 Hz (every module bypassed) and the synthesiser's shared wavetables.
  auto fx_shared = std::make_shared<fx::FxShared>();
  synth::prepare_wavetables();
  app::boot_checkpoint(boot_start, previous, "synth wavetables warmed");

  const auto synth_presets_dir = app::preset_dir(app::PresetKind::Synth);
  audio::AudioEngineInputs audio_inputs;
  audio_inputs.tap = audio::make_tap_channel();
  auto voice_link = std::make_shared<audio::VoiceManagerLink>(voices);
  app::Recorder recorder{std::make_shared<audio::RecordingState>(), std::make_shared<audio::RecordingContext>()};
  recorder.context->voices = voice_link.get();
  recorder.context->tap = audio_inputs.tap;
  recorder.context->output_rate = [] { return voice_manager::current_output_rate(); };
  recorder.context->recordings_dir = [] { return app::user_recordings_dir(); };
  recorder.context->write_failed = [events](const audio::TakeWriteFailure& f) {
    (void)commands::emit_recording_write_failed(*events, f.stem, f.disk_full, f.kept_ms, f.error);
  };
  audio_inputs.voices = voice_link;
  audio_inputs.fx = fx_shared;
  audio_inputs.restart_hook = app::make_restart_hook(voices, events, synth_presets_dir, recorder);
  audio_inputs.host = platform::audio_device::system_host();
  const auto audio_host = audio_inputs.host;
  const std::optional<std::uint32_t> device_rate = app::start_audio_engine(std::move(audio_inputs));
  app::boot_checkpoint(boot_start, previous, "audio engine started (device open + drum wav scan)");

  // Default synth sound and application state.
  StartupSynth synth = read_startup_synth(static_cast<float>(device_rate.value_or(48000)));
  if (synth.params) {
    app::apply_startup_synth(voices, std::move(*synth.params), synth.noise);
    core::log::info(kTarget, "Loaded {} synth preset on startup", kStartupPreset);
  }
  app::install_note_message_sink(*free_chords::free_midi_out(), midi.sender);

  auto state = std::make_shared<commands::AppState>();
  state->services.audio_dirs = library_inputs.candidates;
  state->services.app_data_root = app::app_data_root();
  state->services.resource_root = roots.resource;
  state->services.second_location = [] { return app::second_audio_location(); };
  state->services.set_second_location = [](std::optional<std::filesystem::path> p) { app::ACTIVE_SECOND_LOCATION.set(std::move(p)); };
  state->services.resolve_library_folder = [](const std::filesystem::path& f) { return app::resolve_library_folder(f); };
  state->services.same_folder = [](const std::filesystem::path& a, const std::optional<std::filesystem::path>& b) {
    return app::same_folder(a, b);
  };
  state->services.scan_second_location = [library, library_inputs](const std::filesystem::path& second,
                                                                    const std::filesystem::path& main_root) {
    app::scan_second_location(library->queue, second, main_root, library_inputs);
  };
  state->services.ram = library_inputs.ram;
  state->services.synth_presets_dir = synth_presets_dir;
  state->services.midi_all_held_notes_off = [] {
    auto out = free_chords::free_midi_out();
    std::lock_guard lock(out->mutex);
    free_chords::all_held_notes_off(*out);
  };
  state->loader = library->source;
  state->audio_host = audio_host;
  state->voices = voices;
  state->analysis_queue = library->queue;
  state->recordings_dir = app::user_recordings_dir();
  state->midi_out = midi.sender;
  state->midi_port_names = midi.port_names;
  // The stuck-note watchdog asks the page which keys are held and stops voices nobody vouches for.
  auto vouch = std::make_shared<commands::StuckNoteVouchState>();
  if (!voice_manager::start_stuck_note_watchdog(voices, vouch, events))
    core::log::warn(kTarget, "could not start the stuck-note watchdog");
  free_chords::VoiceManagerEngine::Hooks engine_hooks;
  // Every chord-change press ducks both synth chains' delay feedback.
  engine_hooks.synth_chord_change = voice_manager::synth_chord_change_duck;
  // The first note of an armed take connects the take's parked recording tap.
  engine_hooks.start_armed_audio_recording = [recorder] {
    if (auto tap = audio::take_parked_recording_tap()) audio::install_take_tap(*recorder.context, std::move(*tap));
  };
  auto free_voices = free_chords::FreeVoiceState::create(
      std::make_shared<free_chords::VoiceManagerEngine>(voices, std::move(engine_hooks)));
  app::boot_checkpoint(boot_start, previous,
                       "synth preset + app state — entering the application shell's builder (window not shown yet)");

  // Application shell: its event loop owns the main thread from here on.
  app::SetupInputs setup;
  setup.app_version = context.app.version;
  setup.library = library;
  setup.library_inputs = library_inputs;
  setup.midi_output = midi.sender;
  // The MIDI input watcher puts reconnects off while voices ring; it reads the audio callback's
  // live count, which the callback publishes after each block.
  setup.ringing_voices = &audio::active_voice_count();
  setup.silence_and_end_take = [free_voices, voices, recorder, events] {
    {
      std::lock_guard lock(free_voices->mutex);
      free_chords::reset_free_voices(*free_voices);
    }
    {
      auto vm = voices->write();
      voice_manager::release_all_voices(*vm, true);
    }
    core::log::warn("velmora::main_window", "[ui-watchdog] all notes off");
    // A rebuilt page starts with the touchpad released; the notes it was sounding were just ended.
    trackpad_viz::stop_trackpad_mode();
    app::end_take_for_rebuild(recorder, *events);
  };

  app::window::ShellOptions shell;
  shell.serve = app::window::wants_serve(argc, argv);
  if (auto root = app::app_data_root()) shell.port_file = *root / "loopback_port.txt";
  shell.context = std::move(context);
  shell.install_commands = [recorder, state](commands::CommandTable& table) {
    commands::install_recording_commands(table, recorder.state, recorder.context);
    commands::install_content_commands(table);
    commands::install_trackpad_commands(table);
    commands::PresetCommandPlaces places;
    places.folders = [] {
      presets::PresetFolders f;
      f.app_data = app::app_data_root();
      f.fx_user = app::preset_dir(app::PresetKind::Fx);
      f.fx_factory = app::app_preset_subdir(app::PresetKind::Fx);
      f.app_user = app::preset_dir(app::PresetKind::App);
      f.song = app::preset_dir(app::PresetKind::Song);
      f.app_factory = app::app_preset_subdir(app::PresetKind::App);
      f.midi_maps = app::midi_maps_dir();
      return f;
    };
    places.library_root = [state] { return state->find_audio_dir(); };
    places.second_location = [] { return app::second_audio_location(); };
    places.now_seconds = [] {
      return static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    };
    commands::install_preset_commands(table, std::move(places));
  };
  shell.manage_states = [free_voices, state, fx_shared, vouch](platform::shell::Shell& s) {
    s.states().manage(free_voices);
    s.states().manage(state);
    s.states().manage(fx_shared);
    s.states().manage(vouch);
    s.states().manage(std::make_shared<commands::UiWatchdogState>());
  };
  shell.setup = [setup](platform::shell::Shell& s) {
    // A quit signal asks the loop to end with status 0; an exit with a code is never prevented.
    app::set_quit_request([&s] { (void)s.run_on_main([&s] { s.request_exit(0); }); });
    app::setup_app(s, setup);
  };
  shell.on_run_event = [run_events = app::make_run_event_handler([] { return audio::quit_fade_wait().acknowledged; })](
                           platform::shell::Shell& s, platform::shell::RunEvent& event) {
    // The shell goes away once its loop has ended: no signal may reach it after this.
    if (event.kind == platform::shell::RunEvent::Kind::Exit) app::set_quit_request({});
    run_events(s, event);
  };
  // Held for the shell's lifetime; released (its wait run once more) when the loop has ended.
  audio::QuitFadeGuard quit_guard;
  const int code = app::window::run_shell(std::move(shell));
  app::set_quit_request({});
  trackpad_viz::stop_trackpad_mode();  // releases the touchpad's grab before the program ends
  (void)quit_guard.wait();
  app::end_take_at_exit(recorder, free_voices.get());
  app::stop_quit_signal_watch();
  // The session's helper threads end and are joined here, before static objects are destroyed.
  if (const std::size_t left = core::shutdown::stop_and_join(std::chrono::seconds(2)); left != 0)
    core::log::warn(kTarget, "{} helper threads did not stop in time", left);
  core::log::info(kTarget, "[shutdown] exiting with status {}", code);
  app::drain_log_writer(std::chrono::milliseconds(500));
  // What must finish has finished: the take is committed, the helpers are joined, the log is
  // drained. Threads that run to the end of the process (decoders, the audio output, the loader)
  // are never joined, so the process ends here, without running static destructors and exit
  // handlers under them (a decoder still at work could otherwise use an object already destroyed,
  // and the sanitizers' exit could wait on it for ever).
  std::fflush(nullptr);
  std::_Exit(code);
}
