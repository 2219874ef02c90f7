#pragma once
// Assembles raw touchpad reports into frames and adds each finger's vertical speed.
//
// A report with a contact count above 0 begins a frame that waits for that many contacts (an
// unfinished frame is discarded); reports with a count of 0 or none continue it. Outside a frame, a
// report without a count is a frame on its own and a report with count 0 is an empty frame (its
// contacts are dropped). The completed frame flips y so that 0 is the edge nearest the player.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/touchpad/touch_source.hpp"
#include "trackpad_io/touch_frame.hpp"

namespace velmora::trackpad_io {

using platform::touchpad::RawReport;
using platform::touchpad::ReportContact;

/// A frame being assembled never holds more than this many contacts; a larger count is refused.
inline constexpr std::uint32_t kMaxFrameContacts = 64;

class FrameCompleter {
 public:
  /// Feeds one report; returns the frame it completes, if any. `time` is the report's time in
  /// seconds (every frame completed by one input message carries the same time).
  std::optional<TouchFrame> feed(const RawReport& report);

 private:
  TouchFrame complete(std::vector<ReportContact> contacts, bool button, double time);

  std::vector<ReportContact> pending_;
  std::uint32_t expected_ = 0;
  bool assembling_ = false;
  bool last_button_ = false;
  std::unordered_map<std::uint32_t, std::pair<float, double>> speed_history_;
};

}  // namespace velmora::trackpad_io
