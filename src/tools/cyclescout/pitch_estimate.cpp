/*
 * Finds pitch, steady stretches, zero crossings and block levels in mono samples. The pitch search
 * removes the mean, scores a range of lags by autocorrelation and refines the best lag to a
 * fraction of a sample. The region search runs it on overlapping windows and keeps the longest run
 * whose neighbours agree in pitch. The crossing scan and the block levels work on the raw samples,
 * independent of the pitch code.
 */
#include "tools/cyclescout/pitch_estimate.hpp"

#include <cmath>
#include <limits>

#include "tools/common/numeric.hpp"

namespace velmora::tools::cyclescout {

std::optional<float> estimate_pitch(std::span<const float> x, std::uint32_t sample_rate,
                                    std::optional<std::uint64_t> hint) {
  const std::size_t n = x.size();
  if (n < 32) return std::nullopt;
  float sum = 0.0f;
  for (float v : x) sum += v;
  const float mean = sum / static_cast<float>(n);
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] - mean;

  const float sr = static_cast<float>(sample_rate);
  std::uint64_t min_lag, max_lag;
  if (hint) {
    const float p = static_cast<float>(*hint);
    // A hint of 50 samples gives lags floor(44.55) = 44 to ceil(56.1) = 57.
    min_lag = sat_u64(std::floor(0.891f * p));
    if (min_lag < 3) min_lag = 2;
    max_lag = sat_u64(std::ceil(1.122f * p));
  } else {
    min_lag = std::max<std::uint64_t>(sat_u64(std::ceil(sr / 2000.0f)), 1);
    max_lag = trunc32(sr / 40.0f);
  }
  // Keeps at least half the samples overlapping at the longest lag. A 30 ms window therefore
  // cannot yield a pitch below about 67 Hz, hint or not.
  max_lag = std::min<std::uint64_t>(max_lag, n / 2);
  if (max_lag <= min_lag + 1) return std::nullopt;

  std::vector<float> r(max_lag + 1, 0.0f);
  for (std::uint64_t lag = min_lag; lag <= max_lag; ++lag) {
    double acc = 0.0;
    // The sum is not divided by its number of products, so longer lags add fewer: with 1102
    // samples, 1052 at lag 50 but 1002 at lag 100. For a steady tone this favours the period over
    // its multiples.
    for (std::size_t i = 0; i + lag < n; ++i) acc += static_cast<double>(y[i]) * static_cast<double>(y[i + lag]);
    r[lag] = static_cast<float>(acc);
  }
  std::uint64_t best = min_lag;
  float best_r = std::numeric_limits<float>::lowest();
  for (std::uint64_t lag = min_lag; lag <= max_lag; ++lag) {
    // NaN never passes this test, so NaN samples leave best_r negative and end as no pitch.
    if (r[lag] > best_r) {
      best_r = r[lag];
      best = lag;
    }
  }
  if (best_r <= 0.0f) return std::nullopt;
  float lag = static_cast<float>(best);
  if (best > min_lag && best < max_lag) {
    const float a = r[best - 1], b = r[best], c = r[best + 1];
    // Vertex of the parabola through three scores: 0.8, 1.0, 0.9 give d = 0.6 and a shift of 0.1 /
    // 0.6, about 0.17. Since b is the largest, the shift stays within half a sample.
    const float d = 2.0f * (2.0f * b - a - c);
    if (std::fabs(d) > 1e-9f) lag = static_cast<float>(best) + (c - a) / d;
  }
  if (!(lag > 0.0f)) return std::nullopt;
  return sr / lag;
}

std::pair<std::uint64_t, std::uint64_t> stable_pitch_region(std::span<const float> x, std::uint32_t sample_rate,
                                                            std::optional<std::uint64_t> hint) {
  const std::uint64_t n = x.size();
  const float sr = static_cast<float>(sample_rate);
  const std::uint64_t hop = std::max<std::uint64_t>(round32(0.01f * sr), 1);
  const std::uint64_t window = trunc32(0.03f * sr);
  if (window == 0 || n < hop + window) return {0, n};
  const std::uint64_t count = (n - window) / hop + 1;
  if (count < 10) return {0, n};

  std::vector<float> pitch(count, 0.0f);
  std::vector<bool> valid(count, false);
  for (std::uint64_t k = 0; k < count; ++k) {
    auto p = estimate_pitch(x.subspan(k * hop, window), sample_rate, hint);
    if (p && *p > 0.0f) {
      valid[k] = true;
      pitch[k] = *p;
    }
  }
  // Validity is tested first, so the 0 stored for a window without pitch never reaches
  // cents_between.
  auto close = [&](std::uint64_t a, std::uint64_t b) {
    return valid[a] && valid[b] && cents_between(pitch[a], pitch[b]) < 30.0f;
  };
  std::uint64_t best_first = 0, best_len = 0, run_first = 0, run_len = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    bool stable;
    // The end windows have one neighbour; the others must agree with both, so a pitch jump makes
    // the windows on either side of it unstable.
    if (k == 0)
      stable = close(0, 1);
    else if (k == count - 1)
      stable = close(k, k - 1);
    else
      stable = close(k, k - 1) && close(k, k + 1);
    if (stable) {
      if (run_len == 0) run_first = k;
      ++run_len;
      // Strictly longer, so the earliest of equal runs wins.
      if (run_len > best_len) {
        best_len = run_len;
        best_first = run_first;
      }
    } else {
      run_len = 0;
    }
  }
  if (best_len < 15) return {0, n};
  // The end lies one hop past the last stable window's end, hence the limit to n.
  return {best_first * hop, std::min(n, (best_first + best_len) * hop + window)};
}

std::vector<std::uint64_t> upward_zero_crossings(std::span<const float> x, std::uint64_t from,
                                                 std::uint64_t min_gap, std::size_t max_count) {
  std::vector<std::uint64_t> out;
  const std::uint64_t n = x.size();
  if (n < 2) return out;
  const std::uint64_t top = std::min(from, n - 1);
  if (top == 0 || max_count == 0) return out;
  // Stopping at 1 keeps x[p - 1] in range and the unsigned p from wrapping.
  for (std::uint64_t p = top; p >= 1; --p) {
    if (x[p - 1] < 0.0f && x[p] >= 0.0f) {
      if (out.empty() || out.back() - p >= min_gap) {
        out.push_back(p);
        if (out.size() >= max_count) break;
      }
    }
  }
  return out;
}

std::vector<float> rms_blocks(std::span<const float> x, std::uint32_t sample_rate) {
  std::vector<float> out;
  const std::uint64_t n = x.size();
  const std::uint64_t block = round32(0.02f * static_cast<float>(sample_rate));
  if (n == 0 || block == 0 || n < block) return out;
  // Rounds down, so samples after the last full block are ignored.
  const std::uint64_t count = n / block;
  out.reserve(count);
  for (std::uint64_t b = 0; b < count; ++b) {
    float sum = 0.0f;
    for (std::uint64_t i = b * block; i < (b + 1) * block; ++i) sum += x[i] * x[i];
    out.push_back(std::sqrt(sum / static_cast<float>(block)));
  }
  return out;
}

}  // namespace velmora::tools::cyclescout
