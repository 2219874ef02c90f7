#pragma once
// The normal loop search of one decoded sample: a sustain check, candidate loop ends late in the
// sound and starts in its stable middle, a ladder of ever looser tolerances, and a fixed cut between
// the 25 % and 75 % points when nothing matches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/cyclescout/seam_sound.hpp"

namespace velmora::tools::cyclescout {

enum class LoopStatus {
  Primary,
  Permissive,
  HardCut,
  NaturalDecay,
  Fail,
  Extend,
  ExtendFail,
  ExtendNoFundamental,
};

/// "primary", "permissive", "hard_cut", "natural_decay", "fail", "extend", "extend_fail",
/// "extend_no_fundamental".
std::string_view status_text(LoopStatus status);

using LoopPoints = std::pair<std::uint64_t, std::uint64_t>;

struct LoopSearchResult {
  LoopStatus status = LoopStatus::Fail;
  /// Present for primary, permissive and hard_cut; start < end.
  std::optional<LoopPoints> loop;
  /// Frames of crossfade the loop needs to hide its seam (the sample's loop_crossfade): set when
  /// no seamless seam lies near the search's loop, which then stays as the search gave it.
  std::optional<std::uint64_t> crossfade;
  /// The crossfade's shape (the sample's loop_crossfade_shape): equal power for unlike material,
  /// whose linear crossfade would dip in the middle.
  CrossfadeShape crossfade_shape = CrossfadeShape::Linear;
};

/// How far (seconds) the seam stage may move a loop's start and end to a seamless seam.
inline constexpr float kSeamSearchSeconds = 0.5f;
/// Crossfade of a loop without a seamless seam (seconds; at most a quarter of the loop, and no
/// further than the sustain reaches past the loop end).
inline constexpr float kSeamCrossfadeSeconds = 0.1f;
/// A level within this many dB of the held level belongs to the sustain's course after the attack
/// (sustain_course); one under this share of the held level (-6 dB) has left the sustain.
inline constexpr float kSustainCourseDb = 1.5f;
inline constexpr float kSustainEndRatio = 0.5f;
/// A held level (sample_sustains): 0.5 s levels within a band of kHeldBandDb for kHeldBlocks
/// 20 ms blocks, falling no more than kHeldFallDb across them.
inline constexpr float kHeldBandDb = 3.0f;
inline constexpr std::size_t kHeldBlocks = 50;
inline constexpr float kHeldFallDb = 1.5f;
/// A steady course after the loudest level, a second or longer, falling no faster than this
/// (dB per second) sustains (sample_sustains): a held organ or string note may fade this much.
inline constexpr float kSteadyDecayDbPerSecond = 6.0f;

/// Largest level step (dB, 50 ms RMS at the loop start against the loop end) a loop candidate of
/// the ladder may have; the seam the candidate becomes is held to the far smaller
/// kMaxSeamLevelStepDb (seamless_loop.hpp).
inline constexpr float kMaxLoopLevelStepDb = 4.0f;

/// The end of the part of a sample a loop may use: the release point and the end trim where they
/// are known (and inside the file), the end of the audible sound (the last sample within 60 dB
/// of the peak), so that trailing digital silence counts as no sustain, and, given the sample rate,
/// where the level falls away for good (the end of the last 100 ms level at or above
/// kSustainEndRatio of the held level), so that a release fading into the noise floor does not
/// count either, and where a release begins (find_release_onset, as the release finder places a
/// release point), so that a slow release, which takes far longer to fall 6 dB, stays out too;
/// the earliest of these.
std::uint64_t sustain_region_end(std::span<const float> x, std::optional<std::uint64_t> release_point,
                                 std::optional<std::uint64_t> end_trim, std::uint32_t sample_rate = 0);

/// The stretch whose level belongs to the sustain, for comparing level courses: it begins at the
/// earliest 20 ms block from which on, up to `earliest`, every level lies within kSustainCourseDb
/// of the median level held from `earliest` to 95 % of the sound (`earliest` itself when the block
/// before it lies outside), and ends at the first block after `earliest` that falls below
/// kSustainEndRatio of that median (a release or an end fade; the end of the sound when none does).
std::pair<std::uint64_t, std::uint64_t> sustain_course(std::span<const float> x, std::uint32_t sample_rate,
                                                       std::uint64_t earliest);

/// |dB| between two RMS levels; infinite when either is silent.
float level_step_db(float rms_a, float rms_b);

/// Loop search of one sample. `x`: mono samples; `note`: MIDI note from the file name;
/// `release_point`, `end_trim`: the sample's points when known; `channels`: the sample's own
/// channels, each as long as `x` (none: `x` alone). The search, the sustain check included, runs on
/// the part before sustain_region_end. The search's loop (the best pair of the first ladder level
/// that has one, else the fixed cut) stands when its seam is seamless, judged on every channel,
/// and its level course repeats at the loop length (level_course_db); otherwise it is moved to the
/// best seamless seam within kSeamSearchSeconds (seamless_loop.hpp), or, when there is none, given
/// a crossfade: at the nearby seam whose level matches across the jump, else at its own points. Prints the "[loop]" debug line, and a "[seam]" line with the seam stage's
/// outcome, on the error stream when DIDOD_DEBUG is present (`file_name` names the sample there).
LoopSearchResult find_sustain_loop(std::span<const float> x, std::uint32_t sample_rate, std::uint8_t note,
                                   std::optional<std::uint64_t> release_point,
                                   std::optional<std::uint64_t> end_trim, bool strings_ladder,
                                   std::string_view file_name = {},
                                   const std::vector<std::span<const float>>& channels = {});

/// The search alone, before the seam stage: the ladder's pair or the fixed cut, as
/// find_sustain_loop would start from (no debug lines, no crossfade).
LoopSearchResult search_loop(std::span<const float> x, std::uint32_t sample_rate, std::uint8_t note,
                             std::optional<std::uint64_t> release_point, std::optional<std::uint64_t> end_trim,
                             bool strings_ladder);

/// The sustain check alone: true when the sample holds its level (see find_sustain_loop).
bool sample_sustains(std::span<const float> x, std::uint32_t sample_rate);

}  // namespace velmora::tools::cyclescout
