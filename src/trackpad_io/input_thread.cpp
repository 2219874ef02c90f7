/*
 * Runs the loop that opens a touch source, reads it until it ends and then looks for another.
 * Within one source, each pass first brings the exclusive grab in line with the wanted mode, then
 * waits briefly for a report and passes completed frames to the handler. Commands and this thread
 * meet in InputShared, where hook_status carries the outcome of the grab and Unknown asks for a
 * new answer. The stop flag is looked at between passes, so ending can take one input wait.
 */
#include "trackpad_io/input_thread.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "platform/touchpad/evdev_touchpad.hpp"
#include "platform/touchpad/replay_source.hpp"
#include "trackpad_io/frame_completer.hpp"

namespace velmora::trackpad_io {
namespace {
constexpr const char* kLog = "velmora::trackpad_io";
}

namespace {

// Sleeps up to `total` in steps of kInputPoll; returns early when the thread is to stop or a
// command waits for a fresh answer.
void default_pause(const InputShared& shared, std::chrono::milliseconds total) {
  // The flags are checked before each step, so 2000 ms becomes up to 20 sleeps of 100 ms and a
  // request waits about one step.
  for (auto left = total; left.count() > 0; left -= kInputPoll) {
    if (shared.stop.load() || shared.hook_status.load() == kHookUnknown) return;
    std::this_thread::sleep_for(std::min(left, kInputPoll));
  }
}

// Reads one open source until it ends or the thread is to stop; returns whether it ended.
bool read_source(InputShared& shared, platform::touchpad::TouchSource& source, const FrameHandler& handle) {
  bool grabbed = false;
  bool applied = !shared.mode_on.load();  // forces the first grab decision below
  // Made anew for each source, so a half-built frame, the button state or finger positions of one
  // pad do not reach the next.
  FrameCompleter completer;
  platform::touchpad::RawReport report;
  while (!shared.stop.load()) {
    // A command that stored Unknown set the mode first, so the mode read after it is current.
    const bool asked = shared.hook_status.load() == kHookUnknown;
    const bool on = shared.mode_on.load();
    if (on != applied) {
      applied = on;
      if (on) {
        grabbed = source.set_grab(true);
        if (!grabbed) {
          core::log::warn(kLog,
                          "trackpad: exclusive grab of the touchpad failed — the cursor will stay live "
                          "while trackpad mode is on (notes still play)");
        }
      } else if (grabbed) {
        source.set_grab(false);
        grabbed = false;
      }
      shared.hook_status.store(grabbed ? kHookHeld : kHookFailed);
    } else if (asked) {
      // The mode has not changed, so the answer comes from the present grab without a new set_grab
      // call, and the exchange writes only while the status is still Unknown. With the mode off
      // the answer is Failed.
      std::uint8_t unknown = kHookUnknown;
      shared.hook_status.compare_exchange_strong(unknown, grabbed ? kHookHeld : kHookFailed);
    }
    const auto status = source.next(report, kInputPoll);
    if (status == platform::touchpad::ReadStatus::End) {
      if (grabbed) source.set_grab(false);
      return true;
    }
    // The mode is read again because it may have changed during the wait; a report skipped here
    // leaves the completer's state as it was.
    if (status != platform::touchpad::ReadStatus::Report || !shared.mode_on.load()) continue;
    if (auto frame = completer.feed(report)) handle(*frame);
  }
  if (grabbed) source.set_grab(false);
  return false;
}

}  // namespace

void trackpad_input_loop(InputShared& shared, const SourceOpener& open, const FrameHandler& handle,
                         const LookPause& pause) {
  std::string last_failure;  // logged once until the pad is found or the reason changes
  while (!shared.stop.load()) {
    auto opened = open();
    if (!opened) {
      if (opened.error() != last_failure) {
        core::log::error(kLog, "trackpad: could not open the touchpad: {} (looking again every {} s)",
                         opened.error(), kLookAgain.count() / 1000);
        last_failure = opened.error();
      }
      shared.set_unreadable_reason(opened.error());
      shared.hook_status.store(kHookFailed);
      if (pause) pause(kLookAgain);
      else default_pause(shared, kLookAgain);
      continue;
    }
    if (!last_failure.empty()) core::log::info(kLog, "trackpad: a touchpad is there now");
    last_failure.clear();
    shared.set_unreadable_reason({});
    // False means stop was set, so the loop ends without reporting a lost pad.
    if (!read_source(shared, **opened, handle)) break;
    shared.hook_status.store(kHookFailed);
    core::log::info(kLog, "trackpad: touchpad input ended — looking for a touchpad again");
    if (pause) pause(kLookAgain);
    else default_pause(shared, kLookAgain);
  }
  core::log::info(kLog, "trackpad: touchpad input thread ended");
}

core::Result<std::unique_ptr<platform::touchpad::TouchSource>> open_default_source() {
  using Source = std::unique_ptr<platform::touchpad::TouchSource>;
  // A variable set to an empty text counts as unset. A replay file that cannot be loaded is
  // returned as an error, with no fallback to a real pad.
  if (const char* replay = std::getenv("VELMORA_TRACKPAD_REPLAY"); replay != nullptr && *replay) {
    auto r = platform::touchpad::ReplaySource::from_file(replay);
    if (!r) return tl::make_unexpected(r.error());
    return Source(std::move(*r));
  }
  auto path = platform::touchpad::find_touchpad();
  if (!path) return tl::make_unexpected(path.error());
  auto pad = platform::touchpad::EvdevTouchpad::open(*path);
  if (!pad) return tl::make_unexpected(pad.error());
  core::log::info(kLog, "trackpad: reading {} ({})", (*pad)->name(), *path);
  return Source(std::move(*pad));
}

}  // namespace velmora::trackpad_io
