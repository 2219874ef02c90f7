#include "tools/cyclescout/seam_choice.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/common/numeric.hpp"

namespace velmora::tools::cyclescout {
namespace {

/// Starts tried for crossfaded seams besides the given ones, spread over the start region.
constexpr std::uint64_t kCrossfadeStartGrid = 16;
/// The course (dB) counted for a loop whose course cannot be measured.
constexpr double kUnmeasuredCourseDb = 3.0;
/// Spacing of the ends tried (seconds).
constexpr float kCrossfadeEndSpacing = 0.02f;
/// The longest loop (seconds), as the ladder allows.
constexpr float kLongestLoopSeconds = 10.0f;

}  // namespace

SeamChoice choose_seam(const SampleChannels& channels, std::uint32_t sample_rate,
                       std::pair<std::uint64_t, std::uint64_t> rough, std::uint64_t period, const SeamArea& area) {
  SeamChoice choice;
  choice.loop = rough;
  if (channels.empty() || sample_rate == 0 || rough.second <= rough.first) return choice;
  const std::uint64_t n = channels.front().size();
  const float sr = static_cast<float>(sample_rate);
  const SeamJudge judge(channels, sample_rate, period);
  const std::uint64_t course_from = area.near.course_from, course_to = std::min(area.near.course_to, n);

  // A seamless seam plays with the engine's 1 ms crossfade.
  const std::uint64_t plain = judge.default_crossfade();
  const SeamJudge::MovementGrid plain_grid = judge.movement_grid(plain);
  std::optional<SeamChoice> seamless;
  auto consider_seamless = [&](std::pair<std::uint64_t, std::uint64_t> loop, std::string_view how) {
    SeamChoice c = choice;
    c.loop = loop;
    c.how = how;
    c.levels = judge.judge(loop.first, loop.second, plain, CrossfadeShape::Linear);
    c.own = judge.loop_movement(plain_grid, loop.first, loop.second);
    c.excess = seam_excess(c.levels, c.own);
    if (!seamless || c.excess < seamless->excess) seamless = c;
    return c.excess <= kSeamAcceptExcess;
  };

  const std::uint64_t half = seam_half_window(sample_rate, period);
  choice.given = seam_quality(channels, sample_rate, rough.first, rough.second, half);
  choice.given_course_db = level_course_db(channels, sample_rate, rough.first, rough.second, course_from, course_to);
  if (is_seamless(choice.given) && choice.given_course_db <= kMaxLevelCourseDb && consider_seamless(rough, "kept"))
    return *seamless;
  LevelMatchedSeam matched;
  if (auto moved = seamless_loop(channels, sample_rate, rough, period, area.near, nullptr, &matched))
    if (consider_seamless(*moved, "moved")) return *seamless;

  // Crossfaded seams: every start of the grid with every end, each crossfade length and shape.
  std::vector<std::uint64_t> xfs;
  for (const double seconds : kSeamCrossfadeChoices) {
    const std::uint64_t xf = round32(static_cast<float>(seconds) * sr) / judge.unit() * judge.unit();
    if (xf > 0 && std::find(xfs.begin(), xfs.end(), xf) == xfs.end()) xfs.push_back(xf);
  }
  const std::vector<CrossfadeShape> shapes = {CrossfadeShape::Linear, CrossfadeShape::EqualPower};
  // The note's own movement as each loop repeats it: within the loop, away from its seams.
  std::vector<SeamJudge::MovementGrid> grids;
  for (const auto xf : xfs) grids.push_back(judge.movement_grid(xf));

  const SeamBounds& wide = area.wide;
  std::vector<std::uint64_t> starts = {rough.first};
  if (matched.found) starts.push_back(matched.loop.first);
  if (wide.latest_start > wide.earliest_start) {
    const std::uint64_t spacing = std::max<std::uint64_t>((wide.latest_start - wide.earliest_start) / kCrossfadeStartGrid, 1);
    for (std::uint64_t s = wide.earliest_start; s <= wide.latest_start; s += spacing) starts.push_back(s);
  }
  std::vector<std::uint64_t> ends = {rough.second};
  if (matched.found) ends.push_back(matched.loop.second);
  const std::uint64_t end_spacing = std::max<std::uint64_t>(round32(kCrossfadeEndSpacing * sr), 1);
  for (std::uint64_t e = wide.earliest_end; e <= wide.latest_end; e += end_spacing) ends.push_back(e);
  const std::uint64_t longest = round32(kLongestLoopSeconds * sr);

  // Among the seams within the limits, the one whose level course repeats best at the loop
  // length wins (each pass then continues the note's own swell instead of restarting it); with
  // none within them, the one with the smallest excess; a longer loop among equals.
  const LevelCourseMeter course_of(channels, sample_rate);
  // The level the note has reached late in its sustain (its last second): a held note goes on
  // there, so a loop of a slowly falling or settling sound sits where the level is heading.
  const std::uint64_t late = round32(sr);
  const double held_late_db = judge.level_db(std::max(course_from, sub_sat(course_to, late)), std::min(late, course_to));
  std::optional<SeamChoice> faded;
  double faded_course = 1e300;
  std::vector<SeamLevels> levels;
  std::vector<std::uint64_t> usable;
  for (const std::uint64_t s : starts) {
    for (const std::uint64_t e : ends) {
      if (e <= s || e - s < wide.min_len || e - s > longest) continue;
      const std::uint64_t len = e - s;
      usable.clear();
      for (const auto xf : xfs) usable.push_back(xf <= len / 4 ? xf : 0);
      judge.judge_all(s, e, usable, shapes, levels);
      std::optional<double> course;
      for (std::size_t i = 0; i < usable.size(); ++i) {
        if (usable[i] == 0 || !judge.fits(s, e, usable[i])) continue;
        const SeamLevels own = judge.loop_movement(grids[i], s, e);
        for (std::size_t j = 0; j < shapes.size(); ++j) {
          const SeamLevels& lv = levels[i * shapes.size() + j];
          // Alike stretches crossfade linearly, unlike ones at equal power.
          if ((shapes[j] == CrossfadeShape::EqualPower) != (lv.likeness <= kEqualPowerMaxLikeness)) continue;
          const double excess = seam_excess(lv, own);
          const bool within = excess <= kSeamAcceptExcess;
          // The key among seams within the limits: how far the level course differs one loop
          // length apart, and how far the loop's level lies from the late sustain's.
          if (within && !course) {
            const double apart = course_of(s, e, course_from, course_to);
            course = (apart < 1e9 ? apart : kUnmeasuredCourseDb) + std::fabs(judge.level_db(s, len) - held_late_db) +
                     judge.body_spread_db(s, e);
          }
          const double pair_course = within ? *course : 1e300;
          const bool faded_within = faded && faded->excess <= kSeamAcceptExcess;
          bool better;
          if (!faded || within != faded_within) {
            better = !faded || within;
          } else if (within && std::fabs(pair_course - faded_course) > 1e-9) {
            better = pair_course < faded_course;
          } else {
            better = excess < faded->excess - 1e-9 ||
                     (std::fabs(excess - faded->excess) <= 1e-9 && len > faded->loop.second - faded->loop.first);
          }
          if (!better) continue;
          faded_course = pair_course;
          SeamChoice c = choice;
          c.loop = {s, e};
          c.crossfade = usable[i];
          c.shape = shapes[j];
          c.how = "crossfaded";
          c.levels = lv;
          c.own = own;
          c.excess = excess;
          faded = c;
        }
      }
    }
  }
  // A crossfade within the limits wins over a seamless seam outside them; otherwise the smaller
  // excess, a seamless seam among equals.
  if (faded && faded->excess <= kSeamAcceptExcess) return *faded;
  if (seamless && (!faded || seamless->excess <= faded->excess)) return *seamless;
  if (faded) return *faded;
  // Nothing fits the measure (a very short sustain): the rough loop with a plain crossfade.
  const std::uint64_t len = rough.second - rough.first;
  const std::uint64_t xf = std::min({round32(0.1f * sr), len / 4, sub_sat(n, rough.second + 4)});
  if (xf > 0) choice.crossfade = xf;
  choice.how = "crossfaded";
  return choice;
}

}  // namespace velmora::tools::cyclescout
