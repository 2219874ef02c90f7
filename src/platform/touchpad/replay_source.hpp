#pragma once
// A touch source that replays recorded reports, one JSON object per line:
//
//   {"t": 0.016, "button": false, "count": 2,
//    "contacts": [{"id": 1, "x": 0.4, "y": 0.5, "size": 0.5, "tip": true}]}
//
// "t" is the report time in seconds (non-decreasing), "count" the optional contact count, "button"
// (default false) the pad's button; per contact "id" and "x", "y" (0..1, y 0 at the far edge) are
// required, "size" defaults to 0.45 and "tip" to true. Empty lines and lines starting with "#" are
// skipped. Used by tests and on machines without a touchpad.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/touchpad/touch_source.hpp"

namespace velmora::platform::touchpad {

/// Longest line and largest file a replay accepts.
inline constexpr std::size_t kMaxReplayLine = 64 * 1024;
inline constexpr std::size_t kMaxReplayBytes = 16 * 1024 * 1024;

/// Parses one line; the error names what is wrong.
core::Result<RawReport> parse_replay_line(std::string_view line);

class ReplaySource final : public TouchSource {
 public:
  /// `grab_works` is what set_grab(true) answers.
  explicit ReplaySource(std::vector<RawReport> reports, bool grab_works = true);

  /// Reads and parses a whole recording; errors carry the line number.
  static core::Result<std::unique_ptr<ReplaySource>> from_text(std::string_view text,
                                                               bool grab_works = true);
  static core::Result<std::unique_ptr<ReplaySource>> from_file(const std::string& path,
                                                               bool grab_works = true);

  ReadStatus next(RawReport& out, std::chrono::milliseconds timeout) override;
  bool set_grab(bool on) override;

  bool grabbed() const { return grabbed_; }

 private:
  std::vector<RawReport> reports_;
  std::size_t next_ = 0;
  bool grab_works_;
  bool grabbed_ = false;
};

}  // namespace velmora::platform::touchpad
