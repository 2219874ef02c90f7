/*
 * Chooses which string, and which of its recorded notes, should play a requested note. Records are
 * first reduced to one ascending note list per string, and the list index serves as the string
 * position everywhere else. For a chord, a bass string is fixed first, a neighbouring string
 * completes the hand, and the other notes are fitted around them into a map keyed by requested
 * note. For single notes, that map can answer directly or supply a set of strings, while a tracked
 * line uses a short list of recent positions owned by the caller, so that playing stays near the
 * last string.
 */
#include "voice_manager/source/fret_choice.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace velmora::voice_manager {
namespace {

using Offered = std::vector<std::vector<std::uint8_t>>;

int distance(int a, int b) { return std::abs(a - b); }

/// Nearest note of a list to `note` among the notes accepted by `keep` (ties: lower note).
template <typename Keep>
std::optional<std::uint8_t> nearest_where(const std::vector<std::uint8_t>& offered, int note, Keep&& keep) {
  std::optional<std::uint8_t> best;
  for (std::uint8_t g : offered) {
    if (!keep(g)) continue;
    // The explicit tie test makes the result independent of list order: for note 60 with 58 and 62
    // on offer, 58 wins.
    if (!best || distance(g, note) < distance(*best, note) ||
        (distance(g, note) == distance(*best, note) && g < *best)) {
      best = g;
    }
  }
  return best;
}

/// Over the given layers, the nearest note with the smallest distance, then the lower layer,
/// then the lower note.
template <typename Layers>
std::optional<StringChoice> nearest_over(const Offered& offered, const Layers& layers, int note) {
  std::optional<StringChoice> best;
  int best_d = 0;
  for (std::uint64_t layer : layers) {
    // Positions can come from a chord map built from other records, so one past the end is skipped
    // instead of indexed.
    if (layer >= offered.size()) continue;
    const auto g = nearest_offered(offered[layer], note);
    if (!g) continue;
    const int d = distance(*g, note);
    // Layer and note are compared on ties, so the order in which the layers are passed does not
    // affect the result.
    if (!best || d < best_d || (d == best_d && (layer < best->first || (layer == best->first && *g < best->second)))) {
      best = StringChoice{layer, *g};
      best_d = d;
    }
  }
  return best;
}

// Collects the strings a chord uses, ascending and without duplicates. A null context gives an
// empty list, which callers treat as having no chord.
std::vector<std::uint64_t> chord_strings(const ChordFretMap* context) {
  std::set<std::uint64_t> positions;
  if (context) {
    for (const auto& [_, entry] : *context) positions.insert(entry.first);
  }
  return {positions.begin(), positions.end()};
}

std::optional<StringChoice> choose_from_chord_strings(const Offered& offered, const std::vector<std::uint64_t>& strings,
                                                      std::uint8_t note) {
  return nearest_over(offered, strings, note);
}

/// Best of evaluated positions: smallest distance, lower position on ties.
struct Evaluated {
  std::uint64_t position = 0;
  std::uint8_t note = 0;
  int distance = 0;
};
// Keeps the better of the current best and one more position. A position that evaluate_string
// rejects leaves the best unchanged, so callers may pass neighbours and remembered positions
// without checking them first.
void keep_better(std::optional<Evaluated>& best, const Offered& offered, std::uint64_t position, std::uint8_t note) {
  const auto e = evaluate_string(offered, position, note);
  if (!e) return;
  if (!best || e->second < best->distance || (e->second == best->distance && position < best->position)) {
    best = Evaluated{position, e->first, e->second};
  }
}

}  // namespace

// Accepts plain decimal digits only: empty text, signs and spaces give no value, while leading
// zeros are allowed.
std::optional<std::uint16_t> parse_digits_u16(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps the 32-bit value from overflowing on long text: before the
    // next digit it is at most 65535. "65535" passes and "65536" is refused.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Builds one list per record, even when it is empty, so that an index here is also the index of
// the record.
std::vector<std::vector<std::uint8_t>> string_offered_notes(const std::vector<StringRecord>& records) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    // The set merges the same note from several layers and sorts it. Later code relies on
    // ascending order when it takes back() as the highest note.
    std::set<std::uint8_t> notes;
    for (const auto& row : r.layers)
      for (const auto& [n, s] : row)
        if (s) notes.insert(n);
    out.emplace_back(notes.begin(), notes.end());
  }
  return out;
}

// Gives no value only when the list is empty.
std::optional<std::uint8_t> nearest_offered(const std::vector<std::uint8_t>& offered, int note) {
  return nearest_where(offered, note, [](std::uint8_t) { return true; });
}

