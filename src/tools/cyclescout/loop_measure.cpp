/*
 * Compares the partials' levels at the two ends of a loop to work out what one pass has to lose.
 * The partial loudest at the loop end becomes the reference, and its drop, taken both directly and
 * from fitted slopes, gives the broadband decay. The fitted low-pass, rescaled to the loop's
 * length, explains part of what the others lose beyond that, and what remains becomes the dips.
 * The frame lookups, level means and slopes come from the partial tracks held in the fit.
 */
#include "tools/cyclescout/loop_measure.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::tools::cyclescout {
namespace {

// att(f) of a one-pole low-pass with cutoff c.
double lowpass_att(double f, double c) {
  if (!(f > 0.0)) return 0.0;
  if (c <= 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10((f / c) * (f / c) + 1.0);
}

double max_ignoring_nan(double start, double v) { return std::isnan(v) ? start : std::max(start, v); }

double round_to(double v, double scale) { return std::round(v * scale) / scale; }

}  // namespace

std::optional<LoopMeasurement> measure_loop(const TailFit& fit, std::uint64_t a, std::uint64_t b) {
  if (b <= a || b > fit.mono.size() || fit.channels.empty() || fit.tracks.empty()) return std::nullopt;
  const double sr = static_cast<double>(fit.sample_rate);
  const std::uint64_t len = b - a;
  const double t_s = static_cast<double>(len) / sr;

  std::optional<double> cutoff;
  if (fit.lpf_fit_hz) {
    const double fc = *fit.lpf_fit_hz;
    // For partials well below the cutoff the attenuation grows with (f / c) squared, so scaling
    // the loss with time means scaling the cutoff with the square root. A 1000 Hz fit over 4 s
    // becomes 2000 Hz for a 1 s loop.
    cutoff = (fc > 0.0 && fit.fit_window_s > 0.0) ? fc * std::sqrt(fit.fit_window_s / t_s) : fc;
  }
  const PartialTracks& first = fit.tracks.front();
  const std::size_t p = first.partials();
  std::vector<double> rel(p, 0.0);
  if (cutoff && fit.ref_partial < p)
    for (std::size_t k = 0; k < p; ++k)
      rel[k] = lowpass_att(first.partial_hz[k], *cutoff) - lowpass_att(first.partial_hz[fit.ref_partial], *cutoff);
  if (p == 0) return std::nullopt;

  const std::vector<double> sst = mean_levels_at(fit.tracks, a);
  const std::vector<double> send = mean_levels_at(fit.tracks, b);
  std::size_t col = 0;
  for (std::size_t k = 1; k < p; ++k)
    if (!(send[col] > send[k])) col = k;
  // Besides rejecting a weak reference, this turns away tracks without frames, which the direct
  // indexing of levels further down depends on.
  for (const auto& t : fit.tracks)
    if (!partial_is_clear(t, col, a) || !partial_is_clear(t, col, b)) return std::nullopt;

  double ms = -INFINITY, me = -INFINITY;
  for (std::size_t k = 0; k < p; ++k) {
    ms = max_ignoring_nan(ms, sst[k]);
    me = max_ignoring_nan(me, send[k]);
  }
  std::vector<double> weight(p);
  for (std::size_t k = 0; k < p; ++k) {
    // Full weight at the loudest partial, falling to zero 30 dB below it, so 15 dB down counts
    // half. The larger of the start and end weights is used.
    const double ws = std::clamp(1.0 - (ms - sst[k]) / 30.0, 0.0, 1.0);
    const double we = std::clamp(1.0 - (me - send[k]) / 30.0, 0.0, 1.0);
    weight[k] = std::isnan(we) ? ws : std::max(ws, we);
  }

  LoopMeasurement m;
  m.direct_drop_db = sst[col] - send[col];
  // Slopes are fitted over at least one second ending at b, so a short loop borrows frames from
  // before a. The start stays at or after spectrum_start unless a itself is earlier.
  const std::uint64_t back = std::max<std::uint64_t>(len, fit.sample_rate);
  const std::uint64_t r = std::min(std::max(b > back ? b - back : 0, fit.spectrum_start), a);
  std::vector<double> rate(p, 0.0);
  const double nch = static_cast<double>(fit.tracks.size());
  for (const auto& t : fit.tracks) {
    const auto s = level_slopes(t, r, b);
    // Turns dB per frame into a positive loss in dB per second: at 22050 Hz with a hop of 441, a
    // slope of -0.12 becomes 6.
    for (std::size_t k = 0; k < p && k < s.size(); ++k) rate[k] += s[k] * (-sr / static_cast<double>(t.hop)) / nch;
  }
  m.regression_drop_db = rate[col] * t_s;
  if (len >= fit.sample_rate)
    m.decay_db = m.direct_drop_db;
  else
    m.decay_db = std::isnan(m.direct_drop_db) ? m.regression_drop_db : std::min(m.regression_drop_db, m.direct_drop_db);

  double spread = 0.0;
  for (const auto& t : fit.tracks) {
    const auto& ls = t.levels[frame_at(t, a)];
    const auto& le = t.levels[frame_at(t, b)];
    double sum = 0.0, tot = 0.0;
    for (std::size_t l = 0; l < p && l < ls.size(); ++l) {
      if (l == col) continue;
      sum += std::fabs((ls[l] - le[l]) - (ls[col] - le[col]) - rel[l]) * weight[l];
      tot += weight[l];
    }
    spread = max_ignoring_nan(spread, tot > 0.0 ? sum / tot : 0.0);
  }

  for (const auto& t : fit.tracks) {
    const std::size_t i = frame_at(t, a), e = frame_at(t, b);
    double low = INFINITY;
    for (std::size_t f = i; f <= e; ++f)
      if (!std::isnan(t.levels[f][col])) low = std::min(low, t.levels[f][col]);
    if (t.levels[e][col] - 8.0 > low) m.fundamental_dips = true;
  }

  double excess = 0.0;
  for (const auto& t : fit.tracks) {
    const std::size_t i = frame_at(t, a), e = frame_at(t, b);
    for (std::size_t j = 0; j < p; ++j) {
      if (j == col || !(weight[j] > 0.0)) continue;
      double value = 0.0;
      if (i < e && j < t.partials()) {
        const double s0 = t.levels[i][j], s1 = t.levels[e][j];
        const double d = static_cast<double>(e - i);
        double sag = 0.0;
        // Depth below the straight line between the end levels. From -20 to -30 dB the midpoint is
        // -25, so a level of -45 there sags 20 and counts 8 before weighting.
        for (std::size_t f = i + 1; f < e; ++f)
          sag = max_ignoring_nan(sag, static_cast<double>(f - i) / d * (s1 - s0) + s0 - t.levels[f][j]);
        value = weight[j] * std::max(sag - 12.0, 0.0);
      }
      excess = max_ignoring_nan(excess, value);
    }
  }
  m.excess_dip_db = excess;

  m.residual_db.resize(p);
  m.dip_hz.resize(p);
  for (std::size_t k = 0; k < p; ++k) {
    const double diff = sst[k] - send[k];
    const double by_rate = rate[k] * t_s;
    const double loss = std::isnan(diff) ? by_rate : std::min(by_rate, diff);
    m.residual_db[k] = loss - m.decay_db - rel[k];
    // Zero marks a partial that gets no dip: the reference, or one over 40 dB below it at the loop
    // end.
    m.dip_hz[k] = (k == col || send[col] - 40.0 > send[k]) ? 0.0 : first.partial_hz_refined[k];
  }
  m.ref_hz = first.partial_hz[col];
  // The low-pass already takes this much from the reference, so it is removed to avoid applying it
  // twice.
  const double broadband = cutoff ? m.decay_db - lowpass_att(m.ref_hz, *cutoff) : m.decay_db;
  m.mismatch_db = std::fabs(m.direct_drop_db - m.regression_drop_db) + spread;

  const double thr = std::max(4.0 * t_s, 1.0);
  std::vector<LoopDip> cand;
  for (std::size_t k = 0; k < p; ++k)
    if (m.residual_db[k] >= thr && m.dip_hz[k] > 0.0 && std::isfinite(m.residual_db[k]))
      cand.push_back({m.dip_hz[k], m.residual_db[k]});
  // The first sort keeps the six deepest dips, the second restores frequency order.
  std::stable_sort(cand.begin(), cand.end(), [](const LoopDip& x, const LoopDip& y) { return x.db > y.db; });
  if (cand.size() > 6) cand.resize(6);
  std::stable_sort(cand.begin(), cand.end(), [](const LoopDip& x, const LoopDip& y) { return x.hz < y.hz; });
  m.dips = std::move(cand);

  if (cutoff) m.lpf_hz = round_to(*cutoff, 10.0);
  const double floor_db = (std::isnan(broadband) || broadband < t_s) ? t_s : broadband;
  m.loop_decay_db = std::round(-100.0 * floor_db) / 100.0;
  return m;
}

}  // namespace velmora::tools::cyclescout
