/*
 * Prepares a voice's modulation: starting states for envelopes and LFOs, route amounts from the
 * patch, controller values from the MIDI table, and flags telling which sources are in use.
 * Switched-off sources or destinations give amounts of exactly 0, and the flags test amounts
 * against exactly 0, so the gating and the flags depend on each other's convention. The controller
 * functions keep no state of their own and give a neutral value when a channel has no entry.
 */
#include "synth/modulation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::synth {
SynthAdsr SynthAdsr::make(float attack_s, float decay_s, float sustain_level, float release_s, bool curved_on,
                          float rate) {
  SynthAdsr e;
  e.sustain.set_both(sustain_level);
  // Times are kept as lengths in samples: 0.5 s at 48000 Hz is 24000.
  e.attack = attack_s * rate;
  e.decay = decay_s * rate;
  e.release = e.release_at_start = release_s * rate;
  e.coef = time_coef(0.005f, rate);
  e.curved = curved_on;
  return e;
}

void SynthAdsr::enter_release() {
  // A second note-off during the release must not restart it, and a finished envelope must not
  // come back.
  if (stage == AdsrStage::Release || stage == AdsrStage::Off) return;
  stage = AdsrStage::Release;
  counter = 0.0f;
  // Keeps the level reached so far, so a release that begins in mid-attack can start from there
  // and not from the sustain level.
  release_level = level;
}

SynthLfo SynthLfo::make(int which, float rate_hz, float fade_s, std::uint8_t shape, std::uint64_t key,
                        float sample_rate) {
  SynthLfo l;
  l.shape = shape <= 6 ? shape : 6;
  l.sample_rate = sample_rate;
  l.rate.set_both(std::clamp(rate_hz, 0.02f, 20.0f));
  // Cycles per sample, held in double: 20 Hz at 48000 Hz is about 0.000417.
  l.increment = static_cast<double>(l.rate.current) / static_cast<double>(sample_rate);
  const float T = std::clamp(fade_s, 0.0f, 5.0f);
  // A fade of zero skips the division and leaves the fade fields at their defaults.
  if (T > 0.0f) {
    l.fade = 0.0f;
    l.fade_increment = 1.0f / (T * sample_rate);
  }
  l.slew = (l.shape == 1 || l.shape == 2) ? 0.0f : 1.0f;
  l.square_coef = time_coef(0.001f, sample_rate);
  // Spreads a swing of 2, from -1 to 1, over 2 ms: 96 samples at 48000 Hz, about 0.0208 for each.
  l.ramp_step_limit = 2.0f / (0.002f * sample_rate);
  l.rate_coef = time_coef(0.020f, sample_rate);
  const bool random = l.shape == 5;
  // The constant depends on the LFO number and on whether the shape is 5, so two LFOs given the
  // same key still get different seeds. Equal arguments give equal seeds.
  const std::uint64_t base = which == 1 ? (random ? 0xE4D18F79FD328C36ULL : 0x517CC1B727220A95ULL)
                                        : (random ? 0x2B9A3777A55AFAB5ULL : 0x9E3779B97F4A7C16ULL);
  // Setting the lowest bit means the state can't start at zero, whatever the key.
  l.gen.state = (base ^ key) | 1;
  l.gen.warm_up(3);
  // Maps a value of 0.75 to 0.5 and 0 to -1; the draw comes after the warm-up.
  l.held = 2.0f * l.gen.value() - 1.0f;
  return l;
}

