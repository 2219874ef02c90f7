/*
 * Renders the level across a loop seam in whole units of about 1 ms and reports in dB how far it
 * dips, bulges or steps against the sound on either side. The SeamJudge constructor fixes the
 * unit, window and side lengths and builds one running energy sum that the later queries read.
 * judge_all mixes unit energies for each crossfade and shape and passes them to measure, while
 * movement_grid passes it plain energies at points without a jump. loop_movement summarises the
 * grid points inside one loop, and seam_excess compares the two results. The judge keeps a
 * reference to the channels, so they must outlive it.
 */
#include "tools/cyclescout/seam_sound.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tools/common/numeric.hpp"

namespace velmora::tools::cyclescout {
namespace {

// The floor keeps the logarithm finite in silence: zero power gives -300 dB, the value level_db
// returns for an empty range.
double db_of(double power) { return 10.0 * std::log10(std::max(power, 1e-30)); }

// Takes a copy because nth_element reorders it. The rank is rounded to the nearest element without
// interpolation: five values at q = 0.9 give 0.9 * 4 + 0.5 = 4.1, so index 4, the largest.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// Linear weights sum to 1, which keeps the level of alike stretches; the squares of the
// equal-power weights sum to 1, which keeps that of unrelated ones.
void crossfade_weights(CrossfadeShape shape, double t, double& wn, double& wt) {
  if (shape == CrossfadeShape::Linear) {
    wn = t;
    wt = 1.0 - t;
  } else {
    wn = std::sin(t * std::numbers::pi / 2.0);
    wt = std::cos(t * std::numbers::pi / 2.0);
  }
}

}  // namespace

std::string_view crossfade_shape_text(CrossfadeShape shape) {
  return shape == CrossfadeShape::EqualPower ? "equal_power" : "linear";
}

double seam_excess(const SeamLevels& seam, const SeamLevels& own) {
  return std::max({(seam.dip_db - own.dip_db) / kSeamDipAllowanceDb, (seam.bump_db - own.bump_db) / kSeamDipAllowanceDb,
                   (seam.step_db - own.step_db) / kSeamStepAllowanceDb});
}

std::uint64_t seam_level_window(std::uint32_t sample_rate, std::uint64_t period) {
  const double w = kSeamLevelWindowSeconds * static_cast<double>(sample_rate);
  if (period == 0) return static_cast<std::uint64_t>(std::lround(w));
  // At 48000 Hz with a period of 300 frames, w is 960, 3.2 periods round up to 4 and the window is
  // 1200 frames.
  const double periods = std::ceil(w / static_cast<double>(period));
  return static_cast<std::uint64_t>(periods) * period;
}

SeamJudge::SeamJudge(const SampleChannels& channels, std::uint32_t sample_rate, std::uint64_t period)
    : channels_(channels) {
  const float sr = static_cast<float>(sample_rate);
  unit_ = std::max<std::uint64_t>(round32(static_cast<float>(kSeamLevelUnitSeconds) * sr), 1);
  const double unit_s = static_cast<double>(unit_) / std::max(1.0, static_cast<double>(sample_rate));
  window_units_ = std::max<std::size_t>(
      static_cast<std::size_t>(std::lround(static_cast<double>(seam_level_window(sample_rate, period)) / static_cast<double>(unit_))), 1);
  // A side is never shorter than the window, which measure requires of its `before`.
  side_units_ = std::max<std::size_t>(static_cast<std::size_t>(std::lround(kSeamLevelSideSeconds / unit_s)), window_units_);
  n_ = channels.empty() ? 0 : channels.front().size();
  // The shortest channel sets the length, so no read runs past a channel's end.
  for (const auto& ch : channels) n_ = std::min<std::uint64_t>(n_, ch.size());
  sums_.assign(n_ + 1, 0.0);
  for (std::uint64_t i = 0; i < n_; ++i) {
    double e = 0.0;
    for (const auto& ch : channels) e += static_cast<double>(ch[i]) * ch[i];
    sums_[i + 1] = sums_[i] + e;
  }
}

bool SeamJudge::fits(std::uint64_t start, std::uint64_t end, std::uint64_t xf) const {
  const std::uint64_t cross = xf / unit_, side = side_units_ * unit_;
  if (cross == 0 || end <= start || end < side) return false;
  // The engine reads the material past the loop end only while 4 frames follow it.
  if (end + cross * unit_ + 4 > n_) return false;
  // The side after the seam begins where the crossfade ends, at start + cross units, because the
  // crossfade has already played the loop's first frames.
  return start + (cross + side_units_) * unit_ <= n_;
}

// `units` holds energies laid out as side, crossfade, side. Input too short for that layout
// returns the 1e9 defaults, and requiring before >= w also keeps `first` from wrapping below zero.
SeamLevels SeamJudge::measure(const std::vector<double>& units, std::size_t before, std::size_t cross) const {
  SeamLevels out;
  const std::size_t w = window_units_, total = units.size();
  if (total < before + cross + before || cross == 0 || before < w) return out;
  double sb = 0.0, sa = 0.0;
  for (std::size_t k = 0; k < before; ++k) sb += units[k];
  for (std::size_t k = before + cross; k < total; ++k) sa += units[k];
  const double lb = db_of(sb / static_cast<double>(before)), la = db_of(sa / static_cast<double>(total - before - cross));
  // Windows that overlap the crossfade: from the one ending in its first unit to the one starting
  // in its last.
  const std::size_t first = before + 1 - w, last = before + cross - 1;
  double run = 0.0;
  for (std::size_t k = first; k < first + w; ++k) run += units[k];
  double lo = run, hi = run;
  for (std::size_t k = first + 1; k <= last && k + w <= total; ++k) {
    run += units[k + w - 1] - units[k - 1];
    lo = std::min(lo, run);
    hi = std::max(hi, run);
  }
  const double llo = db_of(lo / static_cast<double>(w)), lhi = db_of(hi / static_cast<double>(w));
  // Dip and bump can be negative, when even the lowest window lies above the quieter side or the
  // highest below the louder one.
  out.dip_db = std::min(la, lb) - llo;
  out.bump_db = lhi - std::max(la, lb);
  out.step_db = std::fabs(la - lb);
  return out;
}

void SeamJudge::judge_all(std::uint64_t start, std::uint64_t end, const std::vector<std::uint64_t>& xfs,
                          const std::vector<CrossfadeShape>& shapes, std::vector<SeamLevels>& out) const {
  out.assign(xfs.size() * shapes.size(), SeamLevels{});
  std::uint64_t widest = 0;
  for (const auto xf : xfs)
    if (fits(start, end, xf)) widest = std::max<std::uint64_t>(widest, xf / unit_);
  if (widest == 0) return;
  // Per unit of the widest crossfade: the energies of both stretches and their product.
  std::vector<double> aa(widest), bb(widest), ab(widest, 0.0);
  for (std::uint64_t k = 0; k < widest; ++k) {
    const std::uint64_t a = start + k * unit_, b = end + k * unit_;
    aa[k] = energy(a, unit_);
    bb[k] = energy(b, unit_);
    double p = 0.0;
    for (const auto& ch : channels_) {
      const float* x = ch.data();
      for (std::uint64_t i = 0; i < unit_; ++i) p += static_cast<double>(x[a + i]) * x[b + i];
    }
    ab[k] = p;
  }
  const std::size_t side = side_units_;
  std::vector<double> units;
  for (std::size_t i = 0; i < xfs.size(); ++i) {
    if (!fits(start, end, xfs[i])) continue;
    const std::size_t cross = static_cast<std::size_t>(xfs[i] / unit_);
    units.assign(side + cross + side, 0.0);
    for (std::size_t k = 0; k < side; ++k) units[k] = energy(end - (side - k) * unit_, unit_);
    for (std::size_t k = 0; k < side; ++k) units[side + cross + k] = energy(start + (cross + k) * unit_, unit_);
    for (std::size_t j = 0; j < shapes.size(); ++j) {
      for (std::size_t k = 0; k < cross; ++k) {
        double wn, wt;
        // The weight is taken at the unit's centre and held across it; a crossfade of one unit
        // gets t = 0.5.
        crossfade_weights(shapes[j], (static_cast<double>(k) + 0.5) / static_cast<double>(cross), wn, wt);
        // Energy of the weighted sum, expanded so that no samples are mixed. At t = 0.5 with both
        // energies 1, unrelated stretches crossfaded linearly give 0.25 + 0.25 = 0.5 (-3 dB), and
        // identical ones at equal power give 0.5 + 1 + 0.5 = 2 (+3 dB). The clamp stops rounding
        // from leaving a negative energy when the stretches cancel.
        units[side + k] = std::max(0.0, wn * wn * aa[k] + 2.0 * wn * wt * ab[k] + wt * wt * bb[k]);
      }
      out[i * shapes.size() + j] = measure(units, side, cross);
      double saa = 0.0, sbb = 0.0, sab = 0.0;
      for (std::size_t k = 0; k < cross; ++k) {
        saa += aa[k];
        sbb += bb[k];
        sab += ab[k];
      }
      // Set after measure, whose result overwrites the whole element. Silence in either stretch
      // counts as unlike.
      out[i * shapes.size() + j].likeness = saa > 0.0 && sbb > 0.0 ? sab / std::sqrt(saa * sbb) : 0.0;
    }
  }
}

SeamLevels SeamJudge::judge(std::uint64_t start, std::uint64_t end, std::uint64_t xf, CrossfadeShape shape) const {
  std::vector<SeamLevels> out;
  judge_all(start, end, {xf}, {shape}, out);
  return out.front();
}

double SeamJudge::body_spread_db(std::uint64_t start, std::uint64_t end) const {
  const std::uint64_t block = side_units_ * unit_;
  end = std::min(end, n_);
  std::vector<double> levels;
  // Only whole blocks count; a remainder at the loop's end is dropped.
  for (std::uint64_t a = start; a + block <= end; a += block) levels.push_back(db_of(energy(a, block) / static_cast<double>(block)));
  if (levels.size() < 2) return 0.0;
  return percentile(levels, 0.95) - percentile(levels, 0.05);
}

double SeamJudge::level_db(std::uint64_t from, std::uint64_t len) const {
  // `from` is clamped first so that n_ - from cannot wrap.
  from = std::min(from, n_);
  len = std::min(len, n_ - from);
  return len > 0 ? db_of(energy(from, len) / static_cast<double>(len)) : -300.0;
}

SeamJudge::MovementGrid SeamJudge::movement_grid(std::uint64_t xf) const {
  MovementGrid g;
  g.xf = xf;
  const std::size_t cross = std::max<std::size_t>(static_cast<std::size_t>(xf / unit_), 1), side = side_units_;
  std::vector<double> units(side + cross + side);
  for (std::uint64_t t = side * unit_; t + (cross + side) * unit_ <= n_; t += 20 * unit_) {
    // Unit `side` starts exactly at t, so the crossfade stretch holds the sound as it stands,
    // unmixed.
    for (std::size_t k = 0; k < units.size(); ++k) units[k] = energy(t - side * unit_ + k * unit_, unit_);
    g.at.push_back(t);
    g.levels.push_back(measure(units, side, cross));
  }
  return g;
}

SeamLevels SeamJudge::loop_movement(const MovementGrid& grid, std::uint64_t start, std::uint64_t end) const {
  // A point's measure reaches a seam within both sides, the crossfade and a window of it.
  const std::uint64_t reach = (2 * side_units_ + window_units_) * unit_ + grid.xf;
  std::vector<double> dips, bumps, steps;
  // The binary search relies on movement_grid adding its points in ascending order.
  const auto first = std::lower_bound(grid.at.begin(), grid.at.end(), start + reach);
  for (auto it = first; it != grid.at.end() && *it + reach <= end; ++it) {
    const SeamLevels& m = grid.levels[static_cast<std::size_t>(it - grid.at.begin())];
    dips.push_back(m.dip_db);
    bumps.push_back(m.bump_db);
    steps.push_back(m.step_db);
  }
  // With zero movement, seam_excess holds the seam to the bare allowances.
  if (dips.size() < 5) return SeamLevels{0.0, 0.0, 0.0};
  return SeamLevels{percentile(dips, 0.9), percentile(bumps, 0.9), percentile(steps, 0.9)};
}

}  // namespace velmora::tools::cyclescout
