// Recorded and live input played through the whole trackpad: source, input thread, frame
// completion, engine, events.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/touchpad/evdev_touchpad.hpp"
#include "platform/touchpad/replay_source.hpp"
#include "trackpad_viz/trackpad_mode.hpp"

namespace velmora::trackpad_viz {
namespace {

class WaitingSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
    return {};
  }
  /// The first `n` events; fails the test when they do not come (a safety net, not a timing test).
  std::vector<std::pair<std::string, nlohmann::json>> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Waits until the input thread has seen its source end (the answer drops to "failed"), as a guard
// against a hung thread, not a timing check.
bool source_ended(TrackpadRuntime& runtime) {
  for (int i = 0; i < 4000 && runtime.shared().hook_status.load() != trackpad_io::kHookFailed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return runtime.shared().hook_status.load() == trackpad_io::kHookFailed;
}

// A pad that plays a recording and then stays plugged in, silent, until the test unplugs it.
class PluggedReplay final : public platform::touchpad::TouchSource {
 public:
  PluggedReplay(std::unique_ptr<platform::touchpad::TouchSource> replay, std::shared_ptr<std::atomic<bool>> unplugged)
      : replay_(std::move(replay)), unplugged_(std::move(unplugged)) {}
  platform::touchpad::ReadStatus next(platform::touchpad::RawReport& out, std::chrono::milliseconds timeout) override {
    if (!played_) {
      const auto status = replay_->next(out, timeout);
      if (status != platform::touchpad::ReadStatus::End) return status;
      played_ = true;
    }
    if (unplugged_->load()) return platform::touchpad::ReadStatus::End;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return platform::touchpad::ReadStatus::Timeout;
  }
  bool set_grab(bool on) override { return replay_->set_grab(on); }

 private:
  std::unique_ptr<platform::touchpad::TouchSource> replay_;
  std::shared_ptr<std::atomic<bool>> unplugged_;
  bool played_ = false;
};

TEST(ReplayPlay, RecordedStrumReachesTheFrontEnd) {
  auto unplugged = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> opens{0};
  TrackpadRuntime runtime([&opens, unplugged]() -> core::Result<std::unique_ptr<platform::touchpad::TouchSource>> {
    if (opens++ > 0) return tl::make_unexpected(std::string("the pad is unplugged"));
    auto r = platform::touchpad::ReplaySource::from_file(VELMORA_TESTDATA_DIR
                                                         "/strum_and_lift.jsonl");
    if (!r) return tl::make_unexpected(r.error());
    return std::unique_ptr<platform::touchpad::TouchSource>(new PluggedReplay(std::move(*r), unplugged));
  });
  WaitingSink sink;
  EXPECT_TRUE(runtime.start_trackpad_mode(&sink, "guitar"));
  sink.wait_for(4);
  unplugged->store(true);
  ASSERT_TRUE(source_ended(runtime));
  runtime.end_input_thread();
  const auto ev = sink.wait_for(0);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& [name, p] : ev) got.emplace_back(p["button"].get<std::string>(), p["down"].get<bool>());
  // S, L, D struck on the sweep (the finger holds the last, D); D ends when the finger lifts.
  const std::vector<std::pair<std::string, bool>> want = {
      {"S", true}, {"L", true}, {"D", true}, {"D", false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(ev[0].second["tid"], -1) << "only the last string's note belongs to the finger";
  EXPECT_EQ(ev[2].second["tid"], 7);
}

TEST(ReplayPlay, VirtualMultiTouchPadThroughLibevdev) {
  const int ufd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
  if (ufd < 0) GTEST_SKIP() << "no /dev/uinput here";
  libevdev* proto = libevdev_new();
  libevdev_set_name(proto, "velmora test touchpad");
  libevdev_enable_property(proto, INPUT_PROP_POINTER);
  libevdev_enable_property(proto, INPUT_PROP_BUTTONPAD);
  input_absinfo slot{0, 0, 4, 0, 0, 0};
  input_absinfo track{0, 0, 65535, 0, 0, 0};
  input_absinfo axis{0, 0, 1000, 0, 0, 10};
  libevdev_enable_event_code(proto, EV_ABS, ABS_X, &axis);
  libevdev_enable_event_code(proto, EV_ABS, ABS_Y, &axis);
  libevdev_enable_event_code(proto, EV_ABS, ABS_MT_SLOT, &slot);
  libevdev_enable_event_code(proto, EV_ABS, ABS_MT_TRACKING_ID, &track);
  libevdev_enable_event_code(proto, EV_ABS, ABS_MT_POSITION_X, &axis);
  libevdev_enable_event_code(proto, EV_ABS, ABS_MT_POSITION_Y, &axis);
  libevdev_enable_event_code(proto, EV_KEY, BTN_LEFT, nullptr);
  libevdev_enable_event_code(proto, EV_KEY, BTN_TOUCH, nullptr);
  libevdev_enable_event_code(proto, EV_KEY, BTN_TOOL_FINGER, nullptr);
  libevdev_uinput* uidev = nullptr;
  const int rc = libevdev_uinput_create_from_device(proto, ufd, &uidev);
  libevdev_free(proto);
  if (rc < 0) {
    ::close(ufd);
    GTEST_SKIP() << "cannot create a virtual pad: " << rc;
  }
  const std::string node = libevdev_uinput_get_devnode(uidev) ? libevdev_uinput_get_devnode(uidev) : "";
  // The device node can appear a moment after creation.
  for (int i = 0; i < 200 && ::access(node.c_str(), R_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    TrackpadRuntime runtime([node]() -> core::Result<std::unique_ptr<platform::touchpad::TouchSource>> {
      auto pad = platform::touchpad::EvdevTouchpad::open(node);
      if (!pad) return tl::make_unexpected(pad.error());
      return std::unique_ptr<platform::touchpad::TouchSource>(std::move(*pad));
    });
    WaitingSink sink;
    EXPECT_TRUE(runtime.start_trackpad_mode(&sink, std::nullopt)) << "the grab holds the pad";
    auto put = [&](unsigned type, unsigned code, int value) {
      libevdev_uinput_write_event(uidev, type, code, value);
    };
    // One finger at x 0.4 and 0.5 from the player, held over a few scans, then lifted.
    put(EV_ABS, ABS_MT_SLOT, 0);
    put(EV_ABS, ABS_MT_TRACKING_ID, 11);
    put(EV_ABS, ABS_MT_POSITION_X, 400);
    put(EV_ABS, ABS_MT_POSITION_Y, 500);
    put(EV_KEY, BTN_TOUCH, 1);
    put(EV_KEY, BTN_TOOL_FINGER, 1);
    put(EV_SYN, SYN_REPORT, 0);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      put(EV_ABS, ABS_MT_POSITION_X, 401 - (i % 2) * 2);
      put(EV_SYN, SYN_REPORT, 0);
    }
    put(EV_ABS, ABS_MT_TRACKING_ID, -1);
    put(EV_KEY, BTN_TOUCH, 0);
    put(EV_KEY, BTN_TOOL_FINGER, 0);
    put(EV_SYN, SYN_REPORT, 0);
    const auto ev = sink.wait_for(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].second["button"], "L");
    EXPECT_EQ(ev[0].second["tid"], 11);
    EXPECT_EQ(ev[0].second["velocity"], 3) << "no touch axes: size 0.45";
    EXPECT_EQ(ev[1].second["down"], false);
    runtime.stop_trackpad_mode();
    libevdev_uinput_destroy(uidev);  // the pad goes away: the thread answers "failed" and looks again
    EXPECT_TRUE(source_ended(runtime));
    runtime.end_input_thread();
  }
  ::close(ufd);
}

}  // namespace
}  // namespace velmora::trackpad_viz
