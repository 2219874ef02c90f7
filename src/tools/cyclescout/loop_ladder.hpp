#pragma once
// The normal loop search of one decoded sample: a sustain check, candidate loop ends late in the
// sound and starts in its stable middle, a ladder of ever looser tolerances, and a fixed cut between
// the 25 % and 75 % points when nothing matches.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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
  NoSeamlessSeam,
};

/// "primary", "permissive", "hard_cut", "natural_decay", "fail", "extend", "extend_fail",
/// "extend_no_fundamental", "no_seamless_seam".
std::string_view status_text(LoopStatus status);

using LoopPoints = std::pair<std::uint64_t, std::uint64_t>;

struct LoopSearchResult {
  LoopStatus status = LoopStatus::Fail;
  /// Present for primary, permissive and hard_cut; start < end.
  std::optional<LoopPoints> loop;
};

/// Largest level step (dB, 50 ms RMS at the loop start against the loop end) a loop candidate of
/// the ladder may have; the seam the candidate becomes is held to the far smaller
/// kMaxSeamLevelStepDb (seamless_loop.hpp).
inline constexpr float kMaxLoopLevelStepDb = 4.0f;

/// The end of the part of a sample a loop may use: the release point and the end trim where they
/// are known (and inside the file), else the end of the audible sound (the last sample within 60 dB
/// of the peak), so that trailing digital silence and the release tail count as no sustain.
std::uint64_t sustain_region_end(std::span<const float> x, std::optional<std::uint64_t> release_point,
                                 std::optional<std::uint64_t> end_trim);

/// |dB| between two RMS levels; infinite when either is silent.
float level_step_db(float rms_a, float rms_b);

/// Loop search of one sample. `x`: mono samples; `note`: MIDI note from the file name;
/// `release_point`, `end_trim`: the sample's points when known; `channels`: the sample's own
/// channels, each as long as `x` (none: `x` alone). The search, the sustain check included, runs on
/// the part before sustain_region_end. The first candidate (the best pair of the first ladder level
/// that has one, else the fixed cut) is moved to the nearest seamless seam (seamless_loop.hpp),
/// judged on every channel. When it cannot be made seamless the status is "no_seamless_seam" and
/// there is no loop. Prints the "[loop]" debug line on
/// the error stream when DIDOD_DEBUG is present (`file_name` names the sample there).
LoopSearchResult find_sustain_loop(std::span<const float> x, std::uint32_t sample_rate, std::uint8_t note,
                                   std::optional<std::uint64_t> release_point,
                                   std::optional<std::uint64_t> end_trim, bool strings_ladder,
                                   std::string_view file_name = {},
                                   const std::vector<std::span<const float>>& channels = {});

/// The sustain check alone: true when the sample holds its level (see find_sustain_loop).
bool sample_sustains(std::span<const float> x, std::uint32_t sample_rate);

}  // namespace velmora::tools::cyclescout
