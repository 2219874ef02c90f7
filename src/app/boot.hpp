#pragma once
// Start-up helpers: timed boot checkpoints and the fatal stop.
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace velmora::app {

/// Exit status of a start-up failure the program cannot go on from.
inline constexpr int kFatalExitStatus = 101;

/// Logs "[boot] {:>6}ms (+{}ms) {}" at info level under the target "velmora": milliseconds since
/// `start` and since `previous` (whole milliseconds, truncated; a negative step counts as 0), then
/// the label. Nothing is logged when the facade's maximum level does not admit info; `previous`
/// moves to the reading taken on entry either way. Reads the process's monotonic clock.
void boot_checkpoint(core::Instant start, core::Instant& previous, std::string_view label);

/// The checkpoint line for the given totals.
std::string boot_checkpoint_line(std::uint64_t total_ms, std::uint64_t step_ms, std::string_view label);

/// "{text}: {error}".
std::string fatal_message(std::string_view text, std::string_view error);

/// Writes the fatal message to stderr and ends the process with status 101 at once.
[[noreturn]] void fatal_stop(std::string_view text, std::string_view error);

}  // namespace velmora::app
