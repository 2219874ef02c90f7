#pragma once
// The synthesiser's own effect chain: input trim, distortion, modulation effect, delay, a stereo
// pair of reverbs, a second distortion, equaliser, multiband compressor, tape and output gain,
// every stage faded in and out by smoothed values. It also follows the mod wheel, pressure and
// its own modulation envelope for four effect amounts, and the chords chain publishes meters.
//
// A chain has no lock: its owner (the voice engine under its lock, or an offline render)
// serialises every call. `synth_fx_chain_new` allocates; processing blocks of up to 8192 samples
// allocates nothing.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "fx/chorus.hpp"
#include "fx/delay.hpp"
#include "fx/eq_parametric.hpp"
#include "fx/limiter.hpp"
#include "fx/ott.hpp"
#include "synth/fx_units.hpp"
#include "synth/modulation.hpp"
#include "synth/oversample.hpp"
#include "synth/sanitize.hpp"
#include "synth/smoothing.hpp"
#include "synth/synth_modfx.hpp"

namespace velmora::synth {

/// Meters published by the chords chain for the command thread: a sequence counter (odd while a
/// write is under way), seven values (OTT reduction low/mid/high, OTT lift low/mid/high, block
/// peak) and a held peak. Every field is atomic; the values are relaxed stores ordered by the
/// counter's release/acquire increments.
struct SynthMeters {
  std::atomic<std::uint32_t> sequence{0};
  std::array<std::atomic<float>, 7> values{};
  std::atomic<std::uint32_t> held_peak_bits{0};

  void publish(const std::array<float, 7>& v);
  /// Raises the held peak (an atomic maximum on the bit patterns of non-negative floats).
  void raise_held_peak(float peak);
  /// Zeroes everything (sequence incremented before and after).
  void zero();
  /// The reader: eight values (seven, then the held peak, which is reset to 0). Retries a torn
  /// read at most three times in all.
  std::array<float, 8> read_and_take_peak();
};

/// The process-wide meters of the chords chain.
SynthMeters& synth_meters();

struct ModFxNodePair {
  ModFxNode left;
  ModFxNode right;
  float gain = 1.0f;
  float fade_dry = 1.0f;
  float emphasis = 0.0f;
};

struct ExpressionMod {
  SmoothedParam wheel, pressure;
  std::array<float, 9> amounts{};
  float env_attack = 0.001f, env_decay = 0.3f, env_sustain = 0.5f, env_release = 0.15f;
  float sample_rate = 48000.0f;
  float smooth_coef = 1.0f;
  SynthAdsr envelope;
  bool active = false;
  bool curve_log = false;
  bool last_gate = false;
};

/// Indices of the chain's smoothed values.
enum ChainParam : std::uint8_t {
  kPreDistMix, kPostDistMix, kPreDistOn, kPostDistOn, kModfxMix, kDelayBaseMix, kReverbBaseMix, kDelayModMix,
  kReverbModMix, kEqOn, kOttOn, kTapeOn, kTapeTrim, kInputTrim, kDelayTrim, kReverbTrim, kEqTrim, kOttTrim,
  kMorphTrim, kOutputGain, kPreDrive, kPreTone, kPostDrive, kPostTone, kChainParamCount
};

struct SynthFxChain {
  std::vector<float> wet_scratch;
  std::vector<float> dry_scratch;
  fx::Delay delay;
  std::array<Freeverb, 2> reverb;
  std::array<float, 2> reverb_size_applied{0.5f, 0.5f};
  std::array<float, 2> reverb_tilt{0.0f, 0.0f};
  std::array<float, 2> tilt_state{0.0f, 0.0f};
  std::array<float, 2> tilt_coef{0.08f, 0.08f};
  std::array<float, 2> dc_coef{0.99869186f, 0.99869186f};
  std::array<float, 2> hp_x1{0.0f, 0.0f}, hp_y1{0.0f, 0.0f};
  fx::ParametricEq eq;
  std::vector<SynthEqBand> eq_bands_applied;
  ExpressionMod expression;
  fx::Chorus chorus;
  std::array<ModFxNodePair, 3> modfx_nodes;
  SharedValue lfo_phase_var;
  SharedValue depth_var;
  std::uint8_t modfx_mode = 3;
  std::uint8_t modfx_prev_mode = 3;
  float modfx_fade = 1.0f;
  float modfx_fade_step = 1.0f;
  /// LFO phase of the node modes in cycles, wrapped at 16384; double so that slow rates keep
  /// moving (a float at thousands of cycles cannot take steps of a millionth).
  double lfo_phase = 0.0;
  float lfo_rate = 0.0f;
  std::array<Oversampler, 2> pre_dist;
  std::array<Oversampler, 2> post_dist;
  fx::Tapehack2 tape{48000.0f};
  fx::Ott ott;
  std::array<float, 2> ott_crossovers{350.0f, 1000.0f};
  std::array<SmoothedParam, kChainParamCount> params{};
  float drive_base = 0.0f, modfx_mix_base = 0.0f, delay_mix_base = 0.0f, reverb_mix_base = 0.0f;
  std::array<float, 4> mod_offsets{};
  float delay_feedback_raw = 0.0f;
  float delay_time_raw = 0.0f;
  std::uint32_t feedback_cap_timer = 0;
  /// While non-zero the delay's feedback is lowered by 3 dB (a chord change); frames.
  std::uint32_t feedback_duck_frames = 0;
  float fast_coef = 1.0f;
  float slow_coef = 1.0f;
  std::uint32_t slow_timer = 0;
  float sample_rate = 48000.0f;
  bool dist_post_fx = false;
  bool publish_meters = false;
  bool reverb_active = false;
  bool ott_active = false;
  bool is_reset = true;
  std::array<float, 7> meters{};
  float held_peak = 0.0f;
  SynthMeters* meter_sink = nullptr;  ///< where a publishing chain writes; the process-wide one by default
};

/// Builds a chain for `rate`, applies the default record and settles every value.
std::unique_ptr<SynthFxChain> synth_fx_chain_new(float rate);

/// Runs the chain in place over an interleaved stereo block of `len` samples.
void process_synth_fx_chain(SynthFxChain& chain, float* block, std::size_t len);
void process_synth_modfx(SynthFxChain& chain, std::uint8_t mode, float* block, std::size_t frames, double phase,
                         double phase_step);

void reset_synth_fx_chain(SynthFxChain& chain);
void settle_synth_fx_params(SynthFxChain& chain);
void update_synth_fx_modulation(SynthFxChain& chain, std::uint32_t frames, std::uint8_t wheel, std::uint8_t pressure,
                                bool gate);
/// Copies a record's effect settings onto the chain (targets only; allocates only when the band
/// list changed).
void apply_synth_params(SynthFxChain& chain, const SynthParams& params);
/// The voice engine's all-notes-off: caps the delay feedback at 0.6 for 8 s.
void cap_synth_fx_feedback(SynthFxChain& chain);
/// The -3 dB factor of a chord-change duck.
inline constexpr float kChordChangeDuck = 0.7079458f;
/// The delay feedback the counters allow: the configured feedback, at most 0.6 while the cap
/// runs, times `kChordChangeDuck` while the duck runs, clamped to 0..1.
float effective_delay_feedback(const SynthFxChain& chain);
/// A chord change: when the delay stage is audible (either delay level, current or target, above
/// 0.001) the feedback is ducked by 3 dB for one delay time (at least one frame). Returns whether
/// the duck was armed.
bool duck_synth_fx_feedback(SynthFxChain& chain);

}  // namespace velmora::synth
