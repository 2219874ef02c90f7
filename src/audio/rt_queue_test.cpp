/*
 * Runs one queue through two phases: a single thread fills it to the last cell and drains it in
 * order, then several producers race one consumer that waits in `pop_wait`. The second phase
 * starts from the empty queue the first leaves behind.
 */
#include "audio/rt_queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::audio {
namespace {

TEST(RtQueue, BoundedAndOrderedPerProducerUnderConcurrency) {
  RtQueue<std::uint64_t> q(1000);
  EXPECT_EQ(q.capacity(), 1024u);
  for (std::uint64_t i = 0; i < 1024; ++i) ASSERT_TRUE(q.try_push(std::uint64_t{i}));
  std::uint64_t full = 7;
  EXPECT_FALSE(q.try_push(full));
  EXPECT_EQ(full, 7u) << "a refused value stays with the caller";
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < 1024; ++i) {
    ASSERT_TRUE(q.try_pop(v));
    ASSERT_EQ(v, i);
  }
  EXPECT_FALSE(q.try_pop(v));

  constexpr std::uint64_t kPerProducer = 50000, kProducers = 4;
  std::vector<std::thread> producers;
  for (std::uint64_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (std::uint64_t i = 0; i < kPerProducer;) {
        // Producer number in the high half, sequence number in the low half: producer 2's value 5
        // travels as 0x200000005.
        std::uint64_t x = (p << 32) | i;
        // A full queue leaves `i` unchanged, so the same value is retried and no sequence number
        // is skipped.
        if (q.try_push(x)) ++i;
      }
    });
  }
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t received = 0;
  while (received < kPerProducer * kProducers) {
    // A lost wake-up would leave the consumer asleep with values queued until this deadline.
    ASSERT_TRUE(q.pop_wait(v, std::chrono::seconds(5))) << "after " << received << " values";
    const std::uint64_t p = v >> 32, i = v & 0xFFFFFFFFu;
    ASSERT_LT(p, kProducers);
    ASSERT_EQ(i, next[p]) << "values of one producer arrive in order";
    ++next[p];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kPerProducer * kProducers);
}

}  // namespace
}  // namespace velmora::audio
