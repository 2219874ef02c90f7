/*
 * Builds the application context, the shell and the command table, then runs the page in a window
 * or serves it over loopback. Handlers and the setup hook are installed on the shell before either
 * host runs, and both paths stop the helper threads while shell and host still exist. The port
 * file carries state between loopback runs: it is read before the host starts and updated once it
 * has started.
 */
#include "app/window/run_shell.hpp"

#include <iostream>

#include "app/window/show_sequence.hpp"
#include "app/window/webview_keys.hpp"
#include "commands/system_log.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/shutdown.hpp"
#include "core/thread.hpp"
#include "platform/shell/loopback_host.hpp"
#include "platform/shell/window_host.hpp"

namespace velmora::app::window {
namespace {

constexpr std::string_view kLog = "velmora";

core::Result<frontend::AppContext> context_on_big_stack() {
  // `Result` starts as an error that the thread overwrites; the join must come before `out` is
  // read.
  core::Result<frontend::AppContext> out = core::err("the application context was not built");
  auto t = core::spawn_thread({"", 8 * 1024 * 1024}, [&out] { out = frontend::build_app_context(); });
  if (!t) return core::err(t.error());
  t->join();
  return out;
}

// Starts the loopback host on a random loopback address and a port that no earlier run served on,
// and lists the port for the next runs to pass over.
core::Result<void> start_loopback(std::optional<platform::shell::LoopbackHost>& host, platform::shell::Shell& shell,
                                  const ShellOptions& options) {
  platform::shell::LoopbackOptions loopback;
  loopback.port = options.loopback_port;
  if (options.port_file) {
    for (std::uint16_t p : read_port_file(*options.port_file)) loopback.avoid_ports.insert(p);
  }
  host.emplace(shell, std::move(loopback));
  auto r = host->start();
  // Recorded only after a successful start, using the port the host reports rather than the
  // requested one.
  if (r && options.port_file) remember_port(*options.port_file, host->port());
  return r;
}

}  // namespace

std::vector<std::uint16_t> read_port_file(const std::filesystem::path& file) {
  std::vector<std::uint16_t> out;
  // A stored port takes at most six bytes with its newline, so the limit leaves room for a full
  // list. A file that cannot be read gives an empty list.
  auto text = core::read_file_capped(file, kRememberedPorts * 8 + 64);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = core::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // At most five digits means at most 99999, so `value` cannot overflow. The range check below
    // then drops numbers such as 70000.
    if (line.empty() || line.size() > 5) continue;
    unsigned value = 0;
    bool digits = true;
    for (char c : line) {
      if (c < '0' || c > '9') digits = false;
      else value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && value >= 1024 && value <= 65535) out.push_back(static_cast<std::uint16_t>(value));
  }
  return out;
}

void remember_port(const std::filesystem::path& file, std::uint16_t port) {
  std::vector<std::uint16_t> ports = read_port_file(file);
  // Erasing before appending keeps the list free of this port's duplicates and ordered oldest
  // first: 5000, 6000, 7000 with port 5000 becomes 6000, 7000, 5000. The trim then drops from the
  // front.
  std::erase(ports, port);
  ports.push_back(port);
  if (ports.size() > kRememberedPorts) ports.erase(ports.begin(), ports.end() - kRememberedPorts);
  std::string text;
  for (std::uint16_t p : ports) text += std::to_string(p) + "\n";
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto r = core::write_file_atomically(file, text); !r)
    core::log::warn(kLog, "[webview] could not remember the port {}: {}", port, r.error());
}

bool wants_serve(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--serve") return true;
  }
  return false;
}

namespace {
// The session's helper threads (watchdogs) use the shell: they end while it and its host exist.
void stop_helpers() {
  // After two seconds the leftover threads are counted in a warning and shutdown goes on.
  if (const std::size_t left = core::shutdown::stop_and_join(std::chrono::seconds(2)); left != 0)
    core::log::warn(kLog, "{} helper threads did not stop in time", left);
}
}  // namespace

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

  platform::shell::Shell shell(frontend::shell_config(context));
  if (options.manage_states) options.manage_states(shell);
  // Added only if `manage_states` did not supply one, so a caller's own state is kept.
  if (!shell.states().state<commands::UiWatchdogState>()) shell.states().manage(std::make_shared<commands::UiWatchdogState>());

  commands::CommandContext command_context;
  command_context.shell = &shell;
  command_context.app_version = context.app.version;
  command_context.log_dir = [&shell] { return shell.app_log_dir(); };
  auto table = commands::make_command_table(std::move(command_context));
  if (options.install_commands) options.install_commands(*table);
  shell.set_invoke_handler(commands::invoke_handler(table));
  // The handler captures its own copy of `table`, not a reference to the local variable.
  shell.set_connection_closed_handler(
      [table](std::uint64_t connection) { commands::page_connection_closed(table->context(), connection); });
  if (options.on_run_event) shell.set_run_event_handler(options.on_run_event);

  // Without a display the program falls back to serving, even without `--serve`.
  const bool windowed = !options.serve && platform::shell::display_available();
  // `options` is captured by reference, which holds because the host runs inside this call.
  shell.set_setup_hook([&options, windowed](platform::shell::Shell& s) {
    ShowSequence sequence = make_show_sequence("[boot]");
    sequence.served = !windowed;
    listen_splash_ready(sequence, s);
    if (windowed && s.has_window("main")) {
      browser_accelerator_keys_off(s);
      webview_keys_off(s);
    }
    if (options.setup) options.setup(s);
    // Started last, so the splash listener is in place and time spent in `options.setup` does not
    // use up the timer.
    spawn_show_safety_timer(sequence, s, options.show_timer_sleep);
  });

  if (windowed) {
    platform::shell::WindowHost host(shell);
    const int code = host.run();
    stop_helpers();
    return code;
  }
  // Empty until `start_loopback` constructs the host in place; declared here so that it lives
  // until the helpers have stopped.
  std::optional<platform::shell::LoopbackHost> host;
  if (auto r = start_loopback(host, shell, options); !r) {
    core::log::error(kLog, "[webview] {}", r.error());
    return 1;
  }
  std::ostream& out = options.announce ? *options.announce : std::cout;
  // `std::endl` flushes, so a process reading the output gets the address before `run` blocks.
  out << "velmora: no window; the page is served at " << host->address() << std::endl;
  const int code = host->run();
  stop_helpers();
  return code;
}

}  // namespace velmora::app::window
