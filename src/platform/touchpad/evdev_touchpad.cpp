/*
 * Finds a multi-touch pad among the event devices and turns its kernel event stream into whole-pad
 * reports. Opening checks the device's capabilities and moves its timestamps to the monotonic
 * clock, which lets `next` subtract the start time taken in the constructor. `next` pulls events
 * through libevdev, which keeps the current slot state as they pass; `build_report` then reads
 * that state rather than the events themselves. The object owns both the descriptor and the
 * libevdev handle from construction on.
 */
#include "platform/touchpad/evdev_touchpad.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::platform::touchpad {
namespace {

// Stands in for the size when the pad has neither touch axis, so such contacts still carry a
// plausible finger size.
constexpr float kNoSize = 0.45f;
// Lies above 1, the cap on measured sizes, so a palm cannot be confused with a large finger.
constexpr float kPalmSize = 1.3f;
#ifndef MT_TOOL_PALM
constexpr int MT_TOOL_PALM = 2;
#endif

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The slot and tracking axes are what `build_report` reads contacts from. Touchscreens offer the
// same axes but carry INPUT_PROP_DIRECT, which rules them out.
bool is_touchpad(libevdev* dev) {
  return libevdev_has_event_code(dev, EV_ABS, ABS_MT_SLOT) &&
         libevdev_has_event_code(dev, EV_ABS, ABS_MT_POSITION_X) &&
         libevdev_has_event_code(dev, EV_ABS, ABS_MT_POSITION_Y) &&
         libevdev_has_event_code(dev, EV_ABS, ABS_MT_TRACKING_ID) &&
         !libevdev_has_property(dev, INPUT_PROP_DIRECT);
}

// Maps a raw axis value onto 0..1: with a range of 1000..5000, 2000 gives 1000 / 4000 = 0.25. A
// missing or empty range gives the middle, 0.5, which also avoids dividing by zero.
float unit(int v, const input_absinfo* info) {
  if (info == nullptr || info->maximum <= info->minimum) return 0.5f;
  const float f = static_cast<float>(static_cast<double>(v - info->minimum) /
                                     static_cast<double>(info->maximum - info->minimum));
  return std::clamp(f, 0.0f, 1.0f);
}

}  // namespace

core::Result<std::string> find_touchpad(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> paths;
  // The error-code overloads keep a missing directory from throwing; a failure at the start or
  // midway ends the loop and is reported below.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("event", 0) == 0) paths.push_back(it->path().string());
  }
  if (ec) return tl::make_unexpected(fmt::format("cannot list {}: {}", dir, ec.message()));
  // Directory order is unspecified, so sorting makes the choice repeatable. It is string order:
  // event10 is tried before event2.
  std::sort(paths.begin(), paths.end());
  bool denied = false;
  for (const auto& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // Remembered rather than returned, because a later device may still open; it only selects
      // the final error message.
      if (errno == EACCES || errno == EPERM) denied = true;
      continue;
    }
    libevdev* dev = nullptr;
    const bool found = libevdev_new_from_fd(fd, &dev) == 0 && is_touchpad(dev);
    // `dev` stays null when libevdev could not be set up. Freeing it does not close the
    // descriptor, hence the separate close.
    if (dev != nullptr) libevdev_free(dev);
    ::close(fd);
    if (found) return path;
  }
  if (denied) {
    return tl::make_unexpected(fmt::format(
        "no touchpad could be opened in {} (permission denied: add the user to the `input` group)",
        dir));
  }
  return tl::make_unexpected(fmt::format("no touchpad found in {}", dir));
}

core::Result<std::unique_ptr<EvdevTouchpad>> EvdevTouchpad::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since the formatting calls that follow may change errno.
    const int err = errno;
    if (err == EACCES || err == EPERM) {
      return tl::make_unexpected(fmt::format(
          "cannot open {}: {} (reading the touchpad needs membership of the `input` group)", path,
          std::strerror(err)));
    }
    return tl::make_unexpected(fmt::format("cannot open {}: {}", path, std::strerror(err)));
  }
  libevdev* dev = nullptr;
  const int rc = libevdev_new_from_fd(fd, &dev);
  if (rc < 0) {
    ::close(fd);
    return tl::make_unexpected(fmt::format("cannot read {}: {}", path, std::strerror(-rc)));
  }
  if (!is_touchpad(dev)) {
    libevdev_free(dev);
    ::close(fd);
    return tl::make_unexpected(fmt::format("{} is not a multi-touch touchpad", path));
  }
  // Event times must share a clock with `start_`; the default is the realtime clock, and the
  // subtraction in `next` would then be meaningless.
  libevdev_set_clock_id(dev, CLOCK_MONOTONIC);
  const char* name = libevdev_get_name(dev);
  return std::unique_ptr<EvdevTouchpad>(new EvdevTouchpad(fd, dev, name ? name : path));
}

EvdevTouchpad::EvdevTouchpad(int fd, libevdev* dev, std::string name)
    : fd_(fd), dev_(dev), name_(std::move(name)), start_(monotonic_seconds()) {}

EvdevTouchpad::~EvdevTouchpad() {
  // The grab is released while handle and descriptor are still valid; the descriptor goes last
  // because libevdev only borrows it.
  if (grabbed_) libevdev_grab(dev_, LIBEVDEV_UNGRAB);
  libevdev_free(dev_);
  ::close(fd_);
}

