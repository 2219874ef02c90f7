#pragma once
// A bounded multi-producer multi-consumer queue for the audio thread: fixed storage allocated at
// construction, lock-free `try_push` / `try_pop` that never block, allocate or free, and a
// receiving wait with a deadline for the consuming thread (a futex; producers only wake it when
// a consumer is actually waiting, so a push costs no system call in the steady state).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

namespace velmora::audio {

/// A wake-up word: consumers wait for it to change, producers bump it. A consumer announces
/// itself before it looks at the queue a last time (`prepare`) and withdraws after its wait
/// (`done`); producers make the wake-up system call only while some consumer is announced.
class Wakeup {
 public:
  /// Called after publishing: wakes the waiting consumers, if any (no system call otherwise).
  void notify() {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) != 0)
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
  }
  std::uint32_t prepare() {
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    return seq_.load(std::memory_order_seq_cst);
  }
  /// Waits until the word differs from `seen` or `timeout` passes (spurious wake-ups allowed).
  void wait(std::uint32_t seen, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0) return;
    timespec ts{static_cast<time_t>(timeout.count() / 1000000000), static_cast<long>(timeout.count() % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
  }
  void done() { waiting_.fetch_sub(1, std::memory_order_seq_cst); }

 private:
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<std::uint32_t> waiting_{0};
};

template <typename T>
class RtQueue {
 public:
  /// Room for at least `capacity` values (rounded up to a power of two, at least 2).
  explicit RtQueue(std::size_t capacity) {
    std::size_t cap = 2;
    while (cap < capacity) cap <<= 1;
    mask_ = cap - 1;
    cells_ = std::make_unique<Cell[]>(cap);
    for (std::size_t i = 0; i < cap; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  RtQueue(const RtQueue&) = delete;
  RtQueue& operator=(const RtQueue&) = delete;

  std::size_t capacity() const { return mask_ + 1; }

  /// Moves `value` in and returns true, or returns false (leaving `value` untouched) when full.
  bool try_push(T& value) {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = std::move(value);
          c.seq.store(pos + 1, std::memory_order_release);
          wake_.notify();
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }
  bool try_push(T&& value) { return try_push(value); }

  /// Moves the oldest value out, or returns false when empty. The cell keeps a default value.
  bool try_pop(T& out) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos + 1);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(c.value);
          c.value = T{};
          c.seq.store(pos + mask_ + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  /// Consumer side (not the audio thread): waits up to `timeout` for a value.
  bool pop_wait(T& out, std::chrono::nanoseconds timeout) {
    if (try_pop(out)) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::uint32_t seen = wake_.prepare();
      if (try_pop(out)) {
        wake_.done();
        return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left.count() > 0) wake_.wait(seen, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      wake_.done();
      if (left.count() <= 0) return false;
    }
  }

  /// Wakes a waiting consumer without a value (used to announce a disconnect).
  void wake() { wake_.notify(); }
  Wakeup& wakeup() { return wake_; }

  /// Approximate number of queued values.
  std::size_t size_approx() const {
    const std::size_t h = head_.load(std::memory_order_acquire), t = tail_.load(std::memory_order_acquire);
    return h >= t ? h - t : 0;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  Wakeup wake_;
};

}  // namespace velmora::audio
