/*
 * Times the start-up steps and ends the process when start-up cannot go on. The caller keeps
 * `previous` between checkpoints, and each checkpoint measures its step from it and then moves it
 * on.
 */
#include "app/boot.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmora::app {

std::string boot_checkpoint_line(std::uint64_t total_ms, std::uint64_t step_ms, std::string_view label) {
  return fmt::format("[boot] {:>6}ms (+{}ms) {}", total_ms, step_ms, label);
}

void boot_checkpoint(core::Instant start, core::Instant& previous, std::string_view label) {
  // This reading ends the current step and starts the next, so time spent writing the log line
  // counts towards the next step.
  const core::Instant a = core::mono_now();
  if (static_cast<int>(core::log::max_level()) >= static_cast<int>(core::log::Level::Info)) {
    const core::Instant b = core::mono_now();
    const std::uint64_t total = core::whole_millis_between(start, b);
    const std::uint64_t step = core::whole_millis_between(previous, a);
    core::log::info("velmora", "{}", boot_checkpoint_line(total, step, label));
  }
  previous = a;
}

std::string fatal_message(std::string_view text, std::string_view error) { return fmt::format("{}: {}", text, error); }

void fatal_stop(std::string_view text, std::string_view error) {
  const std::string line = fatal_message(text, error) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  // `_Exit` does not flush stdio buffers, so the message has to be pushed out first.
  std::fflush(stderr);
  // Detached threads may still run; leave without running static destructors under them.
  std::_Exit(kFatalExitStatus);
}

}  // namespace velmora::app
