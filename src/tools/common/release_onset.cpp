#include "tools/common/release_onset.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::tools {
namespace {

float db(float v) { return 20.0f * std::log10(std::max(v, 1e-9f)); }

}  // namespace

std::vector<float> block_rms(std::span<const float> x, std::uint64_t block) {
  std::vector<float> out;
  if (block == 0) return out;
  const std::uint64_t count = x.size() / block;
  out.reserve(count);
  for (std::uint64_t b = 0; b < count; ++b) {
    double sum = 0.0;
    for (std::uint64_t i = b * block; i < (b + 1) * block; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    out.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(block))));
  }
  return out;
}

std::optional<ReleaseOnset> find_release_onset(const std::vector<float>& levels, std::size_t first) {
  const std::size_t n = levels.size();
  constexpr std::size_t kHold = kOnsetHoldBlocks;
  if (n < first + kHold + 4) return std::nullopt;
  std::vector<float> level_db(n), smooth_db(n);
  for (std::size_t b = 0; b < n; ++b) {
    level_db[b] = db(levels[b]);
    // 250 ms around the block, as power: the beating and tremolo of a held sound move single
    // blocks by several dB.
    const std::size_t from = b >= 2 ? b - 2 : 0, to = std::min(n, b + 3);
    double sum = 0.0;
    for (std::size_t j = from; j < to; ++j) sum += static_cast<double>(levels[j]) * static_cast<double>(levels[j]);
    smooth_db[b] = db(static_cast<float>(std::sqrt(sum / static_cast<double>(to - from))));
  }
  float loudest = -180.0f;
  for (std::size_t b = first; b < n; ++b) loudest = std::max(loudest, smooth_db[b]);
  // The loudest level from each block to the end: along a release it rises block by block when
  // read backwards, over a sustain it stays put.
  std::vector<float> ahead(n);
  ahead[n - 1] = smooth_db[n - 1];
  for (std::size_t b = n - 1; b > 0; --b) ahead[b - 1] = std::max(ahead[b], smooth_db[b - 1]);

  // The held stretch nearest the end: a noise floor or a reverberant tail far below the note is
  // passed over.
  std::optional<std::size_t> held;
  for (std::size_t b = n - 1 - kHold + 1; b-- > first;) {
    if (ahead[b] - ahead[b + kHold] < kOnsetHoldFallDb && ahead[b] >= loudest - 24.0f) {
      held = b;
      break;
    }
  }
  if (!held) return std::nullopt;
  const std::size_t p = *held;

  // The held level: the median over the second up to that stretch.
  std::vector<float> sustain(level_db.begin() + static_cast<std::ptrdiff_t>(std::max(first, p >= 20 ? p - 20 : 0)),
                             level_db.begin() + static_cast<std::ptrdiff_t>(p + 1));
  std::nth_element(sustain.begin(), sustain.begin() + static_cast<std::ptrdiff_t>(sustain.size() / 2), sustain.end());
  ReleaseOnset out;
  out.held_db = sustain[sustain.size() / 2];
  const float h = out.held_db;
  // A sharp drop from near the held level (a damped key-up, often followed by a slower tail that
  // two lines fit poorly), first at or after block `lo`: the release begins at the first of the two
  // blocks before it, where the drop's own block may already have started to fall. A drop that
  // the level does not stay under is a dip of a beating sustain.
  auto sharp_drop = [&](std::size_t lo, std::size_t hi, float near) -> std::optional<std::size_t> {
    for (std::size_t i = std::max<std::size_t>(lo, 2); i <= hi && i < n; ++i) {
      const float prev = std::max(level_db[i - 2], level_db[i - 1]);
      const bool stays = i + 1 >= n || smooth_db[i + 1] <= h - 6.0f;
      if (prev - level_db[i] > 8.0f && prev >= near && stays) return i;
    }
    return std::nullopt;
  };
  if (std::max({level_db[n - 1], level_db[n - 2], level_db[n - 3]}) >= h - 6.0f) {
    // Loud to the end, unless it is cut there by a fast release.
    if (auto i = sharp_drop(p + 1, n - 1, h - 6.0f)) {
      out.sharp = true;
      out.onset = static_cast<double>(*i - 2);
      out.held_until = static_cast<double>(*i);
    } else {
      out.still_held = true;
      out.onset = static_cast<double>(n);
    }
    return out;
  }
  float lowest = smooth_db[p];
  for (std::size_t b = p; b < n; ++b) lowest = std::min(lowest, smooth_db[b]);
  if (lowest > h - kOnsetMinFallDb) return std::nullopt;

  // The stretch fitted: a second of sustain before the held stretch, and the release down
  // to 24 dB under the held level (its top, clear of a noise floor or a reverberant tail).
  const std::size_t from = std::max(first, p >= 20 ? p - 20 : 0);
  std::size_t to = n - 1;
  for (std::size_t b = p + 1; b < n; ++b)
    if (smooth_db[b] <= h - 24.0f) {
      to = b;
      break;
    }
  // Two lines meeting at the onset: the sustain (level or slowly falling) and the release, which
  // falls faster. The onset is the meeting point that fits the levels best, in quarter blocks.
  double best_k = -1.0, best_err = 0.0, best_level = h, best_slope = 0.0;
  for (double k = static_cast<double>(std::max(p, from + 3)); k <= static_cast<double>(to) - 1.0; k += 0.25) {
    // Least squares of y = c + a*min(t - k, 0) + r*max(t - k, 0) over block middles t = b + 0.5.
    double m[3][3] = {}, v[3] = {};
    for (std::size_t b = from; b <= to; ++b) {
      const double t = static_cast<double>(b) + 0.5, y = level_db[b];
      const double basis[3] = {1.0, std::min(t - k, 0.0), std::max(t - k, 0.0)};
      for (int i = 0; i < 3; ++i) {
        v[i] += basis[i] * y;
        for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
      }
    }
    auto det3 = [](const double a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det3(m);
    if (!(std::fabs(d) > 1e-9)) continue;
    double coef[3];
    for (int c = 0; c < 3; ++c) {
      double mc[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) mc[i][j] = j == c ? v[i] : m[i][j];
      coef[c] = det3(mc) / d;
    }
    // The release falls at least 2 dB/s faster than the sustain, and at least 2 dB/s.
    if (!(coef[2] < coef[1] - 0.1 && coef[2] < -0.1)) continue;
    double err = 0.0;
    for (std::size_t b = from; b <= to; ++b) {
      const double t = static_cast<double>(b) + 0.5;
      const double fit = coef[0] + coef[1] * std::min(t - k, 0.0) + coef[2] * std::max(t - k, 0.0);
      err += (level_db[b] - fit) * (level_db[b] - fit);
    }
    if (best_k < 0.0 || err < best_err) {
      best_k = k;
      best_err = err;
      best_level = coef[0];
      best_slope = coef[2];
    }
  }
  if (best_k < 0.0) return std::nullopt;
  out.onset = best_k;
  out.held_until = best_k + std::min(3.0 / -best_slope, 10.0);
  // A sharp drop near the meeting point places the onset at the drop.
  const std::size_t k0 = static_cast<std::size_t>(best_k);
  if (auto i = sharp_drop(std::max(from + 2, k0 >= 4 ? k0 - 4 : 0), std::min(to, k0 + 3),
                          std::min(h, static_cast<float>(best_level)) - 6.0f)) {
    out.sharp = true;
    out.onset = std::min(best_k, static_cast<double>(*i - 2));
    out.held_until = static_cast<double>(*i);
  }
  return out;
}

}  // namespace velmora::tools