// Takes the first string within 3 semitones, even when a later one is nearer: for note 60, a first
// string offering 57 beats a second offering 60.
std::optional<StringChoice> first_close_string(const Offered& offered, std::uint8_t note) {
  for (std::uint64_t k = 0; k < offered.size(); ++k) {
    const auto g = nearest_offered(offered[k], note);
    if (g && distance(*g, note) <= 3) return StringChoice{k, *g};
  }
  // No string is close enough, so the smallest distance decides. The strict comparison keeps the
  // lower string on a tie, and strings without notes are passed over.
  std::optional<StringChoice> best;
  int best_d = 0;
  for (std::uint64_t k = 0; k < offered.size(); ++k) {
    const auto g = nearest_offered(offered[k], note);
    if (!g) continue;
    if (!best || distance(*g, note) < best_d) {
      best = StringChoice{k, *g};
      best_d = distance(*g, note);
    }
  }
  return best;
}

// Picks the nearest note on at most the first two strings of the hand, with ties going to the
// lower layer. The result may be far from the request; compute_chord_fret_map corrects that
// afterwards.
std::optional<StringChoice> choose_in_hand(const Offered& candidates, const std::vector<std::uint64_t>& hand,
                                           std::uint8_t note) {
  std::optional<StringChoice> best;
  int best_d = 0;
  for (std::size_t i = 0; i < hand.size() && i < 2; ++i) {
    const std::uint64_t layer = hand[i];
    if (layer >= candidates.size()) continue;
    const auto g = nearest_offered(candidates[layer], note);
    if (!g) continue;
    const int d = distance(*g, note);
    if (!best || d < best_d || (d == best_d && (layer < best->first || (layer == best->first && *g < best->second)))) {
      best = StringChoice{layer, *g};
      best_d = d;
    }
  }
  return best;
}

// Rates how badly a pair of strings covers the notes, using the nearer string for each note.
// Distances up to 3 count as they are, 4 costs 5, larger ones add 100, and a note with no
// candidate costs 200. Distances of 2, 4 and 6 add up to 2 + 5 + 106 = 113, so one unreachable
// note outweighs several small shifts.
std::uint32_t hand_cost(const Offered& candidates, std::uint64_t a, std::uint64_t b,
                        const std::vector<std::uint8_t>& notes) {
  std::uint32_t cost = 0;
  for (std::uint8_t n : notes) {
    std::optional<int> d;
    for (std::uint64_t layer : {a, b}) {
      if (layer >= candidates.size()) continue;
      if (const auto g = nearest_offered(candidates[layer], n)) {
        const int dl = distance(*g, n);
        if (!d || dl < *d) d = dl;
      }
    }
    if (!d) {
      cost += 200;
    } else if (*d > 4) {
      cost += static_cast<std::uint32_t>(*d) + 100;
    } else if (*d == 4) {
      cost += 5;
    } else {
      cost += static_cast<std::uint32_t>(*d);
    }
  }
  return cost;
}

