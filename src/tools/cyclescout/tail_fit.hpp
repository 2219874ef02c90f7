#pragma once
// The whole-note analysis behind loop measurement and the extend-mode seam search: where the usable
// sound ends, the analysed stretch of the tail and its time spans, the partial tracks, the
// reference partial, a fitted one-pole low-pass cutoff explaining why upper partials die away
// faster, and a copy of the signal band-passed around the fundamental.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tools/cyclescout/partials.hpp"

namespace velmora::tools::cyclescout {

enum class TailFitFailure { TailTooShort, NoFundamental };

/// Built once per sample; borrows the caller's sample lists.
struct TailFit {
  std::optional<std::uint64_t> pitch_hint;
  std::optional<double> lpf_fit_hz;
  std::vector<std::span<const float>> channels;
  std::vector<PartialTracks> tracks;
  std::vector<float> fundamental_band;
  std::span<const float> mono;
  std::uint64_t usable_end = 0;
  std::uint64_t analysis_end = 0;
  std::uint64_t analysis_start = 0;
  std::uint64_t spectrum_start = 0;
  std::uint64_t fit_window = 0;
  double fit_window_s = 0.0;
  std::uint64_t min_loop_len = 0;
  double min_loop_s = 0.0;
  std::uint64_t span_5s = 0;
  double f0_hz = 0.0;
  std::size_t ref_partial = 0;
  std::uint64_t span_100ms = 0;
  std::uint64_t span_10ms = 0;
  std::uint64_t span_50ms = 0;
  std::uint64_t span_20ms = 0;
  std::uint32_t sample_rate = 0;
};

/// Analyses one note. `end_trim`: the sample's end trim when it has one; `stereo`: the two decoded
/// channels (analysed separately when they differ). Prints "FIT" debug lines on the error stream
/// when EXTEND_FIT_DEBUG is present.
tl::expected<TailFit, TailFitFailure> fit_extend_tail(
    std::span<const float> mono, std::uint32_t sample_rate, std::uint8_t note, std::optional<std::uint64_t> end_trim,
    std::optional<std::pair<std::span<const float>, std::span<const float>>> stereo);

/// The first 12 dB drop from one 15 ms block to the next after 60 % of the sound (n when none).
std::uint64_t find_hard_cut(std::span<const float> x, std::uint32_t sample_rate);

/// Zero-phase band-pass around f0 (forward then backward), or a plain copy when f0 >= sr / 2.
std::vector<float> fundamental_band_pass(std::span<const float> x, double f0, std::uint32_t sample_rate);

}  // namespace velmora::tools::cyclescout
