#pragma once
// Envelopes, LFOs, the per-voice routing of 34 modulation amounts, and the per-note expression
// inputs (bend, pressure, wheel) read from the shared MIDI expression table.
#include <array>
#include <cstdint>

#include "note_expression/expression.hpp"
#include "synth/sanitize.hpp"
#include "synth/smoothing.hpp"

namespace velmora::synth {

enum class AdsrStage : std::uint8_t { Attack = 0, Decay = 1, Sustain = 2, Release = 3, Off = 4 };

/// Attack-decay-sustain-release generator. Lengths in samples. The release starts from the level
/// reached when it is entered; that level is stored at entry so no sample divides by the shrinking
/// remainder of the curve.
struct SynthAdsr {
  SmoothedParam sustain;
  float attack = 0.0f, decay = 0.0f, release = 0.0f;
  float release_at_start = 0.0f;
  float counter = 0.0f;
  float level = 0.0f;
  float coef = 1.0f;
  AdsrStage stage = AdsrStage::Attack;
  bool curved = false;
  float release_level = 0.0f;  ///< level at release entry

  /// From times in seconds at `rate`.
  static SynthAdsr make(float attack_s, float decay_s, float sustain_level, float release_s, bool curved, float rate);
  /// Stages attack, decay and sustain go to release (counter 0) from the present level.
  void enter_release();
};

float synth_adsr_tick(SynthAdsr& env);

struct SynthLfo {
  SmoothedParam rate;
  Xorshift64 gen;
  /// Position in the period and its step per sample, in double precision so that slow rates at
  /// high sample rates keep their exact speed.
  double phase = 0.0;
  double increment = 0.0;
  float held = 0.0f;
  float previous = 0.0f;
  float fade = 1.0f;
  float fade_increment = 0.0f;
  float slew = 1.0f;
  float square_coef = 1.0f;
  float ramp_step_limit = 1.0f;
  float sample_rate = 48000.0f;
  float rate_coef = 1.0f;
  std::uint8_t shape = 6;

  /// `which` 1 or 2 selects the seed constants; unknown shape codes act as sine.
  static SynthLfo make(int which, float rate_hz, float fade_s, std::uint8_t shape, std::uint64_t key, float sample_rate);
};

float synth_lfo_tick(SynthLfo& lfo);

/// The 34 routing amounts, in their fixed order.
enum Route : std::uint8_t {
  kLfo1Pitch, kLfo1Cutoff, kLfo2Pwm, kLfo2Pan, kVelAmp, kVelCutoff, kWheelCutoff, kWheelVibrato,
  kPressCutoff, kPressAmp, kEnv1Pitch, kEnv1Cutoff, kEnv1Pwm, kEnv2Pitch, kEnv2Cutoff, kEnv2Pwm,
  kLfo1Amp, kLfo1Pan, kLfo1Osc1Pwm, kLfo2Osc2Pitch, kLfo2Osc2Pwm, kLfo2Osc2Level, kLfo2SubLevel,
  kLfo2NoiseLevel, kEnv2Osc2Level, kEnv2SubLevel, kEnv2NoiseLevel, kWheelLfo1Depth, kWheelLfo2Depth,
  kPressLfo1Depth, kPressLfo2Depth, kEnv1Lfo1Depth, kEnv1Lfo2Depth, kLfo2Osc2Detune, kRouteCount
};

/// The amounts of a record with the section gates applied, each clamped to -1..1.
std::array<float, kRouteCount> gated_route_amounts(const SynthParams& p);

/// Where a note's expression comes from.
struct ExpressionSource {
  enum Kind : std::uint8_t { Channel = 0, Mpe = 1, Global = 2 };
  std::uint64_t port = 0;
  std::uint8_t channel = 0;
  std::uint8_t kind = Global;
};

/// Expression inputs, read without a lock from `table`.
std::uint8_t pressure_input(const note_expression::MidiExpressionTable& table, const ExpressionSource& src);
std::uint8_t wheel_input(const note_expression::MidiExpressionTable& table, const ExpressionSource& src);
/// The bend ratio target for a bend range of `range_semis` (already clamped to 0..12).
float bend_ratio_target(const note_expression::MidiExpressionTable& table, const ExpressionSource& src, float range_semis);

struct VoiceModState {
  SynthLfo lfo1, lfo2;
  std::array<SmoothedParam, kRouteCount> amounts{};
  ExpressionSource source;
  SmoothedParam pressure, wheel, bend;
  Xorshift64 drift_gen;
  float walk = 0.0f;
  float pitch_drift = 1.0f, cutoff_drift = 1.0f, gain_drift = 1.0f;
  float amp_time_factor = 1.0f, filter_time_factor = 1.0f;
  SmoothedParam analog;
  float walk_hold = 0.0f;
  std::uint32_t walk_counter = 256;
  float walk_cents_cached = 0.0f;  ///< cache of 2^(cents / 1200) for the present walk
  float walk_factor = 1.0f;
  float bend_range = 0.5f;
  float velocity = 1.0f;
  float velocity_gain = 1.0f;
  float coef5 = 1.0f, coef25 = 1.0f, coef12 = 1.0f;
  SynthAdsr env1, env2;
  bool active = false, pitch_applied = false, amounts_moving = false, drift_active = false;
  bool lfo1_active = false, lfo2_active = false, pressure_used = false, wheel_used = false;
  bool env1_active = false, env2_active = false;
  const note_expression::MidiExpressionTable* table = nullptr;
};

void synth_mod_update_flags(VoiceModState& m);

struct VoiceModFrame {
  float filter_env = 0.0f;
  bool osc2_level_mod = false, sub_level_mod = false, noise_level_mod = false;
  float osc2_level_offset = 0.0f, sub_level_offset = 0.0f, noise_level_offset = 0.0f;
  float pitch = 1.0f;
  float cutoff = 1.0f;
  float amplitude = 1.0f;
  float osc2_pitch = 1.0f;
  float osc2_spread = 1.0f;
  float osc1_width_offset = 0.0f;
  float osc2_width_offset = 0.0f;
  float pan = 0.0f;
};

}  // namespace velmora::synth
