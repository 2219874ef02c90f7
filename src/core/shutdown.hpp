#pragma once
// Ending the program's long-running helper threads before static destruction begins.
//
// A helper that runs for the whole session (a watchdog, a poller) is started here instead of
// being detached: its waits go through `sleep_for`, which returns at once when the program stops,
// and its loop ends when `requested()` turns true. The program's last step, before `main`
// returns, is `stop_and_join`, so no helper is still running when static objects are destroyed.
#include <chrono>
#include <cstddef>
#include <functional>

#include "core/result.hpp"
#include "core/thread.hpp"

namespace velmora::core::shutdown {

/// Starts `body` on a helper thread that `stop_and_join` joins (any thread).
Result<void> spawn_helper(ThreadOptions options, std::function<void()> body);

/// Whether the program has begun to stop (any thread).
bool requested();

/// Sleeps for `duration`, or less when the program begins to stop; false when it did.
bool sleep_for(std::chrono::nanoseconds duration);

/// Asks every helper to stop and joins each one that has ended within `limit` (counted from the
/// call). Returns how many were still running then; those are left detached.
std::size_t stop_and_join(std::chrono::milliseconds limit);

}  // namespace velmora::core::shutdown
