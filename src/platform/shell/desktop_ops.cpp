// Opening links with the desktop and restarting the program.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/text.hpp"
#include "platform/shell/shell.hpp"

extern char** environ;

namespace velmora::platform::shell {

core::Result<void> open_link(std::string_view url) {
  std::string lower = core::to_ascii_lower(url.substr(0, 8));
  bool web = lower.starts_with("http://") || lower.starts_with("https://");
  if (!web) return core::err(fmt::format("only http(s) links can be opened: {}", url));
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return core::err(fmt::format("link holds a blank or control character: {}", url));
  }
  std::string arg(url);
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
  pid_t pid = 0;
  // The opener and the browser it may start get none of this program's descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::err(fmt::format("could not start xdg-open: {}", std::strerror(rc)));
  // Some desktops' xdg-open runs the browser in the foreground and only ends with it; the caller
  // (often the window's event loop) must not wait for that. Reap it on a thread of its own so it
  // leaves no zombie, and log when it reports a failure.
  auto reap = [pid, link = std::string(url)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      core::log::warn("velmora::platform::shell", "[webview] xdg-open could not open {}", link);
  };
  if (auto t = core::spawn_thread({"xdg-open-reap", 0}, reap)) t->detach();
  else reap();
  return {};
}

core::Result<void> restart_process() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::err(fmt::format("could not find the program: {}", ec.message()));
  std::vector<std::string> args;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    std::string cur;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
      if (c == 0) {
        args.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    std::fclose(f);
  }
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing this process opened may live on in the new one (its listening socket above all).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(exe.c_str(), argv.data());
  return core::err(fmt::format("restart failed: {}", std::strerror(errno)));
}

}  // namespace velmora::platform::shell
