// Starting the file manager and other detached programs from an argument vector.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/desktop/desktop.hpp"

extern char** environ;

namespace velmora::platform::desktop {
namespace {

constexpr std::string_view kLogTarget = "velmora::platform::desktop";

core::Result<void> spawn_and_reap(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return core::err("no program to start");
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  raw.reserve(args.size() + 1);
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The started program gets the standard streams and none of this program's other descriptors.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::err(std::string(std::strerror(rc)));
  // Not waited for by the caller; a thread of its own collects the exit so no zombie remains.
  auto reap = [pid, program = args[0]] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      core::log::debug(kLogTarget, "{} ended with status {}", program, status);
  };
  if (auto t = core::spawn_thread({"open-reap", 0}, reap)) t->detach();
  else reap();
  return {};
}

std::mutex g_launcher_mutex;
ProcessLauncher g_launcher;

}  // namespace

void set_process_launcher(ProcessLauncher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  g_launcher = std::move(launcher);
}

core::Result<void> launch_detached(const std::vector<std::string>& argv) {
  ProcessLauncher launcher;
  {
    std::lock_guard lock(g_launcher_mutex);
    launcher = g_launcher;
  }
  if (launcher) return launcher(argv);
  return spawn_and_reap(argv);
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

core::Result<void> open_folder(const fs::path& folder) {
  auto canonical = openable(folder, true);
  if (!canonical) return core::err(canonical.error());
  return launch_detached({"xdg-open", canonical->string()});
}

core::Result<void> open_file(const fs::path& file) {
  auto canonical = openable(file, false);
  if (!canonical) return core::err(canonical.error());
  return launch_detached({"xdg-open", canonical->string()});
}

}  // namespace velmora::platform::desktop
