/*
 * Runs one body on several threads and joins them all before it returns, gathering failures from
 * every thread in one atomic flag.
 */
#include "tools/common/worker_pool.hpp"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/common/console.hpp"

namespace velmora::tools {

std::size_t default_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

bool run_worker_pool(std::size_t workers, const std::function<void()>& body) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      // An exception that leaves a thread's function ends the whole program, so it is caught
      // inside; the other workers go on.
      threads.emplace_back([&] {
        try {
          body();
        } catch (const std::exception& e) {
          errln("ERROR: worker stopped: {}\n", e.what());
          ok = false;
        } catch (...) {
          errln("ERROR: worker stopped by an unknown failure\n");
          ok = false;
        }
      });
    } catch (const std::system_error& e) {
      errln("ERROR: could not start worker thread: {}\n", e.what());
      ok = false;
      // Threads already started still do the work and are joined below.
      break;
    }
  }
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace velmora::tools