// Asking for the state already held succeeds without a device call. `grabbed_` changes only on
// success, so the destructor releases exactly what was taken.
bool EvdevTouchpad::set_grab(bool on) {
  if (on == grabbed_) return true;
  const int rc = libevdev_grab(dev_, on ? LIBEVDEV_GRAB : LIBEVDEV_UNGRAB);
  if (rc == 0) grabbed_ = on;
  return rc == 0;
}

void EvdevTouchpad::build_report(RawReport& out, double time) const {
  // Clears contacts left over from the caller's previous report.
  out = RawReport{};
  out.time = time;
  out.button = libevdev_get_event_value(dev_, EV_KEY, BTN_LEFT) != 0;
  const input_absinfo* ax = libevdev_get_abs_info(dev_, ABS_MT_POSITION_X);
  const input_absinfo* ay = libevdev_get_abs_info(dev_, ABS_MT_POSITION_Y);
  const input_absinfo* major = libevdev_get_abs_info(dev_, ABS_MT_TOUCH_MAJOR);
  const input_absinfo* minor = libevdev_get_abs_info(dev_, ABS_MT_TOUCH_MINOR);
  const bool has_major = major != nullptr && major->maximum > 0;
  const bool has_minor = minor != nullptr && minor->maximum > 0;
  const bool has_tool = libevdev_has_event_code(dev_, EV_ABS, ABS_MT_TOOL_TYPE);
  // At least 1, because the touch sizes are divided by it below.
  const float xrange = ax ? static_cast<float>(std::max(ax->maximum - ax->minimum, 1)) : 1.0f;
  const float yrange = ay ? static_cast<float>(std::max(ay->maximum - ay->minimum, 1)) : 1.0f;
  // libevdev returns -1 for a device without slots, which becomes zero passes here.
  const int slots = std::clamp(libevdev_get_num_slots(dev_), 0, 64);
  for (int s = 0; s < slots && out.contacts.size() < kMaxReportContacts; ++s) {
    const int tracking = libevdev_get_slot_value(dev_, static_cast<unsigned>(s), ABS_MT_TRACKING_ID);
    // A negative tracking id marks a slot with no finger in it.
    if (tracking < 0) continue;
    ReportContact c;
    c.id = static_cast<std::uint32_t>(tracking);
    c.tip = true;
    c.x = unit(libevdev_get_slot_value(dev_, static_cast<unsigned>(s), ABS_MT_POSITION_X), ax);
    c.y = unit(libevdev_get_slot_value(dev_, static_cast<unsigned>(s), ABS_MT_POSITION_Y), ay);
    if (has_major || has_minor) {
      const float w = has_major ? static_cast<float>(std::max(
                                      0, libevdev_get_slot_value(dev_, s, ABS_MT_TOUCH_MAJOR)))
                                : 0.0f;
      // Without a minor axis the touch counts as round. With ranges 4000 by 2000 and a major of
      // 400, the size is max(0.1, 0.2) = 0.2.
      const float h = has_minor ? static_cast<float>(std::max(
                                      0, libevdev_get_slot_value(dev_, s, ABS_MT_TOUCH_MINOR)))
                                : w;
      c.size = std::max(std::min(w / xrange, 1.0f), std::min(h / yrange, 1.0f));
    } else {
      c.size = kNoSize;
    }
    // Comes after the measured size so that the palm value replaces it.
    if (has_tool && libevdev_get_slot_value(dev_, s, ABS_MT_TOOL_TYPE) == MT_TOOL_PALM) {
      c.size = kPalmSize;
    }
    out.contacts.push_back(c);
  }
}

ReadStatus EvdevTouchpad::next(RawReport& out, std::chrono::milliseconds timeout) {
  unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
  bool waited = false;
  for (;;) {
    input_event ev{};
    const int rc = libevdev_next_event(dev_, flags, &ev);
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      // SYN_DROPPED: drain the resync events; libevdev then holds the device's true state.
      flags = LIBEVDEV_READ_FLAG_SYNC;
      continue;
    }
    // No event is pending. In sync mode this marks the end of the resync; in normal mode it means
    // waiting for the device.
    if (rc == -EAGAIN) {
      if (flags == LIBEVDEV_READ_FLAG_SYNC) {
        // Resync finished: report the state as it now is.
        flags = LIBEVDEV_READ_FLAG_NORMAL;
        // No SYN_REPORT stamp belongs to this state, so the current time is used, on the same
        // scale as event times.
        build_report(out, monotonic_seconds() - start_);
        return ReadStatus::Report;
      }
      if (waited) return ReadStatus::Timeout;
      pollfd p{fd_, POLLIN, 0};
      const int pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
      // A signal interrupted the wait; the loop tries again with the full timeout.
      if (pr < 0 && errno == EINTR) continue;
      // An error or hang-up, such as an unplugged pad, ends the source.
      if (pr < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return ReadStatus::End;
      waited = pr == 0;
      if (pr == 0) return ReadStatus::Timeout;
      continue;
    }
    if (rc < 0) return ReadStatus::End;
    // Resync events have already updated libevdev's state; reporting midway would show a
    // half-restored set of fingers.
    if (flags == LIBEVDEV_READ_FLAG_SYNC) continue;
    // Other events only change libevdev's state; SYN_REPORT closes a consistent frame.
    if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
      const double t = static_cast<double>(ev.input_event_sec) +
                       static_cast<double>(ev.input_event_usec) * 1e-6 - start_;
      // An event stamped before `start_` would give a negative time. With a start of 100.0, a
      // stamp of 105.25 gives 5.25 and one of 99.9 gives 0.
      build_report(out, std::max(0.0, t));
      return ReadStatus::Report;
    }
  }
}

}  // namespace velmora::platform::touchpad
