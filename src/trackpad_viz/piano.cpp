// Piano surface: the column layout that follows where the fingers land, strikes and releases.
#include <algorithm>
#include <cmath>
#include <optional>

#include "trackpad_viz/engine.hpp"

namespace velmora::trackpad_viz {
namespace {

// The main columns share 0.1 to 0.95, with a strip on each side. Keys can move the splits only
// inwards from their defaults, as far as one third and two thirds, so the middle part keeps at
// least a third of the height. Columns no wider than kMinWidth are dropped.
constexpr float kMainLo = 0.1f;
constexpr float kMainHi = 0.95f;
constexpr float kTopSplit = 0.8666667f;
constexpr float kBottomSplit = 0.13333334f;
constexpr float kTopMin = 0.6666667f;
constexpr float kBottomMax = 0.33333334f;
constexpr float kMinWidth = 0.0001f;

// Clamp that tolerates lo > hi (the lower bound wins), unlike std::clamp.
float clampf(float v, float lo, float hi) { return std::max(lo, std::min(hi, v)); }

float default_centre(int j) { return 0.2f + 0.2f * static_cast<float>(j); }

// Working data for one layout. It refers to the caller's records without copying them, so they
// must outlive it. raw() is where the keys alone would put a column, centre() blends that with the
// default by weight, and boundary() places the edge between two neighbours.
struct Layout {
  const std::vector<KeyRecord>& records;
  float w = 0;
  float slope = 0.2f;
  float offset = 0.2f;
  int first = 0;
  std::array<std::optional<float>, 6> anchor;

  // Remembered keys do not count here: they can move a column's centre through its anchor but do
  // not claim room around it. Strip bass keys are stored under column 0 yet lie in the left strip,
  // so they are skipped.
  bool occupied(int column) const {
    for (const auto& r : records) {
      if (r.live && !r.strip_bass && r.column == column) return true;
    }
    return false;
  }

  // Tries the column's own anchor, then a line between the nearest anchors on both sides, then one
  // side alone, then the fit. Anchors of 0.4 for column 1 and 0.7 for column 3 put column 2 at
  // 0.55. The range check is needed because boundary() also asks for columns -1 and 6.
  float raw(int j) const {
    if (j >= 0 && j < 6 && anchor[j]) return *anchor[j];
    std::optional<std::pair<int, float>> lower;
    std::optional<std::pair<int, float>> upper;
    for (int k = 0; k < 6; ++k) {
      if (!anchor[k]) continue;
      if (k < j) lower = std::pair{k, *anchor[k]};
      if (k > j && !upper) upper = std::pair{k, *anchor[k]};
    }
    if (lower && upper) {
      return lower->second + static_cast<float>(j - lower->first) * (upper->second - lower->second) /
                                 static_cast<float>(upper->first - lower->first);
    }
    if (lower) return lower->second + static_cast<float>(j - lower->first) * slope;
    // Spreads the columns evenly between the left strip and the anchor: column 2 at 0.6 puts
    // column 0 at 0.267 and column 1 at 0.433. The divisor is at least 1, since j never goes below
    // first - 1.
    if (upper) {
      return 0.1f + static_cast<float>(j - first + 1) * (upper->second - 0.1f) /
                        static_cast<float>(upper->first - first + 1);
    }
    return offset + static_cast<float>(j) * slope;
  }

  float centre(int j) const { return default_centre(j) + w * (raw(j) - default_centre(j)); }

