#pragma once
// Writes that need a folder's cross-process lock, done by threads that must not wait long for it
// (the main loop). A write whose lock is not free within its short wait is kept, in order behind
// the other writes of its place, and tried again by a helper thread until the lock comes free, so
// a change is never dropped because another program held the folder for a while.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace velmora::core {

class DeferredWrites {
 public:
  /// One try of a write: none when its lock was not free within `wait` (nothing was done), else
  /// the write's own outcome.
  using Attempt = std::function<std::optional<Result<void>>(std::chrono::milliseconds wait)>;

  /// `retry_every`: how often the helper thread tries kept writes again; zero starts no helper
  /// (the owner calls `retry`).
  explicit DeferredWrites(std::chrono::milliseconds retry_every = std::chrono::seconds(1))
      : retry_every_(retry_every) {}
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;

  /// Runs `attempt` after the writes still kept for `place` (a folder), giving the first waiting
  /// one at most `wait`. When `attempt` could not run yet it is kept and the answer is the error
  /// `busy_text` followed by "; the change is kept and written as soon as it is free". Kept
  /// writes of the place that run now and fail are logged under `log_target`.
  Result<void> run(const std::string& place, Attempt attempt, const std::string& busy_text,
                   std::chrono::milliseconds wait, std::string log_target = "velmora::core::files");

  /// Tries every kept write once, without waiting; returns how many are still kept.
  std::size_t retry();
  std::size_t kept() const;

 private:
  struct Kept {
    Attempt attempt;
    std::string log_target;
  };
  // Runs the place's kept writes in order while their locks come (caller holds mutex_).
  void drain(const std::string& place, std::chrono::milliseconds wait);
  void start_helper();  // caller holds mutex_

  const std::chrono::milliseconds retry_every_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Kept>> kept_;
  bool helper_started_ = false;
};

/// The program's queue of kept writes (settings files, instrument.json values), whose helper
/// thread retries every second until the program stops.
DeferredWrites& deferred_writes();

}  // namespace velmora::core
