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
  std::atomic<std::uint8_t> hook_status{kHookUnknown};  // written once by the thread's start-up
};

using SourceOpener =
    std::function<core::Result<std::unique_ptr<platform::touchpad::TouchSource>>()>;
/// Processes one frame; false when it could not (no engine or no sink).
using FrameHandler = std::function<bool(const TouchFrame&)>;

/// How long one wait for input lasts before the thread looks at the mode again.
inline constexpr std::chrono::milliseconds kInputPoll{100};

/// The thread body. Opens the source (failure: logged, hook_status 2, return), grabs it when the
/// mode is on (hook_status 1 when that works, else 2 with a warning), then reads until the source
/// ends. Frame times are seconds from the opening of the source.
void trackpad_input_loop(InputShared& shared, const SourceOpener& open, const FrameHandler& handle);

/// The source of the desktop program: the replay file named by VELMORA_TRACKPAD_REPLAY when set,
/// else the first touchpad found in /dev/input.
core::Result<std::unique_ptr<platform::touchpad::TouchSource>> open_default_source();

}  // namespace velmora::trackpad_io
