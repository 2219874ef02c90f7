/*
 * Carries stereo frames to a writer over a bounded queue and reports losses in the stream itself.
 * A frame that cannot be delivered raises `pending`, and the next send puts that count in a Gap
 * message ahead of its own frame. The receiver sleeps on the queue's wake-up word, which the last
 * departing sender also bumps.
 */
#include "audio/stem.hpp"

#include <algorithm>

namespace velmora::audio {

std::size_t stem_channel_capacity(std::uint32_t rate) {
  // 48000 x 65536 already exceeds 32 bits, hence the 64-bit product. A rate of 44100 gives 60211,
  // which rounds up to 65536.
  const std::uint64_t want = std::uint64_t(std::max<std::uint32_t>(rate, 1)) * 65536 / 48000;
  std::size_t cap = 1;
  while (cap < want) cap <<= 1;
  return cap;
}

namespace {
void add_saturating(std::atomic<std::uint32_t>& a, std::uint32_t n) {
  std::uint32_t cur = a.load(std::memory_order_relaxed);
  while (true) {
    const std::uint32_t next = cur > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : cur + n;
    if (a.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
  }
}
}  // namespace

void StemSender::send_frame(float left, float right) {
  if (!ch_) return;
  StemChannel& c = *ch_;
  const std::uint32_t pending = c.pending.load(std::memory_order_acquire);
  if (pending > 0) {
    StemMessage gap{StemMessage::Kind::Gap, 0.0f, 0.0f, pending};
    if (try_send(gap) == StemSend::Ok) {
      c.pending.fetch_sub(pending, std::memory_order_acq_rel);
    } else {
      // This frame is given up as well: sent without the Gap, it would arrive before the loss that
      // preceded it.
      add_saturating(c.pending, 1);
      c.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (try_send({StemMessage::Kind::Frame, left, right, 0}) != StemSend::Ok) {
    add_saturating(c.pending, 1);
    c.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

StemReceiver::Recv StemReceiver::recv_timeout(StemMessage& out, std::chrono::nanoseconds timeout) {
  if (!ch_) return Recv::Disconnected;
  if (ch_->queue.try_pop(out)) return Recv::Message;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Wakeup& w = ch_->queue.wakeup();
  for (;;) {
    const std::uint32_t seen = w.prepare();
    if (ch_->queue.try_pop(out)) {
      w.done();
      return Recv::Message;
    }
    // Read after `prepare`, so a last sender leaving later changes the word from `seen` and the
    // wait ends early.
    if (ch_->senders.load(std::memory_order_acquire) == 0) {
      w.done();
      // The last sender may have pushed just before leaving.
      return ch_->queue.try_pop(out) ? Recv::Message : Recv::Disconnected;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left.count() > 0) w.wait(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    w.done();
    if (left.count() <= 0) return Recv::Timeout;
  }
}

std::pair<StemSender, StemReceiver> make_stem_channel(std::size_t capacity) {
  auto ch = std::make_shared<StemChannel>(capacity);
  return {StemSender(ch), StemReceiver(ch)};
}

}  // namespace velmora::audio
