#pragma once
// Quitting on the terminal's and the session's signals.
//
// SIGINT (Ctrl-C) and SIGTERM (the session or a service manager), and SIGHUP when the program has
// no window, ask for the same quit as the window's close button: the shell's loop ends, the output
// fades, a take being recorded is committed and the log is flushed before the program exits with
// status 0. A second signal ends the program at once.
//
// The handler itself only counts the signal and writes its number to a pipe; a thread of its own
// ("signal-watch") reads the pipe, logs the signal and runs the quit request the shell installed.
#include <functional>

#include "core/result.hpp"

namespace velmora::app {

/// Installs the handlers and starts the watch thread (once per process; later calls do
/// nothing). `hangup_quits`: SIGHUP quits too (no window); otherwise it keeps its default action.
core::Result<void> install_quit_signals(bool hangup_quits);

/// What a first signal runs, on the watch thread (the shell posts its exit request to the main
/// thread). A signal that came before a request was set runs the request as soon as it is set.
/// Empty: none (a signal is then remembered). Safe from any thread; does not return while the
/// watch thread runs the previous request.
void set_quit_request(std::function<void()> request);

/// True once a quit signal arrived.
bool quit_signal_received();

/// Ends the watch thread and waits for it (the handlers stay: a later signal still counts, and a
/// second one still ends the program at once).
void stop_quit_signal_watch();

}  // namespace velmora::app
