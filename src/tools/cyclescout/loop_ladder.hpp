#pragma once
// The normal loop search of one decoded sample: a sustain check, candidate loop ends late in the
// sound and starts in its stable middle, a ladder of ever looser tolerances, and a fixed cut between
// the 25 % and 75 % points when nothing matches.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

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
};

/// Loop search of one sample. `x`: mono samples; `note`: MIDI note from the file name;
/// `release_point`: the sample's release point when known. Prints the "[loop]" debug line on the
/// error stream when DIDOD_DEBUG is present (`file_name` names the sample there).
LoopSearchResult find_sustain_loop(std::span<const float> x, std::uint32_t sample_rate, std::uint8_t note,
                                   std::optional<std::uint64_t> release_point, bool strings_ladder,
                                   std::string_view file_name = {});

/// The sustain check alone: true when the sample holds its level (see find_sustain_loop).
bool sample_sustains(std::span<const float> x, std::uint32_t sample_rate);

}  // namespace velmora::tools::cyclescout