  float boundary(int k) const {
    const float ck = centre(k);
    const float ck1 = centre(k + 1);
    // Starts halfway between the centres. A column with a held key facing one without reaches at
    // most 0.08 from its centre, leaving the rest to the free neighbour: with a key at 0.4 in
    // column 1, the edge to column 2 moves from 0.5 to 0.48.
    float b = (ck + ck1) / 2;
    const bool occ_k = occupied(k);
    const bool occ_k1 = occupied(k + 1);
    if (occ_k1 && !occ_k) b = std::max(b, ck1 - 0.08f);
    if (occ_k && !occ_k1) b = std::min(b, ck + 0.08f);
    // These limits come last, so they override both the midpoint and the 0.08 reach.
    switch (k) {
      case 0: b = std::min(b, 0.3f); break;
      case 1: b = clampf(b, 0.25f, 0.5f); break;
      case 2: b = std::max(b, 0.4f); break;
      case 3: b = std::max(b, 0.5f); break;
      default: break;
    }
    return b;
  }
};

// Sets the splits 0.15 above and below the key's y, scaled by weight. Only keys struck in the
// middle part count. The first live key wins, otherwise the last remembered one, which is the
// newest as memory grows at the end. A key at y 0.6 with weight 0.5 gives a top split of about
// 0.808.
void set_splits(PianoColumn& col, const std::vector<KeyRecord>& records, float w) {
  const KeyRecord* live = nullptr;
  const KeyRecord* remembered = nullptr;
  for (const auto& r : records) {
    if (r.column != col.id || !r.middle) continue;
    if (r.live) {
      if (live == nullptr) live = &r;
    } else {
      remembered = &r;
    }
  }
  const KeyRecord* r = live != nullptr ? live : remembered;
  float top = kTopSplit;
  float bottom = kBottomSplit;
  if (r != nullptr) {
    top = kTopSplit + w * (r->pos.y + 0.15f - kTopSplit);
    bottom = kBottomSplit + w * (r->pos.y - 0.15f - kBottomSplit);
  }
  col.top_split = clampf(top, kTopMin, kTopSplit);
  col.bottom_split = clampf(bottom, kBottomSplit, kBottomMax);
  col.calibrated = live != nullptr;
}

int find_main(const std::vector<PianoColumn>& cols, int id) {
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
    // The inserted bass column also has id 0, so it must not be mistaken for main column 0.
    if (cols[i].id == id && !cols[i].inserted) return i;
  }
  return -1;
}

}  // namespace

