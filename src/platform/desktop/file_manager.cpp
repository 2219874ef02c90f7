// Starting the file manager and other detached programs from an argument vector, with their output
// read by the program instead of landing on its terminal.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"

extern char** environ;

namespace velmora::platform::desktop {
namespace {

constexpr std::string_view kLogTarget = "velmora::platform::desktop";
/// Output kept for the error text and the log; the rest is read and dropped.
constexpr std::size_t kKeptOutput = 16 * 1024;
/// The longest error text taken from the program's output.
constexpr std::size_t kCauseBytes = 300;
/// How often the watcher looks at the program while nothing arrives on its output.
constexpr int kLookMs = 20;

struct Child {
  pid_t pid = 0;
  int output = -1;  ///< read end of the program's standard output and error (non-blocking)
  std::string program;
};

core::Result<Child> start_child(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return core::err("no program to start");
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return core::err(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // None of this program's other descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return core::err(std::string(std::strerror(rc)));
  }
  (void)fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return Child{pid, fds[0], args[0]};
}

// The last non-empty line of the output, trimmed and cut to kCauseBytes.
std::string last_line(const std::string& output) {
  std::string_view rest(output);
  while (!rest.empty()) {
    const auto end = rest.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) break;
    rest = rest.substr(0, end + 1);
    const auto start = rest.find_last_of('\n');
    std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      line = line.substr(first);
      if (line.size() > kCauseBytes) line = line.substr(0, kCauseBytes);
      return core::utf8_lossy(line);
    }
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
  }
  return {};
}

std::string exit_text(const std::string& program, int status) {
  if (WIFSIGNALED(status)) return fmt::format("{} was ended by signal {}", program, WTERMSIG(status));
  return fmt::format("{} ended with status {}", program, WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

// Reads the program's output until it closes and collects its exit, answering `done` once: when the
// program ends, or as started once `watch` has passed. The output is drained to the end, also after
// the answer: a program it started may hold it, and must never find it closed.
void watch_child(Child c, std::chrono::milliseconds watch, LaunchDone done) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + watch;
  std::string kept;
  bool open = true, exited = false;
  int status = 0;
  const auto answer = [&done](core::Result<void> r) {
    if (auto d = std::exchange(done, nullptr)) d(std::move(r));
  };
  for (;;) {
    while (open) {
      char buf[4096];
      const ssize_t n = ::read(c.output, buf, sizeof buf);
      if (n > 0) {
        kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kKeptOutput - std::min(kKeptOutput, kept.size())));
      } else if (n == 0) {
        open = false;
      } else if (errno != EINTR) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) open = false;
        break;
      }
    }
    if (!exited) {
      const pid_t r = waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid || (r < 0 && errno == ECHILD)) exited = true;
    }
    if (exited && done) {
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (ok) answer({});
      else {
        std::string cause = last_line(kept);
        answer(core::err(cause.empty() ? exit_text(c.program, status) : cause));
      }
    }
    if (!exited && done && Clock::now() >= deadline) answer({});
    if (exited && !open) break;
    if (open) {
      pollfd p{c.output, POLLIN, 0};
      // Once answered and ended, only the output remains: wait for it without looking.
      (void)::poll(&p, 1, exited && !done ? -1 : kLookMs);
    } else if (done) {
      (void)::poll(nullptr, 0, kLookMs);
    } else {
      while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
  }
  ::close(c.output);
  if (!kept.empty()) core::log::debug(kLogTarget, "{} wrote: {}", c.program, core::utf8_lossy(kept));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) core::log::debug(kLogTarget, "{}", exit_text(c.program, status));
}

std::mutex g_launcher_mutex;
ProcessLauncher g_launcher;

ProcessLauncher current_launcher() {
  std::lock_guard lock(g_launcher_mutex);
  return g_launcher;
}

}  // namespace

void set_process_launcher(ProcessLauncher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(launcher);
}

namespace {

// Starts the program and its watcher; `done` is called by the watcher only.
core::Result<void> start_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch, LaunchDone done) {
  auto child = start_child(argv);
  if (!child) return core::err(child.error());
  auto shared_done = std::make_shared<LaunchDone>(std::move(done));
  auto body = [c = *child, watch, shared_done]() mutable { watch_child(std::move(c), watch, std::move(*shared_done)); };
  if (auto t = core::spawn_thread({"open-watch", 0}, body)) {
    t->detach();
  } else {
    body();  // no thread to spare: this one waits
  }
  return {};
}

}  // namespace

void launch_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch, LaunchDone done) {
  if (auto launcher = current_launcher()) {
    if (done) done(launcher(argv));
    return;
  }
  auto shared_done = std::make_shared<LaunchDone>(std::move(done));
  auto started = start_watched(argv, watch, [shared_done](core::Result<void> r) {
    if (*shared_done) (*shared_done)(std::move(r));
  });
  if (!started && *shared_done) (*shared_done)(std::move(started));
}

core::Result<void> launch_detached(const std::vector<std::string>& argv) {
  if (auto launcher = current_launcher()) return launcher(argv);
  return start_watched(argv, std::chrono::milliseconds(0), nullptr);
}

namespace {

// The path as the opener gets it: absolute and canonical, of the kind asked for.
core::Result<fs::path> openable(const fs::path& path, bool folder) {
  if (!path.is_absolute()) return core::err(fmt::format("not an absolute path: {}", path.string()));
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return core::err(ec.message());
  if (canonical != path) return core::err(fmt::format("not a canonical path: {}", path.string()));
  if (folder && !fs::is_directory(canonical, ec)) return core::err(fmt::format("not a folder: {}", path.string()));
  if (!folder && !fs::is_regular_file(canonical, ec)) return core::err(fmt::format("not a file: {}", path.string()));
  return canonical;
}

}  // namespace

void open_folder(const fs::path& folder, LaunchDone done) {
  auto canonical = openable(folder, true);
  if (!canonical) {
    if (done) done(core::err(canonical.error()));
    return;
  }
  launch_watched({"xdg-open", canonical->string()}, kOpenerWatch, std::move(done));
}

core::Result<void> open_file(const fs::path& file) {
  auto canonical = openable(file, false);
  if (!canonical) return core::err(canonical.error());
  return launch_detached({"xdg-open", canonical->string()});
}

}  // namespace velmora::platform::desktop