std::array<float, kRouteCount> gated_route_amounts(const SynthParams& p) {
  std::array<float, kRouteCount> a{};
  const bool l1 = p.lfo1_enabled, l2 = p.lfo2_enabled, e1 = p.mod_env1_enabled, e2 = p.mod_env2_enabled;
  // An amount outside -1..1 is clamped, and a closed gate gives exactly 0 whatever the patch
  // holds.
  auto g = [](bool on, float v) { return on ? std::clamp(v, -1.0f, 1.0f) : 0.0f; };
  a[kLfo1Pitch] = g(l1, p.lfo1_to_pitch);
  a[kLfo1Cutoff] = g(l1, p.lfo1_to_cutoff);
  a[kLfo2Pwm] = g(l2, p.lfo2_to_pwm);
  a[kLfo2Pan] = g(l2, p.lfo2_to_pan);
  // Velocity, wheel and pressure have no switch of their own, so these pass unless the route also
  // needs an LFO, as the wheel's vibrato does.
  a[kVelAmp] = g(true, p.vel_to_amp);
  a[kVelCutoff] = g(true, p.vel_to_cutoff);
  a[kWheelCutoff] = g(true, p.wheel_to_cutoff);
  a[kWheelVibrato] = g(l1, p.wheel_to_vibrato);
  a[kPressCutoff] = g(true, p.press_to_cutoff);
  a[kPressAmp] = g(true, p.press_to_amp);
  a[kEnv1Pitch] = g(e1, p.mod_env1_to_pitch);
  a[kEnv1Cutoff] = g(e1, p.mod_env1_to_cutoff);
  a[kEnv1Pwm] = g(e1, p.mod_env1_to_pwm);
  a[kEnv2Pitch] = g(e2, p.mod_env2_to_pitch);
  a[kEnv2Cutoff] = g(e2, p.mod_env2_to_cutoff);
  a[kEnv2Pwm] = g(e2, p.mod_env2_to_pwm);
  a[kLfo1Amp] = g(l1, p.lfo1_to_amp);
  a[kLfo1Pan] = g(l1, p.lfo1_to_pan);
  a[kLfo1Osc1Pwm] = g(l1, p.lfo1_to_osc1_pwm);
  a[kLfo2Osc2Pitch] = g(l2, p.lfo2_to_osc2_pitch);
  a[kLfo2Osc2Pwm] = g(l2, p.lfo2_to_osc2_pwm);
  // Level routes also need their destination switched on; otherwise they would keep the LFO
  // flagged as active for nothing audible.
  a[kLfo2Osc2Level] = g(l2 && p.osc2_enabled, p.lfo2_to_osc2_level);
  a[kLfo2SubLevel] = g(l2 && p.sub_enabled, p.lfo2_to_sub_level);
  a[kLfo2NoiseLevel] = g(l2 && p.noise_enabled, p.lfo2_to_noise_level);
  a[kEnv2Osc2Level] = g(e2 && p.osc2_enabled, p.mod_env2_to_osc2_level);
  a[kEnv2SubLevel] = g(e2 && p.sub_enabled, p.mod_env2_to_sub_level);
  a[kEnv2NoiseLevel] = g(e2 && p.noise_enabled, p.mod_env2_to_noise_level);
  a[kWheelLfo1Depth] = g(l1, p.wheel_to_lfo1_depth);
  a[kWheelLfo2Depth] = g(l2, p.wheel_to_lfo2_depth);
  a[kPressLfo1Depth] = g(l1, p.press_to_lfo1_depth);
  a[kPressLfo2Depth] = g(l2, p.press_to_lfo2_depth);
  // An envelope acting on an LFO's depth needs both of them on.
  a[kEnv1Lfo1Depth] = g(e1 && l1, p.mod_env1_to_lfo1_depth);
  a[kEnv1Lfo2Depth] = g(e1 && l2, p.mod_env1_to_lfo2_depth);
  a[kLfo2Osc2Detune] = g(l2, p.lfo2_to_osc2_detune);
  return a;
}

std::uint8_t pressure_input(const note_expression::MidiExpressionTable& table, const ExpressionSource& src) {
  if (src.kind == ExpressionSource::Global) return 0;
  const auto* e = table.find(src.port, src.channel);
  return e ? e->pressure.load(std::memory_order_relaxed) : 0;
}

std::uint8_t wheel_input(const note_expression::MidiExpressionTable& table, const ExpressionSource& src) {
  if (src.kind == ExpressionSource::Global) return table.last_mod_wheel.load(std::memory_order_relaxed);
  const auto* e = table.find(src.port, src.channel);
  if (!e) return 0;
  // Slide counts only as a rise since the note began: 90 now against 64 at the note gives 26. The
  // 0 in the maximum matters, because a fall of 24 cast to eight bits would become 232. The mod
  // wheel wins when it is higher.
  const int slide = static_cast<int>(e->cc74.load(std::memory_order_relaxed)) -
                    static_cast<int>(e->cc74_at_note.load(std::memory_order_relaxed));
  return static_cast<std::uint8_t>(std::max({slide, 0, static_cast<int>(e->mod_wheel.load(std::memory_order_relaxed))}));
}

