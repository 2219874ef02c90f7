/*
 * Checks channel order, capacity and disconnects, on a single thread except in the last test,
 * where four senders block against one receiver. Each test makes its own channel and drops an end
 * by assigning an empty Sender or moving the Receiver into a closing scope.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora::core {
namespace {

TEST(Channel, BoundedTrySendReportsFullAndNeverBlocks) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.len(), 2u);
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), SendStatus::Ok);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_EQ(*rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, DisconnectsWhenLastSenderGoesAfterDraining) {
  auto [tx, rx] = unbounded<std::string>();
  {
    Sender<std::string> copy = tx;
    EXPECT_EQ(copy.send("a"), SendStatus::Ok);
  }
  EXPECT_EQ(tx.send("b"), SendStatus::Ok);
  // The copy's scope took the sender count from 2 back to 1; this makes it 0, yet both messages
  // stay receivable.
  tx = Sender<std::string>();
  EXPECT_EQ(*rx.recv(), "a");
  EXPECT_EQ(*rx.recv(), "b");
  auto r = rx.recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RecvError::Disconnected);
  EXPECT_EQ(recv_error_text(r.error()), "receiving on an empty and disconnected channel");
  // Zero senders already satisfies the wait condition, so this reports Disconnected, not Timeout.
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).error(), RecvError::Disconnected);
}

TEST(Channel, SendersSeeDisconnectWhenReceiverGoes) {
  auto [tx, rx] = bounded<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(1), SendStatus::Disconnected);
  EXPECT_EQ(tx.send(1), SendStatus::Disconnected);
}

TEST(Channel, DroppingTheReceiverFreesQueuedMessagesThatHoldASenderOfTheSameChannel) {
  // A request that carries a sender back into its own channel; freeing it takes the channel's lock.
  struct Request {
    Sender<Request> again;
  };
  auto [tx, rx] = unbounded<Request>();
  // Each queued request holds a counted sender: 1, then 2, then 3 after both sends.
  ASSERT_EQ(tx.try_send(Request{tx}), SendStatus::Ok);
  ASSERT_EQ(tx.try_send(Request{tx}), SendStatus::Ok);
  { auto gone = std::move(rx); }  // must neither deadlock nor touch a freed channel
  EXPECT_EQ(tx.try_send(Request{}), SendStatus::Disconnected);
}

TEST(Channel, RecvTimeoutTimesOutOnEmptyLiveChannel) {
  auto [tx, rx] = bounded<int>(1);
  EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(1)).error(), RecvError::Timeout);
}

TEST(Channel, BlockingSendWaitsForRoomAndManySendersDeliverEverything) {
  auto [tx, rx] = bounded<int>(4);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([tx = tx, s]() mutable {
      for (int i = 0; i < 250; ++i) tx.send(s * 1000 + i);
    });
  }
  // The threads hold their own copies; keeping this one would leave the count above 0 and the loop
  // below waiting forever.
  tx = Sender<int>();
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  // Joining before draining would hang, as senders block once 4 messages are queued.
  for (auto& t : senders) t.join();
  EXPECT_EQ(count, 1000);
  // 1,500,000 from the s * 1000 parts plus 4 * 31,125 from the i parts: 1,624,500.
  EXPECT_EQ(sum, (0 + 1000 + 2000 + 3000) * 250L + 4 * (249 * 250 / 2));
}

}  // namespace
}  // namespace velmora::core
