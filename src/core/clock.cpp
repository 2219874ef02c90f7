#include "core/clock.hpp"

#include <time.h>

namespace velmora::core {
namespace {
// The steady clock is never destroyed: a helper thread that is still winding down while the
// process exits may read the clock after static destruction has begun. Constant-initialised, so it
// also serves other objects' static constructors.
union ImmortalSteadyClock {
  constexpr ImmortalSteadyClock() : clock() {}
  ~ImmortalSteadyClock() {}
  SteadyClock clock;
};
constinit ImmortalSteadyClock g_steady;
std::atomic<const MonotonicClock*> g_clock{&g_steady.clock};
}  // namespace

Instant SteadyClock::now() const {
  return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
}

const MonotonicClock& monotonic_clock() { return *g_clock.load(std::memory_order_acquire); }

void set_monotonic_clock(const MonotonicClock* clock) {
  g_clock.store(clock != nullptr ? clock : &g_steady.clock, std::memory_order_release);
}

std::uint64_t whole_millis_between(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::int64_t realtime_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace velmora::core
