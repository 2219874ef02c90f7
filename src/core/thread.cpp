/*
 * Wraps pthreads in a move-only handle and starts named threads. spawn_thread passes the name and
 * body to the new thread in a heap block; thread_main takes that block over, sets the name and
 * then runs the body. joinable_ says whether a handle still has to be joined or detached, and both
 * of those calls clear it.
 */
#include "core/thread.hpp"

#include <cstring>
#include <utility>

namespace velmora::core {
namespace {
thread_local std::string t_thread_name;

struct StartBlock {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* arg) {
  // Takes ownership, so the block is freed once the body has returned.
  std::unique_ptr<StartBlock> start(static_cast<StartBlock*>(arg));
  t_thread_name = start->name;
  if (!start->name.empty()) {
    std::string kernel = kernel_thread_name(start->name);
    pthread_setname_np(pthread_self(), kernel.c_str());
  }
  start->body();
  return nullptr;
}
}  // namespace

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is let go first, since overwriting handle_ would lose the means to
    // join or detach it.
    if (joinable_) detach();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) detach();
}

void Thread::join() {
  if (!joinable_) return;
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) return;
  pthread_detach(handle_);
  joinable_ = false;
}

Result<Thread> spawn_thread(ThreadOptions options, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return err(std::strerror(rc));
  std::size_t stack = options.stack_size == 0 ? kDefaultThreadStack : options.stack_size;
  if (int rc = pthread_attr_setstacksize(&attr, stack); rc != 0) {
    pthread_attr_destroy(&attr);
    return err(std::strerror(rc));
  }
  auto* start = new StartBlock{std::move(options.name), std::move(body)};
  Thread t;
  int rc = pthread_create(&t.handle_, &attr, &thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started to take the block over, so it is still owned here.
    delete start;
    return err(std::strerror(rc));
  }
  t.joinable_ = true;
  return t;
}

const std::string& current_thread_name() { return t_thread_name; }

std::string kernel_thread_name(std::string_view name) {
  // With 14 letters before a two-byte é, index 15 is the continuation byte, so the cut moves back
  // to 14.
  std::size_t cut = name.size() < 15 ? name.size() : 15;
  // Step back over continuation bytes so a multi-byte character is not split.
  if (cut < name.size()) {
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  }
  return std::string(name.substr(0, cut));
}

}  // namespace velmora::core
