#pragma once
// The touchpad through libevdev: finds the pad among /dev/input/event*, reads its multi-touch
// slots and turns every SYN_REPORT into one report holding all fingers on the pad.
//
// Coordinates are mapped onto 0..1 from the axis ranges (y 0 at the far edge, as the pad reports
// it); size is the larger of touch major / x range and touch minor / y range, capped at 1, or 0.45
// when the pad has no touch axes. A contact whose tool type is a palm is reported with size 1.3,
// so the engine's palm rules see it; a merely large touch stays within 0..1 and plays as a strong
// finger. After SYN_DROPPED the state is resynchronised before the next report is built.
// Reading /dev/input needs membership of the `input` group.
#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/touchpad/touch_source.hpp"

struct libevdev;

namespace velmora::platform::touchpad {

/// The event device path of the first touchpad found, or why none could be opened.
core::Result<std::string> find_touchpad(const std::string& dir = "/dev/input");

class EvdevTouchpad final : public TouchSource {
 public:
  /// Opens `path` (a multi-touch pad with position axes); the error names the path and the cause.
  static core::Result<std::unique_ptr<EvdevTouchpad>> open(const std::string& path);
  ~EvdevTouchpad() override;
  EvdevTouchpad(const EvdevTouchpad&) = delete;
  EvdevTouchpad& operator=(const EvdevTouchpad&) = delete;

  ReadStatus next(RawReport& out, std::chrono::milliseconds timeout) override;
  bool set_grab(bool on) override;

  const std::string& name() const { return name_; }

 private:
  EvdevTouchpad(int fd, libevdev* dev, std::string name);
  void build_report(RawReport& out, double time) const;

  int fd_;
  libevdev* dev_;
  std::string name_;
  double start_ = 0;
  bool grabbed_ = false;
};

}  // namespace velmora::platform::touchpad
