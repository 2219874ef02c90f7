#include "tools/cyclescout/seam_choice.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tools/common/numeric.hpp"

namespace velmora::tools::cyclescout {
namespace {

/// Starts tried for crossfaded seams besides the given ones, spread over the start region.
constexpr std::uint64_t kCrossfadeStartGrid = 16;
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
  const SeamJudge judge(channels, sample_rate);
  const std::uint64_t course_from = area.near.course_from, course_to = std::min(area.near.course_to, n);

  // A seamless seam plays with the engine's 1 ms crossfade.
  const std::uint64_t plain = judge.default_crossfade();
  const SeamLevels own_plain = judge.own_movement(course_from, course_to, plain);
  std::optional<SeamChoice> seamless;
  auto consider_seamless = [&](std::pair<std::uint64_t, std::uint64_t> loop, std::string_view how) {
    SeamChoice c = choice;
    c.loop = loop;
    c.how = how;
    c.levels = judge.judge(loop.first, loop.second, plain, CrossfadeShape::Linear);
    c.own = own_plain;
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
  std::vector<SeamLevels> own(xfs.size());
  for (std::size_t i = 0; i < xfs.size(); ++i) own[i] = judge.own_movement(course_from, course_to, xfs[i]);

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

  std::optional<SeamChoice> faded;
  std::vector<SeamLevels> levels;
  std::vector<std::uint64_t> usable;
  for (const std::uint64_t s : starts) {
    for (const std::uint64_t e : ends) {
      if (e <= s || e - s < wide.min_len || e - s > longest) continue;
      const std::uint64_t len = e - s;
      usable.clear();
      for (const auto xf : xfs) usable.push_back(xf <= len / 4 ? xf : 0);
      judge.judge_all(s, e, usable, shapes, levels);
      for (std::size_t i = 0; i < usable.size(); ++i) {
        if (usable[i] == 0 || !judge.fits(s, e, usable[i])) continue;
        for (std::size_t j = 0; j < shapes.size(); ++j) {
          const SeamLevels& lv = levels[i * shapes.size() + j];
          const double excess = seam_excess(lv, own[i]);
          const bool better = !faded || excess < faded->excess - 1e-9 ||
                              (std::fabs(excess - faded->excess) <= 1e-9 && len > faded->loop.second - faded->loop.first);
          if (!better) continue;
          SeamChoice c = choice;
          c.loop = {s, e};
          c.crossfade = usable[i];
          c.shape = shapes[j];
          c.how = "crossfaded";
          c.levels = lv;
          c.own = own[i];
          c.excess = excess;
          faded = c;
        }
      }
    }
  }
  // A seamless seam that is not worse than the best crossfade plays without one.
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
