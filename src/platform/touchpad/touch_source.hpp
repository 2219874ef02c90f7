#pragma once
// Sources of raw touchpad reports: the libevdev backend and the replay of recorded reports.
//
// A report is one scan (or part of a scan) of the pad as the device delivers it: the fingers in the
// pad's own orientation (y 0 at the far edge), an optional contact count for pads that spread one
// scan over several reports, and the state of the pad's button. The frame completer of the
// trackpad input assembles reports into frames.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora::platform::touchpad {

/// At most this many fingers are taken from one report; further ones are dropped.
inline constexpr std::size_t kMaxReportContacts = 16;

struct ReportContact {
  std::uint32_t id = 0;
  float x = 0;     // 0..1, 0 at the left edge
  float y = 0;     // 0..1, 0 at the far edge (the pad's own orientation)
  float size = 0;  // 0..1; 0.45 when the pad reports no size; 1.3 for a palm tool
  bool tip = false;
};

struct RawReport {
  std::vector<ReportContact> contacts;
  std::optional<std::uint32_t> contact_count;  // the report's contact count when it has a valid one
  bool button = false;                         // the pad's primary button is down
  double time = 0;                             // seconds since the source was opened, monotonic
};

enum class ReadStatus {
  Report,   // `out` holds the next report
  Timeout,  // nothing arrived in time
  End,      // the source is exhausted or the device went away
};

class TouchSource {
 public:
  virtual ~TouchSource() = default;
  /// Waits up to `timeout` for the next report (input thread only).
  virtual ReadStatus next(RawReport& out, std::chrono::milliseconds timeout) = 0;
  /// Takes the pad for this program alone (true when that worked) or gives it back.
  virtual bool set_grab(bool on) = 0;
};

}  // namespace velmora::platform::touchpad
