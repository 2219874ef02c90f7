/*
 * Turns a SynthVoice record into audio: synth_voice_new fills the record from a note and its
 * parameters, and synth_voice_retarget later moves targets that are smoothed sample by sample.
 * Each sample glides the pitch, steps the modulation, runs oscillators, sub and noise, then
 * applies the filter and the amplifier gain. Two renderers share that state and must step it in
 * the same order: the per-sample ticks, and a block path that runs the controls per voice, stages
 * them into lanes and lets kernels run oscillators and filters. synth_voices_render_block picks
 * the path for each voice.
 */
#include "synth/voice.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "synth/voice_lanes.hpp"

namespace velmora::synth {
namespace {

// Bounds of the cut-off target in octaves, where its smoothing runs; they match the 20 to 20000 Hz
// clamp applied after exp2.
constexpr float kLog2Min = 4.321928094887363f;   // log2(20)
constexpr float kLog2Max = 14.287712379549449f;  // log2(20000)

// Decodes an enumeration code held in a record; codes outside the table give the field default.
std::uint8_t osc_code(OscWaveform w, OscWaveform fallback) {
  const auto c = static_cast<std::uint8_t>(w);
  return c <= 3 ? c : static_cast<std::uint8_t>(fallback);
}

// Draws magnitude, then sign, or nothing at all when scale is zero, negative or NaN. Cubing
// favours small offsets: u = 0.5 with a scale of 25 gives 3.125, not 12.5. The number of draws
// matters, because later terms and the pitch walk continue the same sequence.
float drift_term(Xorshift64& gen, float scale) {
  if (!(scale > 0.0f)) return 0.0f;
  const float u = gen.uniform();
  const float s = gen.uniform();
  const float v = u * u * u * scale;
  return s < 0.5f ? -v : v;
}

// Octaves the cut-off moves at full envelope. A positive amount aims at 20 kHz and a negative one
// at 20 Hz; the logarithm supplies the sign, so the amount enters by magnitude. From 1000 Hz, an
// amount of 0.5 gives 2.16 octaves up and -0.5 gives 2.82 down. base_cutoff must be positive.
float env_sweep_for(float base_cutoff, float amount) {
  if (amount == 0.0f) return 0.0f;
  const float L = amount > 0.0f ? 20000.0f : 20.0f;
  return std::log2(L / base_cutoff) * std::fabs(amount);
}

void write_tuning(SynthVoice& v) {
  for (SynthOsc* o : {&v.osc1, &v.osc2a, &v.osc2b, &v.sub}) o->tuning_multiplier = v.tuning_ratio;
  if (v.noise.mode == NoiseSource::Mode::Clip) v.noise.tuning_multiplier = v.tuning_ratio;
  for (int k = 0; k < v.unison.count; ++k) {
    auto& s = v.unison.slots[k];
    s.osc1.tuning_multiplier = s.osc2a.tuning_multiplier = s.osc2b.tuning_multiplier = v.tuning_ratio;
  }
}

void recompute_tuning(SynthVoice& v) {
  // The oscillators' base frequencies already belong to note_pitch, so only the distance from it
  // enters the ratio: a voice on its own note with zero cents gets 1, and one gliding to note 60
  // from 48 starts at 0.5.
  v.tuning_ratio = std::exp2((v.pitch.current - v.note_pitch + v.tuning_cents * 0.01f) / 12.0f);
  write_tuning(v);
}

void glide_step(SynthVoice& v) {
  if (v.pitch.current != v.pitch.target) {
    v.pitch.settle(v.glide_coef);
    recompute_tuning(v);
  }
}

void apply_unison_tuning(UnisonStack& u) {
  for (int k = 0; k < u.count; ++k) {
    auto& s = u.slots[k];
    // Cents of offset: the shared detune scaled by the slot's position, plus its own wander.
    // Detune 20 at x = -1 without wander gives 2^(-20/1200) = 0.9885. Base frequencies are derived
    // afresh from osc1_base and osc2_base, so repeated refreshes do not accumulate.
    const float ratio = std::exp2((u.detune.current * s.x + s.wander) / 1200.0f);
    s.osc1.base_frequency = s.osc1_base * ratio;
    s.osc2a.base_frequency = s.osc2b.base_frequency = s.osc2_base * ratio;
    const auto g = pan_gains(u.spread.current * s.x);
    s.left = g[0];
    s.right = g[1];
  }
}

// Oscillator 1 with sync detection; returns (output, sync fraction or -1).
inline float run_osc1(SynthOsc& o, float level, bool sync, float& t_sync) {
  t_sync = -1.0f;
  // With sync on, oscillator 1 runs even at zero level because its wraps drive oscillator 2.
  // Otherwise the phase holds, yet the controls settle so that detune and width do not lag when
  // the level returns.
  if (level <= 0.0f && !sync) {
    o.settle_controls();
    return 0.0f;
  }
  const float p_old = o.phase;
  const float y = synth_osc_tick(o);
  // A phase lower than before the tick means the cycle wrapped. The fraction tells how far into
  // the sample that happened: from phase 0.9 with an increment of 0.25 it is 0.1 / 0.25 = 0.4.
  if (sync && o.phase < p_old) {
    const float inc = o.effective_frequency() / o.rate;
    if (inc > 0.0f) t_sync = std::clamp((1.0f - p_old) / inc, 0.0f, 1.0f);
  }
  return y;
}

inline float osc_step(SynthOsc& o, float t_sync) {
  return t_sync >= 0.0f ? synth_osc_tick_synced(o, t_sync) : synth_osc_tick(o);
}

inline float run_osc2(SynthOsc& a, SynthOsc& b, bool pair, bool runs, float t_sync) {
  if (!runs) {
    a.settle_controls();
    b.settle_controls();
    return 0.0f;
  }
  if (pair) return (osc_step(a, t_sync) + osc_step(b, t_sync)) * 0.5f;
  // Without a pair, b neither runs nor settles; stage_osc12 mirrors this by holding it with settle
  // set to false.
  return osc_step(a, t_sync);
}

struct Levels {
  float l1, l2;
  // Kept apart from l2 because a modulated oscillator must go on running while its level passes
  // through zero, or its phase would stop.
  bool osc2_runs;
};

// Both levels settle on each sample, whichever oscillators run. Only oscillator 2 takes a
// modulation offset here: a level of 0.8 with an offset of 0.5 is held at 1.
Levels settle_osc_levels(SynthVoice& v, const VoiceModFrame& fr) {
  v.osc1_level.settle(v.level_coef);
  v.osc2_level.settle(v.level_coef);
  Levels l{v.osc1_level.current, v.osc2_level.current, false};
  if (fr.osc2_level_mod) {
    l.l2 = std::clamp(l.l2 + fr.osc2_level_offset, 0.0f, 1.0f);
    l.osc2_runs = true;
  } else {
    l.osc2_runs = l.l2 > 0.0f;
  }
  return l;
}

// Returns sub and noise already weighted by their levels. stage_sub_noise repeats these steps for
// the lane path, so a change has to be made in both or the two renderers will differ.
float sub_and_noise(SynthVoice& v, const VoiceModFrame& fr) {
  float x = 0.0f;
  v.sub_level.settle(v.level_coef);
  float ls = v.sub_level.current;
  bool sub_runs = ls > 0.0f;
  if (fr.sub_level_mod) {
    ls = std::clamp(ls + fr.sub_level_offset, 0.0f, 1.0f);
    sub_runs = true;
  }
  if (sub_runs) {
    x += synth_osc_tick(v.sub) * ls;
  } else {
    v.sub.settle_controls();
  }
  v.noise_level.settle(v.level_coef);
  float ln = v.noise_level.current;
  bool noise_runs = ln > 0.0f;
  if (fr.noise_level_mod) {
    ln = std::clamp(ln + fr.noise_level_offset, 0.0f, 1.0f);
    noise_runs = true;
  }
  if (noise_runs) x += synth_noise_tick(v.noise) * ln;
  return x;
}

// Filter control pairs; returns whether the cut-off or amount pair was moving at the start.
bool filter_controls(SynthVoice& v) {
  // Both flags are taken before anything settles, so the sample on which a pair lands on its
  // target still reports movement and envelope_cutoff recomputes the sweep for the final value.
  const bool cutoff_moving = v.log2_cutoff.moving();
  const bool amount_moving = v.env_amount.moving();
  if (cutoff_moving) {
    // Smoothing runs in octaves, so a sweep moves evenly in pitch. The amount pair is only looked
    // at in this function; envelope_cutoff settles it.
    v.log2_cutoff.settle(v.control_coef);
    v.base_cutoff = std::clamp(std::exp2(v.log2_cutoff.current), 20.0f, 20000.0f);
  }
  if (v.resonance.moving()) {
    v.resonance.settle(v.control_coef);
    v.filter.set_resonance(v.resonance.current);
    if (v.has_unison()) v.unison.right_filter.k = v.filter.k;
  }
  if (v.drive.moving()) {
    v.drive.settle(v.control_coef);
    v.filter.set_drive_db(v.drive.current);
    if (v.has_unison()) {
      v.unison.right_filter.drive = v.filter.drive;
      v.unison.right_filter.makeup = v.filter.makeup;
    }
  }
  return cutoff_moving || amount_moving;
}

float envelope_cutoff(SynthVoice& v, bool recompute_sweep, const VoiceModFrame& fr) {
  v.env_amount.settle(v.level_coef);
  if (recompute_sweep) v.env_sweep = env_sweep_for(v.base_cutoff, v.env_amount.current);
  float env_mult = 1.0f;
  if (v.env_sweep != 0.0f) {
    // The argument holds still through the sustain: the power is kept for the argument it was
    // computed for.
    const float arg = fr.filter_env * v.env_sweep;
    if (arg != v.env_power_arg) {
      v.env_power_arg = arg;
      v.env_power = fast_exp2(arg);
    }
    env_mult = v.env_power;
  }
  // The limit is 45% of the sample rate or 20 kHz, whichever is lower: 9922.5 Hz at a rate of
  // 22050. The outer max keeps it from falling below 20, since std::clamp needs ordered bounds.
  const float hi = std::max(std::min(0.45f * v.sample_rate, 20000.0f), 20.0f);
  float c = std::clamp(v.base_cutoff * env_mult * fr.cutoff, 20.0f, hi);
  return std::min(c, 0.45f * v.filter.rate);
}

// Has side effects and runs once per sample: it settles the wet mix while the filter sounds and
// clears both filters on the first bypassed sample. Current and target must both be near zero, so
// a filter being faded in from 0 runs at once.
bool filter_bypassed(SynthVoice& v) {
  if (v.filter_wet.current <= 0.001f && v.filter_wet.target <= 0.001f) {
    if (v.filter_running) {
      v.filter.clear();
      v.unison.right_filter.clear();
      v.filter_running = false;
    }
    return true;
  }
  v.filter_wet.settle(v.level_coef);
  v.filter_running = true;
  return false;
}

inline float filtered(LadderFilter& f, float x, float wet) {
  float y = ladder_filter_tick(f, x);
  if (wet < 1.0f) y = x + (y - x) * wet;
  return y;
}

}  // namespace

// With n = 5 the slots get 0, -0.5, 0.5, -1, 1; with n = 4 they get -1/3, 1/3, -1, 1. Entries past
// n stay 0. Slot 0 thus sits at or next to the centre, and synth_voice_new treats it apart.
std::array<float, kMaxUnison> unison_positions(int n) {
  std::array<float, kMaxUnison> x{};
  // The lower bound of 2 keeps the division by n - 1 off zero.
  n = std::clamp(n, 2, kMaxUnison);
  // Evenly spaced on [-1, 1]; slots take them centre-out, negative side first.
  std::array<float, kMaxUnison> grid{};
  for (int i = 0; i < n; ++i) grid[i] = -1.0f + 2.0f * static_cast<float>(i) / static_cast<float>(n - 1);
  int slot = 0;
  if (n % 2 == 1) x[slot++] = 0.0f;
  const int half = n / 2;
  for (int d = 1; d <= half; ++d) {
    const int lo = half - d;                   // index of the d-th point left of centre
    const int hi = n - 1 - lo;                 // its mirror
    x[slot++] = grid[lo];
    x[slot++] = grid[hi];
  }
  return x;
}

// Equal-power pan scaled by the square root of 2, so the squares of the gains sum to 2 and the
// centre is unity. The angle runs from 0 at hard left, giving 1.414 and 0, to a right angle at
// hard right. The early return gives an exact 1 for a centred voice.
std::array<float, 2> pan_gains(float pan) {
  if (pan == 0.0f) return {1.0f, 1.0f};
  const float theta = (std::clamp(pan, -1.0f, 1.0f) + 1.0f) * std::numbers::pi_v<float> / 4.0f;
  return {std::numbers::sqrt2_v<float> * std::cos(theta), std::numbers::sqrt2_v<float> * std::sin(theta)};
}

// Builds the whole voice in the caller's record. Equal inputs give equal drift and phases, because
// the generators are seeded from note, velocity and voice index. Smoothed pairs get current and
// target alike, so a new note starts without ramps in its parameters. The expression table is kept
// by address and must outlive the voice's use of it.
void synth_voice_new(SynthVoice& v, std::uint8_t note, std::uint8_t velocity, float rate, const SynthParams& p,
                     const ExpressionSource& source, std::uint64_t voice_index, const NoiseSample* noise_clip,
                     std::optional<std::int32_t> osc2_semi_override, const note_expression::MidiExpressionTable& table) {
  const std::uint64_t K = note_key(note, velocity);
  const float c5 = time_coef(0.005f, rate);
  const float c20 = time_coef(0.020f, rate);

  // 1-2. Analog drift.
  const float Q = p.analog_enabled ? std::clamp(p.analog, 0.0f, 1.0f) : 0.0f;
  Xorshift64 drift;
  drift.state = 0xC2B2AE3D27D4EB4FULL ^ K ^ ((voice_index * 0x9E3779B97F4A7C15ULL) & ~std::uint64_t{1});
  drift.warm_up(2);
  // For draws up to 1, full depth means at most 25 cents of pitch, 0.2 octave of cut-off, 10% of
  // envelope time and 1 dB of gain.
  const float d1 = drift_term(drift, 25.0f * Q);
  const float d2 = drift_term(drift, 0.2f * Q);
  float d3 = 0.0f, d4 = 0.0f;
  // Both time terms are drawn together, each as magnitude then sign. Declarators are evaluated in
  // order, so the sequence is fixed, and a depth of zero draws nothing, as in drift_term.
  if (0.1f * Q > 0.0f) {
    const float u3 = drift.uniform(), s3 = drift.uniform(), u4 = drift.uniform(), s4 = drift.uniform();
    d3 = (s3 < 0.5f ? -1.0f : 1.0f) * u3 * u3 * u3 * 0.1f * Q;
    d4 = (s4 < 0.5f ? -1.0f : 1.0f) * u4 * u4 * u4 * 0.1f * Q;
  }
  const float d5 = drift_term(drift, Q);
  const float amp_time = 1.0f + d3;
  const float filt_time = 1.0f + d4;

  // 3. Frequencies.
  const float F = 440.0f * std::exp2((static_cast<float>(note) - 69.0f) / 12.0f);
  // Semitone sums in 64 bits: records rendered unsanitised may hold any 32-bit value.
  const float f1 = F * std::exp2(static_cast<float>(12 * static_cast<std::int64_t>(p.osc1_oct) + p.osc1_semi) / 12.0f);
  // The override replaces osc2_semi alone. osc2_octave is added unscaled, in semitones, whereas
  // osc2_oct counts twelve each: 7, -12 and 1 add up to 7.
  const std::int64_t s2 = static_cast<std::int64_t>(osc2_semi_override.value_or(p.osc2_semi)) + p.osc2_octave +
                          12 * static_cast<std::int64_t>(p.osc2_oct);
  const float f2 = F * std::exp2(static_cast<float>(s2) / 12.0f);
  const float D2 = std::min(std::fabs(p.osc2_detune), 50.0f);

  // 4. Base cut-off.
  const float fc =
      std::clamp(p.filter_cutoff * std::exp2((static_cast<float>(note) - 60.0f) * p.filter_keytrack / 12.0f), 20.0f,
                 20000.0f);

  const std::uint8_t w1 = osc_code(p.osc1_waveform, OscWaveform::Saw);
  const std::uint8_t w2 = osc_code(p.osc2_waveform, OscWaveform::Triangle);
  const float pw1 = std::clamp(p.osc1_pulse_width, 0.05f, 0.95f);
  const float pw2 = std::clamp(p.osc2_pulse_width, 0.05f, 0.95f);
  const float fcut = std::min(0.45f * rate, fc);
  const std::uint8_t response = static_cast<std::uint8_t>(p.filter_type);
  const float resonance = p.filter_resonance;
  const float drive_db = 24.0f * p.filter_drive;

  // 5. Unison stack (stored in the record: no allocation).
  int n = p.unison_voices == 0 ? 1 : std::min<int>(p.unison_voices, kMaxUnison);
  UnisonStack& u = v.unison;
  // With one voice or none asked for, the count stays 0 and the slot loops do nothing. The detune,
  // spread and slots then keep what the record held before, so read them only when the count is
  // positive.
  u.count = 0;
  if (n >= 2) {
    const auto xs = unison_positions(n);
    u.detune.set_both(std::clamp(p.unison_detune, 0.0f, 50.0f));
    u.spread.set_both(std::clamp(p.unison_spread, 0.0f, 1.0f));
    for (int k = 0; k < n; ++k) {
      UnisonVoice& s = u.slots[k];
      s.osc1 = make_osc(w1, p.osc1_detune, pw1, f1, rate);
      s.osc2a = make_osc(w2, D2, pw2, f2, rate);
      s.osc2b = make_osc(w2, -D2, pw2, f2, rate);
      // Slot 0 keeps the starting phases from make_osc and the other slots draw theirs, so the
      // copies do not start in step. Each slot keeps its generator for the later wander.
      if (k == 0) {
        s.gen.state = 0x6EED0D5FCD7608BBULL ^ K;
        s.gen.warm_up(2);
      } else {
        s.gen.state = ((static_cast<std::uint64_t>(k + 1) * 0xBF58476D1CE4E5B9ULL) & ~std::uint64_t{1}) ^
                      0xD1B54A32D192ED03ULL ^ K;
        s.gen.warm_up(2);
        s.osc1.phase = s.gen.uniform();
        s.osc2a.phase = s.gen.uniform();
        s.osc2b.phase = s.gen.uniform();
      }
      s.wander = 0.0f;
      s.osc1_base = f1;
      s.osc2_base = f2;
      s.x = xs[k];
    }
    u.count = n;
    apply_unison_tuning(u);
    // Keeps the power of uncorrelated slots near that of one: four slots are scaled by 0.5.
    u.gain = 1.0f / std::sqrt(static_cast<float>(n));
    u.refresh_counter = 256;
    u.right_filter.init(rate, fcut, resonance, drive_db, response);
  }

  // 6-7. Oscillators.
  v.osc1 = make_osc(w1, p.osc1_detune, pw1, f1, rate);
  v.osc2a = make_osc(w2, D2, pw2, f2, rate);
  v.osc2b = make_osc(w2, -D2, pw2, f2, rate);
  v.osc2_pair = D2 > 0.0f;
  const bool sub_square = static_cast<std::uint8_t>(p.sub_waveform) == 0;
  // The sub sounds one octave below oscillator 1, or two when sub_octave is below -1: 440 Hz
  // becomes 220 or 110.
  v.sub = make_osc(sub_square ? 0 : 2, p.osc1_detune, 0.5f, p.sub_octave >= -1 ? f1 * 0.5f : f1 * 0.25f, rate);
  v.sync = p.osc_sync;

  // 8. Noise.
  v.noise = make_noise_source(note, velocity, static_cast<std::uint8_t>(p.noise_type), p.noise_keytrack,
                              p.noise_sample, noise_clip);

  // 9-10. Filter.
  v.filter.init(rate, fcut, resonance, drive_db, response);
  const float amount = p.filt_env_enabled ? p.filter_env_amount : 0.0f;
  v.log2_cutoff.set_both(std::log2(fc));
  v.resonance.set_both(p.filter_resonance);
  v.drive.set_both(drive_db);
  v.env_amount.set_both(amount);
  v.filter_wet.set_both(p.filter_enabled ? 1.0f : 0.0f);
  v.base_log2_cutoff = std::log2(fc);
  v.base_cutoff = fc;
  v.filter_running = p.filter_enabled;
  v.env_sweep = env_sweep_for(fc, amount);
  // A matching pair for the cache in envelope_cutoff: argument 0 has the power 1.
  v.env_power_arg = 0.0f;
  v.env_power = 1.0f;

  // 11. Envelopes.
  auto timed = [](float t, float factor) { return factor != 1.0f ? std::clamp(t * factor, 0.001f, 5.0f) : t; };
  // Drift stretches attack and decay but leaves the release as given. At a factor of exactly 1 the
  // times pass untouched; otherwise they are held to 0.001 to 5, so 0.5 with a factor of 1.08
  // becomes 0.54.
  v.amp_env = SynthAdsr::make(timed(p.amp_attack, amp_time), timed(p.amp_decay, amp_time), p.amp_sustain,
                              p.amp_release, p.amp_curve_log, rate);
  v.filter_env = SynthAdsr::make(timed(p.filt_attack, filt_time), timed(p.filt_decay, filt_time), p.filt_sustain,
                                 p.filt_release, p.filt_curve_log, rate);

  // 12. Levels.
  v.osc1_level.set_both(p.osc1_enabled ? p.osc1_level : 0.0f);
  v.osc2_level.set_both(p.osc2_enabled ? p.osc2_level : 0.0f);
  v.sub_level.set_both(p.sub_enabled ? std::clamp(p.sub_level, 0.0f, 1.0f) : 0.0f);
  v.noise_level.set_both(p.noise_enabled ? std::clamp(p.noise_level, 0.0f, 1.0f) : 0.0f);

  // 13. Modulation state.
  VoiceModState& m = v.mod;
  m.table = &table;
  const auto amounts = gated_route_amounts(p);
  for (int r = 0; r < kRouteCount; ++r) m.amounts[r].set_both(amounts[r]);
  m.lfo1 = SynthLfo::make(1, p.lfo1_rate, p.lfo1_fade, static_cast<std::uint8_t>(p.lfo1_shape), K, rate);
  m.lfo2 = SynthLfo::make(2, p.lfo2_rate, p.lfo2_fade, static_cast<std::uint8_t>(p.lfo2_shape), K, rate);
  m.env1 = SynthAdsr::make(p.mod_env1_attack, p.mod_env1_decay, p.mod_env1_sustain, p.mod_env1_release,
                           p.mod_env1_curve_log, rate);
  m.env2 = SynthAdsr::make(p.mod_env2_attack, p.mod_env2_decay, p.mod_env2_sustain, p.mod_env2_release,
                           p.mod_env2_curve_log, rate);
  m.source = source;
  m.bend_range = std::clamp(p.vib_range_semis, 0.0f, 12.0f);
  // Pressure starts at zero and rises to the held value by smoothing, while wheel and bend start
  // from the table's present state, so a note struck during a bend starts bent.
  m.pressure.set_both(0.0f);
  m.wheel.set_both(static_cast<float>(wheel_input(table, source)) / 127.0f);
  m.bend.set_both(bend_ratio_target(table, source, m.bend_range));
  // The walk carries on the sequence after the drift terms, so this copy has to follow the draws
  // above. The counter of 256 lets that many samples pass before the first step.
  m.drift_gen = drift;
  m.walk = 0.0f;
  m.walk_hold = 0.0f;
  m.walk_cents_cached = 0.0f;
  m.walk_factor = 1.0f;
  m.walk_counter = 256;
  // The drift terms become ratios once, from cents, octaves and decibels; a gain drift of 1 dB
  // gives 2^(1 / 6.0206) = 1.122.
  m.pitch_drift = d1 != 0.0f ? std::exp2(d1 / 1200.0f) : 1.0f;
  m.cutoff_drift = d2 != 0.0f ? std::exp2(d2) : 1.0f;
  m.gain_drift = d5 != 0.0f ? std::exp2(d5 / 6.0206f) : 1.0f;
  m.amp_time_factor = amp_time;
  m.filter_time_factor = filt_time;
  m.analog.set_both(Q);
  m.velocity = static_cast<float>(velocity) / 127.0f;
  m.coef5 = c5;
  m.coef25 = time_coef(0.025f, rate);
  m.coef12 = time_coef(0.012f, rate);
  m.amounts_moving = false;
  m.pitch_applied = false;
  synth_mod_update_flags(m);

  // 14. The rest.
  v.sample_rate = rate;
  v.lift_to_release = p.lift_to_release;
  v.lift_to_cutoff = p.lift_to_cutoff;
  v.lift_cutoff_offset = 0.0f;
  v.level_coef = c5;
  v.control_coef = c20;
  v.pitch.set_both(static_cast<float>(note));
  v.note_pitch = static_cast<float>(note);
  v.note = note;
  v.glide_coef = 1.0f;
  v.tuning_ratio = 1.0f;
  v.tuning_cents = 0.0f;
  v.pan = 0.0f;
  v.active = true;
  v.modulation_applied = false;
}

void synth_voice_set_tuning(SynthVoice& v, float cents) {
  v.tuning_cents = cents;
  recompute_tuning(v);
}

void synth_voice_start_glide(SynthVoice& v, float previous_pitch, float glide_time) {
  // The negated test also turns away NaN. Only the current pitch moves, so the voice slides to its
  // own target; call this after synth_voice_new, which sets both. The time constant is a quarter
  // of the glide time, 0.05 s for 0.2 s.
  if (!(glide_time >= 0.001f)) return;
  v.pitch.current = std::clamp(previous_pitch, 0.0f, 127.0f);
  v.glide_coef = time_coef(0.25f * std::min(glide_time, 5.0f), v.sample_rate);
  recompute_tuning(v);
}

namespace {
// One sample of the smoothed channel pressure and mod wheel (0..1), each only where a route uses it.
inline std::pair<float, float> step_pressure_and_wheel(VoiceModState& m, const note_expression::MidiExpressionTable& table) {
  float p = 0.0f, w = 0.0f;
  if (m.pressure_used) {
    m.pressure.target = static_cast<float>(pressure_input(table, m.source)) / 127.0f;
    m.pressure.settle(m.coef25);
    p = m.pressure.current;
  }
  if (m.wheel_used) {
    m.wheel.target = static_cast<float>(wheel_input(table, m.source)) / 127.0f;
    m.wheel.settle(m.coef25);
    w = m.wheel.current;
  }
  return {p, w};
}
}  // namespace

// Advances the modulation sources in use by one sample, writes the multipliers into the
// oscillators and returns what the rest of the voice needs. Call it once per sample, after
// glide_step and before the oscillators run, since a second call would advance envelopes and LFOs
// again.
VoiceModFrame synth_mod_step(SynthVoice& v) {
  VoiceModState& m = v.mod;
  VoiceModFrame fr;
  fr.filter_env = synth_adsr_tick(v.filter_env);

  if (m.amounts_moving) {
    bool still = false;
    for (auto& a : m.amounts) {
      a.settle(m.coef5);
      still = still || a.moving();
    }
    m.analog.settle(m.coef5);
    m.amounts_moving = still || m.analog.moving();
    // Also runs on the sample where the last amount lands, so the flags are worked out from the
    // final amounts.
    synth_mod_update_flags(m);
  }

  const note_expression::MidiExpressionTable& table = *m.table;
  if (!m.active) {
    // Without active routes the voice still takes the full path while a bend is in play: the test
    // on the current value lets a released bend glide back to 1 first. last_pitch_bend is one
    // value for the whole table, so it only tells that a bend may concern this voice.
    const bool bent = table.last_pitch_bend.load(std::memory_order_relaxed) != note_expression::kBendCentre ||
                      m.bend.current != 1.0f;
    if (!bent) {
      if (v.modulation_applied) {
        for (SynthOsc* o : {&v.osc1, &v.osc2a, &v.osc2b, &v.sub}) {
          o->mod_multiplier = 1.0f;
          o->width_offset = 0.0f;
        }
        if (v.noise.mode == NoiseSource::Mode::Clip) v.noise.mod_multiplier = 1.0f;
        for (int k = 0; k < v.unison.count; ++k) {
          auto& s = v.unison.slots[k];
          for (SynthOsc* o : {&s.osc1, &s.osc2a, &s.osc2b}) {
            o->mod_multiplier = 1.0f;
            o->width_offset = 0.0f;
          }
        }
        v.modulation_applied = false;
      }
      v.pan = 0.0f;
      return fr;
    }
  }

  const auto& A = m.amounts;
  auto amt = [&](Route r) { return A[r].current; };
  const float L1 = m.lfo1_active ? synth_lfo_tick(m.lfo1) : 0.0f;
  const float L2 = m.lfo2_active ? synth_lfo_tick(m.lfo2) : 0.0f;
  const float E1 = m.env1_active ? synth_adsr_tick(m.env1) : 0.0f;
  const float E2 = m.env2_active ? synth_adsr_tick(m.env2) : 0.0f;
  const auto [p, w] = step_pressure_and_wheel(m, table);

  // Wheel, pressure and envelope 1 scale the depth of LFO 1 around a neutral 1, within 0 to 2. A
  // wheel amount of 1 at half wheel gives 1.5.
  const float s1 = amt(kWheelLfo1Depth) * w + amt(kPressLfo1Depth) * p + amt(kEnv1Lfo1Depth) * E1;
  const float D1 = s1 != 0.0f ? std::clamp(1.0f + s1, 0.0f, 2.0f) : 1.0f;
  const float s2 = amt(kWheelLfo2Depth) * w + amt(kPressLfo2Depth) * p + amt(kEnv1Lfo2Depth) * E1;
  const float D2 = s2 != 0.0f ? std::clamp(1.0f + s2, 0.0f, 2.0f) : 1.0f;
  const float L1d = L1 * D1, L2d = L2 * D2;

  // Pitch sums in units of 200 cents, so 1 is a whole tone, a ratio of 1.1225. Wheel vibrato
  // scales the LFO by the wheel alone and not by D1.
  const float P = (amt(kLfo1Pitch) * D1 + amt(kWheelVibrato) * w) * L1 + amt(kEnv1Pitch) * E1 + amt(kEnv2Pitch) * E2;
  m.bend.target = bend_ratio_target(table, m.source, m.bend_range);
  m.bend.settle(m.coef12);
  float M = m.bend.current * (P != 0.0f ? fast_exp2(200.0f * P / 1200.0f) : 1.0f);

  const float C = amt(kLfo1Cutoff) * L1d + amt(kVelCutoff) * m.velocity + amt(kWheelCutoff) * w +
                  amt(kPressCutoff) * p + amt(kEnv1Cutoff) * E1 + amt(kEnv2Cutoff) * E2;
  // A sum of 1 is four octaves; 0.5 gives a factor of 4.
  fr.cutoff = C != 0.0f ? fast_exp2(4.0f * C) : 1.0f;

  float amp = 1.0f;
  const float trem = amt(kLfo1Amp) * D1;
  // Tremolo with a positive depth only cuts: at LFO +1 the gain stays 1 and at -1 it falls to 1 -
  // trem, so 0.5 swings between 1 and 0.5. The max stops greater depths from inverting the signal.
  if (trem != 0.0f) amp = std::max(0.0f, 1.0f - 0.5f * (1.0f - L1) * trem);
  if (amt(kPressAmp) != 0.0f) amp *= std::max(0.0f, 1.0f + amt(kPressAmp) * p);

  // Full depth is 0.45, the distance from a square's 0.5 to the width limits of 0.05 and 0.95. W
  // is common to both oscillators, and each adds a route of its own.
  const float W = 0.45f * (amt(kLfo2Pwm) * L2d + amt(kEnv1Pwm) * E1 + amt(kEnv2Pwm) * E2);
  fr.osc1_width_offset = W + 0.45f * amt(kLfo1Osc1Pwm) * L1d;
  fr.osc2_width_offset = W + 0.45f * amt(kLfo2Osc2Pwm) * L2d;

  const float pan_sum = amt(kLfo2Pan) * L2d + amt(kLfo1Pan) * L1d;
  fr.pan = pan_sum != 0.0f ? std::clamp(pan_sum, -1.0f, 1.0f) : 0.0f;

  // The flag reports a non-zero amount, not a non-zero offset, so the source keeps running while
  // its modulator crosses zero.
  fr.osc2_level_mod = amt(kLfo2Osc2Level) != 0.0f || amt(kEnv2Osc2Level) != 0.0f;
  fr.osc2_level_offset = amt(kLfo2Osc2Level) * L2d + amt(kEnv2Osc2Level) * E2;
  fr.sub_level_mod = amt(kLfo2SubLevel) != 0.0f || amt(kEnv2SubLevel) != 0.0f;
  fr.sub_level_offset = amt(kLfo2SubLevel) * L2d + amt(kEnv2SubLevel) * E2;
  fr.noise_level_mod = amt(kLfo2NoiseLevel) != 0.0f || amt(kEnv2NoiseLevel) != 0.0f;
  fr.noise_level_offset = amt(kLfo2NoiseLevel) * L2d + amt(kEnv2NoiseLevel) * E2;

  if (m.drift_active) {
    if (m.walk_counter == 0) {
      // A leaky random walk: keeping 99.5% of the old value pulls it back towards zero, and the
      // clamp bounds it at 3 either way. Reloading 255 after the step at 0 gives one step per 256
      // samples.
      m.walk = std::clamp(0.995f * m.walk + 0.15f * m.drift_gen.bipolar(), -3.0f, 3.0f);
      m.walk_hold = m.walk;
      m.walk_counter = 255;
    } else {
      --m.walk_counter;
    }
    const float walk_cents = m.walk_hold * m.analog.current;
    if (walk_cents != m.walk_cents_cached) {  // the walk holds for 256 samples
      m.walk_cents_cached = walk_cents;
      m.walk_factor = std::exp2(walk_cents / 1200.0f);
    }
    M *= m.pitch_drift * m.walk_factor;
    fr.cutoff *= m.cutoff_drift;
    amp *= m.gain_drift;
  }
  fr.pitch = M;
  fr.amplitude = amp;

  const float o2p = amt(kLfo2Osc2Pitch);
  fr.osc2_pitch = o2p != 0.0f ? M * fast_exp2(200.0f * o2p * L2d / 1200.0f) : M;
  const float o2d = amt(kLfo2Osc2Detune);
  fr.osc2_spread = o2d != 0.0f ? fast_exp2(50.0f * o2d * L2d / 1200.0f) : 1.0f;

  // Write into the oscillators.
  const bool spread = v.osc2_pair && fr.osc2_spread != 1.0f;
  const float m2a = spread ? fr.osc2_pitch * fr.osc2_spread : fr.osc2_pitch;
  const float m2b = spread ? fr.osc2_pitch / fr.osc2_spread : fr.osc2_pitch;
  v.osc1.mod_multiplier = M;
  v.sub.mod_multiplier = M;
  v.osc2a.mod_multiplier = m2a;
  v.osc2b.mod_multiplier = m2b;
  if (v.noise.mode == NoiseSource::Mode::Clip) v.noise.mod_multiplier = M;
  v.osc1.width_offset = fr.osc1_width_offset;
  v.osc2a.width_offset = v.osc2b.width_offset = fr.osc2_width_offset;
  for (int k = 0; k < v.unison.count; ++k) {
    auto& s = v.unison.slots[k];
    s.osc1.mod_multiplier = M;
    s.osc2a.mod_multiplier = m2a;
    s.osc2b.mod_multiplier = m2b;
    s.osc1.width_offset = fr.osc1_width_offset;
    s.osc2a.width_offset = s.osc2b.width_offset = fr.osc2_width_offset;
  }
  v.modulation_applied = true;
  m.pitch_applied = true;
  v.pan = fr.pan;
  return fr;
}

// Returns 0 without touching any state once the voice has ended. A unison voice is rendered in
// stereo and folded to the mean of its channels; pan is left to synth_voice_render.
float synth_voice_tick_mono(SynthVoice& v) {
  if (!v.active || v.amp_env.stage == AdsrStage::Off) return 0.0f;
  if (v.has_unison()) {
    const auto lr = synth_voice_tick_stereo(v);
    return (lr[0] + lr[1]) * 0.5f;
  }
  glide_step(v);
  const VoiceModFrame fr = synth_mod_step(v);

  const Levels lv = settle_osc_levels(v, fr);
  float t_sync = -1.0f;
  const float o1 = run_osc1(v.osc1, lv.l1, v.sync, t_sync);
  const float o2 = run_osc2(v.osc2a, v.osc2b, v.osc2_pair, lv.osc2_runs, t_sync);
  float x = o1 * lv.l1 + o2 * lv.l2;
  x += sub_and_noise(v, fr);

  // Order matters: filter_controls brings base_cutoff up to date, envelope_cutoff builds on it,
  // and only then is the filter retuned and run. stage_mono_sample follows the same sequence.
  const bool recompute = filter_controls(v);
  const float A = synth_adsr_tick(v.amp_env);
  const float c = envelope_cutoff(v, recompute, fr);
  v.filter.retune(c);
  float y = x;
  if (!filter_bypassed(v)) y = filtered(v.filter, x, v.filter_wet.current);

  const float out = A * y * v.mod.velocity_gain * fr.amplitude * 0.5f;
  if (v.amp_env.stage == AdsrStage::Off) v.active = false;
  return out;
}

// Expects a live unison voice: the callers test active and the envelope stage, and without unison
// it returns silence after glide and modulation have stepped.
std::array<float, 2> synth_voice_tick_stereo(SynthVoice& v) {
  glide_step(v);
  const VoiceModFrame fr = synth_mod_step(v);
  if (!v.has_unison()) return {0.0f, 0.0f};
  UnisonStack& u = v.unison;

  const Levels lv = settle_osc_levels(v, fr);
  u.detune.settle(v.control_coef);
  u.spread.settle(v.control_coef);
  // Detune and spread settle on each sample but reach the slots only through this refresh, so a
  // change to them moves in steps of 256 samples.
  if (u.refresh_counter == 0) {
    u.refresh_counter = 256;
    for (int k = 0; k < u.count; ++k) {
      auto& s = u.slots[k];
      s.wander = std::clamp(0.995f * s.wander + 0.15f * s.gen.bipolar(), -3.0f, 3.0f);
    }
    apply_unison_tuning(u);
  }
  --u.refresh_counter;

  float left = 0.0f, right = 0.0f;
  for (int k = 0; k < u.count; ++k) {
    auto& s = u.slots[k];
    float t_sync = -1.0f;
    const float o1 = run_osc1(s.osc1, lv.l1, v.sync, t_sync);
    const float o2 = run_osc2(s.osc2a, s.osc2b, v.osc2_pair, lv.osc2_runs, t_sync);
    const float sum = o1 * lv.l1 + o2 * lv.l2;
    left += sum * s.left;
    right += sum * s.right;
  }
  left *= u.gain;
  right *= u.gain;
  // Sub and noise join after the stack gain, equally on both sides, so their level does not depend
  // on the number of slots.
  const float common = sub_and_noise(v, fr);
  left += common;
  right += common;

  const bool recompute = filter_controls(v);
  const float A = synth_adsr_tick(v.amp_env);
  const float c = envelope_cutoff(v, recompute, fr);
  v.filter.retune(c);
  u.right_filter.retune(std::min(c, 0.45f * u.right_filter.rate));
  if (!filter_bypassed(v)) {
    left = filtered(v.filter, left, v.filter_wet.current);
    right = filtered(u.right_filter, right, v.filter_wet.current);
  }
  const float g = A * v.mod.velocity_gain * fr.amplitude * 0.5f;
  if (v.amp_env.stage == AdsrStage::Off) v.active = false;
  return {left * g, right * g};
}

// Pan is applied last because synth_mod_step writes it during the tick. For a unison voice it
// comes on top of the slots' spread.
std::array<float, 2> synth_voice_render(SynthVoice& v) {
  std::array<float, 2> lr{0.0f, 0.0f};
  if (v.has_unison()) {
    if (v.active && v.amp_env.stage != AdsrStage::Off) lr = synth_voice_tick_stereo(v);
  } else {
    const float m = synth_voice_tick_mono(v);
    lr = {m, m};
  }
  if (v.pan != 0.0f) {
    const auto g = pan_gains(v.pan);
    lr[0] *= g[0];
    lr[1] *= g[1];
  }
  return lr;
}

// Moves a sounding voice to edited parameters by setting targets, which the ticks then approach.
// Waveforms, octaves, sync, the number of unison voices and the envelope times are not updated
// here and keep their values from the note's start. bend_range and the lift amounts switch at
// once.
void synth_voice_retarget(SynthVoice& v, const SynthParams& p) {
  v.osc1_level.target = p.osc1_enabled ? p.osc1_level : 0.0f;
  v.osc2_level.target = p.osc2_enabled ? p.osc2_level : 0.0f;
  v.sub_level.target = p.sub_enabled ? std::clamp(p.sub_level, 0.0f, 1.0f) : 0.0f;
  v.noise_level.target = p.noise_enabled ? std::clamp(p.noise_level, 0.0f, 1.0f) : 0.0f;
  const float d2 = std::clamp(std::fabs(p.osc2_detune), 0.01f, 50.0f);
  const float w1 = std::clamp(p.osc1_pulse_width, 0.05f, 0.95f);
  const float w2 = std::clamp(p.osc2_pulse_width, 0.05f, 0.95f);
  auto osc_targets = [&](SynthOsc& o1, SynthOsc& o2a, SynthOsc& o2b) {
    o1.detune.target = p.osc1_detune;
    o1.width.target = w1;
    o2a.detune.target = d2;
    o2b.detune.target = -d2;
    o2a.width.target = o2b.width.target = w2;
  };
  osc_targets(v.osc1, v.osc2a, v.osc2b);
  v.sub.detune.target = p.osc1_detune;
  for (int k = 0; k < v.unison.count; ++k) {
    auto& s = v.unison.slots[k];
    osc_targets(s.osc1, s.osc2a, s.osc2b);
  }
  if (v.has_unison()) {
    v.unison.detune.target = std::clamp(p.unison_detune, 0.0f, 50.0f);
    v.unison.spread.target = std::clamp(p.unison_spread, 0.0f, 1.0f);
  }
  const float keyed = std::clamp(
      p.filter_cutoff * std::exp2((v.note_pitch - 60.0f) * p.filter_keytrack / 12.0f), 20.0f, 20000.0f);
  v.base_log2_cutoff = std::log2(keyed);
  // The lift offset stays in the sum, so an edit during the release does not undo the cut-off
  // shift made by synth_voice_release_velocity.
  v.log2_cutoff.target = std::clamp(v.base_log2_cutoff + v.lift_cutoff_offset, kLog2Min, kLog2Max);
  v.resonance.target = p.filter_resonance;
  v.drive.target = 24.0f * p.filter_drive;
  v.env_amount.target = p.filt_env_enabled ? p.filter_env_amount : 0.0f;
  v.filter_wet.target = p.filter_enabled ? 1.0f : 0.0f;
  v.amp_env.sustain.target = p.amp_sustain;
  v.filter_env.sustain.target = p.filt_sustain;
  v.mod.env1.sustain.target = p.mod_env1_sustain;
  v.mod.env2.sustain.target = p.mod_env2_sustain;
  v.mod.lfo1.rate.target = std::clamp(p.lfo1_rate, 0.02f, 20.0f);
  v.mod.lfo2.rate.target = std::clamp(p.lfo2_rate, 0.02f, 20.0f);
  v.mod.analog.target = p.analog_enabled ? std::clamp(p.analog, 0.0f, 1.0f) : 0.0f;
  v.mod.bend_range = std::clamp(p.vib_range_semis, 0.0f, 12.0f);
  const auto amounts = gated_route_amounts(p);
  for (int r = 0; r < kRouteCount; ++r) v.mod.amounts[r].target = amounts[r];
  // Set without comparing: the next modulation step settles the amounts, refreshes the flags and
  // clears this if nothing moves. Until then controls_settled refuses the voice.
  v.mod.amounts_moving = true;
  v.lift_to_release = p.lift_to_release;
  v.lift_to_cutoff = p.lift_to_cutoff;
  const auto response = static_cast<std::uint8_t>(p.filter_type);
  v.filter.change_response(response);
  if (v.has_unison()) v.unison.right_filter.change_response(response);
}

void synth_voice_release_velocity(SynthVoice& v) {
  const VoiceModState& m = v.mod;
  const note_expression::MidiExpressionEntry* e = nullptr;
  std::uint8_t r = 0;
  if ((v.lift_to_release != 0.0f || v.lift_to_cutoff != 0.0f) && m.source.kind != ExpressionSource::Global &&
      m.table != nullptr) {
    e = m.table->find(m.source.port, m.source.channel);
    if (e) r = e->release_velocity.load(std::memory_order_relaxed);
  }
  if (e && r != 0 && r != note_expression::kNeutralReleaseVelocity) {
    // Maps 64 to 0 and 127 to 1, with a separate divisor for each side; 1 gives -63/64.
    const float lift = r > 64 ? (static_cast<float>(r) - 64.0f) / 63.0f : (static_cast<float>(r) - 64.0f) / 64.0f;
    SynthAdsr& amp = v.amp_env;
    // Applies only to a voice not yet releasing, before enter_release. The time is derived from
    // release_at_start, so repeated lifts do not compound. With an amount of 1, velocity 127 gives
    // a quarter of the time and velocity 1 about 3.9 times.
    if (amp.stage != AdsrStage::Release && v.lift_to_release != 0.0f && amp.stage != AdsrStage::Off) {
      amp.release = amp.release_at_start * std::exp2(-2.0f * v.lift_to_release * lift);
    }
    amp.enter_release();
    if (v.lift_to_cutoff != 0.0f) {
      // With a positive amount fast lifts darken and slow ones brighten: velocity 127 at an amount
      // of 1 moves 2000 Hz to 500. The offset is stored for later retargets.
      v.lift_cutoff_offset = -2.0f * lift * v.lift_to_cutoff;
      v.log2_cutoff.target = std::clamp(v.base_log2_cutoff + v.lift_cutoff_offset, kLog2Min, kLog2Max);
    }
  } else {
    v.amp_env.enter_release();
  }
  v.filter_env.enter_release();
  v.mod.env1.enter_release();
  v.mod.env2.enter_release();
}

// ---- Block rendering across vector lanes ----
//
// Each chunk runs every voice's controls sample by sample in the order synth_voice_tick_mono and
// synth_voice_tick_stereo run them, staging the oscillator frequencies and widths, levels, filter
// coefficients and gains; the lane kernels then run the oscillators and filters.

namespace {

using lanes::kChunk;
using lanes::kLanes;

const float* saw_band0() {
  static const float* const p = saw_wavetable()->band_data(0);
  return p;
}

// Loads an oscillator's phase, rate, kind and table into lane l; frequencies and widths follow per
// sample. An empty lane gets a frequency of 0 and a real table, since the kernels work on whole
// vectors of lanes.
void bank_lane(lanes::OscBank& b, int l, const SynthOsc* o) {
  if (o == nullptr) {  // an empty lane
    b.phase[l] = 0.0f;
    b.rate[l] = 1.0f;
    b.sine[l] = b.pulse[l] = 0.0f;
    b.table[l] = saw_band0();
    for (int s = 0; s < kChunk; ++s) b.freq[s][l] = b.width[s][l] = 0.0f;
    return;
  }
  b.phase[l] = o->phase;
  b.rate[l] = o->rate;
  b.sine[l] = o->kind == OscKind::Sine ? 1.0f : 0.0f;
  b.pulse[l] = o->kind == OscKind::Pulse ? 1.0f : 0.0f;
  b.table[l] = o->table ? o->table->band_data(0) : saw_band0();
}

void bank_flags(lanes::OscBank& b, int used) {
  // Gather offsets: every lane's band 0 as a float index from lane 0's, when all of them (with
  // the bands above) stay well inside a 32-bit index.
  b.table_base = b.table[0];
  b.offsets_ok = true;
  const auto base = reinterpret_cast<std::intptr_t>(b.table_base);
  constexpr std::intptr_t kReach = std::intptr_t{1} << 29;  // floats; the bands take 2^15
  for (int l = 0; l < kLanes; ++l) {
    const std::intptr_t bytes = reinterpret_cast<std::intptr_t>(b.table[l]) - base;
    const std::intptr_t floats = bytes / static_cast<std::intptr_t>(sizeof(float));
    // Offsets count floats from lane 0: a table 4096 bytes further on gives 1024. A distance that
    // is not a whole number of floats, or lies past the reach, switches offsets off for the bank.
    if (bytes % static_cast<std::intptr_t>(sizeof(float)) != 0 || floats > kReach || floats < -kReach) {
      b.offsets_ok = false;
      b.table_off[l] = 0;
    } else {
      b.table_off[l] = static_cast<std::int32_t>(floats);
    }
  }
  b.any_sine = b.any_pulse = b.any_table = false;
  // Only lanes in use count, so an empty lane's filler sets no flag. A pulse lane counts as a
  // table lane too, because only sine lanes are left out.
  for (int l = 0; l < used; ++l) {
    b.any_sine = b.any_sine || b.sine[l] != 0.0f;
    b.any_pulse = b.any_pulse || b.pulse[l] != 0.0f;
    b.any_table = b.any_table || b.sine[l] == 0.0f;
  }
}

// One sample of an oscillator that runs: its controls settle, its frequency and width are staged.
inline void stage_run(SynthOsc& o, lanes::OscBank& b, int s, int l) {
  o.settle_controls();
  b.freq[s][l] = o.effective_frequency();
  b.width[s][l] = o.effective_width();
}

// One sample of an oscillator that holds its phase (its level weights it by 0).
inline void stage_hold(SynthOsc& o, lanes::OscBank& b, int s, int l, bool settle) {
  if (settle) o.settle_controls();
  b.freq[s][l] = 0.0f;
  b.width[s][l] = 0.0f;
}

// Oscillators 1 and 2 of one sample (voices with sync are not staged); returns the two levels.
inline std::array<float, 2> stage_osc12(SynthOsc& o1, SynthOsc& o2a, SynthOsc& o2b, lanes::OscBank* banks, bool pair,
                                        const Levels& lv, int s, int l) {
  // Mirrors run_osc1 and run_osc2. A stopped oscillator gets a level of exactly 0, which mutes
  // whatever its lane computes.
  float l1 = lv.l1, l2 = lv.l2;
  if (l1 <= 0.0f) {
    stage_hold(o1, banks[0], s, l, true);
    l1 = 0.0f;
  } else {
    stage_run(o1, banks[0], s, l);
  }
  if (!lv.osc2_runs) {
    stage_hold(o2a, banks[1], s, l, true);
    stage_hold(o2b, banks[2], s, l, true);
    l2 = 0.0f;
  } else {
    stage_run(o2a, banks[1], s, l);
    if (pair) {
      stage_run(o2b, banks[2], s, l);
    } else {
      stage_hold(o2b, banks[2], s, l, false);
    }
  }
  return {l1, l2};
}

// Sub oscillator and noise of a voice, as sub_and_noise runs them, staged into lane l of a group
// with a sub bank, its levels and the weighted noise.
template <class Group>
inline void stage_sub_noise(SynthVoice& v, const VoiceModFrame& fr, lanes::OscBank& sub_bank, Group& g, int s,
                            int l) {
  v.sub_level.settle(v.level_coef);
  float ls = v.sub_level.current;
  bool sub_runs = ls > 0.0f;
  if (fr.sub_level_mod) {
    ls = std::clamp(ls + fr.sub_level_offset, 0.0f, 1.0f);
    sub_runs = true;
  }
  if (sub_runs) {
    stage_run(v.sub, sub_bank, s, l);
    g.level_sub[s][l] = ls;
  } else {
    stage_hold(v.sub, sub_bank, s, l, true);
    g.level_sub[s][l] = 0.0f;
  }
  v.noise_level.settle(v.level_coef);
  float ln = v.noise_level.current;
  bool noise_runs = ln > 0.0f;
  if (fr.noise_level_mod) {
    ln = std::clamp(ln + fr.noise_level_offset, 0.0f, 1.0f);
    noise_runs = true;
  }
  g.extra[s][l] = noise_runs ? synth_noise_tick(v.noise) * ln : 0.0f;
}

// Sample s's coefficients of the voice's (left) filter, its wet mix and whether it runs, into
// lane l of a mono or stack group.
template <class Group>
inline void store_filter_lane(const SynthVoice& v, Group& g, int s, int l, bool bypass) {
  g.G[s][l] = v.filter.G;
  g.H[s][l] = v.filter.H;
  g.k[s][l] = v.filter.k;
  g.drive[s][l] = v.filter.drive;
  g.makeup[s][l] = v.filter.makeup;
  g.wet[s][l] = v.filter_wet.current;
  g.on[s][l] = bypass ? 0.0f : 1.0f;
}

// Fills sample s of a lane with nothing to play: zero frequencies hold the phases, zero levels and
// gains mute the output, and the filter is marked off.
void silent_mono_sample(lanes::MonoGroup& g, int s, int l) {
  for (auto& b : g.osc) b.freq[s][l] = b.width[s][l] = 0.0f;
  g.level1[s][l] = g.level2[s][l] = g.level_sub[s][l] = g.extra[s][l] = 0.0f;
  g.G[s][l] = 0.0f;
  g.H[s][l] = 1.0f;
  g.k[s][l] = 0.0f;
  g.drive[s][l] = g.makeup[s][l] = g.wet[s][l] = 1.0f;
  g.on[s][l] = 0.0f;
  g.gain_l[s][l] = g.gain_r[s][l] = 0.0f;
}

// One sample of a mono voice's controls; sets `cleared` when the filter switches off (its state
// is zeroed after the chunk: a bypassed filter is not run again within the block).
void stage_mono_sample(SynthVoice& v, lanes::MonoGroup& g, int s, int l, bool& cleared) {
  if (!v.active || v.amp_env.stage == AdsrStage::Off) {
    silent_mono_sample(g, s, l);
    return;
  }
  glide_step(v);
  const VoiceModFrame fr = synth_mod_step(v);
  const Levels lv = settle_osc_levels(v, fr);
  const auto levels = stage_osc12(v.osc1, v.osc2a, v.osc2b, g.osc, v.osc2_pair, lv, s, l);
  g.level1[s][l] = levels[0];
  g.level2[s][l] = levels[1];
  stage_sub_noise(v, fr, g.osc[3], g, s, l);

  const bool recompute = filter_controls(v);
  const float A = synth_adsr_tick(v.amp_env);
  const float c = envelope_cutoff(v, recompute, fr);
  v.filter.retune(c);
  // Read before filter_bypassed, which resets the flag. During a block the filter's state lives in
  // the group's lanes, so clearing v.filter is not enough, and cleared tells the group renderer to
  // write zeros back.
  const bool was_running = v.filter_running;
  const bool bypass = filter_bypassed(v);
  if (bypass && was_running) cleared = true;
  store_filter_lane(v, g, s, l, bypass);

  const float gain = A * v.mod.velocity_gain * fr.amplitude * 0.5f;
  if (v.amp_env.stage == AdsrStage::Off) v.active = false;
  if (v.pan != 0.0f) {
    const auto pg = pan_gains(v.pan);
    g.gain_l[s][l] = gain * pg[0];
    g.gain_r[s][l] = gain * pg[1];
  } else {
    g.gain_l[s][l] = g.gain_r[s][l] = gain;
  }
}

// Spreads a response code into per-lane coefficients, so voices with different responses share one
// kernel call. Codes above 5 use row 5. Only codes 1 and 4, the rows marked lp48 and hp48, set
// second.
template <class Group>
void response_lane(Group& g, int l, std::uint8_t r) {
  static constexpr float kBase[6][5] = {
      {0, 0, 1, 0, 0},     // lp12
      {0, 0, 0, 0, 1},     // lp48
      {1, -2, 1, 0, 0},    // hp12
      {1, -4, 6, -4, 1},   // hp24
      {1, -4, 6, -4, 1},   // hp48
      {0, 0, 0, 0, 1},     // lp24
  };
  static constexpr float kSecond[6][5] = {
      {1, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, {1, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, -4, 6, -4, 1}, {1, 0, 0, 0, 0},
  };
  r = r <= 5 ? r : 5;
  for (int i = 0; i < 5; ++i) {
    g.base_coef[i][l] = kBase[r][i];
    g.second_coef[i][l] = kSecond[r][i];
  }
  g.second[l] = (r == 1 || r == 4) ? 1.0f : 0.0f;
  g.lowpass[l] = (r == 0 || r == 1 || r == 5) ? 1.0f : 0.0f;
}


// Whether a mono voice's controls can go through the controls kernel for a chunk: every smoothed
// value it settles per sample is settled (and so stays put over the chunk), nothing glides, its
// pan is not modulated and its noise does not follow the pitch.
bool controls_settled(const SynthVoice& v) {
  if (!v.active || v.amp_env.stage == AdsrStage::Off) return false;
  // LFOs, envelopes, bend, pressure and wheel may still move, since run_settled_controls steps
  // those per sample.
  const VoiceModState& m = v.mod;
  if (v.pitch.moving() || m.amounts_moving) return false;
  if (v.osc1_level.moving() || v.osc2_level.moving() || v.sub_level.moving() || v.noise_level.moving()) return false;
  for (const SynthOsc* o : {&v.osc1, &v.osc2a, &v.osc2b, &v.sub}) {
    // run_settled_controls reads detune_factor as it stands, so a cached detune that differs from
    // the current one would mean a stale factor.
    if (o->detune.moving() || o->width.moving() || o->detune_cached != o->detune.current) return false;
  }
  if (v.log2_cutoff.moving() || v.resonance.moving() || v.drive.moving() || v.env_amount.moving() ||
      v.filter_wet.moving()) {
    return false;
  }
  // Pan routes are refused because the settled path writes one gain to both sides and resets pan
  // to 0.
  if (m.amounts[kLfo2Pan].current != 0.0f || m.amounts[kLfo1Pan].current != 0.0f) return false;
  // A clip follows the pitch, which the kernel works out only after the noise has been run.
  if (v.noise.mode == NoiseSource::Mode::Clip) return false;
  if (v.has_unison()) {
    const UnisonStack& u = v.unison;
    if (u.detune.moving() || u.spread.moving()) return false;
    for (int k = 0; k < u.count; ++k) {
      for (const SynthOsc* o : {&u.slots[k].osc1, &u.slots[k].osc2a, &u.slots[k].osc2b}) {
        if (o->detune.moving() || o->width.moving() || o->detune_cached != o->detune.current) return false;
      }
    }
  }
  return true;
}

// The oscillators' modulation fields as the last modulation step of a chunk left them.
void write_modulation(SynthVoice& v, float M, float m2a, float m2b, float w1, float w2) {
  // Matches the writes at the end of synth_mod_step. w1 and w2 are width offsets, not widths;
  // noise is left out because controls_settled turns Clip mode away.
  v.osc1.mod_multiplier = M;
  v.sub.mod_multiplier = M;
  v.osc2a.mod_multiplier = m2a;
  v.osc2b.mod_multiplier = m2b;
  v.osc1.width_offset = w1;
  v.osc2a.width_offset = v.osc2b.width_offset = w2;
  for (int k = 0; k < v.unison.count; ++k) {
    auto& slot = v.unison.slots[k];
    slot.osc1.mod_multiplier = M;
    slot.osc2a.mod_multiplier = m2a;
    slot.osc2b.mod_multiplier = m2b;
    slot.osc1.width_offset = w1;
    slot.osc2a.width_offset = slot.osc2b.width_offset = w2;
  }
}

// One chunk of a settled mono voice (see controls_settled): the recurrences run here sample by
// sample, the controls kernel computes the rest, and the results are staged into lane `l`.
// Runs the recurrences of a settled voice for up to `frames` samples, then the controls kernel;
// returns the number of samples the voice sounded (it stops after the one where its amplifier
// envelope ends). `clears` is set when the filter switches off on the first sample.
int run_settled_controls(SynthVoice& v, lanes::VoiceControls& c, const lanes::Kernels& kern, int frames, bool& clears,
                         bool& any_full) {
  // Work is split by dependence: whatever needs its own previous value (envelopes, LFOs,
  // smoothing, the walk, noise) is stepped here, and the kernel computes the rest from the arrays.
  // Values that hold still over the chunk are loaded once up front.
  VoiceModState& m = v.mod;
  const note_expression::MidiExpressionTable& table = *m.table;
  for (int r = 0; r < kRouteCount; ++r) c.amt[r] = m.amounts[r].current;
  c.lfo1_sine = m.lfo1_active && lfo_is_sine(m.lfo1) ? 1.0f : 0.0f;
  c.lfo2_sine = m.lfo2_active && lfo_is_sine(m.lfo2) ? 1.0f : 0.0f;
  c.velocity = m.velocity;
  c.velocity_gain = m.velocity_gain;
  c.drift = m.drift_active ? 1.0f : 0.0f;
  c.pitch_drift = m.pitch_drift;
  c.cutoff_drift = m.cutoff_drift;
  c.gain_drift = m.gain_drift;
  c.pair = v.osc2_pair ? 1.0f : 0.0f;
  const SynthOsc* oscs[4] = {&v.osc1, &v.osc2a, &v.osc2b, &v.sub};
  for (int o = 0; o < 4; ++o) {
    c.base_freq[o] = oscs[o]->base_frequency;
    c.detune_factor[o] = oscs[o]->detune_factor;
    c.tuning[o] = oscs[o]->tuning_multiplier;
    c.width[o] = oscs[o]->width.current;
    c.pulse[o] = oscs[o]->kind == OscKind::Pulse ? 1.0f : 0.0f;
  }
  c.l1 = v.osc1_level.current;
  c.l2 = v.osc2_level.current;
  c.ls = v.sub_level.current;
  c.ln = v.noise_level.current;
  c.sweep = v.env_sweep;
  c.base_cutoff = v.base_cutoff;
  c.cutoff_hi = std::max(std::min(0.45f * v.sample_rate, 20000.0f), 20.0f);
  c.filter_limit = 0.45f * v.filter.rate;
  const bool noise_runs =
      c.ln > 0.0f || m.amounts[kLfo2NoiseLevel].current != 0.0f || m.amounts[kEnv2NoiseLevel].current != 0.0f;
  const bool bypass = v.filter_wet.current <= 0.001f && v.filter_wet.target <= 0.001f;

  int live = 0;  // samples before the amplifier envelope ended (inclusive)
  any_full = false;
  for (int s = 0; s < frames; ++s) {
    // Counted before the work, so the sample on which the envelope ends is included and the result
    // is at least 1 for a positive frame count.
    ++live;
    c.F[s] = synth_adsr_tick(v.filter_env);
    bool quiet = false;
    if (!m.active) {
      // Same test as the early return in synth_mod_step, repeated per sample because a bend can
      // arrive while the chunk runs. A quiet sample steps neither LFOs nor modulation envelopes.
      quiet = table.last_pitch_bend.load(std::memory_order_relaxed) == note_expression::kBendCentre &&
              m.bend.current == 1.0f;
    }
    c.quiet[s] = quiet ? 1.0f : 0.0f;
    if (quiet) {
      c.lfo1[s] = c.fade1[s] = c.lfo2[s] = c.fade2[s] = 0.0f;
      c.E1[s] = c.E2[s] = c.press[s] = c.wheel[s] = 0.0f;
      c.bend[s] = c.walk[s] = 1.0f;
    } else {
      any_full = true;
      if (m.lfo1_active) {
        float p = 0.0f;
        const float raw = detail::lfo_step(m.lfo1, p);
        // For a sine LFO the kernel receives p instead of the step's return value, and lfo1_sine
        // tells it so.
        c.lfo1[s] = c.lfo1_sine != 0.0f ? p : raw;
        c.fade1[s] = m.lfo1.fade;
      } else {
        c.lfo1[s] = c.fade1[s] = 0.0f;
      }
      if (m.lfo2_active) {
        float p = 0.0f;
        const float raw = detail::lfo_step(m.lfo2, p);
        c.lfo2[s] = c.lfo2_sine != 0.0f ? p : raw;
        c.fade2[s] = m.lfo2.fade;
      } else {
        c.lfo2[s] = c.fade2[s] = 0.0f;
      }
      c.E1[s] = m.env1_active ? synth_adsr_tick(m.env1) : 0.0f;
      c.E2[s] = m.env2_active ? synth_adsr_tick(m.env2) : 0.0f;
      const auto [p, w] = step_pressure_and_wheel(m, table);
      c.press[s] = p;
      c.wheel[s] = w;
      m.bend.target = bend_ratio_target(table, m.source, m.bend_range);
      m.bend.settle(m.coef12);
      c.bend[s] = m.bend.current;
      if (m.drift_active) {
        // The same walk as in synth_mod_step on the same fields, which lets a voice change paths
        // between chunks without a jump.
        if (m.walk_counter == 0) {
          m.walk = std::clamp(0.995f * m.walk + 0.15f * m.drift_gen.bipolar(), -3.0f, 3.0f);
          m.walk_hold = m.walk;
          m.walk_counter = 255;
        } else {
          --m.walk_counter;
        }
        const float walk_cents = m.walk_hold * m.analog.current;
        if (walk_cents != m.walk_cents_cached) {
          m.walk_cents_cached = walk_cents;
          m.walk_factor = std::exp2(walk_cents / 1200.0f);
        }
      }
      c.walk[s] = m.walk_factor;
    }
    c.noise[s] = noise_runs ? synth_noise_tick(v.noise) : 0.0f;
    c.A[s] = synth_adsr_tick(v.amp_env);
    // The wet mix is settled, so the filter can switch off only on the first sample. Its state is
    // in the lanes, so clears passes the reset on to the group renderer.
    if (s == 0) {
      if (bypass) {
        if (v.filter_running) {
          clears = true;
          v.filter_running = false;
        }
      } else {
        v.filter_running = true;
      }
    }
    if (v.amp_env.stage == AdsrStage::Off) {
      v.active = false;
      break;
    }
  }
  // Benign values past the end, where the kernel's last vector reads.
  const int padded = (live + kLanes - 1) / kLanes * kLanes;
  for (int s = live; s < padded; ++s) {
    c.quiet[s] = 1.0f;
    c.F[s] = c.lfo1[s] = c.fade1[s] = c.lfo2[s] = c.fade2[s] = c.E1[s] = c.E2[s] = 0.0f;
    c.press[s] = c.wheel[s] = c.noise[s] = c.A[s] = 0.0f;
    c.bend[s] = c.walk[s] = 1.0f;
  }
  kern.controls(c, live);
  return live;
}

// The modulation state a chunk of settled controls leaves: the last sample's oscillator fields.
void finish_settled_controls(SynthVoice& v, const lanes::VoiceControls& c, int live, bool any_full) {
  // live is at least 1, so the index is valid. The last sample is enough, since per-sample writes
  // would have replaced the earlier ones.
  const int last = live - 1;
  if (c.quiet[last] != 0.0f) {
    if (v.modulation_applied) {
      write_modulation(v, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f);
      v.modulation_applied = false;
    }
  } else {
    write_modulation(v, c.M[last], c.m2a[last], c.m2b[last], c.w1[last], c.w2[last]);
    v.modulation_applied = true;
  }
  if (any_full) v.mod.pitch_applied = true;
  v.pan = 0.0f;
}

// One chunk of a settled mono voice (see controls_settled): the recurrences run sample by sample,
// the controls kernel computes the rest, and the results are staged into lane `l`.
void stage_mono_settled(SynthVoice& v, lanes::MonoGroup& g, lanes::VoiceControls& c, const lanes::Kernels& kern,
                        int frames, int l, bool& cleared) {
  bool any_full = false;
  const int live = run_settled_controls(v, c, kern, frames, cleared, any_full);
  const bool bypass = v.filter_wet.current <= 0.001f && v.filter_wet.target <= 0.001f;
  for (int s = 0; s < live; ++s) {
    for (int o = 0; o < 4; ++o) {
      g.osc[o].freq[s][l] = c.freq[o][s];
      g.osc[o].width[s][l] = c.widths[o][s];
    }
    g.level1[s][l] = c.level1[s];
    g.level2[s][l] = c.level2[s];
    g.level_sub[s][l] = c.level_sub[s];
    g.extra[s][l] = c.extra[s];
    // Retuning stays sequential on the voice's own filter, which leaves it holding the last live
    // sample's coefficients for whichever path runs next.
    v.filter.retune(c.cutoff[s]);
    store_filter_lane(v, g, s, l, bypass);
    g.gain_l[s][l] = g.gain_r[s][l] = c.gain[s];
  }
  for (int s = live; s < frames; ++s) silent_mono_sample(g, s, l);
  finish_settled_controls(v, c, live, any_full);
}

// Renders up to kLanes voices without unison, one per lane. Phases and filter states are loaded
// into the group once, live there for the whole block and are written back at the end, so in
// between the same fields in the voice are out of date.
void render_mono_group(SynthVoice* const* vs, float* const* outs, int n, std::size_t frames,
                       const lanes::Kernels& kern, lanes::MonoGroup& g, lanes::VoiceControls& controls) {
  for (int l = 0; l < kLanes; ++l) {
    SynthVoice* v = l < n ? vs[l] : nullptr;
    bank_lane(g.osc[0], l, v ? &v->osc1 : nullptr);
    bank_lane(g.osc[1], l, v ? &v->osc2a : nullptr);
    bank_lane(g.osc[2], l, v ? &v->osc2b : nullptr);
    bank_lane(g.osc[3], l, v ? &v->sub : nullptr);
    // These weights stand for the mean in run_osc2: a half each for a pair, otherwise all on the
    // first.
    g.pair_a[l] = v && v->osc2_pair ? 0.5f : 1.0f;
    g.pair_b[l] = v && v->osc2_pair ? 0.5f : 0.0f;
    for (int i = 0; i < 4; ++i) {
      g.s[i][l] = v ? v->filter.s[i] : 0.0f;
      g.z[i][l] = v ? v->filter.z[i] : 0.0f;
    }
    response_lane(g, l, v ? v->filter.response : 5);
    if (!v) {
      for (int s = 0; s < kChunk; ++s) silent_mono_sample(g, s, l);
    }
  }
  for (auto& b : g.osc) bank_flags(b, n);
  g.any_second = false;
  for (int l = 0; l < n; ++l) g.any_second = g.any_second || g.second[l] != 0.0f;

  bool cleared[kLanes] = {};
  for (std::size_t done = 0; done < frames;) {
    const int m = static_cast<int>(std::min<std::size_t>(kChunk, frames - done));
    for (int l = 0; l < n; ++l) {
      // Chosen anew for each chunk, so a voice takes the settled path once its smoothing has
      // landed and leaves it when something moves again.
      if (controls_settled(*vs[l])) {
        stage_mono_settled(*vs[l], g, controls, kern, m, l, cleared[l]);
      } else {
        for (int s = 0; s < m; ++s) stage_mono_sample(*vs[l], g, s, l, cleared[l]);
      }
    }
    kern.mono(g, m);
    for (int l = 0; l < n; ++l) {
      float* o = outs[l] + 2 * done;
      for (int s = 0; s < m; ++s) {
        // Adds to the interleaved buffer, so its contents must be valid beforehand.
        o[2 * s] += g.out_l[s][l];
        o[2 * s + 1] += g.out_r[s][l];
      }
    }
    done += static_cast<std::size_t>(m);
  }
  for (int l = 0; l < n; ++l) {
    SynthVoice& v = *vs[l];
    v.osc1.phase = g.osc[0].phase[l];
    v.osc2a.phase = g.osc[1].phase[l];
    v.osc2b.phase = g.osc[2].phase[l];
    v.sub.phase = g.osc[3].phase[l];
    for (int i = 0; i < 4; ++i) {
      v.filter.s[i] = cleared[l] ? 0.0f : g.s[i][l];
      v.filter.z[i] = cleared[l] ? 0.0f : g.z[i][l];
    }
  }
}

// A silent sample of lane l of a stack group: nothing sounds and the filters hold.
void silent_stack_sample(lanes::StackGroup& g, int s, int l) {
  g.sub.freq[s][l] = g.sub.width[s][l] = 0.0f;
  g.level_sub[s][l] = g.extra[s][l] = g.mix_l[s][l] = g.mix_r[s][l] = 0.0f;
  g.G[s][l] = g.GR[s][l] = 0.0f;
  g.H[s][l] = g.HR[s][l] = 1.0f;
  g.k[s][l] = g.kR[s][l] = 0.0f;
  g.drive[s][l] = g.makeup[s][l] = g.driveR[s][l] = g.makeupR[s][l] = g.wet[s][l] = 1.0f;
  g.on[s][l] = 0.0f;
  g.gain[s][l] = 0.0f;
  g.pan_l[s][l] = g.pan_r[s][l] = 1.0f;
}

// A silent sample of every slot of a unison group.
void silent_slots_sample(lanes::UnisonGroup& g, int s) {
  for (auto& b : g.osc) {
    for (int l = 0; l < kLanes; ++l) b.freq[s][l] = b.width[s][l] = 0.0f;
  }
  for (int l = 0; l < kLanes; ++l) g.level1[s][l] = g.level2[s][l] = g.left[s][l] = g.right[s][l] = 0.0f;
}

// Sample s's filter coefficients of both channels, the wet mix and whether the filter runs.
inline void store_filter_state(const SynthVoice& v, lanes::StackGroup& g, int s, int l, bool bypass) {
  const UnisonStack& u = v.unison;
  store_filter_lane(v, g, s, l, bypass);
  g.GR[s][l] = u.right_filter.G;
  g.HR[s][l] = u.right_filter.H;
  g.kR[s][l] = u.right_filter.k;
  g.driveR[s][l] = u.right_filter.drive;
  g.makeupR[s][l] = u.right_filter.makeup;
}

// The slots' drift walk steps and their frequencies and pan gains follow.
void refresh_unison(UnisonStack& u) {
  for (int k = 0; k < u.count; ++k) {
    auto& slot = u.slots[k];
    slot.wander = std::clamp(0.995f * slot.wander + 0.15f * slot.gen.bipolar(), -3.0f, 3.0f);
  }
  apply_unison_tuning(u);
}

// One sample of a unison voice's controls, as synth_voice_tick_stereo runs them: the slots'
// oscillators into `g`, the rest into lane l of `sg`. Sets `cleared` when the filters switch off.
void stage_unison_sample(SynthVoice& v, lanes::UnisonGroup& g, lanes::StackGroup& sg, int s, int l, bool& cleared) {
  UnisonStack& u = v.unison;
  if (!v.active || v.amp_env.stage == AdsrStage::Off) {
    silent_slots_sample(g, s);
    silent_stack_sample(sg, s, l);
    return;
  }
  glide_step(v);
  const VoiceModFrame fr = synth_mod_step(v);
  const Levels lv = settle_osc_levels(v, fr);
  u.detune.settle(v.control_coef);
  u.spread.settle(v.control_coef);
  if (u.refresh_counter == 0) {
    u.refresh_counter = 256;
    refresh_unison(u);
  }
  --u.refresh_counter;
  for (int k = 0; k < u.count; ++k) {
    auto& slot = u.slots[k];
    const auto levels = stage_osc12(slot.osc1, slot.osc2a, slot.osc2b, g.osc, v.osc2_pair, lv, s, k);
    g.level1[s][k] = levels[0];
    g.level2[s][k] = levels[1];
    g.left[s][k] = slot.left;
    g.right[s][k] = slot.right;
  }
  // The voices use this record in turn, so lanes past the count must be zeroed or they could still
  // carry another voice's values.
  for (int k = u.count; k < kLanes; ++k) {
    for (auto& b : g.osc) b.freq[s][k] = b.width[s][k] = 0.0f;
    g.level1[s][k] = g.level2[s][k] = g.left[s][k] = g.right[s][k] = 0.0f;
  }
  stage_sub_noise(v, fr, sg.sub, sg, s, l);

  const bool recompute = filter_controls(v);
  const float A = synth_adsr_tick(v.amp_env);
  const float c = envelope_cutoff(v, recompute, fr);
  v.filter.retune(c);
  u.right_filter.retune(std::min(c, 0.45f * u.right_filter.rate));
  const bool was_running = v.filter_running;
  const bool bypass = filter_bypassed(v);
  if (bypass && was_running) cleared = true;
  store_filter_state(v, sg, s, l, bypass);
  sg.gain[s][l] = A * v.mod.velocity_gain * fr.amplitude * 0.5f;
  if (v.amp_env.stage == AdsrStage::Off) v.active = false;
  if (v.pan != 0.0f) {
    const auto pg = pan_gains(v.pan);
    sg.pan_l[s][l] = pg[0];
    sg.pan_r[s][l] = pg[1];
  } else {
    sg.pan_l[s][l] = sg.pan_r[s][l] = 1.0f;
  }
}

// Per slot: base x detune factor, tuning and width of each of its three oscillators, and its pan
// gains, as the settled staging reads them.
struct SlotTuning {
  alignas(32) float base[3][kLanes];
  alignas(32) float tuning[3][kLanes];
  alignas(32) float width[3][kLanes];
  alignas(32) float left[kLanes];
  alignas(32) float right[kLanes];
  bool pulse[3] = {};  ///< the slots' oscillators share their kinds
};

void load_slot_tuning(const UnisonStack& u, SlotTuning& t) {
  for (int k = 0; k < kLanes; ++k) {
    const bool used = k < u.count;
    const SynthOsc* o3[3] = {&u.slots[k].osc1, &u.slots[k].osc2a, &u.slots[k].osc2b};
    for (int o = 0; o < 3; ++o) {
      // Folding in the detune factor is valid while detune is settled. Only a refresh changes the
      // base frequencies, and the table is loaded again after it.
      t.base[o][k] = used ? o3[o]->base_frequency * o3[o]->detune_factor : 0.0f;
      t.tuning[o][k] = used ? o3[o]->tuning_multiplier : 0.0f;
      t.width[o][k] = used ? o3[o]->width.current : 0.0f;
    }
    t.left[k] = used ? u.slots[k].left : 0.0f;
    t.right[k] = used ? u.slots[k].right : 0.0f;
  }
  for (int o = 0; o < 3; ++o) {
    t.pulse[o] = false;
    for (int k = 0; k < u.count; ++k) {
      const SynthOsc* o3[3] = {&u.slots[k].osc1, &u.slots[k].osc2a, &u.slots[k].osc2b};
      t.pulse[o] = t.pulse[o] || o3[o]->kind == OscKind::Pulse;
    }
  }
}

// One chunk of a settled unison voice: the voice's controls as for a mono voice, then every
// slot's oscillators staged from them into `g`, the rest into lane l of `sg`. The slots' refresh
// falls where its counter says, within the chunk or not.
void stage_unison_settled(SynthVoice& v, lanes::UnisonGroup& g, lanes::StackGroup& sg, lanes::VoiceControls& c,
                          const lanes::Kernels& kern, int frames, int l, bool& cleared) {
  UnisonStack& u = v.unison;
  bool any_full = false;
  const int live = run_settled_controls(v, c, kern, frames, cleared, any_full);
  const bool bypass = v.filter_wet.current <= 0.001f && v.filter_wet.target <= 0.001f;
  const VoiceModState& m = v.mod;
  const bool osc2_mod = m.amounts[kLfo2Osc2Level].current != 0.0f || m.amounts[kEnv2Osc2Level].current != 0.0f;
  const bool osc1_runs = !(c.l1 <= 0.0f);
  const bool pair = v.osc2_pair;
  // The refresh: at sample `refresh_at` when the counter runs out within the voice's samples.
  const int refresh_at = static_cast<int>(std::min<std::uint32_t>(u.refresh_counter, 256u));
  SlotTuning t;
  load_slot_tuning(u, t);
  for (int s = 0; s < live; ++s) {
    if (s == refresh_at) {
      refresh_unison(u);
      load_slot_tuning(u, t);
    }
    const bool quiet = c.quiet[s] != 0.0f;
    const float M = c.M[s], m2a = c.m2a[s], m2b = c.m2b[s], w1 = c.w1[s], w2 = c.w2[s];
    // Follows settle_osc_levels: an assigned level route keeps oscillator 2 running. Quiet samples
    // do not count it, because synth_mod_step returns there before setting the flag.
    const bool osc2_runs = (osc2_mod && !quiet) || c.l2 > 0.0f;
    const bool b_runs = osc2_runs && pair;
    const float l1 = c.level1[s], l2 = c.level2[s];
    // The slot loops have no branches: unused slots have zero bases and gains.
    const float f1 = osc1_runs ? M : 0.0f, f2a = osc2_runs ? m2a : 0.0f, f2b = b_runs ? m2b : 0.0f;
    for (int k = 0; k < kLanes; ++k) {
      g.osc[0].freq[s][k] = t.base[0][k] * f1 * t.tuning[0][k];
      g.osc[1].freq[s][k] = t.base[1][k] * f2a * t.tuning[1][k];
      g.osc[2].freq[s][k] = t.base[2][k] * f2b * t.tuning[2][k];
      g.level1[s][k] = k < u.count ? l1 : 0.0f;
      g.level2[s][k] = k < u.count ? l2 : 0.0f;
      g.left[s][k] = t.left[k];
      g.right[s][k] = t.right[k];
    }
    const float w[3] = {w1, w2, w2};
    const bool runs[3] = {osc1_runs, osc2_runs, b_runs};
    for (int o = 0; o < 3; ++o) {
      float* dst = g.osc[o].width[s];
      // Width is staged for running pulse oscillators only. The clamp applies just with an offset:
      // 0.8 plus 0.3 is held at 0.95, while a plain width passes as stored.
      if (!t.pulse[o] || !runs[o]) {
        for (int k = 0; k < kLanes; ++k) dst[k] = 0.0f;
      } else if (w[o] != 0.0f) {
        for (int k = 0; k < kLanes; ++k) dst[k] = std::clamp(t.width[o][k] + w[o], 0.05f, 0.95f);
      } else {
        for (int k = 0; k < kLanes; ++k) dst[k] = t.width[o][k];
      }
    }
    // Sub and noise, common to both sides (the controls give their levels and weighted noise).
    sg.sub.freq[s][l] = c.freq[3][s];
    sg.sub.width[s][l] = c.widths[3][s];
    sg.level_sub[s][l] = c.level_sub[s];
    sg.extra[s][l] = c.extra[s];

    const float cf = c.cutoff[s];
    v.filter.retune(cf);
    u.right_filter.retune(std::min(cf, 0.45f * u.right_filter.rate));
    store_filter_state(v, sg, s, l, bypass);
    sg.gain[s][l] = c.gain[s];
    sg.pan_l[s][l] = sg.pan_r[s][l] = 1.0f;
  }
  // With a counter of 40 and 64 live samples the refresh comes at sample 40, and 256 - 24 = 232
  // remain. With a counter of 100 nothing is refreshed and 36 remain. One refresh at most is
  // handled, so a chunk may not exceed 256 samples.
  u.refresh_counter = refresh_at < live ? 256u - static_cast<std::uint32_t>(live - refresh_at)
                                        : u.refresh_counter - static_cast<std::uint32_t>(live);
  for (int s = live; s < frames; ++s) {
    silent_slots_sample(g, s);
    silent_stack_sample(sg, s, l);
  }
  finish_settled_controls(v, c, live, any_full);
}

// Up to eight unison voices: per chunk, each voice's controls and its slots' oscillators (the
// slots across the lanes), then the sub oscillators, filters and gains of all of them (the voices
// across the lanes).
void render_unison_group(SynthVoice* const* vs, float* const* outs, int n, std::size_t frames,
                         const lanes::Kernels& kern, lanes::UnisonGroup& g, lanes::StackGroup& sg,
                         lanes::VoiceControls& controls) {
  // Two lane layouts meet here: in g the lanes are the slots of one voice, in sg they are the
  // voices. sg keeps sub phases and filter states for the whole block, while g is loaded again for
  // each voice in each chunk.
  for (int l = 0; l < kLanes; ++l) {
    SynthVoice* v = l < n ? vs[l] : nullptr;
    bank_lane(sg.sub, l, v ? &v->sub : nullptr);
    sg.stack_gain[l] = v ? v->unison.gain : 0.0f;
    for (int i = 0; i < 4; ++i) {
      sg.s[i][l] = v ? v->filter.s[i] : 0.0f;
      sg.z[i][l] = v ? v->filter.z[i] : 0.0f;
      sg.sR[i][l] = v ? v->unison.right_filter.s[i] : 0.0f;
      sg.zR[i][l] = v ? v->unison.right_filter.z[i] : 0.0f;
    }
    response_lane(sg, l, v ? v->filter.response : 5);
    if (!v) {
      for (int s = 0; s < kChunk; ++s) silent_stack_sample(sg, s, l);
    }
  }
  bank_flags(sg.sub, n);
  sg.any_second = false;
  for (int l = 0; l < n; ++l) sg.any_second = sg.any_second || sg.second[l] != 0.0f;

  bool cleared[kLanes] = {};
  for (std::size_t done = 0; done < frames;) {
    const int m = static_cast<int>(std::min<std::size_t>(kChunk, frames - done));
    for (int l = 0; l < n; ++l) {
      SynthVoice& v = *vs[l];
      UnisonStack& u = v.unison;
      // Slot k sits in lane k, so a stack can have at most kLanes slots.
      for (int k = 0; k < kLanes; ++k) {
        const bool used = k < u.count;
        bank_lane(g.osc[0], k, used ? &u.slots[k].osc1 : nullptr);
        bank_lane(g.osc[1], k, used ? &u.slots[k].osc2a : nullptr);
        bank_lane(g.osc[2], k, used ? &u.slots[k].osc2b : nullptr);
        g.pair_a[k] = v.osc2_pair ? 0.5f : 1.0f;
        g.pair_b[k] = v.osc2_pair ? 0.5f : 0.0f;
      }
      for (auto& b : g.osc) bank_flags(b, u.count);
      if (controls_settled(v)) {
        stage_unison_settled(v, g, sg, controls, kern, m, l, cleared[l]);
      } else {
        for (int s = 0; s < m; ++s) stage_unison_sample(v, g, sg, s, l, cleared[l]);
      }
      kern.unison(g, m);
      for (int s = 0; s < m; ++s) {
        sg.mix_l[s][l] = g.mix_l[s];
        sg.mix_r[s][l] = g.mix_r[s];
      }
      for (int k = 0; k < u.count; ++k) {
        // Written back in each chunk, before the next voice takes over g; sub phases and filter
        // states wait for the end of the block.
        u.slots[k].osc1.phase = g.osc[0].phase[k];
        u.slots[k].osc2a.phase = g.osc[1].phase[k];
        u.slots[k].osc2b.phase = g.osc[2].phase[k];
      }
    }
    kern.stack(sg, m);
    for (int l = 0; l < n; ++l) {
      float* o = outs[l] + 2 * done;
      for (int s = 0; s < m; ++s) {
        o[2 * s] += sg.out_l[s][l];
        o[2 * s + 1] += sg.out_r[s][l];
      }
    }
    done += static_cast<std::size_t>(m);
  }
  for (int l = 0; l < n; ++l) {
    SynthVoice& v = *vs[l];
    v.sub.phase = sg.sub.phase[l];
    for (int i = 0; i < 4; ++i) {
      v.filter.s[i] = cleared[l] ? 0.0f : sg.s[i][l];
      v.filter.z[i] = cleared[l] ? 0.0f : sg.z[i][l];
      v.unison.right_filter.s[i] = cleared[l] ? 0.0f : sg.sR[i][l];
      v.unison.right_filter.z[i] = cleared[l] ? 0.0f : sg.zR[i][l];
    }
  }
}

const lanes::Kernels& kernels_for(SynthLanes which) {
  // A choice other than Baseline gets AVX2 only where it is usable, so a caller need not test
  // first.
  if (which == SynthLanes::Baseline || !lanes::avx2_usable()) return lanes::baseline_kernels();
  return lanes::avx2_kernels();
}

// Flush-to-zero and denormals-are-zero for the span of a block; the previous mode is restored.
class DenormalGuard {
 public:
  // Decaying filter states can sink into denormal numbers, which many processors handle slowly.
  // The control register belongs to the thread, so the guard acts only on the thread that made it;
  // without SSE it does nothing.
  DenormalGuard() {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    // Sets bit 15, flush-to-zero, and bit 6, denormals-are-zero, and leaves the other bits as they
    // were.
    _mm_setcsr(saved_ | 0x8040u);
#endif
  }
  ~DenormalGuard() {
#if defined(__SSE__)
    _mm_setcsr(saved_);
#endif
  }
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned saved_ = 0;
};

}  // namespace

bool synth_avx2_lanes_available() { return lanes::avx2_usable(); }

// Adds each voice into its own buffer of 2 x frames interleaved floats. List a voice only once per
// call, since two lanes of a group would each write back phases of their own.
void synth_voices_render_block(SynthVoice* const* voices, float* const* outs, std::size_t count, std::size_t frames,
                               SynthLanes which) {
  if (frames == 0 || count == 0) return;
  const DenormalGuard guard;
  // On the baseline the eight-lane kernels run as pairs of four-lane halves with emulated
  // gathers, which is slower than the per-sample renderer: without AVX2 the automatic choice
  // renders frame by frame.
  const bool per_sample = which == SynthLanes::Auto && !lanes::avx2_usable();
  const lanes::Kernels& kern = kernels_for(which);
  // Thread-local scratch of the audio thread: the group records are large for the stack.
  thread_local lanes::MonoGroup mono;
  thread_local lanes::UnisonGroup unison;
  thread_local lanes::VoiceControls controls;
  thread_local lanes::StackGroup stack;
  // Voices are sorted into two kinds of group as they come, and a group is rendered as soon as it
  // is full. Output is added per voice, so the grouping does not change which buffer a voice
  // reaches.
  SynthVoice* group[kLanes];
  float* group_out[kLanes];
  int n = 0;
  SynthVoice* stacks[kLanes];
  float* stack_out[kLanes];
  int n_stacks = 0;
  for (std::size_t i = 0; i < count; ++i) {
    SynthVoice& v = *voices[i];
    if (!v.active || v.amp_env.stage == AdsrStage::Off) continue;  // renders silence, changes nothing
    // The staged lanes carry no sync fraction, and response_lane fixes the response for the block,
    // so these voices cannot use the kernels. The choice holds for the whole block.
    if (per_sample || v.sync || v.filter.crossfade_counter != 0 ||
        (v.has_unison() && v.unison.right_filter.crossfade_counter != 0)) {
      // Hard sync and response crossfades take the per-sample path.
      float* o = outs[i];
      for (std::size_t f = 0; f < frames; ++f) {
        const auto lr = synth_voice_render(v);
        o[2 * f] += lr[0];
        o[2 * f + 1] += lr[1];
      }
      continue;
    }
    if (v.has_unison()) {
      stacks[n_stacks] = &v;
      stack_out[n_stacks] = outs[i];
      if (++n_stacks == kLanes) {
        render_unison_group(stacks, stack_out, n_stacks, frames, kern, unison, stack, controls);
        n_stacks = 0;
      }
      continue;
    }
    group[n] = &v;
    group_out[n] = outs[i];
    if (++n == kLanes) {
      render_mono_group(group, group_out, n, frames, kern, mono, controls);
      n = 0;
    }
  }
  if (n > 0) render_mono_group(group, group_out, n, frames, kern, mono, controls);
  if (n_stacks > 0) render_unison_group(stacks, stack_out, n_stacks, frames, kern, unison, stack, controls);
}

void synth_voice_render_block(SynthVoice& voice, float* out, std::size_t frames, SynthLanes which) {
  SynthVoice* v = &voice;
  synth_voices_render_block(&v, &out, 1, frames, which);
}

}  // namespace velmora::synth
