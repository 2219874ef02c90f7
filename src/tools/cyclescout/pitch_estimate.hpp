#pragma once
// Small signal routines of the loop finder: an autocorrelation pitch estimate, the longest stretch
// of stable pitch, a backward scan for upward zero crossings and an RMS envelope of 20 ms blocks.
// Pure functions over borrowed mono samples; no state, no input or output.
//
// An upward zero crossing at position p (p >= 1) means x[p-1] < 0 and x[p] >= 0.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velmora::tools::cyclescout {

/// Pitch in Hz by autocorrelation, or none. `hint` is an expected period in samples; with it the
/// lags span roughly two semitones either side, without it 40..2000 Hz.
std::optional<float> estimate_pitch(std::span<const float> x, std::uint32_t sample_rate,
                                    std::optional<std::uint64_t> hint);

/// (start, end) of the longest run of stable 30 ms windows (10 ms hop); (0, n) when there is none of
/// at least 15 windows.
std::pair<std::uint64_t, std::uint64_t> stable_pitch_region(std::span<const float> x, std::uint32_t sample_rate,
                                                            std::optional<std::uint64_t> hint);

/// At most `max_count` upward crossings at or below min(from, n - 1), in descending order, each
/// at least `min_gap` below the previously accepted one.
std::vector<std::uint64_t> upward_zero_crossings(std::span<const float> x, std::uint64_t from,
                                                 std::uint64_t min_gap, std::size_t max_count);

/// RMS of every full 20 ms block.
std::vector<float> rms_blocks(std::span<const float> x, std::uint32_t sample_rate);

/// True when x[p-1] < 0 <= x[p].
inline bool is_upward_crossing(std::span<const float> x, std::uint64_t p) {
  return p >= 1 && p < x.size() && x[p - 1] < 0.0f && x[p] >= 0.0f;
}

}  // namespace velmora::tools::cyclescout