// Returns the columns from left to right, and at least one even without records. The steps depend
// on their order: place the main columns, insert the bass column, rearrange the upper ones,
// enforce minimum widths, then drop what has collapsed. A weight that is not a number counts as 0.
std::vector<PianoColumn> piano_columns(const std::vector<KeyRecord>& records, float w) {
  w = std::isnan(w) ? 0.0f : std::clamp(w, 0.0f, 1.0f);
  Layout L{records, w};

  // Fit of the keys' x against their columns (strip bass keys excluded).
  std::optional<std::pair<int, float>> kmin;
  std::optional<std::pair<int, float>> kmax;
  float sum = 0;
  int pairs = 0;
  for (const auto& r : records) {
    if (r.strip_bass || r.column < 0 || r.column > 6) continue;
    if (!kmin || r.column < kmin->first) kmin = std::pair{r.column, r.pos.x};
    // On equal columns the leftmost keeps its first record, while the rightmost takes its last.
    if (!kmax || r.column >= kmax->first) kmax = std::pair{r.column, r.pos.x};
    sum += r.pos.x - 0.2f * static_cast<float>(r.column);
    ++pairs;
  }
  // The outermost columns give the spacing. Keys at 0.12 in column 0 and 0.45 in column 1 are 0.33
  // apart, which is cut to 0.2 and leaves the offset at 0.25. With keys in one column there is no
  // spacing to measure, so their average offset is used.
  if (pairs > 0 && kmax->first > kmin->first) {
    L.slope = std::clamp((kmax->second - kmin->second) / static_cast<float>(kmax->first - kmin->first),
                         0.04f, 0.2f);
    L.offset = kmax->second - static_cast<float>(kmax->first) * L.slope;
  } else if (pairs > 0) {
    L.slope = 0.2f;
    L.offset = sum / static_cast<float>(pairs);
  }

  const float origin = 0.2f + w * (L.offset - 0.2f);
  const float cell = 0.2f + w * (L.slope - 0.2f);
  // This is the number of the last main column, not how many there are. Spacing 0.16 from 0.2
  // gives 0.75 / 0.16 = 4.69, so columns run up to 4. It is clamped before the cast because
  // converting an out-of-range float to int is undefined.
  const float raw_count = std::floor((kMainHi - origin) / cell);
  const int count = std::isnan(raw_count) ? 3 : static_cast<int>(std::clamp(raw_count, 3.0f, 5.0f));

  bool any_col1 = false;
  bool any_strip_bass0 = false;
  bool any_col0 = false;
  bool any_col6 = false;
  for (const auto& r : records) {
    if (r.column == 1) any_col1 = true;
    if (r.column == 0 && r.strip_bass) any_strip_bass0 = true;
    if (r.column == 0 && !r.strip_bass) any_col0 = true;
    if (r.column == 6) any_col6 = true;
  }
  // When the bass is played in the left strip and column 1 has no key, main column 0 is left out
  // and column 1 starts at the strip.
  L.first = (!any_col1 && any_strip_bass0) ? 1 : 0;

  for (int k = 0; k < 6; ++k) {
    const KeyRecord* live = nullptr;
    const KeyRecord* remembered = nullptr;
    for (const auto& r : records) {
      if (r.strip_bass || r.column != k) continue;
      if (r.live) {
        if (live == nullptr) live = &r;
      } else {
        remembered = &r;
      }
    }
    const KeyRecord* r = live != nullptr ? live : remembered;
    if (r == nullptr) continue;
    // Columns 1 and 4 may follow a key only so far, whatever its real x.
    float x = r->pos.x;
    if (k == 1) x = std::min(x, 0.4f);
    if (k == 4) x = std::max(x, 0.6f);
    L.anchor[k] = x;
  }

  std::vector<PianoColumn> cols;
  PianoColumn left{-1, 0.0f, kMainLo};
  set_splits(left, records, w);
  cols.push_back(left);

  float prev_hi = kMainLo;
  int added = 0;
  for (int k = L.first; k <= count; ++k) {
    float lo = clampf(L.boundary(k - 1), kMainLo, kMainHi);
    float hi = clampf(L.boundary(k), kMainLo, kMainHi);
    // Anchors can make boundaries cross. Starting no earlier than the last kept column prevents
    // overlap, and a column squeezed to nothing is skipped.
    lo = std::max(lo, prev_hi);
    hi = std::max(hi, lo);
    if (hi - lo > kMinWidth) {
      PianoColumn col{k, lo, hi};
      set_splits(col, records, w);
      cols.push_back(col);
      prev_hi = hi;
      ++added;
    }
  }
  if (added > 0) {
    // Stretches the outer main columns to touch the strips. An x that no column covers would be
    // taken for the right strip in piano_surface.
    cols[1].lo = kMainLo;
    cols.back().hi = kMainHi;
  } else {
    PianoColumn col{L.first, kMainLo, kMainHi};
    set_splits(col, records, w);
    cols.push_back(col);
  }

  PianoColumn right{6, kMainHi, 1.0f};
  set_splits(right, records, w);
  cols.push_back(right);

  // Inserted bass column right before main column 1.
  const int i1 = find_main(cols, 1);
  if (i1 >= 0) {
    float min0 = 2;
    float min1 = 2;
    bool any1 = false;
    for (const auto& r : records) {
      if (r.strip_bass) continue;
      if (r.column == 0) min0 = std::min(min0, r.pos.x);
      if (r.column == 1) {
        min1 = std::min(min1, r.pos.x);
        any1 = true;
      }
    }
    PianoColumn ins{0};
    ins.inserted = true;
    bool insert = false;
    if (!any_strip_bass0 && any_col0 && any1 && min1 - min0 > 0.1f && i1 >= 1 &&
        cols[i1 - 1].id == 0 && !cols[i1 - 1].inserted) {
      // Keys at 0.12 and 0.45 split at 0.285, and the new column takes 0.265 to 0.305. The clamp
      // keeps room for 0.02 on each side.
      const float split = clampf((min0 + min1) / 2, cols[i1 - 1].lo + 0.04f, cols[i1].hi - 0.04f);
      cols[i1 - 1].hi = split - 0.02f;
      cols[i1].lo = split + 0.02f;
      ins.lo = split - 0.02f;
      ins.hi = split + 0.02f;
      insert = true;
    } else if (any_strip_bass0 && any_col1 && cols[i1].lo > 0.14f) {
      const float lo1 = cols[i1].lo;
      // With the bass in the strip, the room left of column 1 is divided instead: if it starts at
      // 0.3, column 0 ends at 0.15 and the inserted column fills 0.15 to 0.3. The 0.14 check
      // ensures the upper bound exceeds 0.12.
      const float a = clampf(lo1 / 2, 0.12f, lo1 - 0.02f);
      const int i0 = find_main(cols, 0);
      if (i0 >= 0) {
        cols[i0].lo = kMainLo;
        cols[i0].hi = a;
      }
      ins.lo = a;
      ins.hi = lo1;
      insert = true;
    }
    if (insert) {
      set_splits(ins, records, w);
      ins.id = 0;
      PianoColumn zero{0};
      set_splits(zero, records, w);
      ins.top_split = zero.top_split;
      ins.bottom_split = zero.bottom_split;
      ins.calibrated = false;
      // Inserting shifts every later column, so indices found before this point are stale. That is
      // why columns 4 and 5 are looked up afterwards.
      cols.insert(cols.begin() + i1, ins);
    }
  }

  // Upper columns.
  const int i4 = find_main(cols, 4);
  const int i5 = find_main(cols, 5);
  if (any_col6) {
    if (i4 >= 0 && i5 >= 0) {
      // A key in the right strip gives columns 4 and 5 fixed, equal halves of 0.667 to 0.95, and
      // the column before them is made to end where they begin.
      cols[i4].lo = 0.6666667f;
      cols[i4].hi = 0.80833334f;
      cols[i5].lo = 0.80833334f;
      cols[i5].hi = kMainHi;
      if (i4 >= 1) cols[i4 - 1].hi = 0.6666667f;
    }
  } else {
    std::vector<int> free_upper;
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      if (cols[i].inserted || (cols[i].id != 4 && cols[i].id != 5)) continue;
      bool has = false;
      for (const auto& r : records) has = has || (!r.strip_bass && r.column == cols[i].id);
      if (!has) free_upper.push_back(i);
    }
    // Only if neither column 4 nor 5 has a key do they share their combined span evenly.
    if (free_upper.size() >= 2) {
      const float lo = cols[free_upper.front()].lo;
      const float hi = cols[free_upper.back()].hi;
      const float n = static_cast<float>(free_upper.size());
      for (std::size_t j = 0; j < free_upper.size(); ++j) {
        cols[free_upper[j]].lo = lo + static_cast<float>(j) * (hi - lo) / n;
        cols[free_upper[j]].hi = lo + static_cast<float>(j + 1) * (hi - lo) / n;
      }
    }
  }

  // Minimum widths of columns 3, 2 and 1; the columns to their left give way.
  for (int id : {3, 2, 1}) {
    const int i = find_main(cols, id);
    if (i < 0) continue;
    const float lo2 = std::max(kMainLo, cols[i].hi - 0.1f);
    if (!(lo2 < cols[i].lo)) continue;
    cols[i].lo = lo2;
    for (int j = i - 1; j >= 0; --j) {
      if (!(cols[j].hi > lo2)) break;
      cols[j].hi = lo2;
      if (cols[j].lo >= lo2) {
        cols[j].lo = lo2;
      } else {
        break;
      }
    }
  }

  std::vector<PianoColumn> out;
  for (const auto& c : cols) {
    if (c.hi - c.lo > kMinWidth) out.push_back(c);
  }
  if (out.empty()) out.push_back(left);
  return out;
}

