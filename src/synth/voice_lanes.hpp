#pragma once
// Internal to the block renderer. A block is rendered in chunks: first each voice's controls
// (envelopes, modulation, smoothed values, filter coefficients) are run sample by sample exactly as
// the per-sample renderer runs them and staged into lane arrays; then vector kernels run the
// oscillators and filters of eight voices (or the eight slots of one unison stack) at once.
// Staging keeps the per-sample control order intact, so the block renderer follows the per-sample
// renderer to float rounding.
#include <cstdint>

#include "synth/oscillator.hpp"

namespace velmora::synth {
struct SynthVoice;
}

namespace velmora::synth::lanes {

inline constexpr int kLanes = 8;
inline constexpr int kChunk = 32;  ///< frames staged per pass

/// Eight oscillators in lanes. A lane whose frequency is staged as 0 holds its phase and its
/// output is weighted by 0, which is how an oscillator that does not run is staged.
struct OscBank {
  alignas(32) float freq[kChunk][kLanes];
  alignas(32) float width[kChunk][kLanes];  ///< effective pulse width (pulse lanes)
  alignas(32) float phase[kLanes];
  alignas(32) float rate[kLanes];
  alignas(32) float sine[kLanes];   ///< 1 for sine lanes
  alignas(32) float pulse[kLanes];  ///< 1 for pulse lanes
  const float* table[kLanes];       ///< band 0 of the lane's wavetable (a valid table for every lane)
  bool any_sine = false;
  bool any_pulse = false;
  bool any_table = false;
};

/// Eight mono voices: four oscillators each, a mix, the ladder filter and the output gains.
/// The mix is osc1 x level1 + (osc2a x pair_a + osc2b x pair_b) x level2 + (sub x level_sub + extra).
struct MonoGroup {
  OscBank osc[4];  ///< osc1, osc2a, osc2b, sub
  alignas(32) float level1[kChunk][kLanes];
  alignas(32) float level2[kChunk][kLanes];
  alignas(32) float level_sub[kChunk][kLanes];
  alignas(32) float extra[kChunk][kLanes];  ///< noise, already weighted
  alignas(32) float pair_a[kLanes];         ///< 0.5 when osc2 is a detuned pair, else 1
  alignas(32) float pair_b[kLanes];         ///< 0.5 when osc2 is a detuned pair, else 0
  // Filter, per sample.
  alignas(32) float G[kChunk][kLanes];
  alignas(32) float H[kChunk][kLanes];
  alignas(32) float k[kChunk][kLanes];
  alignas(32) float drive[kChunk][kLanes];
  alignas(32) float makeup[kChunk][kLanes];
  alignas(32) float wet[kChunk][kLanes];
  alignas(32) float on[kChunk][kLanes];  ///< 1 where the filter runs
  // Filter state and response, per lane.
  alignas(32) float s[4][kLanes];
  alignas(32) float z[4][kLanes];
  alignas(32) float base_coef[5][kLanes];    ///< response output from (u, y0..y3)
  alignas(32) float second_coef[5][kLanes];  ///< 48 dB output from (base, z0..z3)
  alignas(32) float second[kLanes];          ///< 1 where the second ladder runs
  alignas(32) float lowpass[kLanes];         ///< 1 where the resonance gain applies
  bool any_second = false;
  // Output.
  alignas(32) float gain_l[kChunk][kLanes];
  alignas(32) float gain_r[kChunk][kLanes];
  alignas(32) float out_l[kChunk][kLanes];
  alignas(32) float out_r[kChunk][kLanes];
};

/// One unison stack: its slots' three oscillators in lanes, mixed to left and right.
/// Each slot's sum is osc1 x level1 + (osc2a x pair_a + osc2b x pair_b) x level2, summed in slot
/// order with the slot's pan gains.
struct UnisonGroup {
  OscBank osc[3];  ///< osc1, osc2a, osc2b
  alignas(32) float level1[kChunk][kLanes];
  alignas(32) float level2[kChunk][kLanes];
  alignas(32) float pair_a[kLanes];
  alignas(32) float pair_b[kLanes];
  alignas(32) float left[kChunk][kLanes];   ///< slot pan gains
  alignas(32) float right[kChunk][kLanes];
  alignas(32) float mix_l[kChunk];
  alignas(32) float mix_r[kChunk];
};

struct Kernels {
  void (*mono)(MonoGroup& g, int frames);
  void (*unison)(UnisonGroup& g, int frames);
};

const Kernels& baseline_kernels();
const Kernels& avx2_kernels();
/// Whether the processor (and the operating system) run the AVX2 + FMA kernels.
bool avx2_usable();

}  // namespace velmora::synth::lanes
