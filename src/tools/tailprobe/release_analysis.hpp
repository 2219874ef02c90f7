#pragma once
// Release point, start trim and end trim of one decoded sample (mono samples of the file).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmora::tools::tailprobe {

struct ReleaseAnalysis {
  /// Exactly one of release_point and status is present.
  std::optional<std::uint32_t> release_point;
  /// "too_short", "hard_end" or "sustained_tail".
  std::optional<std::string> status;
  /// The release point came from the fallback rule (no drop, no loud block found).
  bool fallback = false;
  /// The latest frame the release point may move to (where the sound still holds near its
  /// sustain level), when the release was found from the sustain before it.
  std::optional<std::uint32_t> held_until;
  std::optional<std::uint32_t> start_trim;
  std::optional<std::uint32_t> end_trim;
  /// Frames of the decoded signal.
  std::uint32_t length = 0;
  /// Filled by the caller from the file name.
  std::optional<std::uint8_t> note;
  /// Largest absolute sample value.
  float peak = 0.0f;
  /// Filled by the caller: the file's rate and the end of its sound (the end trim when set, else
  /// the last frame within 60 dB of the peak; 0 when unknown, meaning the whole length).
  std::uint32_t sample_rate = 0;
  std::uint32_t sound_end = 0;
};

/// The frame after the last one within 60 dB of the peak (0 for silence), capped by `end_trim`.
std::uint32_t sound_end_of(std::span<const float> x, std::optional<std::uint32_t> end_trim);

/// Analyses one sample; `loop_end` (frames) moves the release search no earlier than the loop end.
ReleaseAnalysis analyse_release_sample(std::span<const float> x, std::uint32_t sample_rate,
                                       std::optional<std::uint32_t> loop_end);

/// Whether the sound is cut off while still loud, and the active end (meaningful only when set).
std::pair<bool, std::uint64_t> is_hard_end(std::span<const float> x, std::uint32_t sample_rate);

/// The first frame with |x| >= 0.0001 when it is greater than 0.
std::optional<std::uint32_t> start_trim_of(std::span<const float> x);

/// The highest block i with first <= i < end whose level lies within 6 dB of `reference_db`.
std::optional<std::size_t> walk_back_to_level(const std::vector<float>& levels, std::size_t first, std::size_t end,
                                              float reference_db);

}  // namespace velmora::tools::tailprobe