// Matching runs on notes lowered by the capo, and the keys are raised again at the end. With capo
// 2, note 62 is matched as 60 and stored under 62, with the choice holding the lowered note.
ChordFretMap compute_chord_fret_map(const std::vector<StringRecord>& records, std::uint8_t bass_note,
                                    const std::vector<std::uint8_t>& notes, std::uint8_t capo) {
  ChordFretMap map;
  const Offered cand = string_offered_notes(records);
  const int c = capo;
  const int b = std::max(0, static_cast<int>(bass_note) - c);
  std::vector<std::uint8_t> capo_notes;
  capo_notes.reserve(notes.size());
  for (std::uint8_t n : notes) capo_notes.push_back(static_cast<std::uint8_t>(std::max(0, static_cast<int>(n) - c)));

  // Bass layer: the first layer with a note in [b-4, b], else with any note <= b, else nearest.
  std::optional<StringChoice> bass;
  // The second pass runs only if no layer passed the first. With b = 40, a layer offering 30 is
  // passed over for a later one offering 38, although 30 is also below the bass.
  for (int pass = 1; pass <= 2 && !bass; ++pass) {
    for (std::uint64_t k = 0; k < cand.size() && !bass; ++k) {
      std::optional<std::uint8_t> highest;
      for (std::uint8_t g : cand[k]) {
        if (g <= b && (pass == 2 || g >= b - 4)) highest = g;  // ascending: the last kept is highest
      }
      if (highest) bass = StringChoice{k, *highest};
    }
  }
  if (!bass) {
    std::vector<std::uint64_t> all(cand.size());
    for (std::uint64_t k = 0; k < all.size(); ++k) all[k] = k;
    bass = nearest_over(cand, all, b);
  }
  // Without a bass candidate no layer offers any note, so the map stays empty.
  if (!bass) return map;
  const std::uint64_t k = bass->first;

  // The hand: the down pair unless the up pair is cheaper by more than 3.
  std::vector<std::uint8_t> others;
  // The bass has its own choice already, so it must not influence which neighbour joins the hand.
  for (std::uint8_t n : capo_notes)
    if (n != b) others.push_back(n);
  const bool has_down = k > 0;
  const bool has_up = k + 1 < cand.size();
  std::vector<std::uint64_t> hand{k};
  if (has_down && has_up) {
    const std::uint32_t down = hand_cost(cand, k, k - 1, others);
    const std::uint32_t up = hand_cost(cand, k, k + 1, others);
    // With down at 10, up must cost 6 or less: 7 + 3 is not below 10. Widening to 64 bits keeps
    // the added 3 from wrapping.
    hand.push_back(static_cast<std::uint64_t>(up) + 3 < down ? k + 1 : k - 1);
  } else if (has_down) {
    hand.push_back(k - 1);
  } else if (has_up) {
    hand.push_back(k + 1);
  }

  for (std::uint8_t n : capo_notes) {
    std::optional<StringChoice> choice;
    if (n == b) {
      choice = bass;
    } else {
      choice = choose_in_hand(cand, hand, n);
      if (!choice) continue;
      // The difference is signed, so this applies only when the chosen note is at least 3 below
      // the request; one that lies above is left to the refinement step.
      if (static_cast<int>(n) - static_cast<int>(choice->second) >= 3) {
        // Move up the neck: the first layer reaching n - 2, else the layer reaching highest.
        std::optional<StringChoice> moved;
        for (std::uint64_t l = 0; l < cand.size() && !moved; ++l) {
          // For n = 64, the first layer whose highest note is 62 or more is taken, whether or not
          // it belongs to the hand.
          if (!cand[l].empty() && static_cast<int>(cand[l].back()) >= static_cast<int>(n) - 2) {
            moved = StringChoice{l, *nearest_offered(cand[l], n)};
          }
        }
        if (!moved) {
          for (std::uint64_t l = 0; l < cand.size(); ++l) {
            // The strict comparison keeps the lower layer when two reach equally high.
            if (!cand[l].empty() && (!moved || cand[l].back() > moved->second)) moved = StringChoice{l, cand[l].back()};
          }
        }
        if (moved) choice = moved;
      }
    }
    // Refinement: a neighbouring layer with a strictly nearer note takes over.
    if (distance(choice->second, n) >= 2) {
      // The starting layer is saved because the first step may replace the choice; both steps must
      // look at the neighbours of the same layer. The upper neighbour then has to beat whatever
      // the lower one achieved. The bass passes through here too.
      const std::uint64_t at = choice->first;
      for (int step : {-1, 1}) {
        if (step < 0 && at == 0) continue;
        const std::uint64_t l = step < 0 ? at - 1 : at + 1;
        if (l >= cand.size()) continue;
        const auto g = nearest_offered(cand[l], n);
        if (g && distance(*g, n) < distance(choice->second, n)) choice = StringChoice{l, *g};
      }
    }
    // Turns the lowered note back into the key used for lookup, capped at 255 so that the
    // narrowing cannot wrap.
    const auto key = static_cast<std::uint8_t>(std::min(255, static_cast<int>(n) + c));
    map[key] = *choice;
  }
  return map;
}

// Finds a string's candidate and its distance under rules that depend on the position. With three
// or more strings, position 1 accepts only notes at or below the request: offered 55 and 62 for
// note 60, it returns 55 at distance 5. The last string accepts only notes at or above it. A
// string with nothing on the permitted side gives no result, even if it has notes.
std::optional<std::pair<std::uint8_t, int>> evaluate_string(const Offered& offered, std::uint64_t position,
                                                            std::uint8_t note) {
  const std::size_t n = offered.size();
  if (position >= n || offered[position].empty()) return std::nullopt;
  int highest = -1;
  for (const auto& list : offered)
    if (!list.empty()) highest = std::max(highest, static_cast<int>(list.back()));
  std::optional<std::uint8_t> g;
  if (n >= 3 && position == 1) {
    g = nearest_where(offered[position], note, [&](std::uint8_t x) { return x <= note; });
  } else if (position == n - 1 && !(static_cast<int>(note) > highest)) {
    g = nearest_where(offered[position], note, [&](std::uint8_t x) { return x >= note; });
  } else {
    g = nearest_offered(offered[position], note);
  }
  if (!g) return std::nullopt;
  return std::pair<std::uint8_t, int>{*g, distance(*g, note)};
}

