/*
 * Runs tasks on a fixed set of threads that share one queue guarded by a mutex. A worker sleeps
 * until there is a task or the pool is stopping.
 */
#include "platform/shell/task_pool.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmora::platform::shell {

TaskPool::TaskPool(std::size_t workers, std::string name) {
  for (std::size_t i = 0; i < workers; ++i) {
    auto t = core::spawn_thread({fmt::format("{}-{}", name, i), 0}, [this] { work(); });
    if (t) threads_.push_back(std::move(*t));
    else core::log::error("velmora::platform::shell", "could not start worker {}: {}", i, t.error());
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // An empty queue here means the pool is stopping; tasks still queued at that point are run
      // first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so a long task does not block spawn or the other workers.
    task();
  }
}

}  // namespace velmora::platform::shell
