/*
 * Carries a quit signal from the handler to an ordinary thread, where locking and logging are
 * allowed. The handler writes the signal number to a pipe; the watch thread reads it and runs the
 * stored request, or marks it pending until set_quit_request supplies one. The Watch mutex guards
 * the request, the flag and the thread, while the signal count is atomic because a handler must
 * not lock.
 */
#include "app/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmora::app {
namespace {

constexpr std::string_view kTarget = "velmora";
// The byte that tells the watch thread to end; signal numbers are never 0.
constexpr unsigned char kStopByte = 0;

std::atomic<int> signals_seen{0};
int pipe_fds[2] = {-1, -1};

struct Watch {
  std::mutex mutex;  // held while a request is set or run
  std::function<void()> request;
  bool pending = false;  // a signal came while no request was set
  std::optional<core::Thread> thread;
  bool installed = false;
};

Watch& watch() {
  static Watch* w = new Watch();  // read by the watch thread until it is stopped; never destroyed
  return *w;
}

extern "C" void on_quit_signal(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  // fetch_add returns the old count: 0 lets the first signal through, 1 ends here, so a second
  // SIGINT (2) exits with 130.
  if (signals_seen.fetch_add(1) >= 1) _exit(128 + sig);  // the second signal: at once
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (pipe_fds[1] >= 0) (void)!::write(pipe_fds[1], &byte, 1);
  errno = saved;
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

void watch_loop() {
  for (;;) {
    unsigned char byte = kStopByte;
    const ssize_t got = ::read(pipe_fds[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStopByte) return;
    core::log::info(kTarget, "[shutdown] {} received — quitting (a second signal ends the program at once)",
                    signal_name(byte));
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    // Runs with the mutex held, so the request must not call set_quit_request or
    // stop_quit_signal_watch, which lock it too.
    if (w.request) w.request();
    else w.pending = true;
  }
}

}  // namespace

core::Result<void> install_quit_signals(bool hangup_quits) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  if (w.installed) return {};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return core::err(fmt::format("signal pipe: {}", std::strerror(errno)));
  // The reader starts before the handlers that write to the pipe are installed. If it cannot
  // start, installed stays false and a later call can try again.
  auto thread = core::spawn_thread({"signal-watch", 0}, watch_loop);
  if (!thread) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    pipe_fds[0] = pipe_fds[1] = -1;
    return core::err(thread.error());
  }
  w.thread = std::move(*thread);
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (hangup_quits) ::sigaction(SIGHUP, &action, nullptr);
  w.installed = true;
  return {};
}

void set_quit_request(std::function<void()> request) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.request = std::move(request);
  if (w.request && w.pending) {
    w.pending = false;
    w.request();
  }
}

bool quit_signal_received() { return signals_seen.load() > 0; }

void stop_quit_signal_watch() {
  Watch& w = watch();
  std::optional<core::Thread> thread;
  {
    std::lock_guard lock(w.mutex);
    w.request = nullptr;
    // Taken out under the lock but joined after it, since the watch thread may need the mutex to
    // finish a signal.
    thread = std::move(w.thread);
    w.thread.reset();
  }
  if (!thread || !thread->joinable()) return;
  const unsigned char byte = kStopByte;
  (void)!::write(pipe_fds[1], &byte, 1);
  thread->join();
}

}  // namespace velmora::app
