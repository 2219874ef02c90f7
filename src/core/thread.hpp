#pragma once
// Named threads with a settable stack size.
//
// The full name is kept for logs (`current_thread_name()`); the kernel's copy is cut to 15 bytes
// (on a character boundary), which is all the kernel stores.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <pthread.h>

#include "core/result.hpp"

namespace velmora::core {

/// The stack size a thread gets when none is asked for.
inline constexpr std::size_t kDefaultThreadStack = 2 * 1024 * 1024;

struct ThreadOptions {
  std::string name;            // empty: unnamed
  std::size_t stack_size = 0;  // 0: kDefaultThreadStack
};

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  /// A thread still joinable at destruction is detached.
  ~Thread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  friend Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);
  pthread_t handle_{};
  bool joinable_ = false;
};

/// Starts `body` on a new thread. The error text says why the thread could not be created.
Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body);

/// The full name of the calling thread ("" when unnamed).
const std::string& current_thread_name();

/// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

}  // namespace velmora::core