// Chooses a string for one note, trying the exact chord entry, the chord's strings, or the
// remembered positions according to the flags. The caller owns the memory, which is changed only
// on the tracked path. It holds at most two positions after a tracked choice, with the most recent
// last.
std::optional<StringChoice> choose_string(const std::vector<StringRecord>& records, const ChordFretMap* context,
                                          std::uint8_t note, bool prefer_chord_strings, bool track_strings,
                                          std::vector<std::uint64_t>* memory) {
  if (context && !track_strings) {
    const auto it = context->find(note);
    if (it != context->end()) return it->second;
  }
  const Offered offered = string_offered_notes(records);
  const std::vector<std::uint64_t> chords = chord_strings(context);

  // Without tracking, or with no memory to track in, the chord's strings come first. If none of
  // them offers a note, the search widens to every string.
  if (!track_strings || !memory) {
    if (!chords.empty()) {
      if (auto c = choose_from_chord_strings(offered, chords, note)) return c;
    }
    return first_close_string(offered, note);
  }

  const std::uint64_t n = offered.size();
  // Returning here also protects n - 1 below, which would wrap for an unsigned zero.
  if (n == 0) return std::nullopt;
  auto& list = *memory;
  if (prefer_chord_strings && !chords.empty()) {
    // Following the chord drops the tracked position, so the next tracked note starts again from
    // the middle strings.
    list.clear();
    return choose_from_chord_strings(offered, chords, note);
  }
  if (!list.empty()) {
    std::optional<Evaluated> remembered;
    for (std::uint64_t p : list) keep_better(remembered, offered, p, note);
    const std::uint64_t last = list.back();
    std::optional<Evaluated> neighbour;
    auto in_list = [&](std::uint64_t p) { return std::find(list.begin(), list.end(), p) != list.end(); };
    // Only direct neighbours of the latest position are tried, and remembered ones are left out
    // because they were already evaluated. The bounds tests stop the unsigned position from
    // wrapping below zero or passing the end.
    if (last != 0 && !in_list(last - 1)) keep_better(neighbour, offered, last - 1, note);
    if (last + 1 < n && !in_list(last + 1)) keep_better(neighbour, offered, last + 1, note);

    std::optional<StringChoice> choice;
    if (remembered) {
      // Leaving the remembered strings must gain at least 2 semitones. With a remembered distance
      // of 3, a neighbour at 2 is refused and one at 1 is taken, which avoids hopping for small
      // gains.
      if (neighbour && neighbour->distance + 1 < remembered->distance) {
        choice = StringChoice{neighbour->position, neighbour->note};
      } else {
        choice = StringChoice{remembered->position, remembered->note};
      }
    } else if (neighbour) {
      choice = StringChoice{neighbour->position, neighbour->note};
    } else {
      // The position rules rejected every remembered and neighbouring string, so search all
      // strings without those rules.
      choice = first_close_string(offered, note);
      if (!choice) return std::nullopt;
    }
    // Removing before appending moves a reused position to the end without duplicating it: 2, 3
    // with choice 2 becomes 3, 2. With choice 4 it becomes 2, 3, 4, and the oldest is then
    // dropped, leaving 3, 4.
    list.erase(std::remove(list.begin(), list.end(), choice->first), list.end());
    list.push_back(choice->first);
    if (list.size() >= 3) list.erase(list.begin());
    return choice;
  }

  // With nothing remembered, start from the middle: six strings give position 2, which is compared
  // with 3, and the lower wins a tie.
  const std::uint64_t middle = (n - 1) / 2;
  std::optional<Evaluated> best;
  keep_better(best, offered, middle, note);
  if (n > 1) keep_better(best, offered, std::min(middle + 1, n - 1), note);
  std::optional<StringChoice> choice;
  if (best) {
    choice = StringChoice{best->position, best->note};
  } else {
    choice = first_close_string(offered, note);
  }
  // Seeds the memory with the chosen position, so the next tracked note searches around it. If
  // nothing was found, the memory stays empty.
  if (choice) list.assign(1, choice->first);
  return choice;
}

}  // namespace velmora::voice_manager
