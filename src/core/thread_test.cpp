/*
 * Tests thread naming and stack size, the replaceable monotonic clock and the set-once slot. The
 * thread test gathers its values on the new thread and checks them after the join; the clock test
 * installs a hand-driven clock and removes it before checking.
 */
#include "core/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

#include "core/clock.hpp"
#include "core/once.hpp"

namespace velmora::core {
namespace {

TEST(Thread, KeepsFullNameAndCutsKernelNameTo15Bytes) {
  std::string full, kernel;
  std::size_t stack = 0;
  auto t = spawn_thread({"release-tail-render", 8 * 1024 * 1024}, [&] {
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(t);
  // The lambda writes full, kernel and stack by reference, so they may be read only after the join
  // has returned.
  t->join();
  EXPECT_EQ(full, "release-tail-render");
  EXPECT_EQ(kernel, "release-tail-re");
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(Thread, KernelNameNeverSplitsACharacter) {
  EXPECT_EQ(kernel_thread_name("short"), "short");
  EXPECT_EQ(kernel_thread_name("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn");
  // 13 letters and the two bytes of é make exactly 15; index 15 is the x, so the cut does not move
  // back.
  EXPECT_EQ(kernel_thread_name("abcdefghijklm\xC3\xA9xyz"), "abcdefghijklm\xC3\xA9");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(std::chrono::milliseconds(5));
  set_monotonic_clock(&clock);
  Instant a = mono_now();
  clock.advance(std::chrono::microseconds(2500));
  Instant b = mono_now();
  // Done while clock is still alive, because its address was handed over above.
  set_monotonic_clock(nullptr);
  EXPECT_EQ(whole_millis_between(a, b), 2u);  // 2.5 ms truncates
  EXPECT_EQ(whole_millis_between(b, a), 0u);  // negative counts as 0
}

TEST(OnceSlot, IsSetOnlyOnce) {
  OnceSlot<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set("first"));
  EXPECT_FALSE(slot.set("second"));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), "first");
}

}  // namespace
}  // namespace velmora::core
