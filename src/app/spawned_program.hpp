#pragma once
// Runs the desktop program as a child (argument vector, given environment) and reads its standard
// output and error while it runs, until the caller has seen what it waits for. Used by the
// start-up tests and the start-time benchmark; the program itself never uses it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::app {

/// The environment of a program run with `home` as a fresh home folder, headless (no display) and
/// logging at info level without colours.
inline std::map<std::string, std::string> fresh_home_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_MUSIC_DIR", ""},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"VELMORA_LOG", "info"},
          {"VELMORA_LOG_STYLE", "never"}};
}

/// The loopback address a served program printed: its authority ("127.a.b.c:PORT"), port and
/// one-time token.
struct ServedAddress {
  std::string authority;
  std::uint16_t port = 0;
  std::string token;
  std::string origin() const { return "http://" + authority; }
};
inline std::optional<ServedAddress> served_address(const std::string& out) {
  static const std::regex re(R"(served at http://(127\.\d+\.\d+\.\d+:(\d+))/\?token=([0-9a-f]+))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return ServedAddress{m[1], static_cast<std::uint16_t>(std::stoi(m[2])), m[3]};
}

class SpawnedProgram {
 public:
  /// Starts `program` with `args`; `env` entries replace or add to this process's environment
  /// (an empty value removes the variable). `running()` is false when it could not start.
  SpawnedProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v.empty()) merged.erase(k);
      else merged[k] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    for (auto& s : argv_text) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (rc != 0) pid_ = -1;
  }

  ~SpawnedProgram() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  SpawnedProgram(const SpawnedProgram&) = delete;
  SpawnedProgram& operator=(const SpawnedProgram&) = delete;

  bool running() const { return pid_ > 0; }
  /// The child's process id (-1 when it could not start or has been stopped).
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  /// Reads output until `seen(out, err)` holds, the program ends, or `limit` passes (a guard
  /// against a hung child, not a measurement). Returns whether `seen` held.
  bool read_until(const std::function<bool(const std::string&, const std::string&)>& seen,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen(out_, err_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (out_fd_ < 0 && err_fd_ < 0) return false;  // both streams closed: the program ended
      const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)));
      if (n < 0) return false;
      if (n > 0) drain();
    }
    return true;
  }

  /// Closes this end of both output pipes, as a reader that goes away does: the program's next
  /// write to either fails (EPIPE, or SIGPIPE when it does not ignore that signal).
  void close_output() {
    for (int* fd : {&out_fd_, &err_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  /// Whether the program has ended (reaped here); its wait status is then in `wait_status()`.
  bool ended() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }
  int wait_status() const { return status_; }

  /// Sends `sig` and reads the program's output until it ends, for at most `limit` (a guard
  /// against a hung child); returns its wait status, or -1 when it had not ended by then (it is
  /// then killed).
  int signal_and_wait(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    read_until([](const std::string&, const std::string&) { return false; }, limit);  // until both streams close
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      ::usleep(10000);
    }
    stop();
    return -1;
  }

  /// Ends the program (SIGTERM, then SIGKILL) and returns its wait status.
  int stop() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return status_;
      }
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  // Reads both streams until neither has anything waiting. `seen` is only asked after this, so
  // what the program wrote to one stream before a line on the other is always read by then (a
  // single read per stream could leave earlier error output in the pipe behind a new output line).
  // Bounded, so a program that writes without pause cannot keep the caller here.
  void drain() {
    for (int round = 0; round < 1024; ++round) {
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (out_fd_ < 0 && err_fd_ < 0) return;
      if (::poll(fds, 2, 0) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else {
          int& fd = i == 0 ? out_fd_ : err_fd_;
          ::close(fd);
          fd = -1;
        }
      }
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace velmora::app
