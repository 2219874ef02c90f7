#pragma once
// A loop seam as the voice engine plays it. After every wrap the engine plays the loop start while
// it fades out the material that followed the loop end: frame d of the crossfade (0 <= d < xf) is
// x[start + d] * new(t) + x[end + d] * tail(t) with t = d / xf, new/tail = (t, 1 - t) for a linear
// crossfade and (sin(t pi/2), cos(t pi/2)) for an equal-power one; a loop without a crossfade gets a
// 1 ms linear one. Two unlike stretches crossfaded linearly dip in the middle (two uncorrelated
// halves sum to -3 dB), alike ones crossfaded at equal power bulge, and a seam whose two sides
// differ in level steps. This judge renders the levels across a seam and beside it, and measures
// the same at seamless points of the sustain: the sound's own movement that a seam may match.
#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/cyclescout/seamless_loop.hpp"

namespace velmora::tools::cyclescout {

enum class CrossfadeShape { Linear, EqualPower };

/// "linear" or "equal_power", as samples.json names the shape (`loop_crossfade_shape`).
std::string_view crossfade_shape_text(CrossfadeShape shape);

/// The level measure (seconds): levels are the mean power of all channels over windows of 20 ms
/// (rounded up to whole pitch periods where the period is known, so that the waveform itself does
/// not ripple the level of a low note) stepped by 1 ms; the level beside a seam is the mean power
/// of the 150 ms before the jump and of the 150 ms after the crossfade; the engine's crossfade of a
/// loop without one is 1 ms.
inline constexpr double kSeamLevelWindowSeconds = 0.02;
inline constexpr double kSeamLevelSideSeconds = 0.15;
inline constexpr double kSeamLevelUnitSeconds = 0.001;

/// The level window in frames: 20 ms, or the whole number of pitch periods (`period` frames, 0
/// when unknown) that first reaches 20 ms.
std::uint64_t seam_level_window(std::uint32_t sample_rate, std::uint64_t period);

/// Levels of one seam (dB): `dip` how far the lowest window that overlaps the crossfade lies under
/// the lower side, `bump` how far the highest lies over the higher side, `step` the difference of
/// the two sides. The same measures at a point of the sound without a jump give its own movement.
struct SeamLevels {
  double dip_db = 1e9;
  double bump_db = 1e9;
  double step_db = 1e9;
  /// Correlation of the two crossfaded stretches (1: alike, 0: unlike), for a seam with a jump.
  double likeness = 0.0;
};

/// Stretches more alike than this are crossfaded linearly (at equal power they would swell, by up
/// to 3 dB, and their waveform's steps with them); others at equal power (linearly they would dip,
/// by 3 dB for unrelated ones).
inline constexpr double kEqualPowerMaxLikeness = 0.5;

/// How far a seam may move the level beyond the sound's own movement (dB) before a listener hears
/// it once every pass: the loop finder keeps to half of these limits where it can.
inline constexpr double kSeamDipAllowanceDb = 3.0;
inline constexpr double kSeamStepAllowanceDb = 1.5;

/// Worst ratio of a seam's excess over the sound's own movement to the allowances: at most 1 when
/// its dip, bump and step stay within them, at most 0.5 within half of them.
double seam_excess(const SeamLevels& seam, const SeamLevels& own);

class SeamJudge {
 public:
  /// `channels`: the sample's channels, all of one length (the part that may play); `period`: the
  /// pitch period in samples, 0 when unknown.
  SeamJudge(const SampleChannels& channels, std::uint32_t sample_rate, std::uint64_t period = 0);

  /// Frames of one level unit (1 ms); crossfades are judged in whole units.
  std::uint64_t unit() const { return unit_; }
  /// The level window (frames, whole units).
  std::uint64_t level_window() const { return window_units_ * unit_; }
  /// The crossfade the engine plays at a loop without `loop_crossfade`: one unit.
  std::uint64_t default_crossfade() const { return unit_; }

  /// Whether the seam (start, end) with a crossfade of `xf` frames can be judged: both sides and
  /// the material past the loop end fit in the sample.
  bool fits(std::uint64_t start, std::uint64_t end, std::uint64_t xf) const;

  /// The seam's levels as the engine renders it; the worst values when it does not fit.
  SeamLevels judge(std::uint64_t start, std::uint64_t end, std::uint64_t xf, CrossfadeShape shape) const;

  /// Levels of several crossfades of one seam at once (the products of the two stretches are
  /// summed once): `out[i]` for `xfs[i]` with each shape of `shapes`, in the order xf-major.
  void judge_all(std::uint64_t start, std::uint64_t end, const std::vector<std::uint64_t>& xfs,
                 const std::vector<CrossfadeShape>& shapes, std::vector<SeamLevels>& out) const;

  /// The level spread of the loop [start, end) as it repeats: p5 to p95 (dB) of its 150 ms levels.
  double body_spread_db(std::uint64_t start, std::uint64_t end) const;

  /// Mean level (dB, all channels) of [from, from + len).
  double level_db(std::uint64_t from, std::uint64_t len) const;

  /// The seam measures at points without a jump every 20 ms over the whole sample, for a
  /// crossfade window of `xf` frames (MovementGrid), so that the movement within many loops costs
  /// a percentile each.
  struct MovementGrid {
    std::uint64_t xf = 0;
    std::vector<std::uint64_t> at;    ///< the points
    std::vector<SeamLevels> levels;   ///< the measures there
  };
  MovementGrid movement_grid(std::uint64_t xf) const;

  /// The sound's own movement as the loop [start, end) plays it: the 90th percentile of each
  /// measure at the grid's points inside the loop that lie far enough from both of its ends that
  /// the measure reaches no seam; zero when fewer than five do.
  SeamLevels loop_movement(const MovementGrid& grid, std::uint64_t start, std::uint64_t end) const;


 private:
  double energy(std::uint64_t from, std::uint64_t len) const { return sums_[from + len] - sums_[from]; }
  SeamLevels measure(const std::vector<double>& units, std::size_t before, std::size_t cross) const;

  const SampleChannels& channels_;
  std::uint64_t n_ = 0;
  std::uint64_t unit_ = 1;
  std::size_t window_units_ = 20;
  std::size_t side_units_ = 150;
  std::vector<double> sums_;  // running sum of x² over all channels
};

}  // namespace velmora::tools::cyclescout
