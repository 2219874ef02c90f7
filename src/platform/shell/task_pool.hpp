#pragma once
// The shell's asynchronous runtime: a fixed set of worker threads that run tasks in arrival order.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/thread.hpp"

namespace velmora::platform::shell {

class TaskPool {
 public:
  /// Starts `workers` threads named "<name>-<n>".
  TaskPool(std::size_t workers, std::string name);
  /// Finishes the queued tasks, then joins the workers.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  /// Queues `task` (any thread); it runs on one of the workers.
  void spawn(std::function<void()> task);

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<core::Thread> threads_;
};

}  // namespace velmora::platform::shell
