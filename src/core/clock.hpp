#pragma once
// The monotonic clock. Code that measures time or waits reads it through `monotonic_clock()`, so a
// test can install a ManualClock and move time by hand.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmora::core {

/// Nanoseconds on a monotonic time line with an arbitrary origin.
using Instant = std::chrono::nanoseconds;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

/// The machine's steady clock.
class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override;
};

/// A clock that only moves when told to (tests).
class ManualClock final : public MonotonicClock {
 public:
  explicit ManualClock(Instant start = Instant{0}) : now_(start.count()) {}
  Instant now() const override { return Instant{now_.load(std::memory_order_acquire)}; }
  void advance(Instant by) { now_.fetch_add(by.count(), std::memory_order_acq_rel); }
  void set(Instant at) { now_.store(at.count(), std::memory_order_release); }

 private:
  std::atomic<std::int64_t> now_;
};

/// The process's clock: the steady clock unless a test installed another.
const MonotonicClock& monotonic_clock();
/// Installs `clock` (not owned; must outlive its use) or, with nullptr, the steady clock again.
void set_monotonic_clock(const MonotonicClock* clock);

inline Instant mono_now() { return monotonic_clock().now(); }

/// Whole milliseconds from `from` to `to`, truncated; 0 when `to` is earlier.
std::uint64_t whole_millis_between(Instant from, Instant to);

/// Nanoseconds since 1970-01-01 UTC from the real-time clock.
std::int64_t realtime_now_ns();

}  // namespace velmora::core
