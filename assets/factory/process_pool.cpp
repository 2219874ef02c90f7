/*
 * Keeps up to a set number of child processes running and records each exit status under its
 * command's index. run_commands fills the free slots through start, blocks until a child ends,
 * then uses the pid map to find which command it was, so results keep the input order whatever
 * order the children finish in.
 */
#include "factory/process_pool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

extern char** environ;

namespace factory {

namespace {

/// Starts one command; the pid, or -1.
pid_t start(const Command& c) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, c.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must come after descriptor 1 is opened, since actions run in the order added; the duplicate
  // shares one file offset, so the two streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // These pointers borrow the strings of c.argv, which outlive the spawn call.
  for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

int processor_count() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<int> run_commands(const std::vector<Command>& commands, int max_parallel,
                              const std::function<void(std::size_t, int)>& finished) {
  std::vector<int> status(commands.size(), -1);
  std::map<pid_t, std::size_t> running;
  std::size_t next = 0;
  const std::size_t limit = static_cast<std::size_t>(std::max(1, max_parallel));
  while (next < commands.size() || !running.empty()) {
    while (next < commands.size() && running.size() < limit) {
      const pid_t pid = start(commands[next]);
      if (pid > 0) {
        running[pid] = next;
      } else if (finished) {
        finished(next, -1);
      }
      ++next;
    }
    // If every start in this pass failed there is no child to wait for, and the outer loop ends
    // once all commands have been tried.
    if (running.empty()) continue;
    int ws = 0;
    const pid_t done = waitpid(-1, &ws, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto it = running.find(done);
    if (it == running.end()) continue;
    const std::size_t index = it->second;
    status[index] = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    running.erase(it);
    if (finished) finished(index, status[index]);
  }
  return status;
}

}  // namespace factory
