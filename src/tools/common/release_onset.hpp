#pragma once
// Where a held note's sustain ends and its release begins, found on 50 ms block levels: the
// sustain is the last stretch, counted back from the end, whose level holds (falls less than
// kOnsetHoldFallDb over kOnsetHoldBlocks); the release is the fall after it. Two lines, one through
// the sustain and one through the top of the release, meet at the onset; a sharp drop from the
// held level there places it at the drop. Slow and fast releases alike are measured from the
// sustain, never from a point inside the release.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::tools {

/// A stretch of kOnsetHoldBlocks blocks whose smoothed level falls less than kOnsetHoldFallDb holds.
inline constexpr std::size_t kOnsetHoldBlocks = 10;
inline constexpr float kOnsetHoldFallDb = 2.0f;
/// A release falls at least this far under the held level before the sound ends.
inline constexpr float kOnsetMinFallDb = 15.0f;

struct ReleaseOnset {
  /// Start of the release, in blocks (fractional: 2.5 is half way through block 2).
  double onset = 0.0;
  /// The level the sustain holds before the release (dB of the block RMS).
  float held_db = 0.0f;
  /// The last point (in blocks) at which the sound still holds near the held level: 3 dB into a
  /// gradual release (at most half a second past the onset), the drop of a sharp one.
  double held_until = 0.0;
  /// The release begins with a sharp drop (more than 8 dB from one block to the next).
  bool sharp = false;
  /// The sound is still within 6 dB of the held level in its last three blocks: no release.
  bool still_held = false;
};

/// RMS of consecutive blocks of `block` frames of x (a partial last block is dropped).
std::vector<float> block_rms(std::span<const float> x, std::uint64_t block);

/// The release onset over the block levels (linear RMS), searched from block `first` on (the
/// sustain and the release both lie at or after it). None when no held stretch within 24 dB of
/// the loudest level precedes the end, or when the sound falls less than kOnsetMinFallDb after it.
std::optional<ReleaseOnset> find_release_onset(const std::vector<float>& levels, std::size_t first);

}  // namespace velmora::tools
