#pragma once
// Internal to the block renderer. A block is rendered in chunks: first each voice's controls
// (envelopes, modulation, smoothed values, filter coefficients) are run sample by sample exactly as
// the per-sample renderer runs them and staged into lane arrays; then vector kernels run the
// oscillators and filters of eight voices (or the eight slots of one unison stack) at once.
// Staging keeps the per-sample control order intact, so the block renderer follows the per-sample
// renderer to float rounding.
#include <cstdint>

#include "synth/modulation.hpp"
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
  /// The lanes' tables as float offsets from table_base, for the wide reads; valid when
  /// offsets_ok (every lane's table lies within reach of a 32-bit index of the first).
  alignas(32) std::int32_t table_off[kLanes];
  const float* table_base = nullptr;
  bool offsets_ok = false;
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

/// What follows the slots' oscillators for up to eight unison voices, one voice per lane: the sub
/// oscillator and noise common to both sides, the stack mixes, the two ladder filters (left and
/// right, one response per voice) and the output gains.
/// Each side is common + mix x stack_gain, filtered, then times gain and the side's pan gain.
struct StackGroup {
  OscBank sub;
  alignas(32) float level_sub[kChunk][kLanes];
  alignas(32) float extra[kChunk][kLanes];  ///< noise, already weighted
  alignas(32) float mix_l[kChunk][kLanes];  ///< the slots' sums (before the stack gain)
  alignas(32) float mix_r[kChunk][kLanes];
  alignas(32) float stack_gain[kLanes];
  // Filters, per sample: left (G, H, k, drive, makeup) and right (GR ...); one wet and on.
  alignas(32) float G[kChunk][kLanes];
  alignas(32) float H[kChunk][kLanes];
  alignas(32) float k[kChunk][kLanes];
  alignas(32) float drive[kChunk][kLanes];
  alignas(32) float makeup[kChunk][kLanes];
  alignas(32) float GR[kChunk][kLanes];
  alignas(32) float HR[kChunk][kLanes];
  alignas(32) float kR[kChunk][kLanes];
  alignas(32) float driveR[kChunk][kLanes];
  alignas(32) float makeupR[kChunk][kLanes];
  alignas(32) float wet[kChunk][kLanes];
  alignas(32) float on[kChunk][kLanes];
  // Filter states (left s, z; right sR, zR) and the response, per lane.
  alignas(32) float s[4][kLanes];
  alignas(32) float z[4][kLanes];
  alignas(32) float sR[4][kLanes];
  alignas(32) float zR[4][kLanes];
  alignas(32) float base_coef[5][kLanes];
  alignas(32) float second_coef[5][kLanes];
  alignas(32) float second[kLanes];
  alignas(32) float lowpass[kLanes];
  bool any_second = false;
  // Output.
  alignas(32) float gain[kChunk][kLanes];
  alignas(32) float pan_l[kChunk][kLanes];
  alignas(32) float pan_r[kChunk][kLanes];
  alignas(32) float out_l[kChunk][kLanes];
  alignas(32) float out_r[kChunk][kLanes];
};

/// The per-sample controls of one mono voice over a chunk, with the sample index across the
/// lanes. The voice renderer runs the recurrences (envelopes, LFO phases, smoothed expression
/// inputs, the drift walk, noise) and stages their values; the controls kernel turns them into
/// oscillator frequencies and widths, levels, the cut-off and the output gain exactly as the
/// per-sample modulation step and voice tick compute them. Used for voices whose smoothed values
/// (levels, detunes, widths, filter controls, routing amounts, glide) are all settled and whose
/// pan is not modulated.
struct VoiceControls {
  // Staged per sample.
  alignas(32) float quiet[kChunk];  ///< 1 where the modulation step took its quiet path
  alignas(32) float F[kChunk];      ///< filter envelope
  alignas(32) float lfo1[kChunk];   ///< raw shape value, or the phase for a sine
  alignas(32) float fade1[kChunk];
  alignas(32) float lfo2[kChunk];
  alignas(32) float fade2[kChunk];
  alignas(32) float E1[kChunk], E2[kChunk];
  alignas(32) float press[kChunk], wheel[kChunk];
  alignas(32) float bend[kChunk];
  alignas(32) float walk[kChunk];  ///< the drift walk's pitch factor
  alignas(32) float A[kChunk];     ///< amplifier envelope
  alignas(32) float noise[kChunk];  ///< raw noise (0 when the noise does not run)
  // Constant over the chunk.
  float amt[kRouteCount];  ///< routing amounts (current values)
  float lfo1_sine = 0.0f, lfo2_sine = 0.0f;
  float velocity = 1.0f, velocity_gain = 1.0f;
  float drift = 0.0f;  ///< 1 when the drift applies
  float pitch_drift = 1.0f, cutoff_drift = 1.0f, gain_drift = 1.0f;
  float pair = 0.0f;   ///< 1 when oscillator 2 is a detuned pair
  float base_freq[4] = {}, detune_factor[4] = {}, tuning[4] = {};
  float width[4] = {};  ///< the width pairs' current values
  float pulse[4] = {};  ///< 1 for pulse oscillators (their width is staged)
  float l1 = 0.0f, l2 = 0.0f, ls = 0.0f, ln = 0.0f;  ///< settled levels
  float sweep = 0.0f, base_cutoff = 632.0f, cutoff_hi = 20000.0f, filter_limit = 20000.0f;
  // Results per sample.
  alignas(32) float freq[4][kChunk];
  alignas(32) float widths[4][kChunk];
  alignas(32) float level1[kChunk], level2[kChunk], level_sub[kChunk], extra[kChunk];
  alignas(32) float cutoff[kChunk], gain[kChunk];
  alignas(32) float M[kChunk], m2a[kChunk], m2b[kChunk], w1[kChunk], w2[kChunk];
};

struct Kernels {
  void (*mono)(MonoGroup& g, int frames);
  void (*unison)(UnisonGroup& g, int frames);
  void (*stack)(StackGroup& g, int frames);
  void (*controls)(VoiceControls& c, int frames);
};

const Kernels& baseline_kernels();
const Kernels& avx2_kernels();
/// Whether the processor (and the operating system) run the AVX2 + FMA kernels.
bool avx2_usable();

}  // namespace velmora::synth::lanes
