#pragma once
// Runs a program from an argument vector (never through a shell), drains its output and error
// streams while it runs and keeps at most a capped amount of each.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace velmora::sample_loader::loading {

inline constexpr std::size_t kChildOutputCap = 64 * 1024;

struct ChildOutcome {
  int exit_code = -1;  ///< the exit status, or 128 + signal number for a killed child
  std::string out;     ///< first bytes of standard output (capped)
  std::string err;     ///< first bytes of standard error (capped)
};

/// Starts `program` with `args`, waits for it; an error only when it cannot be started.
core::Result<ChildOutcome> run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     std::size_t cap = kChildOutputCap);

/// Text for a log line: invalid UTF-8 replaced, control characters other than tab escaped as
/// \n, \r or \xNN.
std::string escape_control_chars(std::string_view text);

}  // namespace velmora::sample_loader::loading