// Relies on the step having already updated each finger's position and start time. Contacts are
// handled in frame order with the records rebuilt for each, so a key struck earlier in the same
// frame already shapes the layout for the next finger.
void piano_surface(TrackpadEngine& e, const TouchFrame& frame, bool modifier,
                   std::vector<GestureItem>& out) {
  const double now = frame.time;
  for (const auto& c : frame.contacts) {
    auto it = e.touches.find(c.id);
    if (it == e.touches.end()) continue;
    TouchState& s = it->second;
    // A finger that landed in a corner stays silent while it remains there. Once it leaves, it can
    // strike like any other.
    if (s.corner) {
      if (in_switch_corner(s.pos.x, s.pos.y) && corner_kind_of(s.pos.x, s.pos.y) == s.corner_kind) {
        continue;
      }
      s.corner = false;
    }
    // The negated comparisons also refuse a size or time that is not a number.
    if (s.struck || !s.tip_seen || !(c.size >= 0.15f) || !(now - s.start_time >= 0.008)) continue;

    const std::uint8_t level = modifier ? 1 : level_from_size(c.size);
    const float w = std::isnan(s.weight) ? 0.0f : std::clamp(s.weight, 0.0f, 1.0f);

    std::vector<KeyRecord> records;
    for (const auto& [id, t] : e.touches) {
      if (t.keyed && t.slot >= 0) {
        records.push_back(KeyRecord{t.pos, t.slot, true, t.middle, t.strip_bass});
      }
    }
    // Live keys go first and memory after them, oldest to newest. The layout depends on this order
    // when it picks one record per column.
    records.insert(records.end(), e.key_memory.begin(), e.key_memory.end());
    const auto cols = piano_columns(records, w);

    const float x = s.pos.x;
    const float y = s.pos.y;
    // Defaults to the last column, because upper edges are exclusive and x exactly 1 matches none.
    int ci = static_cast<int>(cols.size()) - 1;
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
      if (cols[i].lo <= x && x < cols[i].hi) {
        ci = i;
        break;
      }
    }
    const PianoColumn& col = cols[ci];
    // 0 middle, 1 top, 2 bottom: the same numbers as the cmd.
    const std::uint8_t part = y >= col.top_split ? 1 : y <= col.bottom_split ? 2 : 0;

    NoteIdentity note;
    bool key = false;
    std::int32_t slot = 0;
    bool middle = false;
    bool strip_bass = false;
    // Notes from the inserted column do not become keys by themselves, so they neither calibrate
    // the layout nor enter the memory.
    if (col.inserted) {
      note = slot_note(0, part, level);
      if (part == 0) note.octave = 1;
    } else if (col.id == -1) {
      if (part == 1) {
        note = slot_note(0, 1, level);
      } else if (part == 0) {
        note = slot_note(0, 0, level);
        // Only the middle of the strip makes a key, stored as column 0 with the strip flag.
        key = middle = strip_bass = true;
      } else {
        note = slot_note(0, 0, 1);
      }
    } else {
      slot = col.id;
      note = slot_note(slot, part, level);
      key = true;
      middle = part == 0 && slot <= 5;
    }

    // Snapping onto the key nearest the finger when the chosen key is already held.
    const bool in_modifier_area = x < 0.1f && y < 0.13333334f;
    bool chosen_held = false;
    // For the strip and the inserted column slot is still 0, so a held bass key leads to snapping
    // there too.
    for (const auto& r : records) chosen_held = chosen_held || (r.live && r.column == slot);
    if (chosen_held && !in_modifier_area) {
      const KeyRecord* nearest = nullptr;
      float best = 0;
      for (const auto& r : records) {
        // Height counts less than sideways distance, and remembered keys compete as well as held
        // ones. If the nearest key belongs to another column, its middle note is played, whatever
        // part was touched.
        const float d = std::fabs(r.pos.x - x) + 0.3f * std::fabs(r.pos.y - y);
        if (nearest == nullptr || d < best) {
          nearest = &r;
          best = d;
        }
      }
      if (nearest != nullptr && nearest->column != slot) {
        slot = nearest->column;
        note = slot_note(slot, 0, level);
        key = true;
        middle = slot < 6;
        strip_bass = false;
      }
    }

    // Reach rules for the bottom part, judged on the column found by position.
    if (part == 2 && !col.inserted && col.id >= 0 && col.id <= 5) {
      const bool right_third = x >= col.hi - (col.hi - col.lo) / 3;
      // Just after a middle key in the next column was released, a touch in the bottom right third
      // is read as a reach for that column. With column 2 released, x 0.49 in a column 1 of 0.3 to
      // 0.5 plays column 2 below. This runs after the snapping and overrides it.
      if (e.release_memo && col.id < 5 && col.id == e.release_column - 1 && right_third) {
        slot = col.id + 1;
        note = slot_note(slot, 2, level);
        key = true;
        middle = false;
        strip_bass = false;
      } else if (col.id == 3 && ci + 1 < static_cast<int>(cols.size()) && cols[ci + 1].id == 6 &&
                 right_third) {
        slot = 6;
        note = slot_note(6, 2, level);
        key = true;
        middle = false;
        strip_bass = false;
      }
    }

    // Doubles: the same note struck by another key finger.
    bool consumed = false;
    for (auto& [id, other] : e.touches) {
      if (id == c.id || !other.keyed || other.state != kStateStruck || !same_note(other.identity, note)) {
        continue;
      }
      // Compares landing times, not strike times. Within 0.1 s the new finger is the double;
      // later, the older finger gives up its key and will leave no record when it lifts.
      if (s.start_time - other.start_time <= 0.1) {
        consumed = true;
      } else {
        other.keyed = false;
        other.state = kStateNone;
      }
      break;
    }
    if (consumed) {
      // Marked as struck without a note, so the finger does not try again on the next frame.
      s.struck = true;
      s.keyed = false;
      s.state = kStateNone;
      continue;
    }

    s.struck = true;
    s.state = kStateStruck;
    s.identity = note;
    out.emplace_back(NoteOn{note});
    // Any note that sounds uses up the reach rule, so it applies to one strike after a release.
    e.release_memo = false;
    if (key) {
      s.keyed = true;
      s.slot = slot;
      s.middle = middle;
      s.strip_bass = strip_bass;
    }
  }
}

