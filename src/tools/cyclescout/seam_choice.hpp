#pragma once
// Where a loop's seam goes and how it is crossfaded, judged by what the voice engine will play
// (seam_sound.hpp): a seamless seam keeps its points, or moves to a nearby seamless one, when its
// levels stay within the sound's own movement; otherwise seams of other starts, ends and lengths
// are rendered with crossfades of both shapes and the one that moves the level least beyond the
// sound's own movement wins.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "tools/cyclescout/seam_sound.hpp"
#include "tools/cyclescout/seamless_loop.hpp"

namespace velmora::tools::cyclescout {

/// Crossfade lengths tried (seconds); each at most a quarter of the loop.
inline constexpr double kSeamCrossfadeChoices[] = {0.05, 0.1, 0.2};
/// A seam whose seam_excess is at most this keeps to half of the allowances: a seamless one then
/// stands without a crossfade.
inline constexpr double kSeamAcceptExcess = 0.5;

struct SeamArea {
  /// Seamless moves stay within these (seamless_loop).
  SeamBounds near;
  /// Crossfaded seams may use starts and ends from these; `min_len` is the shortest such loop.
  SeamBounds wide;
};

struct SeamChoice {
  std::pair<std::uint64_t, std::uint64_t> loop;
  std::optional<std::uint64_t> crossfade;  ///< frames; none for a seamless seam
  CrossfadeShape shape = CrossfadeShape::Linear;
  std::string_view how = "kept";  ///< "kept", "moved" or "crossfaded"
  SeamLevels levels;              ///< the seam as the engine plays it
  SeamLevels own;                 ///< the sound's own movement, for the same crossfade window
  double excess = 1e9;            ///< seam_excess of the two
  SeamQuality given;              ///< the waveform match of the loop as given
  double given_course_db = 1e9;   ///< and its level course
};

/// The seam for the loop `rough` of a sample (`channels` hold the part that may play). `period`:
/// the pitch period in samples, 0 when unknown. The rough loop's seam stands when it is seamless
/// (is_seamless, level course within kMaxLevelCourseDb) and its levels keep within
/// kSeamAcceptExcess; then a seamless seam within `area.near` that does; otherwise, among the
/// crossfaded seams within kSeamAcceptExcess, the one whose level course repeats best at the loop
/// length (level_course_db), else the one with the
/// smallest excess (a longer loop among equals),
/// or the rough loop with a 0.1 s linear crossfade when none fits.
SeamChoice choose_seam(const SampleChannels& channels, std::uint32_t sample_rate,
                       std::pair<std::uint64_t, std::uint64_t> rough, std::uint64_t period, const SeamArea& area);

}  // namespace velmora::tools::cyclescout
