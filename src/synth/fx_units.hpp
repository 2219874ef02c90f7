#pragma once
// A small mono reverb: eight damped feedback combs averaged, then four all-passes in series.
// Used by the synth effect chain (one per channel) and by the voice engine's release tails.
#include <array>
#include <cstdint>
#include <vector>

namespace velmora::synth {

struct FreeverbComb {
  std::vector<float> buffer;
  std::size_t position = 0;
  float feedback = 0.0f;
  float filter_store = 0.0f;
  float damp1 = 0.4f;
  float damp2 = 0.6f;
};

struct FreeverbAllPass {
  std::vector<float> buffer;
  std::size_t position = 0;
  float feedback = 0.5f;
};

struct Freeverb {
  std::vector<FreeverbComb> combs;
  std::vector<FreeverbAllPass> allpasses;
  float sample_rate = 44100.0f;
  float damping = 0.4f;

  /// Comb feedbacks for a decay time (seconds to fall by 60 dB), capped at 0.98.
  void set_decay(float seconds);
  /// Zeroes every buffer and damping memory; positions, feedbacks and damping stay.
  void clear();
};

/// Comb lengths at 44.1 kHz, then all-pass lengths.
inline constexpr std::array<int, 8> kFreeverbCombLengths{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
inline constexpr std::array<int, 4> kFreeverbAllPassLengths{556, 441, 341, 225};

/// Builds a reverb for `rate` with a stereo spread in samples; decay 2 s. Allocates.
Freeverb freeverb_new(float rate, int spread);
float freeverb_tick(Freeverb& reverb, float x);
/// `n` samples through the reverb: the same samples, bit for bit, as `n` calls of
/// `freeverb_tick`, computed a run at a time (each comb's and all-pass's reads of a run come from
/// before its writes, so the eight combs run side by side and the all-passes as whole runs).
/// `in` and `out` may be the same array. Allocates nothing.
void freeverb_process(Freeverb& reverb, const float* in, float* out, std::size_t n);
/// The comb feedback rule: clamp(10^(-3 L / (rate x T)), 0, 0.98).
float freeverb_comb_feedback(std::size_t length, float rate, float seconds);

}  // namespace velmora::synth