// Must run while lifted fingers are still in the touch map, since it finds them by their absence
// from the frame. It does not remove them: the caller has to, or the next call would record the
// same keys again.
void piano_release_pass(TrackpadEngine& e, const TouchFrame& frame) {
  bool any_key = false;
  bool any_middle = false;
  std::int32_t column = 0;
  for (const auto& [id, s] : e.touches) {
    bool present = false;
    for (const auto& c : frame.contacts) present = present || c.id == id;
    if (present || !s.keyed) continue;
    any_key = true;
    if (s.slot >= 0) {
      e.key_memory.push_back(KeyRecord{s.pos, s.slot, false, s.middle, s.strip_bass});
    }
    if (s.slot >= 0 && s.slot <= 5 && s.middle) {
      // If several middle keys lift together, the rightmost one is kept for the reach rule.
      column = any_middle ? std::max(column, s.slot) : s.slot;
      any_middle = true;
    }
  }
  // Long continuous play would otherwise grow the memory without end; the oldest keys matter least.
  if (e.key_memory.size() > kMaxKeyMemory) {
    e.key_memory.erase(e.key_memory.begin(),
                       e.key_memory.end() - static_cast<std::ptrdiff_t>(kMaxKeyMemory));
  }
  // Lifting keys of which none was a middle one cancels an earlier memo. Lifting fingers that held
  // no key leaves it alone.
  if (any_middle) {
    e.release_memo = true;
    e.release_column = column;
  } else if (any_key) {
    e.release_memo = false;
  }
}

}  // namespace velmora::trackpad_viz
