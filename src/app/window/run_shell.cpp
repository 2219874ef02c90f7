#include "app/window/run_shell.hpp"

#include <atomic>
#include <iostream>
#include <memory>

#include "app/window/show_sequence.hpp"
#include "app/window/webview_keys.hpp"
#include "commands/system_log.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/shell/loopback_host.hpp"
#include "platform/shell/window_host.hpp"

namespace velmora::app::window {
namespace {

constexpr std::string_view kLog = "velmora";

core::Result<frontend::AppContext> context_on_big_stack() {
  core::Result<frontend::AppContext> out = core::err("the application context was not built");
  auto t = core::spawn_thread({"", 8 * 1024 * 1024}, [&out] { out = frontend::build_app_context(); });
  if (!t) return core::err(t.error());
  t->join();
  return out;
}

}  // namespace

bool wants_serve(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve") return true;
  }
  return false;
}

struct ShellStart::State {
  State(bool serve_page, frontend::AppContext c)
      : serve(serve_page),
        context(std::move(c)),
        shell(std::make_unique<platform::shell::Shell>(frontend::shell_config(context))) {}

  // The window host, prepared, when a display exists and the page is not to be served.
  void prepare_host() {
    if (looked_for_display) return;
    looked_for_display = true;
    if (serve || !platform::shell::display_available()) return;
    host = std::make_unique<platform::shell::WindowHost>(*shell);
    if (auto r = host->prepare(); !r) {
      core::log::error(kLog, "[webview] {}", r.error());
      host.reset();
    }
  }

  bool serve = false;
  bool looked_for_display = false;
  frontend::AppContext context;
  std::unique_ptr<platform::shell::Shell> shell;
  std::unique_ptr<platform::shell::WindowHost> host;
};

ShellStart::ShellStart(bool serve, frontend::AppContext context)
    : state_(std::make_unique<State>(serve, std::move(context))) {}

ShellStart::~ShellStart() = default;

bool ShellStart::windowed() const { return state_->host != nullptr; }

void ShellStart::run_beside(core::ThreadOptions thread, const std::function<void()>& work) {
  if (state_->serve) {
    work();
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto worker = core::spawn_thread(std::move(thread), [&work, done] {
    work();
    done->store(true);
    platform::shell::wake_event_loop();
  });
  if (!worker) {
    core::log::warn(kLog, "could not start the start-up thread ({}); the back end starts on the main thread",
                    worker.error());
    work();
    state_->prepare_host();
    return;
  }
  // The work runs while GTK starts, the web view is made and its page loads here.
  state_->prepare_host();
  if (state_->host) state_->host->run_events_until([&done] { return done->load(); });
  worker->join();
}

int ShellStart::run(ShellOptions options) {
  platform::shell::Shell& shell = *state_->shell;
  if (options.manage_states) options.manage_states(shell);
  if (!shell.states().state<commands::UiWatchdogState>()) shell.states().manage(std::make_shared<commands::UiWatchdogState>());

  commands::CommandContext command_context;
  command_context.shell = &shell;
  command_context.app_version = state_->context.app.version;
  command_context.log_dir = [&shell] { return shell.app_log_dir(); };
  auto table = commands::make_command_table(std::move(command_context));
  if (options.install_commands) options.install_commands(*table);
  shell.set_invoke_handler(commands::invoke_handler(table));
  if (options.on_run_event) shell.set_run_event_handler(options.on_run_event);

  state_->prepare_host();
  const bool windowed = state_->host != nullptr;
  shell.set_setup_hook([&options, windowed](platform::shell::Shell& s) {
    ShowSequence sequence = make_show_sequence("[boot]");
    listen_splash_ready(sequence, s);
    if (windowed && s.has_window("main")) {
      browser_accelerator_keys_off(s);
      webview_keys_off(s);
    }
    if (options.setup) options.setup(s);
    spawn_show_safety_timer(sequence, s, options.show_timer_sleep);
  });

  if (windowed) return state_->host->run();
  platform::shell::LoopbackHost host(shell, {options.loopback_port, {}});
  if (auto r = host.start(); !r) {
    core::log::error(kLog, "[webview] {}", r.error());
    return 1;
  }
  std::ostream& out = options.announce ? *options.announce : std::cout;
  out << "velmora: no window; the page is served at " << host.address() << std::endl;
  return host.run();
}

int run_shell(ShellOptions options) {
  frontend::AppContext context;
  if (options.context) {
    context = std::move(*options.context);
  } else {
    auto built = context_on_big_stack();
    if (!built) {
      core::log::error(kLog, "the application context could not be created: {}", built.error());
      return 101;
    }
    context = std::move(*built);
  }
  ShellStart start(options.serve, std::move(context));
  return start.run(std::move(options));
}

}  // namespace velmora::app::window
