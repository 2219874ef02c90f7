/*
 * Turns touch frames into gesture items such as note-ons and autospread hits.
 * trackpad_engine_step() handles one frame: autospread has its own path, while the other modes
 * first update the finger table, button latch and modifier, then run the surface of the current
 * mode, and at the end handle lifted fingers and drop them. State between frames lives in the
 * TrackpadEngine passed in, where fingers are found again by contact id. Frames must come in time
 * order, because strike ages, waits and idle gaps are differences of frame times.
 */
#include "trackpad_viz/engine.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::trackpad_viz {
namespace {

constexpr float kPalmSize = 1.3f;
constexpr float kMinStrikeSize = 0.15f;
constexpr double kMinStrikeAge = 0.008;
constexpr double kIdleReset = 1.5;
constexpr double kOrientationForget = 5.0;
constexpr double kLoneAfter = 1.0;
constexpr float kModifierX = 0.1f;
constexpr float kModifierY = 0.13333334f;
constexpr int kHoldFrames = 12;
constexpr float kHoldSize = 0.62f;

bool in_frame(const TouchFrame& frame, std::uint32_t id) {
  for (const auto& c : frame.contacts) {
    if (c.id == id) return true;
  }
  return false;
}

const TouchContact* contact_of(const TouchFrame& frame, std::uint32_t id) {
  for (const auto& c : frame.contacts) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

// At least one string keeps the position arithmetic valid, and at most 7 matches the slots
// slot_note() knows: 0 gives 1 and 200 gives 7.
int clamped_strings(std::uint8_t count) { return std::clamp<int>(count, 1, 7); }

// Learns the hand orientation from a movement vector while it may be (re)learned.
void learn_orientation(TrackpadEngine& e, float dx, float dy) {
  if (std::sqrt(dx * dx + dy * dy) <= 0.0001f) return;
  if (e.orientation != 2 && !e.fresh) return;
  // x and y changing in the same direction give 1, opposite directions give 0: (0.1, 0.2) gives 1
  // and (-0.1, 0.2) gives 0. A purely vertical or horizontal move has product 0 and gives 1.
  e.orientation = dx * dy >= 0 ? 1 : 0;
  e.fresh = false;
}

// A palm is a large contact near the player's edge, on the left for orientation 0 and on the right
// for 1 and for the still unlearned 2.
bool is_palm(const TrackpadEngine& e, const TouchContact& c) {
  if (c.y > 0.18f || c.size < kPalmSize) return false;
  return e.orientation == 0 ? c.x <= 0.18f : c.x >= 0.82f;
}

// Palm mute for both guitar modes; returns the ids of the palms of this frame.
std::vector<std::uint32_t> palm_mute(TrackpadEngine& e, const TouchFrame& frame) {
  std::vector<std::uint32_t> palms;
  for (const auto& c : frame.contacts) {
    auto it = e.touches.find(c.id);
    if (it == e.touches.end() || it->second.corner) continue;
    if (!is_palm(e, c)) continue;
    // Marking it struck keeps the contact from plucking later if it shrinks below palm size, and
    // clearing keyed stops it from pulling a string to its position.
    it->second.struck = true;
    it->second.keyed = false;
    it->second.state = kStateMute;
    palms.push_back(c.id);
  }
  return palms;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::uint8_t level_with_modifier(float size, bool modifier) {
  return modifier ? 1 : level_from_size(size);
}

}  // namespace

std::uint8_t announced_code(std::uint8_t mode) {
  switch (mode) {
    case kModeAutospread: return 3;
    case kModeGuitar: return 1;
    case kModeFingerpick: return 2;
    default: return 0;
  }
}

// Slots 0 to 3 and 4 to 6 form two groups, told apart by the first field. Slot 5 gives 1 and
// button 2; slot 9 is taken as 6 and gives 1 and button 3.
NoteIdentity slot_note(std::int32_t slot, std::uint8_t cmd, std::uint8_t level) {
  static constexpr std::uint8_t kButtons[7] = {0, 1, 2, 3, 1, 2, 3};
  const std::int32_t s = std::clamp<std::int32_t>(slot, 0, 6);
  return NoteIdentity{static_cast<std::uint8_t>(s >= 4 ? 1 : 0), cmd, kButtons[s], level};
}

std::uint8_t level_from_size(float size) {
  if (size >= 0.8f) return 1;
  if (size >= 0.54f) return 2;
  if (size >= 0.3f) return 3;
  return 4;
}

// Kinds 1 and 2 are also given to places outside the corners, so they mean a corner only together
// with in_switch_corner().
std::uint8_t corner_kind_of(float x, float y) {
  if (x <= 0.08f) return y <= 0.08f ? 3 : 1;
  return (x >= 0.92f && y <= 0.08f) ? 4 : 2;
}

bool in_switch_corner(float x, float y) {
  return (x <= 0.08f && y >= 0.92f) || (x >= 0.92f && y >= 0.92f) || (x >= 0.92f && y <= 0.08f);
}

TrackpadEngine trackpad_engine_new(std::uint8_t mode) {
  if (mode > kModeFingerpick) mode = kModePiano;
  TrackpadEngine e;
  set_piano_submode(e, mode);
  e.announced_mode = announced_code(mode);
  return e;
}

void set_piano_submode(TrackpadEngine& e, std::uint8_t mode) {
  // Only a change into or out of autospread clears the fingers, because the two sides track them
  // in separate maps; a finger still down afterwards counts as new.
  if (mode != e.mode && (mode == kModeAutospread || e.mode == kModeAutospread)) {
    e.touches.clear();
    e.auto_touches.clear();
    e.key_memory.clear();
    e.held_contact = -1;
    e.pending_contact = kNoPending;
    e.modifier_down = false;
    e.release_memo = false;
  }
  e.mode = mode;
}

// Each finger strikes at most once between landing and lifting, and its release repeats the zone
// and level stored at the strike. Releases go ahead of new hits, so a zone left by one finger and
// hit by another in the same frame gets its up before its down.
std::vector<GestureItem> autospread_step(TrackpadEngine& e, const TouchFrame& frame) {
  std::vector<GestureItem> ups;
  std::vector<GestureItem> downs;
  for (auto it = e.auto_touches.begin(); it != e.auto_touches.end();) {
    if (in_frame(frame, it->first)) {
      ++it;
      continue;
    }
    if (it->second.fired) {
      ups.emplace_back(AutospreadHit{false, it->second.zone, it->second.level, it->first});
    }
    it = e.auto_touches.erase(it);
  }
  const double now = frame.time;
  for (const auto& c : frame.contacts) {
    auto [it, inserted] = e.auto_touches.try_emplace(c.id, AutoTouch{now, false, 0, 0});
    AutoTouch& t = it->second;
    // The size and age tests are negated so that a NaN fails them and cannot strike.
    if (t.fired || !c.tip || !(c.size >= kMinStrikeSize) || !(c.size < kPalmSize) ||
        !(now - t.first_seen >= kMinStrikeAge)) {
      continue;
    }
    const int column = std::min(7, static_cast<int>(8.0f * std::clamp(c.x, 0.0f, 1.0f)));
    const int row = std::min(2, static_cast<int>(3.0f * std::clamp(c.y, 0.0f, 1.0f)));
    t.fired = true;
    // Zones run from 1 to 24, three to a column: x 0.5 and y 0.5 give column 4, row 1 and zone 1 +
    // 12 + 1 = 14.
    t.zone = static_cast<std::uint8_t>(row + 3 * column + 1);
    t.level = level_from_size(c.size);
    downs.emplace_back(AutospreadHit{true, t.zone, t.level, c.id});
  }
  ups.insert(ups.end(), downs.begin(), downs.end());
  return ups;
}

std::vector<float> strum_string_positions(std::uint8_t string_count) {
  const int n = clamped_strings(string_count);
  std::vector<float> pos(n);
  if (n == 1) {
    pos[0] = 0.5f;
  } else {
    // Four strings lie at 0.15, 0.383, 0.617 and 0.85. One string is handled apart, since n - 1
    // would divide by zero.
    for (int i = 0; i < n; ++i) pos[i] = 0.15f + 0.7f * static_cast<float>(i) / static_cast<float>(n - 1);
  }
  return pos;
}

void guitar_strum(TrackpadEngine& e, const TouchFrame& frame, std::vector<GestureItem>& out) {
  const double now = frame.time;
  const auto palms = palm_mute(e, frame);
  const TouchContact* strummer = nullptr;
  for (const auto& c : frame.contacts) {
    auto it = e.touches.find(c.id);
    if (it == e.touches.end() || it->second.corner || contains(palms, c.id)) continue;
    if (strummer == nullptr || c.size > strummer->size) strummer = &c;
  }
  if (strummer == nullptr) return;
  TouchState& s = e.touches.at(strummer->id);
  s.struck = true;
  const float prev = s.prev_pos.y;
  const float cur = s.pos.y;
  // Looks 0.012 s ahead, by at most 0.2 in y. The next step uses this only to lengthen the
  // movement: from 0.3 to 0.4 at speed 10 the path reaches 0.52, while a speed against the
  // movement changes nothing.
  const float predicted = cur + std::clamp(s.vy * 0.012f, -0.2f, 0.2f);
  const float reach = prev > cur ? std::min(cur, predicted) : std::max(cur, predicted);
  const float lo = std::min(prev, reach);
  const float hi = std::max(prev, reach);
  const auto strings = strum_string_positions(e.string_count);
  std::vector<int> crossed;
  for (int i = 0; i < static_cast<int>(strings.size()); ++i) {
    if (strings[i] > lo && strings[i] < hi) crossed.push_back(i);
  }
  if (prev > reach) std::reverse(crossed.begin(), crossed.end());
  if (crossed.empty()) return;
  learn_orientation(e, s.pos.x - s.prev_pos.x, s.pos.y - s.prev_pos.y);
  e.strike_times[7] = now;
  const std::uint8_t level = s.down_x < 0.25f ? 1 : s.down_x < 0.5f ? 2 : s.down_x < 0.75f ? 3 : 4;
  for (int i : crossed) {
    // The look-ahead can cover a string before the finger passes it, and the next frame then finds
    // it crossed again; this wait keeps that from sounding twice.
    if (now - e.strike_times[i] < 0.08) continue;
    e.strike_times[i] = now;
    const NoteIdentity note = slot_note(i, 0, level);
    out.emplace_back(NoteOn{note});
    s.state = kStateStruck;
    s.identity = note;
  }
}

void fingerpick(TrackpadEngine& e, const TouchFrame& frame, bool modifier,
                std::vector<GestureItem>& out) {
  const double now = frame.time;
  const auto palms = palm_mute(e, frame);
  if (now - e.strike_times[7] > 5.0) e.pluck_trail.clear();
  const int n = clamped_strings(e.string_count);
  std::vector<float> pos(n);
  for (int i = 0; i < n; ++i) pos[i] = (static_cast<float>(i) + 0.5f) / static_cast<float>(n);

  // Fingers resting on strings pull them to where they rest (ascending id; the later wins).
  std::vector<const TouchContact*> by_id;
  for (const auto& c : frame.contacts) by_id.push_back(&c);
  std::stable_sort(by_id.begin(), by_id.end(),
                   [](const TouchContact* a, const TouchContact* b) { return a->id < b->id; });
  std::vector<const TouchContact*> resting;
  for (const TouchContact* c : by_id) {
    auto it = e.touches.find(c->id);
    if (it == e.touches.end() || !it->second.keyed || it->second.slot < 0) continue;
    resting.push_back(c);
    if (it->second.slot < n) pos[it->second.slot] = std::clamp(c->y, 0.0f, 1.0f);
  }
  // Keeps the strings in order and 0.03 apart, as the midpoints in string_at() need. With four
  // strings, a finger holding string 0 at 0.5 pushes string 1 from 0.375 to 0.53.
  for (int i = 1; i < n; ++i) pos[i] = std::max(pos[i], pos[i - 1] + 0.03f);
  for (int i = n - 1; i >= 1; --i) pos[i - 1] = std::min(pos[i - 1], pos[i] - 0.03f);

  // String i owns y from the midpoint with string i - 1 (inclusive) to the midpoint with string
  // i + 1 (exclusive); below the first band is string 0, above the last the top string.
  auto string_at = [&](float y) {
    for (int i = 0; i + 1 < n; ++i) {
      const float hi = std::clamp((pos[i] + pos[i + 1]) / 2, 0.0f, 1.0f);
      if (y < hi) return i;
    }
    return n - 1;
  };

  if (resting.size() >= 2) {
    const TouchContact* low = resting[0];
    const TouchContact* high = resting[0];
    for (const TouchContact* c : resting) {
      if (c->y < low->y) low = c;
      if (c->y > high->y) high = c;
    }
    learn_orientation(e, high->x - low->x, high->y - low->y);
  }

  auto side_of = [](float x) -> std::int8_t { return x < 0.2f ? -1 : x > 0.8f ? 1 : 0; };
  auto cmd_of = [](std::int8_t side) -> std::uint8_t { return side < 0 ? 2 : side > 0 ? 1 : 0; };

  for (const auto& c : frame.contacts) {
    auto it = e.touches.find(c.id);
    if (it == e.touches.end() || it->second.corner || contains(palms, c.id)) continue;
    TouchState& s = it->second;
    if (!s.struck) {
      // tip_seen is first set on a finger's second frame, so a finger cannot pluck in the frame it
      // appears. One that fails a test is tried again next frame.
      if (!s.tip_seen || !(c.size >= kMinStrikeSize) || !(now - s.start_time >= kMinStrikeAge)) {
        continue;
      }
      const int string = string_at(c.y);
      const std::int8_t side = side_of(c.x);
      const std::uint8_t level = level_with_modifier(c.size, modifier);
      const NoteIdentity note = slot_note(string, cmd_of(side), level);
      out.emplace_back(NoteOn{note});
      s.struck = true;
      s.keyed = true;
      s.slot = string;
      s.side = side;
      s.pluck_level = level;
      s.state = kStateStruck;
      s.identity = note;
      if (side == 0) {
        e.pluck_trail.push_back(Vec2{c.x, c.y});
        if (e.pluck_trail.size() > 4) e.pluck_trail.erase(e.pluck_trail.begin());
        if (e.pluck_trail.size() >= 2) {
          learn_orientation(e, e.pluck_trail.back().x - e.pluck_trail.front().x,
                            e.pluck_trail.back().y - e.pluck_trail.front().y);
        }
      }
      e.strike_times[7] = now;
    } else if (s.keyed && s.slot >= 0) {
      const std::int8_t side = side_of(c.x);
      // Sliding from the middle to a side sounds the held string again at the pluck's level. As
      // side is updated on each frame, the finger must return to the middle before it can do so
      // again.
      if (side != 0 && s.side == 0) {
        const NoteIdentity note = slot_note(s.slot, cmd_of(side), s.pluck_level);
        out.emplace_back(NoteOn{note});
        s.state = kStatePlucked;
        s.identity = note;
        e.strike_times[7] = now;
      }
      s.side = side;
    }
  }
}

std::vector<GestureItem> trackpad_engine_step(TrackpadEngine& e, const TouchFrame& frame) {
  if (e.mode == kModeAutospread) return autospread_step(e, frame);
  const double now = frame.time;
  const bool has_contacts = !frame.contacts.empty();
  std::vector<GestureItem> out;

  // Idle measure.
  float weight = 0;
  if (has_contacts) {
    // Entry 8 holds the time of the last frame with contacts, so the gap must be read before it is
    // renewed further down. A gap of 0.6 s gives weight 1 - 0.6 / 1.5 = 0.6.
    const double gap = now - e.strike_times[8];
    weight = static_cast<float>(1.0 - std::clamp(gap / kIdleReset, 0.0, 1.0));
    if (std::isnan(weight)) weight = 0;
    if (gap >= kIdleReset) {
      e.key_memory.clear();
      e.held_contact = -1;
      e.pending_contact = kNoPending;
    }
    if (gap > kOrientationForget) e.fresh = true;
  }

  // Interior test.
  for (const auto& c : frame.contacts) {
    if (!in_switch_corner(c.x, c.y)) {
      e.last_interior_time = now;
      break;
    }
  }
  // A finger elsewhere on the pad has just set last_interior_time to now, so this holds only for a
  // single finger in a switch corner after 1 s without contacts outside those corners.
  const bool lone = frame.contacts.size() == 1 && now - e.last_interior_time >= kLoneAfter;

  // Touch tracking.
  for (const auto& c : frame.contacts) {
    const std::uint8_t kind = corner_kind_of(c.x, c.y);
    const bool switch_corner = in_switch_corner(c.x, c.y);
    auto it = e.touches.find(c.id);
    if (it == e.touches.end()) {
      TouchState s;
      s.start_time = now;
      s.pos = s.prev_pos = Vec2{c.x, c.y};
      s.vy = c.vy;
      s.down_x = c.x;
      s.weight = weight;
      s.corner_kind = kind;
      // Corner kind 4 overlaps the right palm area, so a palm-sized contact there is no corner
      // touch. One that grows to palm size later loses the mark below, which lets palm_mute()
      // consider it.
      s.corner = lone && switch_corner && (kind != 4 || c.size < kPalmSize);
      e.touches.emplace(c.id, s);
    } else {
      TouchState& s = it->second;
      s.prev_pos = s.pos;
      s.pos = Vec2{c.x, c.y};
      s.vy = c.vy;
      if (c.tip) s.tip_seen = true;
      if (s.corner && s.corner_kind == 4 && c.size >= kPalmSize) s.corner = false;
    }
  }
  if (has_contacts) e.strike_times[8] = now;

  // Newest finger.
  const std::pair<const std::uint32_t, TouchState>* newest = nullptr;
  for (const auto& entry : e.touches) {
    if (newest == nullptr || entry.second.start_time >= newest->second.start_time) newest = &entry;
  }

  // Button latch.
  if (e.pending_contact != kNoPending &&
      (frame.button_up || !in_frame(frame, e.pending_contact))) {
    e.pending_contact = kNoPending;
  }
  if (frame.button_down && !frame.button_up && newest != nullptr) {
    e.pending_contact = newest->first;
    e.click_frames = 1;
  } else if (e.pending_contact != kNoPending) {
    ++e.click_frames;
  }
  if (e.pending_contact != kNoPending) {
    const TouchContact* p = contact_of(frame, e.pending_contact);
    // The newest finger may have lifted in the very frame the button went down, since lifted
    // fingers leave e.touches only at the end; then no contact is found. Once held, a finger acts
    // as the modifier until it lifts, even after the button is released.
    if (p != nullptr && e.click_frames >= kHoldFrames && p->size >= kHoldSize) {
      e.held_contact = static_cast<std::int32_t>(e.pending_contact);
      e.pending_contact = kNoPending;
    }
  }
  if (e.held_contact != -1 && !in_frame(frame, static_cast<std::uint32_t>(e.held_contact))) {
    e.held_contact = -1;
  }

  // Modifier.
  e.modifier_down = false;
  for (const auto& c : frame.contacts) {
    if (c.x < kModifierX && c.y < kModifierY && c.size < kPalmSize) e.modifier_down = true;
  }
  const bool modifier = e.modifier_down || e.held_contact != -1;

  if (has_contacts) {
    if (e.mode == kModePiano) piano_surface(e, frame, modifier, out);
    else if (e.mode == kModeGuitar) guitar_strum(e, frame, out);
    else if (e.mode == kModeFingerpick) fingerpick(e, frame, modifier, out);
  }

  // Corner taps of fingers lifted now.
  for (const auto& [id, s] : e.touches) {
    // A tap counts on lifting and changes the mode from the next frame, since this frame's surface
    // has already run. Until an orientation is learned, either far corner toggles; kind 4 matches
    // nothing here.
    if (!s.corner || in_frame(frame, id)) continue;
    const std::uint8_t k = s.corner_kind;
    const bool switch_kind = (e.orientation == 0 && k == 2) || (e.orientation == 1 && k == 1) ||
                             (e.orientation == 2 && (k == 1 || k == 2));
    if (switch_kind && (e.mode == kModeGuitar || e.mode == kModeFingerpick)) {
      e.mode = e.mode == kModeGuitar ? kModeFingerpick : kModeGuitar;
    }
  }

  if (e.mode == kModePiano) piano_release_pass(e, frame);

  // Lifted fingers are dropped last because the corner taps above still need their state.
  for (auto it = e.touches.begin(); it != e.touches.end();) {
    if (in_frame(frame, it->first)) ++it;
    else it = e.touches.erase(it);
  }
  return out;
}

}  // namespace velmora::trackpad_viz
