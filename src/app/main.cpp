// The desktop program's entry: brings the parts of the system up in their fixed order, marking the
// end of each phase with a boot checkpoint.
//
// Phases that have no code yet are named in the log where they would run; they are not pretended.
// The last phase hands the main thread to the application shell (a window when a display exists,
// otherwise, or with --serve, the page on a loopback address), which runs until the program exits.
#include <chrono>
#include <string_view>

#include "app/app_paths.hpp"
#include "app/boot.hpp"
#include "app/logging.hpp"
#include "app/window/run_shell.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "frontend/app_context.hpp"

namespace {

constexpr std::string_view kTarget = "velmora";

void phase_not_built(std::string_view phase) { velmora::core::log::info(kTarget, "[boot] not built yet: {}", phase); }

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

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora;

  // Logging and start message.
  app::install_logging(app::logging_env_from_process());
  core::log::info(kTarget, "VELMORA starting...");

  phase_not_built("audio diagnostics switch (VELMORA_AUDIO_DIAGNOSTICS)");

  // Boot clock; checkpoint 1 marks its start.
  const core::Instant boot_start = core::mono_now();
  core::Instant previous = boot_start;
  app::boot_checkpoint(boot_start, previous, "app-nap disabled");

  // Application context, held until the shell is built.
  frontend::AppContext context = build_context_on_big_stack();

  // Path roots.
  app::init_path_roots(app::system_known_folders(), app::program_folder());
  app::boot_checkpoint(boot_start, previous, "app_paths roots pre-resolved (writable + resource, pre-Builder)");

  static constexpr std::string_view kLaterPhases[] = {
      "audio device settings (menu_settings.json)",
      "voice engine at 48000 Hz",
      "release-tail worker",
      "modelled-strings settings",
      "library and sample loader",
      "memory policy report and MIDI",
      "effects chain and synth wavetables",
      "audio engine",
      "default synth preset and application state",
  };
  for (std::string_view phase : kLaterPhases) phase_not_built(phase);

  // Application shell: its event loop owns the main thread from here on.
  app::window::ShellOptions shell;
  shell.serve = app::window::wants_serve(argc, argv);
  shell.context = std::move(context);
  const int code = app::window::run_shell(std::move(shell));
  app::drain_log_writer(std::chrono::milliseconds(500));
  return code;
}
