#pragma once
// Recording stems as the audio callback sees them: the message protocol of a stem channel, the
// sending end with its loss counters, the recording tap of a take and the channel that carries
// the master stem's sender to the callback. The stem writer threads (the receiving side) and the
// take session build on this.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/rt_queue.hpp"

namespace velmora::audio {

/// One message on a stem channel: a stereo frame, or a count of frames lost before this point.
struct StemMessage {
  enum class Kind : std::uint8_t { Frame, Gap };
  Kind kind = Kind::Frame;
  float left = 0.0f, right = 0.0f;  ///< Frame
  std::uint32_t frames = 0;         ///< Gap
};

/// Capacity of a stem channel for a take at `rate`: the next power of two at or above
/// max(rate, 1) x 65536 / 48000 (65536 messages at 48000 Hz).
std::size_t stem_channel_capacity(std::uint32_t rate);

/// The shared state of one stem channel.
struct StemChannel {
  explicit StemChannel(std::size_t capacity) : queue(capacity) {}
  RtQueue<StemMessage> queue;
  /// Frames that did not reach the writer and are not yet covered by a Gap message.
  std::atomic<std::uint32_t> pending{0};
  /// Every frame a sender failed to deliver.
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver_alive{true};
};

enum class StemSend { Ok, Full, Disconnected };

/// One stem's sending end. Copies are further sending ends of the same channel (no allocation);
/// the channel disconnects for the writer when the last sending end is gone.
class StemSender {
 public:
  StemSender() = default;
  explicit StemSender(std::shared_ptr<StemChannel> ch) : ch_(std::move(ch)) { add(); }
  StemSender(const StemSender& o) : ch_(o.ch_) { add(); }
  StemSender(StemSender&& o) noexcept : ch_(std::move(o.ch_)) {}
  StemSender& operator=(const StemSender& o) {
    if (this != &o) {
      release();
      ch_ = o.ch_;
      add();
    }
    return *this;
  }
  StemSender& operator=(StemSender&& o) noexcept {
    if (this != &o) {
      release();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ~StemSender() { release(); }

  bool valid() const { return ch_ != nullptr; }
  const StemChannel* channel() const { return ch_.get(); }
  StemChannel* channel() { return ch_.get(); }

  /// Never blocks.
  StemSend try_send(const StemMessage& m) {
    if (!ch_ || !ch_->receiver_alive.load(std::memory_order_acquire)) return StemSend::Disconnected;
    StemMessage copy = m;
    return ch_->queue.try_push(copy) ? StemSend::Ok : StemSend::Full;
  }

  /// The sender contract for one frame: a Gap first while frames are pending, then the Frame;
  /// every frame that cannot be delivered counts in `pending` and `dropped`.
  void send_frame(float left, float right);

 private:
  void add() {
    if (ch_) ch_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (!ch_) return;
    if (ch_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) ch_->queue.wake();
    ch_.reset();
  }
  std::shared_ptr<StemChannel> ch_;
};

/// The receiving end (a stem writer thread).
class StemReceiver {
 public:
  enum class Recv { Message, Timeout, Disconnected };
  StemReceiver() = default;
  explicit StemReceiver(std::shared_ptr<StemChannel> ch) : ch_(std::move(ch)) {}
  StemReceiver(StemReceiver&&) noexcept = default;
  StemReceiver& operator=(StemReceiver&&) noexcept = default;
  ~StemReceiver() {
    if (ch_) ch_->receiver_alive.store(false, std::memory_order_release);
  }
  /// Waits up to `timeout`; Disconnected once every sender is gone and the channel is empty.
  Recv recv_timeout(StemMessage& out, std::chrono::nanoseconds timeout);
  StemChannel* channel() { return ch_.get(); }

 private:
  std::shared_ptr<StemChannel> ch_;
};

/// A new stem channel: its first sending end and its receiving end.
std::pair<StemSender, StemReceiver> make_stem_channel(std::size_t capacity);

/// Stem slots of a take, in this order: main, melody, bass, drums, master.
struct RecordingTap {
  enum Slot : std::size_t { Main = 0, Melody = 1, Bass = 2, Drums = 3, Master = 4 };
  std::array<std::optional<StemSender>, 5> slots;
};

/// The voice engine's side of the tap: the senders of the streams 0, 1, 2 (main, melody, bass),
/// read and written under the voice-manager lock.
struct StreamStemSlots {
  std::array<std::optional<StemSender>, 3> slots;
  bool has_tap = false;
};

/// The recording-tap channel: each message is the new `master` stem sender (or none to remove
/// it). The callback drains it every block and keeps only the newest message.
using TapMessage = std::optional<StemSender>;
struct TapChannel {
  RtQueue<TapMessage> queue{64};
};
using TapChannelPtr = std::shared_ptr<TapChannel>;
inline TapChannelPtr make_tap_channel() { return std::make_shared<TapChannel>(); }

}  // namespace velmora::audio
