#pragma once
// The tools' worker pool: a fixed number of threads draining one shared queue of folders.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora::tools {

/// The number of logical processors the system reports, or 4 when it reports none.
std::size_t default_worker_count();

/// A queue of work items guarded by one mutex, held only while an item is taken from the front.
template <typename T>
class WorkQueue {
 public:
  explicit WorkQueue(std::deque<T> items) : items_(std::move(items)) {}
  std::optional<T> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
};

/// Starts `workers` threads running `body` and waits for all of them. Returns false (after the
/// started threads have ended) when a thread could not be started or a body ended by an exception;
/// both are reported on the error stream.
bool run_worker_pool(std::size_t workers, const std::function<void()>& body);

}  // namespace velmora::tools
