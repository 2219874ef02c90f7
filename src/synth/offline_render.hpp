#pragma once
// Renders a chord of synth voices through a synth effect chain without touching the live engine
// (loudness measurement, previews, tests). Runs on the caller's thread; allocates its voices,
// chain and output.
#include <cstdint>
#include <span>
#include <vector>

#include "synth/sanitize.hpp"

namespace velmora::synth {

struct OfflineRenderOptions {
  float sample_rate = 48000.0f;
  /// Seconds the notes are held; they are released at the end of it.
  float hold_seconds = 3.0f;
  /// Seconds rendered after the release.
  float tail_seconds = 0.0f;
  std::uint8_t velocity = 100;
  /// Frames per processed block.
  std::uint32_t block_frames = 128;
  /// Run the voices through a synth effect chain applied from the record.
  bool with_chain = true;
};

/// Interleaved stereo samples of `notes` played together from `params` (used as given).
std::vector<float> render_synth_chord(const SynthParams& params, std::span<const std::uint8_t> notes,
                                      const OfflineRenderOptions& options = {});

}  // namespace velmora::synth
