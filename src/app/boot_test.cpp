/*
 * Drives the checkpoints with a hand-moved clock and a captured log, so that exact millisecond
 * values can be expected, and runs the fatal stop in a child process.
 */
#include "app/boot.hpp"

#include <gtest/gtest.h>

#include "app/test_log_capture.hpp"

namespace velmora::app {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

// Installs a manual clock for one test.
struct ClockRig {
  // The global clock points at the member `clock`. The destructor body runs before members are
  // destroyed, so the pointer is withdrawn while the clock still exists.
  ClockRig() { core::set_monotonic_clock(&clock); }
  ~ClockRig() { core::set_monotonic_clock(nullptr); }
  core::ManualClock clock{core::Instant{5s}};
};

TEST(Boot, FormatsTheCheckpointLine) {
  struct Case {
    std::uint64_t total, step;
    const char* want;
  };
  // The total is padded to six characters but not cut: seven digits widen the line.
  const Case cases[] = {
      {0, 0, "[boot]      0ms (+0ms) x"},
      {12, 3, "[boot]     12ms (+3ms) x"},
      {123456, 100, "[boot] 123456ms (+100ms) x"},
      {1234567, 1234567, "[boot] 1234567ms (+1234567ms) x"},
  };
  for (const Case& c : cases) EXPECT_EQ(boot_checkpoint_line(c.total, c.step, "x"), c.want);
}

TEST(Boot, CheckpointsLogTruncatedMillisecondsAndMoveThePreviousReading) {
  auto& capture = testing_support::capture_logger(Level::Info);
  ClockRig rig;
  const core::Instant start = rig.clock.now();
  core::Instant previous = start;

  boot_checkpoint(start, previous, "app-nap disabled");
  EXPECT_EQ(previous, start);
  rig.clock.advance(12ms + 999us);  // 12.999 ms counts as 12
  boot_checkpoint(start, previous, "second");
  EXPECT_EQ(previous, start + 12ms + 999us);
  // 12.999 ms + 1234554.001 ms make exactly 1234567 ms. Adding up the truncated steps would give
  // 1234566, so the total must come from `start`.
  rig.clock.advance(1234554ms + 1us);
  boot_checkpoint(start, previous, "third");

  // A previous reading ahead of the clock gives a step of 0, not a negative number.
  core::Instant ahead = rig.clock.now() + 50ms;
  boot_checkpoint(start, ahead, "fourth");

  auto records = capture.take();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::Info);
    EXPECT_EQ(r.target, "velmora");
  }
  EXPECT_EQ(records[0].message, "[boot]      0ms (+0ms) app-nap disabled");
  EXPECT_EQ(records[1].message, "[boot]     12ms (+12ms) second");
  EXPECT_EQ(records[2].message, "[boot] 1234567ms (+1234554ms) third");
  EXPECT_EQ(records[3].message, "[boot] 1234567ms (+0ms) fourth");
}

TEST(Boot, UnderAWarnMaximumNothingIsLoggedButThePreviousReadingStillMoves) {
  auto& capture = testing_support::capture_logger(Level::Warn);
  ClockRig rig;
  const core::Instant start = rig.clock.now();
  core::Instant previous = start;
  rig.clock.advance(40ms);
  boot_checkpoint(start, previous, "quiet");
  EXPECT_EQ(previous, start + 40ms);
  EXPECT_TRUE(capture.take().empty());

  // The second step counts from the silent checkpoint at 40 ms, giving +5ms at a total of 45 ms.
  // Had `previous` stayed at the start, it would be +45ms.
  core::log::set_max_level(Level::Info);
  rig.clock.advance(5ms);
  boot_checkpoint(start, previous, "loud");
  auto records = capture.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[boot]     45ms (+5ms) loud");
}

TEST(Boot, FatalStopWritesTheTextAndErrorAndExitsWith101) {
  EXPECT_EQ(fatal_message("Failed to spawn gap-fill thread", "Resource temporarily unavailable"),
            "Failed to spawn gap-fill thread: Resource temporarily unavailable");
  // The call runs in a child process, so the exit does not end the test program. The pattern is
  // matched against the child's stderr.
  EXPECT_EXIT(fatal_stop("audio diagnostic worker", "no threads left"), ::testing::ExitedWithCode(101),
              "^audio diagnostic worker: no threads left\n$");
}

}  // namespace
}  // namespace velmora::app
