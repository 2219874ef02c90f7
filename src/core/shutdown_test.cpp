#include "core/shutdown.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace velmora::core::shutdown {
namespace {

// Stopping is one-way for the whole process: this is the only test of this program that stops.
TEST(Shutdown, HelpersWakeFromTheirSleepsAndAreJoinedBeforeStopReturns) {
  std::atomic<int> cycles = 0;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(spawn_helper({"test-helper", 0}, [&] {
    // A poller that would otherwise sleep an hour between cycles.
    while (!requested()) {
      ++cycles;
      sleep_for(std::chrono::hours(1));
    }
    ended = true;
  }));
  EXPECT_FALSE(requested());
  // The limit only bounds a helper that does not stop; this one returns at once.
  EXPECT_EQ(stop_and_join(std::chrono::seconds(60)), 0u);
  EXPECT_TRUE(ended);
  EXPECT_LE(cycles.load(), 1);
  EXPECT_TRUE(requested());
  EXPECT_FALSE(sleep_for(std::chrono::hours(1)));
}

}  // namespace
}  // namespace velmora::core::shutdown
