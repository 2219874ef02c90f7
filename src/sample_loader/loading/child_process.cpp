/*
 * Starts a program with posix_spawn, its output and error streams tied to two pipes, and polls
 * both until they close, keeping only the first bytes of each. It then reaps the child and turns
 * its wait status into one number. Failing to set up or start gives an error, whereas a program
 * that ran and failed is still a normal outcome. The escaping function is independent and makes
 * text fit on one log line.
 */
#include "sample_loader/loading/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"

extern char** environ;

namespace velmora::sample_loader::loading {

core::Result<ChildOutcome> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::size_t cap) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::err(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int e = errno;
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return core::err(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The tool inherits nothing else of this program (sockets, sample files).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since growing it could move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write ends must go as well: while they stay open, the reads below never see end
  // of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    return core::err(std::strerror(rc));
  }
  ChildOutcome outcome;
  // Drain both streams until both are closed, so a chatty child never blocks on a full pipe.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // With a cap of 65536 and 65000 bytes kept, a read of 4096 adds 536; later reads add
        // nothing but still empty the pipe.
        const std::size_t room = cap > sinks[i]->size() ? cap - sinks[i]->size() : 0;
        sinks[i]->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137, as in a shell.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return outcome;
}

std::string escape_control_chars(std::string_view text) {
  const std::string clean = core::utf8_lossy(text);
  std::string out;
  out.reserve(clean.size());
  for (unsigned char c : clean) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace velmora::sample_loader::loading
