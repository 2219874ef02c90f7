/*
 * Turns raw reports into complete touch frames. feed() decides whether a report starts, continues
 * or already is a frame, and complete() then derives button edges and speeds by comparing with the
 * previous completed frame, so one instance must see a pad's reports in order.
 */
#include "trackpad_io/frame_completer.hpp"

#include <algorithm>

namespace velmora::trackpad_io {

std::optional<TouchFrame> FrameCompleter::feed(const RawReport& report) {
  std::vector<ReportContact> contacts = report.contacts;
  if (contacts.size() > kMaxFrameContacts) contacts.resize(kMaxFrameContacts);
  // A count beyond what any frame can hold is not a valid count: treat the report as having none.
  std::optional<std::uint32_t> count = report.contact_count;
  if (count && *count > kMaxFrameContacts) count.reset();

  if (count && *count > 0) {
    pending_ = std::move(contacts);
    expected_ = *count;
    assembling_ = true;
  } else if (assembling_) {
    for (auto& c : contacts) {
      // expected_ is at most 64 too, so stopping here still lets the frame complete.
      if (pending_.size() >= kMaxFrameContacts) break;
      pending_.push_back(c);
    }
  } else if (count) {
    return complete({}, report.button, report.time);
  } else {
    return complete(std::move(contacts), report.button, report.time);
  }
  if (pending_.size() < expected_) return std::nullopt;
  assembling_ = false;
  std::vector<ReportContact> done = std::move(pending_);
  // A moved-from vector has an unspecified state, so it is emptied before the next frame.
  pending_.clear();
  return complete(std::move(done), report.button, report.time);
}

TouchFrame FrameCompleter::complete(std::vector<ReportContact> contacts, bool button, double time) {
  TouchFrame frame;
  frame.time = time;
  frame.button_down = button && !last_button_;
  frame.button_up = !button && last_button_;
  last_button_ = button;

  // Forgetting ids missing from this frame makes a returning finger start at speed 0.
  for (auto it = speed_history_.begin(); it != speed_history_.end();) {
    const bool present = std::any_of(contacts.begin(), contacts.end(),
                                     [&](const ReportContact& c) { return c.id == it->first; });
    it = present ? std::next(it) : speed_history_.erase(it);
  }
  frame.contacts.reserve(contacts.size());
  for (const auto& c : contacts) {
    const float y = std::clamp(1.0f - c.y, 0.0f, 1.0f);
    float vy = 0;
    auto h = speed_history_.find(c.id);
    if (h != speed_history_.end() && time - h->second.second > 0) {
      vy = static_cast<float>(static_cast<double>(y - h->second.first) / (time - h->second.second));
    }
    // Stored after the lookup above; an id listed twice in one frame then finds no elapsed time
    // and gets speed 0.
    speed_history_[c.id] = {y, time};
    frame.contacts.push_back(TouchContact{c.id, c.x, y, c.size, vy, c.tip});
  }
  return frame;
}

}  // namespace velmora::trackpad_io
