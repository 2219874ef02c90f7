#include "trackpad_io/input_thread.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "platform/touchpad/evdev_touchpad.hpp"
#include "platform/touchpad/replay_source.hpp"
#include "trackpad_io/frame_completer.hpp"

namespace velmora::trackpad_io {
namespace {
constexpr const char* kLog = "velmora::trackpad_io";
}

void trackpad_input_loop(InputShared& shared, const SourceOpener& open, const FrameHandler& handle) {
  auto opened = open();
  if (!opened) {
    core::log::error(kLog, "trackpad: could not open the touchpad: {}", opened.error());
    shared.hook_status.store(kHookFailed);
    return;
  }
  std::unique_ptr<platform::touchpad::TouchSource> source = std::move(*opened);
  bool grabbed = false;
  if (shared.mode_on.load()) {
    grabbed = source->set_grab(true);
    if (!grabbed) {
      core::log::warn(kLog,
                      "trackpad: exclusive grab of the touchpad failed — the cursor will stay live "
                      "while trackpad mode is on (notes still play)");
    }
  }
  shared.hook_status.store(grabbed ? kHookHeld : kHookFailed);

  FrameCompleter completer;
  platform::touchpad::RawReport report;
  bool applied = shared.mode_on.load();  // the mode the grab was last set for (tried once per change)
  for (;;) {
    const bool on = shared.mode_on.load();
    if (on != applied) {
      applied = on;
      if (on) {
        grabbed = source->set_grab(true);
      } else if (grabbed) {
        source->set_grab(false);
        grabbed = false;
      }
    }
    const auto status = source->next(report, kInputPoll);
    if (status == platform::touchpad::ReadStatus::End) break;
    if (status != platform::touchpad::ReadStatus::Report || !shared.mode_on.load()) continue;
    if (auto frame = completer.feed(report)) handle(*frame);
  }
  if (grabbed) source->set_grab(false);
  core::log::info(kLog, "trackpad: touchpad input ended");
}

core::Result<std::unique_ptr<platform::touchpad::TouchSource>> open_default_source() {
  using Source = std::unique_ptr<platform::touchpad::TouchSource>;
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
