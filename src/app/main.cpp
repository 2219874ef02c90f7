// The desktop program's entry: brings the parts of the system up in their fixed order, marking the
// end of each phase with a boot checkpoint.
//
// Phases that have no code yet are named in the log where they would run; they are not pretended.
// The last phase hands the main thread to the application shell (a window when a display exists,
// otherwise, or with --serve, the page on a loopback address), which runs until the program exits.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_paths.hpp"
#include "app/boot.hpp"
#include "app/early_settings.hpp"
#include "app/library_phase.hpp"
#include "app/logging.hpp"
#include "app/setup_hook.hpp"
#include "app/window/run_shell.hpp"
#include "commands/system_log.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "frontend/app_context.hpp"
#include "fx/fx_host.hpp"
#include "presets/synth_presets.hpp"
#include "sample_loader/loading/noise_sample.hpp"
#include "synth/oscillator.hpp"
#include "vfs/path_map.hpp"

namespace {

constexpr std::string_view kTarget = "velmora";
constexpr std::string_view kStartupPreset = "pluck 1";

void phase_not_built(std::string_view phase) { velmora::core::log::info(kTarget, "[boot] not built yet: {}", phase); }

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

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
  const sample_loader::loading::NoiseSettings noise{params->noise_sample,
                                                    std::string(synth_params::word_of(params->noise_type)),
                                                    params->noise_keytrack};
  if (auto clip = sample_loader::loading::noise_clip_name(noise)) {
    out.noise = sample_loader::loading::load_noise_clip(presets_dir / "_samples", *clip, output_rate);
  }
  out.params = std::move(*params);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;

  // Logging and start message.
  app::install_logging(app::logging_env_from_process());
  core::log::info(kTarget, "VELMORA starting...");

  // Audio diagnostics switch.
  if (app::audio_diagnostics_on(env_value(app::kAudioDiagnosticsVar.data()))) {
    phase_not_built("audio diagnostics thread (VELMORA_AUDIO_DIAGNOSTICS=1)");
  }

  // Boot clock; checkpoint 1 marks its start.
  const core::Instant boot_start = core::mono_now();
  core::Instant previous = boot_start;
  app::boot_checkpoint(boot_start, previous, "app-nap disabled");

  // Application context, held until the shell is built.
  frontend::AppContext context = build_context_on_big_stack();

  // Path roots.
  app::init_path_roots(app::system_known_folders(), app::program_folder());
  vfs::set_path_map_data_root([] { return app::app_data_root(); });
  app::boot_checkpoint(boot_start, previous, "app_paths roots pre-resolved (writable + resource, pre-Builder)");

  // Audio device settings, read before any device opens.
  app::apply_audio_device_settings(app::read_audio_device_settings(app::app_data_root()), app::audio_device_preferences);

  // Voice engine, its release-tail worker and the modelled-strings settings.
  phase_not_built("voice engine at 48000 Hz");
  phase_not_built("release-tail worker");
  const app::ModelledStrings modelled_strings = app::read_modelled_strings(app::app_data_root());
  (void)modelled_strings;  // stored in the voice engine once it exists

  // Library and sample loader.
  auto events = std::make_shared<app::AppHandleEvents>();
  app::LibraryPhaseInputs library_inputs;
  const app::PathRoots roots = app::path_roots();
  library_inputs.candidates.user_audio_dir = app::user_audio_dir();
  library_inputs.candidates.app_data_root = app::app_data_root();
  library_inputs.candidates.executable_dir = app::program_folder();
  library_inputs.program_root = roots.resource;
  library_inputs.factory_library = app::resource_path("audio");
  library_inputs.ram.policy = static_cast<sample_loader::loading::RamPolicy>(app::ram_policy());
  library_inputs.ram.events = events;
  auto library = std::make_shared<app::LibraryPhase>(app::run_library_phase(library_inputs));
  if (library->root) phase_not_built("order files pass (_order.txt self-heal)");
  app::boot_checkpoint(boot_start, previous, "SampleLibrary::new (scan + registry; analysis pool spawned; solfege lazy)");

  // Memory policy and MIDI.
  app::log_ram_report();
  phase_not_built("MIDI output thread and handle");
  app::boot_checkpoint(boot_start, previous, "MIDI handle spawned (port connect deferred to bg)");

  // Effects chain at 48000 Hz (every module bypassed) and the synthesiser's shared wavetables.
  auto fx_shared = std::make_shared<fx::FxShared>();
  synth::prepare_wavetables();
  app::boot_checkpoint(boot_start, previous, "synth wavetables warmed");

  phase_not_built("audio engine (supervisor and first stream open)");
  app::boot_checkpoint(boot_start, previous, "audio engine started (device open + drum wav scan)");

  // Default synth sound and application state.
  StartupSynth synth = read_startup_synth(48000.0f);
  if (synth.params) core::log::info(kTarget, "Loaded {} synth preset on startup", kStartupPreset);
  phase_not_built("application state (AppState) and free-chord MIDI output");
  app::boot_checkpoint(boot_start, previous,
                       "synth preset + app state — entering the application shell's builder (window not shown yet)");

  // Application shell: its event loop owns the main thread from here on.
  app::SetupInputs setup;
  setup.app_version = context.app.version;
  setup.library = library;
  setup.library_inputs = library_inputs;

  app::window::ShellOptions shell;
  shell.serve = app::window::wants_serve(argc, argv);
  shell.context = std::move(context);
  shell.manage_states = [fx_shared](platform::shell::Shell& s) {
    s.states().manage(fx_shared);
    s.states().manage(std::make_shared<commands::UiWatchdogState>());
  };
  shell.setup = [setup](platform::shell::Shell& s) { app::setup_app(s, setup); };
  shell.on_run_event = app::make_run_event_handler({});
  const int code = app::window::run_shell(std::move(shell));
  app::drain_log_writer(std::chrono::milliseconds(500));
  return code;
}
