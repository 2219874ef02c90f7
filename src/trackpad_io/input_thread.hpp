#pragma once
// The raw touchpad input thread: reads reports from a touch source, completes frames and hands
// each to the frame handler while trackpad mode is on. While the mode is on the pad is grabbed
// exclusively, so the fingers play instead of moving the pointer; while it is off reports are read
// and ignored entirely (no button memory) and the pad is released to the desktop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.hpp"
#include "platform/touchpad/touch_source.hpp"
#include "trackpad_io/touch_frame.hpp"

namespace velmora::trackpad_io {

inline constexpr std::uint8_t kHookUnknown = 0;
inline constexpr std::uint8_t kHookHeld = 1;    // the pad is grabbed: the cursor is held
inline constexpr std::uint8_t kHookFailed = 2;  // no pad, or the grab failed

/// Values shared between the mode commands and the input thread.
struct InputShared {
  std::atomic<bool> mode_on{false};
  /// Held or Failed as the thread last found the pad; a command that wants a fresh answer stores
  /// Unknown (after setting the mode) and the thread answers at once: it grabs or releases an open
  /// pad for the mode, or looks for a pad right away when none is open.
  std::atomic<std::uint8_t> hook_status{kHookUnknown};
  /// Ends the thread (tests and tools; the program's thread runs as long as the program).
  std::atomic<bool> stop{false};

  /// Why no pad can be read (the opener's error), stored before hook_status turns Failed for it;
  /// empty while a pad is open.
  std::string unreadable_reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_;
  }
  void set_unreadable_reason(std::string reason) {
    std::lock_guard lock(reason_mutex_);
    reason_ = std::move(reason);
  }

 private:
  mutable std::mutex reason_mutex_;
  std::string reason_;
};

using SourceOpener =
    std::function<core::Result<std::unique_ptr<platform::touchpad::TouchSource>>()>;
/// Processes one frame; false when it could not (no engine or no sink).
using FrameHandler = std::function<bool(const TouchFrame&)>;

/// How long one wait for input lasts before the thread looks at the mode again.
inline constexpr std::chrono::milliseconds kInputPoll{100};
/// How often the thread looks for a pad while none is open (none found yet, or it went away).
inline constexpr std::chrono::milliseconds kLookAgain{2000};

/// Waits up to the given time before the next look for a pad; may return early. The thread's own
/// wait sleeps in steps of kInputPoll and returns as soon as `stop` is set or a command asks for
/// a fresh answer.
using LookPause = std::function<void(std::chrono::milliseconds)>;

/// The thread body; runs until `shared.stop` is set. Opens the source (a failure is logged when
/// its text is new, hook_status 2, and the thread looks again every kLookAgain), grabs it while
/// the mode is on (hook_status 1 when that works, else 2 with a warning), and reads until the
/// source ends (the pad went away: hook_status 2, and it looks for a pad again). Frame times are
/// seconds from the opening of each source.
void trackpad_input_loop(InputShared& shared, const SourceOpener& open, const FrameHandler& handle,
                         const LookPause& pause = {});

/// The source of the desktop program: the replay file named by VELMORA_TRACKPAD_REPLAY when set,
/// else the first touchpad found in /dev/input.
core::Result<std::unique_ptr<platform::touchpad::TouchSource>> open_default_source();

}  // namespace velmora::trackpad_io
