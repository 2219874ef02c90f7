/*
 * Keeps helper threads in one registry whose mutex guards the stop flag, the running count and the
 * list of threads. A single condition variable serves both directions: stopping wakes sleeping
 * helpers, and a finishing helper wakes the stopper.
 */
#include "core/shutdown.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::core::shutdown {
namespace {

struct Helper {
  Thread thread;
  // Shared by the registry entry and the thread body, so either may go first.
  std::shared_ptr<std::atomic<bool>> done;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  std::size_t running = 0;
  std::vector<Helper> helpers;
};

// Never destroyed: helpers that outlive the limit may still touch it while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

Result<void> spawn_helper(ThreadOptions options, std::function<void()> body) {
  Registry& r = registry();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(r.mutex);
  // Counted before the thread exists, because a short body could otherwise finish and decrement
  // first. A failed spawn takes it back.
  ++r.running;
  auto spawned = spawn_thread(std::move(options), [body = std::move(body), done] {
    body();
    Registry& reg = registry();
    std::lock_guard inner(reg.mutex);
    done->store(true);
    --reg.running;
    reg.changed.notify_all();
  });
  if (!spawned) {
    --r.running;
    return tl::unexpected(spawned.error());
  }
  r.helpers.push_back(Helper{std::move(*spawned), std::move(done)});
  return {};
}

bool requested() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.stopping;
}

bool sleep_for(std::chrono::nanoseconds duration) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // A finishing helper also notifies `changed`; the predicate sends other sleepers back to wait
  // out their remaining time.
  return !r.changed.wait_for(lock, duration, [&] { return r.stopping; });
}

std::size_t stop_and_join(std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::vector<Helper> helpers;
  std::size_t still_running = 0;
  {
    std::unique_lock lock(r.mutex);
    r.stopping = true;
    r.changed.notify_all();
    r.changed.wait_for(lock, limit, [&] { return r.running == 0; });
    still_running = r.running;
    // Taking the list out lets the joins run without the mutex, which helpers need in order to
    // finish.
    helpers.swap(r.helpers);
  }
  for (auto& h : helpers) {
    // Tested per helper, not from the count: one that ended after the count was taken is still
    // joined, though the return value includes it.
    if (h.done->load()) h.thread.join();
    else h.thread.detach();
  }
  return still_running;
}

}  // namespace velmora::core::shutdown
