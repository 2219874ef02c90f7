#pragma once
// Multi-producer channels, bounded or unbounded.
//
// Senders are copyable; the channel disconnects for the receiver when the last sender is gone
// (queued messages can still be received), and for the senders when the receiver is gone.
// Bounded channels block `send` while full; `try_send` never blocks.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace velmora::core {

enum class SendStatus { Ok, Full, Disconnected };

enum class RecvError { Empty, Timeout, Disconnected };

/// "receiving on an empty channel", "timed out waiting on channel",
/// "receiving on an empty and disconnected channel".
std::string_view recv_error_text(RecvError e);

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  /// Blocks while a bounded channel is full. Disconnected when the receiver is gone.
  SendStatus send(T value) {
    if (!state_) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    if (!state_->receiver_alive) return SendStatus::Disconnected;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return SendStatus::Ok;
  }

  /// Never blocks: Full when a bounded channel holds `capacity` messages. The value is dropped
  /// unless the result is Ok.
  SendStatus try_send(T value) {
    if (!state_) return SendStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::Disconnected;
    if (state_->full()) return SendStatus::Full;
    state_->queue.push_back(std::move(value));
    lock.unlock();
    state_->not_empty.notify_one();
    return SendStatus::Ok;
  }

  bool valid() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->not_empty.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  /// Waits for a message; Disconnected once the queue is empty and every sender is gone.
  tl::expected<T, RecvError> recv() {
    if (!state_) return tl::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return pop_locked(lock);
  }

  tl::expected<T, RecvError> try_recv() {
    if (!state_) return tl::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return tl::unexpected(state_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
    }
    return pop_locked(lock);
  }

  template <typename Rep, typename Period>
  tl::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return tl::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    bool ready = state_->not_empty.wait_for(lock, timeout,
                                            [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!ready) return tl::unexpected(RecvError::Timeout);
    return pop_locked(lock);
  }

  /// Messages queued now.
  std::size_t len() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  tl::expected<T, RecvError> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return tl::unexpected(RecvError::Disconnected);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return value;
  }

  void release() {
    if (!state_) return;
    // Messages still queued are destroyed after the lock is released: a message may own a sender
    // of this same channel, whose release takes the lock again.
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_->not_full.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// capacity 0 makes an unbounded channel.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

}  // namespace velmora::core
