#include "core/deferred_writes.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/shutdown.hpp"

namespace velmora::core {

void DeferredWrites::drain(const std::string& place, std::chrono::milliseconds wait) {
  auto it = kept_.find(place);
  while (it != kept_.end() && !it->second.empty()) {
    Kept& front = it->second.front();
    auto outcome = front.attempt(wait);
    if (!outcome) return;
    if (!*outcome) log::warn(front.log_target, "a kept write into {} failed: {}", place, outcome->error());
    else log::info(front.log_target, "a kept write into {} was done now that the folder is free", place);
    it->second.pop_front();
  }
  if (it != kept_.end()) kept_.erase(it);
}

Result<void> DeferredWrites::run(const std::string& place, Attempt attempt, const std::string& busy_text,
                                 std::chrono::milliseconds wait, std::string log_target) {
  std::lock_guard lock(mutex_);
  drain(place, wait);
  if (kept_.find(place) == kept_.end()) {
    auto outcome = attempt(wait);
    if (outcome) return *outcome;
  }
  // Behind writes that still wait, or itself not free: kept, in order.
  kept_[place].push_back({std::move(attempt), std::move(log_target)});
  start_helper();
  return err(fmt::format("{}; the change is kept and written as soon as it is free", busy_text));
}

std::size_t DeferredWrites::retry() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> places;
  for (const auto& [place, writes] : kept_) places.push_back(place);
  for (const auto& place : places) drain(place, std::chrono::milliseconds(0));
  std::size_t n = 0;
  for (const auto& [place, writes] : kept_) n += writes.size();
  return n;
}

std::size_t DeferredWrites::kept() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [place, writes] : kept_) n += writes.size();
  return n;
}

void DeferredWrites::start_helper() {
  if (helper_started_ || retry_every_.count() <= 0) return;
  helper_started_ = true;
  const auto every = retry_every_;
  auto started = shutdown::spawn_helper({"deferred-writes", 0}, [this, every] {
    while (shutdown::sleep_for(every)) retry();
    // The program stops: one last try, and a word about what could still not be written.
    if (const std::size_t left = retry(); left > 0)
      log::warn("velmora::core::files", "{} kept write(s) not done at exit: their folder is still locked by another program",
                left);
  });
  if (!started) {
    helper_started_ = false;
    log::warn("velmora::core::files", "kept writes cannot be retried ({})", started.error());
  }
}

DeferredWrites& deferred_writes() {
  // Never destroyed: the helper may still run while static objects are destroyed after a stop
  // that did not join it in time.
  static DeferredWrites* queue = new DeferredWrites();
  return *queue;
}

}  // namespace velmora::core
