#pragma once
// Envelopes, LFOs, the per-voice routing of 34 modulation amounts, and the per-note expression
// inputs (bend, pressure, wheel) read from the shared MIDI expression table.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "note_expression/expression.hpp"
#include "synth/fast_math.hpp"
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

inline float synth_adsr_tick(SynthAdsr& env);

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

inline float synth_lfo_tick(SynthLfo& lfo);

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

// ---- Inline definitions: the envelope and LFO ticks run once per voice sample ----

namespace detail {
inline float env_curve(bool curved, float t) { return curved ? 7.0f * t / (6.0f * t + 1.0f) : t; }
inline float stage_progress(float counter, float length) { return length > 0.0f ? counter / length : 1.0f; }
}  // namespace detail

inline float synth_adsr_tick(SynthAdsr& e) {
  e.sustain.settle(e.coef);
  const float S = e.sustain.current;
  switch (e.stage) {
    case AdsrStage::Attack: {
      e.counter += 1.0f;
      const float t = detail::stage_progress(e.counter, e.attack);
      if (t >= 1.0f) {
        e.stage = AdsrStage::Decay;
        e.counter = 0.0f;
        e.level = 1.0f;
        return 1.0f;
      }
      e.level = detail::env_curve(e.curved, t);
      return e.level;
    }
    case AdsrStage::Decay: {
      e.counter += 1.0f;
      const float t = detail::stage_progress(e.counter, e.decay);
      if (t >= 1.0f) {
        e.stage = AdsrStage::Sustain;
        e.level = S;
        return S;
      }
      e.level = 1.0f - (1.0f - S) * detail::env_curve(e.curved, t);
      return e.level;
    }
    case AdsrStage::Sustain:
      e.level = S;
      if (S <= 0.0f && S == e.sustain.target) e.stage = AdsrStage::Off;
      return S;
    case AdsrStage::Release: {
      e.counter += 1.0f;
      const float t = detail::stage_progress(e.counter, e.release);
      if (t >= 1.0f) {
        e.stage = AdsrStage::Off;
        e.level = 0.0f;
        return 0.0f;
      }
      e.level = e.release_level * (1.0f - detail::env_curve(e.curved, t));
      return e.level;
    }
    case AdsrStage::Off:
    default:
      e.level = 0.0f;
      return 0.0f;
  }
}

namespace detail {
// Everything of an LFO tick but the sine shape's evaluation: settles the rate, steps the fade and
// the phase, and returns the raw shape value (0 for the sine, whose phase is left in `phase`).
inline float lfo_step(SynthLfo& l, float& phase) {
  if (l.rate.current != l.rate.target) {
    l.rate.settle(l.rate_coef);
    l.increment = static_cast<double>(l.rate.current) / static_cast<double>(l.sample_rate);
  }
  if (l.fade < 1.0f) l.fade = std::min(l.fade + l.fade_increment, 1.0f);
  const float p = static_cast<float>(l.phase);
  phase = p;
  float v = 0.0f;
  switch (l.shape) {
    case 0: {
      float q = p + 0.25f;
      if (q >= 1.0f) q -= 1.0f;
      v = 1.0f - 4.0f * std::fabs(q - 0.5f);
      break;
    }
    case 1:
    case 2: {
      float q = p + 0.5f;
      if (q >= 1.0f) q -= 1.0f;
      const float raw = l.shape == 1 ? 2.0f * q - 1.0f : 1.0f - 2.0f * q;
      l.slew += std::clamp(raw - l.slew, -l.ramp_step_limit, l.ramp_step_limit);
      v = l.slew;
      break;
    }
    case 3: {
      const float raw = p < 0.5f ? 1.0f : -1.0f;
      l.slew += (raw - l.slew) * l.square_coef;
      v = l.slew;
      break;
    }
    case 4: v = l.held; break;
    case 5: v = l.previous + (l.held - l.previous) * (3.0f - 2.0f * p) * p * p; break;
    default: break;  // sine, evaluated by the caller
  }
  l.phase += l.increment;
  if (l.phase >= 1.0f) {
    l.phase -= std::floor(l.phase);
    if (l.shape == 5) l.previous = l.held;
    if (l.shape == 4 || l.shape == 5) l.held = l.gen.bipolar();
  }
  return v;
}
}  // namespace detail

/// Shape 6 (and the codes `make` maps to it) is the sine.
inline bool lfo_is_sine(const SynthLfo& l) { return l.shape >= 6; }

inline float synth_lfo_tick(SynthLfo& l) {
  float p = 0.0f;
  const float v = detail::lfo_step(l, p);
  return (lfo_is_sine(l) ? fast_sin_turns(p) : v) * l.fade;
}

}  // namespace velmora::synth
