/*
 * Turns audio into level tracks of a note's partials and answers questions about those tracks. A
 * plan supplies windowed magnitudes, which are averaged into a long-term spectrum; peaks picked
 * from that give a fixed list of bins, and each channel is then measured at those bins frame by
 * frame. Frame f is centred on sample f * hop, and the later lookups, means and slopes rely on
 * that mapping through frame_at. The plan's buffers are shared working state that each transform
 * overwrites.
 */
#include "tools/cyclescout/partials.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tools/common/numeric.hpp"

namespace velmora::tools::cyclescout {
namespace {

// Reorders v and needs at least one element, which callers ensure by checking for four. For an
// even count it takes the upper middle value: {4, 1, 3, 2} gives 3.
double median_at_half(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

core::Result<SpectrumPlan> SpectrumPlan::create(std::size_t n) {
  auto fft = platform::fft::RealFft::create(n);
  if (!fft) return core::err(fft.error());
  SpectrumPlan plan(std::move(*fft));
  plan.window_.resize(n);
  // Dividing by n - 1 brings the window to zero at both ends; the fallback to 1 avoids dividing by
  // zero when n is 1.
  const float denom = static_cast<float>(n > 1 ? n - 1 : 1);
  for (std::size_t i = 0; i < n; ++i)
    plan.window_[i] = 0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(i) / denom));
  return plan;
}

std::optional<std::vector<float>> SpectrumPlan::magnitudes(std::span<const float> x, std::uint64_t centre) {
  const std::uint64_t n = fft_.size();
  const std::uint64_t len = x.size();
  if (len < n / 2) return std::nullopt;
  std::uint64_t s = 0;
  // Limits the start so the block ends inside the signal. With n = 8, 20 samples and centre 19,
  // the start 15 becomes 12.
  if (len >= n) s = std::min(sub_sat(centre, n / 2), len - n);
  const std::uint64_t a = std::min(len - s, n);
  float* in = fft_.time_buffer();
  // The whole buffer is rewritten, zeros included, so nothing from the previous frame leaks into a
  // short block.
  for (std::uint64_t i = 0; i < n; ++i) in[i] = i < a ? window_[i] * x[s + i] : 0.0f;
  fft_.forward_in_place();
  const std::complex<float>* spec = fft_.spectrum_buffer();
  std::vector<float> mag(fft_.bins());
  for (std::size_t j = 0; j < mag.size(); ++j) {
    const float re = spec[j].real(), im = spec[j].imag();
    mag[j] = std::sqrt(re * re + im * im);
  }
  return mag;
}

std::optional<std::vector<double>> long_term_spectrum(const std::vector<std::span<const float>>& channels,
                                                      SpectrumPlan& plan, std::uint64_t first, std::uint64_t last,
                                                      std::uint64_t hop) {
  std::vector<double> total;
  std::size_t contributing = 0;
  // A hop of zero would keep the frame loop from ever advancing.
  const std::uint64_t step = std::max<std::uint64_t>(hop, 1);
  for (const auto& ch : channels) {
    std::vector<double> sum;
    std::size_t frames = 0;
    for (std::uint64_t p = first; p <= last; p += step) {
      auto mag = hann_magnitude_spectrum(plan, ch, p);
      if (!mag) continue;
      if (sum.empty()) sum.assign(mag->size(), 0.0);
      for (std::size_t j = 0; j < mag->size(); ++j) {
        const double m = (*mag)[j];
        sum[j] += m * m;
      }
      ++frames;
    }
    if (frames == 0) continue;
    if (total.empty()) total.assign(sum.size(), 0.0);
    for (std::size_t j = 0; j < sum.size(); ++j)
      total[j] += 10.0 * std::log10(std::max(sum[j] / static_cast<double>(frames), 1e-30));
    ++contributing;
  }
  if (contributing == 0 || total.size() < 6) return std::nullopt;
  for (auto& v : total) v /= static_cast<double>(contributing);
  return total;
}

PartialList pick_partials(const std::vector<double>& m, double f0, double bw) {
  PartialList out;
  const std::size_t count = m.size();
  if (count < 6) return out;
  double loudest = -INFINITY;
  for (std::size_t j = 1; j < count; ++j) loudest = std::max(loudest, m[j]);
  const double floor_db = loudest - 60.0;
  // Lowest bin accepted as a partial, never bin 0. With f0 = 440 and bw = 5, 396 / 5 gives bin 79.
  const std::uint64_t lo = std::max<std::uint64_t>(sat_u64(std::floor(0.9 * f0 / bw)), 1);

  struct Peak {
    std::uint64_t bin;
    double db;
  };
  std::vector<Peak> peaks;
  std::vector<double> hood;
  for (std::size_t l = 2; l + 3 <= count; ++l) {
    if (l < lo) continue;
    // Strict on the left and loose on the right, so a flat top yields one peak, at its first bin.
    if (!(m[l] >= floor_db && m[l] > m[l - 1] && m[l] >= m[l + 1])) continue;
    hood.clear();
    // The neighbourhood runs from an octave below to an octave above, without the peak and three
    // bins either side, which hold its own spread. For bin 80 that is 40 to 160 without 77 to 83.
    // With fewer than four bins left, the prominence test is skipped.
    const std::size_t from = std::max<std::size_t>(l / 2, 1), to = std::min(2 * l, count - 1);
    for (std::size_t k = from; k <= to; ++k)
      if ((k > l ? k - l : l - k) > 3) hood.push_back(m[k]);
    if (hood.size() >= 4 && !(m[l] - median_at_half(hood) >= 8.0)) continue;
    peaks.push_back({l, m[l]});
  }

  const std::uint64_t sep = std::max<std::uint64_t>(round64(0.5 * f0 / bw), 2);
  std::vector<Peak> kept;
  // Spacing is measured from the last kept peak, which a louder close neighbour replaces. With sep
  // = 44, bin 100 replaces a quieter 80, and a still quieter 130 is dropped for being too near
  // 100.
  for (const auto& p : peaks) {
    if (kept.empty() || p.bin >= kept.back().bin + sep)
      kept.push_back(p);
    else if (p.db > kept.back().db)
      kept.back() = p;
  }
  // Selects the 64 loudest, then sorts by bin again because the list must ascend.
  if (kept.size() > 64) {
    std::stable_sort(kept.begin(), kept.end(), [](const Peak& a, const Peak& b) { return a.db > b.db; });
    kept.resize(64);
    std::sort(kept.begin(), kept.end(), [](const Peak& a, const Peak& b) { return a.bin < b.bin; });
  }
  for (const auto& p : kept) {
    double delta = 0.0;
    if (p.bin >= 1 && p.bin + 2 <= count) {
      const double d = m[p.bin - 1] - 2.0 * m[p.bin] + m[p.bin + 1];
      // Vertex of the parabola through three bins, in bins from the centre: -10, -4, -6 dB gives d
      // = -8 and delta = 0.25. Without downward curvature the bin centre stands.
      if (d < 0.0) delta = std::clamp(0.5 * (m[p.bin - 1] - m[p.bin + 1]) / d, -0.5, 0.5);
    }
    out.bin.push_back(p.bin);
    out.hz.push_back(static_cast<double>(p.bin) * bw);
    out.hz_refined.push_back((static_cast<double>(p.bin) + delta) * bw);
  }
  return out;
}

PartialTracks track_partials(std::span<const float> x, SpectrumPlan& plan, const PartialList& partials,
                             std::uint64_t hop) {
  PartialTracks t;
  t.partial_hz = partials.hz;
  t.partial_bin = partials.bin;
  t.partial_hz_refined = partials.hz_refined;
  t.hop = std::max<std::uint64_t>(hop, 1);
  const std::size_t p_count = partials.size();
  std::vector<double> hood;
  for (std::uint64_t f = 0; f * t.hop < x.size(); ++f) {
    auto spec = hann_magnitude_spectrum(plan, x, f * t.hop);
    const std::vector<float> empty;
    const std::vector<float>& mag = spec ? *spec : empty;
    const std::int64_t last = static_cast<std::int64_t>(mag.size()) - 1;
    // These defaults remain when the frame has no spectrum or the partial's bin lies beyond it.
    // Zero prominence makes partial_is_clear fail, and the row is still stored so frame numbers
    // keep matching positions.
    std::vector<double> lv(p_count, -200.0), pr(p_count, 0.0);
    for (std::size_t k = 0; k < p_count; ++k) {
      const auto u = static_cast<std::int64_t>(partials.bin[k]);
      if (u > last) continue;
      const std::int64_t from = std::max<std::int64_t>(u - 1, 1), to = std::min(u + 1, last);
      if (from > to) {
        lv[k] = -240.0;
      } else {
        double best = 0.0;
        // Taking the strongest of three bins lets a partial wander by one bin without appearing to
        // lose level.
        for (std::int64_t j = from; j <= to; ++j) best = std::max(best, static_cast<double>(mag[j]));
        lv[k] = 20.0 * std::log10(std::max(best, 1e-12));
      }
      hood.clear();
      const std::int64_t hf = std::max<std::int64_t>(u / 2, 1), ht = std::min(2 * u, last);
      for (std::int64_t j = hf; j <= ht; ++j)
        if (std::llabs(j - u) > 3) hood.push_back(mag[j]);
      if (hood.size() < 4)
        pr[k] = 15.0;
      else
        pr[k] = lv[k] - 20.0 * std::log10(std::max(median_at_half(hood), 1e-12));
    }
    double peak = -240.0;
    if (mag.size() >= 2) {
      double best = 0.0;
      for (std::size_t j = 1; j < mag.size(); ++j) best = std::max(best, static_cast<double>(mag[j]));
      peak = 20.0 * std::log10(std::max(best, 1e-12));
    }
    t.levels.push_back(std::move(lv));
    t.prominence.push_back(std::move(pr));
    t.frame_peak.push_back(peak);
  }
  return t;
}

std::size_t frame_at(const PartialTracks& tracks, std::uint64_t pos) {
  const std::uint64_t last = tracks.frames() == 0 ? 0 : tracks.frames() - 1;
  // Adding half a hop rounds to the nearest frame: with hop 10, position 14 gives frame 1 and 15
  // gives frame 2. A track without frames also yields 0, so callers must check for frames before
  // indexing.
  return static_cast<std::size_t>(std::min<std::uint64_t>((pos + tracks.hop / 2) / tracks.hop, last));
}

std::vector<double> mean_levels_at(const std::vector<PartialTracks>& tracks, std::uint64_t pos) {
  if (tracks.empty()) return {};
  const std::size_t p = tracks.front().partials();
  std::vector<double> out(p, 0.0);
  const double count = static_cast<double>(tracks.size());
  for (const auto& t : tracks) {
    if (t.frames() == 0) continue;
    const auto& row = t.levels[frame_at(t, pos)];
    for (std::size_t k = 0; k < p && k < row.size(); ++k) out[k] += row[k] / count;
  }
  return out;
}

std::vector<double> level_slopes(const PartialTracks& tracks, std::uint64_t from, std::uint64_t to) {
  const std::size_t p = tracks.partials();
  std::vector<double> out(p, 0.0);
  if (tracks.frames() == 0) return out;
  const std::size_t i = frame_at(tracks, from), e = frame_at(tracks, to);
  if (e <= i + 1) return out;
  // Centring time on the middle frame reduces the fit to sxy / sxx. Levels 0, -1, -2 give -2 / 2,
  // a slope of -1 dB per frame.
  const double c = static_cast<double>(i + e) / 2.0;
  double sxx = 0.0;
  for (std::size_t t = i; t <= e; ++t) sxx += (static_cast<double>(t) - c) * (static_cast<double>(t) - c);
  if (sxx <= 0.0) return out;
  const double frames = static_cast<double>(e - i + 1);
  for (std::size_t k = 0; k < p; ++k) {
    double mean = 0.0;
    for (std::size_t t = i; t <= e; ++t) mean += tracks.levels[t][k];
    mean /= frames;
    double sxy = 0.0;
    for (std::size_t t = i; t <= e; ++t) sxy += (tracks.levels[t][k] - mean) * (static_cast<double>(t) - c);
    out[k] = sxy / sxx;
  }
  return out;
}

std::vector<double> mean_level_slopes(const std::vector<PartialTracks>& tracks, std::uint64_t from, std::uint64_t to) {
  if (tracks.empty()) return {};
  std::vector<double> out(tracks.front().partials(), 0.0);
  const double count = static_cast<double>(tracks.size());
  for (const auto& t : tracks) {
    auto s = level_slopes(t, from, to);
    for (std::size_t k = 0; k < out.size() && k < s.size(); ++k) out[k] += s[k] / count;
  }
  return out;
}

bool partial_is_clear(const PartialTracks& tracks, std::size_t k, std::uint64_t pos) {
  if (k >= tracks.partials() || tracks.frames() == 0) return false;
  const std::size_t f = frame_at(tracks, pos);
  // Both limits are inclusive, and a NaN level or prominence fails the comparison, so it counts as
  // unclear.
  return tracks.prominence[f][k] >= 15.0 && tracks.levels[f][k] >= tracks.frame_peak[f] - 30.0;
}

}  // namespace velmora::tools::cyclescout
