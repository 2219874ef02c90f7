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
#include <vector>

#include "commands/invoke_handler.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::app::window {

struct ShellOptions {
  /// --serve: the loopback host even when a display exists.
  bool serve = false;
  /// Port of the loopback host (0: a free port that no earlier run served on); the address is a
  /// random one of 127.0.0.0/8 either way.
  std::uint16_t loopback_port = 0;
  /// Where the loopback host lists the ports it served on, one a line (none: not remembered).
  /// Each run takes a port none of them had, on an address of its own. The page's choices are kept
  /// by the program (`shell:storage.*`), not in the origin's local storage, so they come back on
  /// the new origin.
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

/// At most this many ports are listed, the latest last.
inline constexpr std::size_t kRememberedPorts = 4096;

/// The ports a port file lists: lines of decimal digits (surrounding white space allowed) from
/// 1024 to 65535, in file order; other lines are skipped; empty for a missing or oversized file.
std::vector<std::uint16_t> read_port_file(const std::filesystem::path& file);
/// Adds `port` at the end of the port file's list (atomically), keeping the latest
/// kRememberedPorts; a failure is logged and otherwise ignored.
void remember_port(const std::filesystem::path& file, std::uint16_t port);

/// True when `args` hold "--serve".
bool wants_serve(int argc, char** argv);

}  // namespace velmora::app::window
