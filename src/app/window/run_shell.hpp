#pragma once
// The entry that `main` calls after its early phases: builds the shell around the application
// context, installs the command handler, arms the main-window show sequence and runs the window
// host when a display exists, else (or with --serve) the loopback host, which prints its address.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "commands/invoke_handler.hpp"
#include "core/thread.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::app::window {

struct ShellOptions {
  /// --serve: the loopback host even when a display exists.
  bool serve = false;
  /// Port of the loopback host (0: any free port).
  std::uint16_t loopback_port = 0;
  /// The context built by start-up; built here (on an 8 MiB stack) when absent.
  std::optional<frontend::AppContext> context;
  /// Registers the program's managed states, in their order, before the loop starts.
  /// UiWatchdogState is registered afterwards when the callback did not register it.
  std::function<void(platform::shell::Shell&)> manage_states;
  /// Installs further command bodies into the table.
  std::function<void(commands::CommandTable&)> install_commands;
  /// The program's own steps of the set-up hook; runs after the show sequence is armed and
  /// before the show safety timer starts.
  std::function<void(platform::shell::Shell&)> setup;
  /// Run events of the loop (exit request, exit).
  platform::shell::Shell::RunEventHandler on_run_event;
  /// The safety timer's wait (tests); empty: 1.5 s of real time.
  std::function<void(std::chrono::nanoseconds)> show_timer_sleep;
  /// Where the loopback host prints its address (stdout when null).
  std::ostream* announce = nullptr;
};

/// The shell built ahead of the program's back end. With a display (and without --serve) the
/// window host does its expensive, independent work while the back end is being brought up: GTK,
/// the web view, WebKit's helper processes and the page load. The main window itself is made by
/// `run`. Main thread throughout.
class ShellStart {
 public:
  /// `context` is the application context the shell is built from; `serve` asks for the loopback
  /// host even when a display exists.
  ShellStart(bool serve, frontend::AppContext context);
  ~ShellStart();
  ShellStart(const ShellStart&) = delete;
  ShellStart& operator=(const ShellStart&) = delete;

  /// True once the window host is prepared (a display exists and --serve was not given).
  bool windowed() const;

  /// Runs `work` to its end on a thread of its own (`thread`) while the calling thread prepares
  /// the window host and keeps its events going, so that the page loads meanwhile; messages the
  /// page sends before the set-up hook has run wait for it. With --serve, or when the thread
  /// cannot be started, `work` runs on the calling thread.
  void run_beside(core::ThreadOptions thread, const std::function<void()>& work);

  /// Finishes the shell with `options` (its `serve` and `context` are not used again) and runs it
  /// until the program exits; returns the exit code (1 when no host could start).
  int run(ShellOptions options);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Runs the shell until the program exits; returns the exit code (1 when no host could start).
int run_shell(ShellOptions options);

/// True when `args` hold "--serve".
bool wants_serve(int argc, char** argv);

}  // namespace velmora::app::window
