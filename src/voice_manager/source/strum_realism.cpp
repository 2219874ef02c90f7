/*
 * Narrows the candidate samples of a played note to one group of takes with similar tuning. The
 * functions chain through index lists: root notes are collected, split against the played note,
 * the `same` positions get their tune offsets, and one tuning cluster is cut from those. The
 * chosen positions index `same`, not the candidates, so a caller has to map them back through
 * `same`. No state is kept between calls; the pick that is not by tuning depends on the seed
 * alone.
 */
#include "voice_manager/source/strum_realism.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>

namespace velmora::voice_manager {

// A null candidate still adds an entry, 0, so position j here stays position j in `candidates`.
// For a played note above 0 it therefore lands in `below`.
std::vector<std::uint8_t> collect_root_notes(const std::vector<sample_loader::loading::SampleHandle>& candidates) {
  std::vector<std::uint8_t> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c ? c->root_note : std::uint8_t{0});
  return out;
}

NoteSplit split_by_root_note(const std::vector<std::uint8_t>& notes, std::uint8_t played) {
  NoteSplit split;
  for (std::size_t j = 0; j < notes.size(); ++j) {
    if (notes[j] == played) {
      split.same.push_back(j);
    } else if (notes[j] > played) {
      split.above.push_back(j);
    } else {
      split.below.push_back(j);
    }
  }
  return split;
}

// Gives one entry per element of `same`; an index out of range or a null handle counts as 0 cents,
// which keeps the positions aligned.
std::vector<std::int32_t> collect_tune_cents(const std::vector<std::size_t>& same,
                                             const std::vector<sample_loader::loading::SampleHandle>& candidates) {
  std::vector<std::int32_t> out;
  out.reserve(same.size());
  for (std::size_t j : same) {
    out.push_back(j < candidates.size() && candidates[j] ? candidates[j]->tune_cents : 0);
  }
  return out;
}

std::vector<std::size_t> choose_tune_cluster(const std::vector<std::int32_t>& t, bool prefer_in_tune,
                                             std::uint64_t seed) {
  const std::size_t n = t.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
  // Gaps between consecutive ordered offsets, in 64 bits so that extreme offsets cannot wrap.
  auto gap = [&](std::size_t i) {
    return std::llabs(static_cast<long long>(t[order[i + 1]]) - static_cast<long long>(t[order[i]]));
  };
  std::size_t clusters = 1;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // Only neighbours are compared, and a gap of exactly 6 does not split: offsets 0, 5, 10 form
    // one cluster although its ends are 10 apart.
    if (gap(i) > 6) ++clusters;
  }
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  if (clusters == 1) return all;

  // Cut into A (lower) and B (higher): with two clusters at their boundary, with more at the
  // first widest gap. Both are the first widest gap when there are exactly two clusters.
  std::size_t cut = 0;
  // Starting at -1 lets even a zero gap win, so `cut` lands in 1..n-1 and neither group is empty.
  // Sorted offsets -20, -3, 0, 15 have gaps 17, 3, 15, so A is {-20} and B is {-3, 0, 15}.
  long long widest = -1;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (gap(i) > widest) {
      widest = gap(i);
      cut = i + 1;
    }
  }
  if (clusters == 2) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (gap(i) > 6) {
        cut = i + 1;
        break;
      }
    }
  }
  std::vector<std::size_t> a(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(cut));
  std::vector<std::size_t> b(order.begin() + static_cast<std::ptrdiff_t>(cut), order.end());

  bool take_b;
  if (prefer_in_tune) {
    auto score = [&](const std::vector<std::size_t>& g) {
      long long best = -1;
      for (std::size_t j : g) {
        const long long v = std::llabs(static_cast<long long>(t[j]));
        if (best < 0 || v < best) best = v;
      }
      return best;
    };
    take_b = score(b) < score(a);
  } else {
    // Setting the low bit keeps the state non-zero, since xorshift maps 0 to 0. Seeds 2k and 2k +
    // 1 therefore pick the same group.
    std::uint64_t x = seed | 1u;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    take_b = (x & 1u) != 0;
  }
  auto& chosen = take_b ? b : a;
  // The groups were built in tuning order; sorting restores ascending positions.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::uint64_t strum_seed(std::uint8_t layer, std::uint8_t note, std::uint16_t tone_code) noexcept {
  return static_cast<std::uint64_t>(layer) + static_cast<std::uint64_t>(note) * 1099511628211ull +
         static_cast<std::uint64_t>(tone_code) * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull;
}

}  // namespace velmora::voice_manager
