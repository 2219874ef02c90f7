#pragma once
// Runs child programs from argument vectors (never through a shell), several at a time. Each
// child reads /dev/null and writes its standard output and error into its own log file, so its
// output never blocks it.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace factory {

struct Command {
  std::vector<std::string> argv;  ///< argv[0] is the program (looked up in PATH when it has no "/")
  std::filesystem::path log;      ///< receives stdout and stderr
};

/// Runs every command, at most `max_parallel` at once, and returns their exit statuses in the
/// order given (-1 when a command could not be started or ended by a signal). `finished`, when
/// set, is called on the calling thread with a command's index and status as soon as it ends
/// (the next command starts once it returns, so it should hand long work to another thread).
std::vector<int> run_commands(const std::vector<Command>& commands, int max_parallel,
                              const std::function<void(std::size_t, int)>& finished = {});

/// The number of processors, at least 1.
int processor_count();

}  // namespace factory
