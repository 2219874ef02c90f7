/*
 * Keeps one process-wide flag that is set by a failed write, never cleared here, and turned into
 * the exit status.
 */
#include "tools/common/write_failures.hpp"

#include <atomic>

namespace velmora::tools {
namespace {
std::atomic<bool> g_failed{false};
}  // namespace

void note_failed_write() { g_failed.store(true, std::memory_order_relaxed); }

bool any_failed_write() { return g_failed.load(std::memory_order_relaxed); }

int run_exit_status() { return any_failed_write() ? 1 : 0; }

}  // namespace velmora::tools