float bend_ratio_target(const note_expression::MidiExpressionTable& table, const ExpressionSource& src, float range_semis) {
  std::uint16_t b = 0;
  const note_expression::MidiExpressionEntry* e = nullptr;
  if (src.kind == ExpressionSource::Global) {
    b = table.last_pitch_bend.load(std::memory_order_relaxed);
  } else {
    e = table.find(src.port, src.channel);
    if (!e) return 1.0f;
    b = e->bend();
  }
  if (b == note_expression::kBendCentre) return 1.0f;
  // Maps 0 to -1 and 16383 to just under 1.
  const float n = (static_cast<float>(b) - 8192.0f) / 8192.0f;
  float semis = 0.0f;
  if (src.kind == ExpressionSource::Global) {
    semis = n * range_semis;
  } else {
    const float G = table.mpe_bend_limit.load(std::memory_order_relaxed);
    // Limits the size of the range but keeps its sign, so -12 under a limit of 2 becomes -2 and
    // the bend stays inverted.
    const float limited = std::copysign(std::min(std::fabs(range_semis), G), range_semis);
    if (src.kind == ExpressionSource::Channel) {
      semis = n * limited;
    } else {
      auto range_of = [&](std::uint8_t ch) -> float {
        const auto* x = table.find(src.port, ch);
        const std::uint16_t c = x ? x->range_cents() : 0;
        return static_cast<float>(c) / 100.0f;
      };
      // e is not null here, since a missing entry has already returned. A range of zero counts as
      // unset: channels 0 and 15 then look at each other, the rest try 0 before 15, and 48
      // semitones is the last resort.
      float N = static_cast<float>(e->range_cents()) / 100.0f;
      if (N == 0.0f) {
        if (src.channel == 0) {
          N = range_of(15);
        } else if (src.channel == 15) {
          N = range_of(0);
        } else {
          N = range_of(0);
          if (N == 0.0f) N = range_of(15);
        }
        if (N == 0.0f) N = 48.0f;
      }
      // Here `limited` is a factor on N, not a range in itself: n = 0.5, N = 48 and a factor of 1
      // give 24 semitones, a ratio of 4.
      semis = n * N * limited;
    }
  }
  if (semis == 0.0f) return 1.0f;
  return std::exp2(semis / 12.0f);
}

void synth_mod_update_flags(VoiceModState& m) {
  // Reads the current amounts, so the flags go stale if the amounts change without another call.
  auto on = [&](Route r) { return m.amounts[r].current != 0.0f; };
  // Routes that only set LFO 1's depth are left out, as depth has no effect unless the LFO also
  // goes somewhere.
  m.lfo1_active = on(kLfo1Pitch) || on(kLfo1Cutoff) || on(kWheelVibrato) || on(kLfo1Amp) || on(kLfo1Pan) ||
                  on(kLfo1Osc1Pwm);
  m.lfo2_active = on(kLfo2Pwm) || on(kLfo2Pan) || on(kLfo2Osc2Pitch) || on(kLfo2Osc2Pwm) || on(kLfo2Osc2Detune) ||
                  on(kLfo2Osc2Level) || on(kLfo2SubLevel) || on(kLfo2NoiseLevel);
  m.pressure_used = on(kPressCutoff) || on(kPressAmp) || on(kPressLfo1Depth) || on(kPressLfo2Depth);
  m.wheel_used = on(kWheelCutoff) || on(kWheelVibrato) || on(kWheelLfo1Depth) || on(kWheelLfo2Depth);
  m.env1_active = on(kEnv1Pitch) || on(kEnv1Cutoff) || on(kEnv1Pwm) || on(kEnv1Lfo1Depth) || on(kEnv1Lfo2Depth);
  m.env2_active = on(kEnv2Pitch) || on(kEnv2Cutoff) || on(kEnv2Pwm) || on(kEnv2Osc2Level) || on(kEnv2SubLevel) ||
                  on(kEnv2NoiseLevel);
  // Stays on after analog reaches 0 until the three drift factors are back at exactly 1, so a
  // leftover offset still counts.
  m.drift_active = m.analog.current != 0.0f || m.analog.current != m.analog.target || m.pitch_drift != 1.0f ||
                   m.cutoff_drift != 1.0f || m.gain_drift != 1.0f;
  // The velocity-to-amp route is not tested, because its effect is worked out below as a plain
  // gain.
  m.active = m.source.kind != ExpressionSource::Global || on(kVelCutoff) || m.lfo1_active || m.lfo2_active ||
             m.pressure_used || m.wheel_used || m.env1_active || m.env2_active || m.drift_active;
  const float va = m.amounts[kVelAmp].current;
  // An amount of 0.5 with velocity 0.6 gives 0.8, and a negative amount makes soft notes louder.
  // The case for 1 returns the velocity itself, free of rounding.
  m.velocity_gain = va == 1.0f ? m.velocity : 1.0f + va * (m.velocity - 1.0f);
}

}  // namespace velmora::synth
