#pragma once
// A slot that is filled at most once and then only read (process-wide handles set at start-up).
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace velmora::core {

template <typename T>
class OnceSlot {
 public:
  /// Stores the value when the slot is empty. Returns false, and drops `value`, when it was set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  /// The stored value, or nullptr while the slot is empty. Safe from any thread once set.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  bool is_set() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace velmora::core
