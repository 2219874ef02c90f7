#include "tools/tailprobe/release_analysis.hpp"

#include <algorithm>
#include <cmath>

#include "tools/common/numeric.hpp"
#include "tools/common/release_onset.hpp"

namespace velmora::tools::tailprobe {
namespace {

float db(float v) { return 20.0f * std::log10(std::max(v, 1e-9f)); }

float peak_of(std::span<const float> x) {
  float peak = 0.0f;
  for (float v : x) {
    const float a = std::fabs(v);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  return peak;
}

std::uint64_t active_end_of(std::span<const float> x, float peak) {
  if (peak < 1e-6f) return x.size();
  const float threshold = 0.005f * peak;
  for (std::uint64_t i = x.size(); i > 0; --i)
    if (std::fabs(x[i - 1]) > threshold) return i;
  return 0;
}

std::uint32_t to_u32(std::uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

std::optional<std::size_t> walk_back_to_level(const std::vector<float>& levels, std::size_t first, std::size_t end,
                                              float reference_db) {
  for (std::size_t i = std::min(end, levels.size()); i > first; --i)
    if (reference_db - db(levels[i - 1]) < 6.0f) return i - 1;
  return std::nullopt;
}

std::pair<bool, std::uint64_t> is_hard_end(std::span<const float> x, std::uint32_t sample_rate) {
  const std::uint64_t len = x.size();
  if (len == 0 || len < sample_rate / 50) return {false, 0};
  const float peak = peak_of(x);
  if (peak < 1e-6f) return {false, 0};
  const std::uint64_t g = active_end_of(x, peak);
  if (g < sample_rate / 100) return {false, g};
  const std::uint64_t w = std::max<std::uint64_t>(sample_rate / 200, 1);
  float m = 0.0f;
  for (std::uint64_t i = g > w ? g - w : 0; i < g; ++i) m = std::max(m, std::fabs(x[i]));
  return {m >= 0.05f * peak, g};
}

std::optional<std::uint32_t> start_trim_of(std::span<const float> x) {
  for (std::uint64_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) >= 1e-4f) return i > 0 ? std::optional<std::uint32_t>(to_u32(i)) : std::nullopt;
  return std::nullopt;
}

ReleaseAnalysis analyse_release_sample(std::span<const float> x, std::uint32_t sample_rate,
                                       std::optional<std::uint32_t> loop_end) {
  ReleaseAnalysis out;
  const std::uint64_t len = x.size();
  out.length = to_u32(len);
  out.peak = peak_of(x);
  const std::uint64_t active_end = active_end_of(x, out.peak);
  const float sr = static_cast<float>(sample_rate);

  out.start_trim = start_trim_of(x);
  if (auto [abrupt, g] = is_hard_end(x, sample_rate); abrupt)
    out.end_trim = to_u32(g);
  else if (len - active_end > sample_rate / 200)
    out.end_trim = to_u32(active_end);

  auto set_status = [&](const char* s) {
    out.status = s;
    return out;
  };
  const float duration = static_cast<float>(active_end) / sr;
  if (!(duration >= 0.1f)) return set_status("too_short");
  const std::uint64_t block = round32(sr * 0.05f);
  if (block == 0) return set_status("too_short");
  const std::uint64_t n = active_end / block;
  if (n < 4) return set_status("too_short");

  std::vector<float> level(n);
  for (std::uint64_t b = 0; b < n; ++b) {
    const std::uint64_t from = b * block, to = std::min((b + 1) * block, active_end);
    double sum = 0.0;
    for (std::uint64_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    level[b] = static_cast<float>(std::sqrt(sum / static_cast<double>(to - from)));
  }
  float loudest = 0.0f;
  for (std::uint64_t b = 1; b < n; ++b)
    if (level[b] > loudest) loudest = level[b];
  const float reference_db = db(loudest);

  const std::uint64_t i75 = std::min<std::uint64_t>(trunc32(0.75f * static_cast<float>(n)), n - 1);
  const float last_db = db(level[n - 1]), mid_db = db(level[i75]);
  if (reference_db - last_db < 6.0f && reference_db - mid_db < 6.0f && std::fabs(last_db - mid_db) < 2.0f)
    return set_status("hard_end");

  const std::uint64_t sr64 = sample_rate;
  std::uint64_t lower = sub_sat(active_end, sr64);
  if (duration < 1.5f) lower = std::max(trunc32(0.8f * static_cast<float>(active_end)), sub_sat(active_end, sr64));
  const std::uint64_t start = loop_end ? std::max<std::uint64_t>(*loop_end, lower) : lower;
  const std::uint64_t sb = std::min((start + block - 1) / block, n - 1);
  if (sb + 1 >= n) return set_status("too_short");

  // The release begins where the sustain ends, searched over the whole note after its first block
  // (after the loop end when there is one): a slow release reaches far more than a second before
  // the end of the sound.
  const std::uint64_t first = loop_end ? std::min<std::uint64_t>((*loop_end + block - 1) / block, n - 1) : 1;
  if (auto onset = find_release_onset(level, static_cast<std::size_t>(first))) {
    if (onset->still_held) return set_status("sustained_tail");
    std::uint64_t at = sat_u64(std::round(onset->onset * static_cast<double>(block)));
    if (loop_end) at = std::max<std::uint64_t>(at, *loop_end);
    out.release_point = to_u32(std::min(at, active_end - 1));
    const std::uint64_t until = sat_u64(std::round(onset->held_until * static_cast<double>(block)));
    out.held_until = to_u32(std::min(std::max<std::uint64_t>(until, *out.release_point), active_end - 1));
    return out;
  }
  // No held stretch before the end (a sound that decays throughout): the last second is searched.
  for (std::uint64_t i = sb + 2; i < n; ++i) {
    const float prev = std::max(std::max(level[i - 2], 0.0f), level[i - 1]);
    if (db(prev) - db(level[i]) > 8.0f) {
      out.release_point = to_u32(block * (i - 2));
      return out;
    }
  }
  const std::uint64_t floor_at = std::max(sb * block, sub_sat(active_end, trunc32(0.3f * sr)));
  // A gradual release: the level it falls from is that of the sustain before it (the loudest block
  // of the searched window, not the attack), and the release starts where the decay leaves the
  // sustain level, found by running the decay's slope back from the last block near that level.
  // A slow release may begin before the searched window: while the window's first block lies well
  // below the second before it, the window starts inside the decay and is moved back (up to 3 s).
  std::uint64_t wb = sb;
  const std::uint64_t per_second = std::max<std::uint64_t>(sr64 / block, 1);
  if (!loop_end) {
    for (int step = 0; step < 3 && wb > per_second; ++step) {
      float before = 0.0f;
      for (std::uint64_t b = wb - per_second; b < wb; ++b) before = std::max(before, level[b]);
      if (!(db(before) - db(level[wb]) > 6.0f)) break;
      wb -= per_second;
    }
  }
  float window_loudest = 0.0f;
  for (std::uint64_t b = wb; b < n; ++b) window_loudest = std::max(window_loudest, level[b]);
  auto found = walk_back_to_level(level, wb, n, db(window_loudest));
  if (!found) {
    out.release_point = to_u32(floor_at);
    out.fallback = true;
  } else if (*found <= n - 4) {
    std::vector<float> sustain_db;
    for (std::uint64_t b = wb; b <= *found; ++b) sustain_db.push_back(db(level[b]));
    std::nth_element(sustain_db.begin(), sustain_db.begin() + sustain_db.size() / 2, sustain_db.end());
    const float sustain = sustain_db[sustain_db.size() / 2];
    const float at_found = db(level[*found]);
    // The slope over the blocks after the last one near the sustain (dB per block, falling).
    const std::uint64_t to = std::min<std::uint64_t>(*found + 4, n - 1);
    const float slope = (at_found - db(level[to])) / static_cast<float>(to - *found);
    double back = 0.0;
    if (slope > 0.1f && sustain > at_found) back = std::min<double>((sustain - at_found) / slope, 20.0);
    const double at = (static_cast<double>(*found) + 1.0 - back) * static_cast<double>(block);
    out.release_point = to_u32(std::max<std::uint64_t>(sat_u64(at), wb * block));
  } else {
    return set_status("sustained_tail");
  }
  return out;
}

std::uint32_t sound_end_of(std::span<const float> x, std::optional<std::uint32_t> end_trim) {
  std::size_t end = x.size();
  if (end_trim) end = std::min<std::size_t>(end, *end_trim);
  float peak = 0.0f;
  for (std::size_t i = 0; i < end; ++i) peak = std::max(peak, std::fabs(x[i]));
  const float floor = peak * 0.001f;
  while (end > 0 && !(std::fabs(x[end - 1]) > floor)) --end;
  return static_cast<std::uint32_t>(std::min<std::size_t>(end, 0xFFFFFFFFu));
}

}  // namespace velmora::tools::tailprobe
