#pragma once
// The entry that `main` calls after its early phases: builds the shell around the application
// context, installs the command handler, arms the main-window show sequence and runs the window
// host when a display exists, else (or with --serve) the loopback host, which prints its address.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>

#include "commands/invoke_handler.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::app::window {

struct ShellOptions {
  /// --serve: the loopback host even when a display exists.
  bool serve = false;
  /// Port of the loopback host (0: the remembered one when it is free, else any free port).
  std::uint16_t loopback_port = 0;
  /// Where the loopback host remembers its port between runs (none: not remembered). A page's
  /// origin, and with it everything the page keeps in local storage, includes the port.
  std::optional<std::filesystem::path> port_file;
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

/// Runs the shell until the program exits; returns the exit code (1 when no host could start).
int run_shell(ShellOptions options);

/// The port a port file names: decimal digits (surrounding white space allowed) from 1024 to
/// 65535; none for a missing, oversized or malformed file.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& file);
/// Stores `port` in the port file (atomically); a failure is logged and otherwise ignored.
void write_port_file(const std::filesystem::path& file, std::uint16_t port);

/// True when `args` hold "--serve".
bool wants_serve(int argc, char** argv);

}  // namespace velmora::app::window
