/*
 * Forces a preset record into fixed ranges, in place, in one pass. Non-finite floats are zeroed
 * first, because the clamps that follow cannot repair a NaN. After that, numbers are clamped, the
 * octave fields snap to permitted values, and words are compared with fixed lists and replaced
 * when unknown. Equaliser bands sit in a nested list that the field-wide pass does not enter, so
 * they get their own finite checks. Each result is already a legal input, which is what makes a
 * second run change nothing.
 */
#include "synth/sanitize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace velmora::synth {
namespace {

constexpr std::size_t kMaxEqBands = 14;

// A NaN passes through std::clamp unchanged, since both of its comparisons are false. Callers must
// replace non-finite values beforehand.
void clampf(float& v, float lo, float hi) { v = std::clamp(v, lo, hi); }
void clampi(std::int32_t& v, std::int32_t lo, std::int32_t hi) { v = std::clamp(v, lo, hi); }

// For a float argument this plain function wins over the template below; every other type falls to
// the template, which does nothing. That lets the field macro call one name for all fields
// whatever their type.
void finite_or_zero(float& v) {
  if (!std::isfinite(v)) v = 0.0f;
}
template <class T>
void finite_or_zero(T&) {}

}  // namespace

// The match is exact and case-sensitive. The list is not a full grid: "4bar" and "4barT" are
// present but "4bar." is not, and "1/32" has no triplet form.
bool is_lfo_sync_division(std::string_view text) {
  static constexpr std::array<std::string_view, 22> kWords{
      "1/2",   "1/4",   "1/8",   "4bar",  "2bar",  "1bar",  "1/2.",  "1/4.",  "1/8.",  "1/2T",  "1/4T",
      "1/8T",  "1/16",  "1/32",  "2bar.", "1bar.", "4barT", "2barT", "1barT", "1/16.", "1/32.", "1/16T"};
  return std::find(kWords.begin(), kWords.end(), text) != kWords.end();
}

bool is_delay_note(std::string_view text) {
  return text == "4" || text == "8" || text == "16" || text == "8d";
}

void sanitize_synth_params(SynthParams& p) {
  // 1. Every float field that is not finite becomes 0.
#define VELMORA_SP_FINITE(type, key, def) finite_or_zero(p.key);
  // Infinity is zeroed too rather than pulled to the nearest limit, so an infinite filter_cutoff
  // ends at 20, not at 20000.
  VELMORA_SYNTH_PARAMS_FIELDS(VELMORA_SP_FINITE)
#undef VELMORA_SP_FINITE

  // 2. Oscillator-2 octave snaps to 0, 7, 19 or 24; ties go to the earlier (smaller) candidate.
  {
    // The distances are taken in 64 bits so that subtracting from a value near the 32-bit limits
    // cannot overflow.
    static constexpr std::array<std::int64_t, 4> kCandidates{0, 7, 19, 24};
    std::int32_t best = 0;
    std::int64_t best_distance = std::llabs(static_cast<std::int64_t>(p.osc2_octave) - kCandidates[0]);
    for (std::size_t i = 1; i < kCandidates.size(); ++i) {
      const std::int64_t d = std::llabs(static_cast<std::int64_t>(p.osc2_octave) - kCandidates[i]);
      // The strict comparison keeps the earlier candidate on a tie: 13 is 6 away from both 7 and
      // 19, and stays at 7.
      if (d < best_distance) {
        best_distance = d;
        best = static_cast<std::int32_t>(kCandidates[i]);
      }
    }
    p.osc2_octave = best;
  }

  // 3. Oscillators, unison, glide, LFOs.
  clampf(p.osc1_detune, -100.0f, 100.0f);
  clampf(p.osc1_level, 0.0f, 1.0f);
  clampf(p.osc2_level, 0.0f, 1.0f);
  clampf(p.osc2_detune, 0.0f, 50.0f);
  clampf(p.osc1_pulse_width, 0.05f, 0.95f);
  clampf(p.osc2_pulse_width, 0.05f, 0.95f);
  clampi(p.osc1_oct, -2, 2);
  clampi(p.osc2_oct, -2, 2);
  clampi(p.osc1_semi, -12, 12);
  clampi(p.osc2_semi, -12, 12);
  // Only two results exist: -2 and below give -2, while -1, 0 and all positive values give -1.
  p.sub_octave = p.sub_octave <= -2 ? -2 : -1;
  clampf(p.glide_time, 0.0f, 5.0f);
  if (p.unison_voices == 0) p.unison_voices = 1;
  if (p.unison_voices > 8) p.unison_voices = 8;
  clampf(p.sub_level, 0.0f, 1.0f);
  clampf(p.noise_level, 0.0f, 1.0f);
  clampf(p.unison_spread, 0.0f, 1.0f);
  clampf(p.unison_detune, 0.0f, 50.0f);
  clampf(p.lfo1_rate, 0.02f, 20.0f);
  clampf(p.lfo2_rate, 0.02f, 20.0f);
  clampf(p.lfo1_fade, 0.0f, 5.0f);
  clampf(p.lfo2_fade, 0.0f, 5.0f);
  // Whatever the preset stored is overwritten, so code after this point sees the flag set.
  p.analog_enabled = true;

  // 4. Tempo divisions.
  if (!is_lfo_sync_division(p.lfo1_sync_div)) p.lfo1_sync_div.clear();
  if (!is_lfo_sync_division(p.lfo2_sync_div)) p.lfo2_sync_div.clear();

  // 5. Modulation amounts and expression ranges.
  for (float* v : {&p.lfo1_to_pitch, &p.lfo1_to_cutoff, &p.lfo2_to_pwm, &p.lfo2_to_pan, &p.vel_to_amp,
                   &p.vel_to_cutoff, &p.wheel_to_cutoff, &p.wheel_to_vibrato, &p.press_to_cutoff, &p.press_to_amp,
                   &p.mod_env1_to_pitch, &p.mod_env1_to_cutoff, &p.mod_env1_to_pwm, &p.mod_env2_to_pitch,
                   &p.mod_env2_to_cutoff, &p.mod_env2_to_pwm, &p.lfo1_to_amp, &p.lfo1_to_pan, &p.lfo1_to_osc1_pwm,
                   &p.lfo2_to_osc2_pitch, &p.lfo2_to_osc2_pwm, &p.lfo2_to_osc2_detune, &p.lfo2_to_osc2_level,
                   &p.lfo2_to_sub_level, &p.lfo2_to_noise_level, &p.mod_env2_to_osc2_level,
                   &p.mod_env2_to_sub_level, &p.mod_env2_to_noise_level, &p.wheel_to_lfo1_depth,
                   &p.wheel_to_lfo2_depth, &p.press_to_lfo1_depth, &p.press_to_lfo2_depth,
                   &p.mod_env1_to_lfo1_depth, &p.mod_env1_to_lfo2_depth, &p.wheel_to_dist_drive,
                   &p.wheel_to_chorus_mix, &p.wheel_to_delay_mix, &p.wheel_to_reverb_mix,
                   &p.mod_env1_to_dist_drive, &p.mod_env1_to_chorus_mix, &p.mod_env1_to_delay_mix,
                   &p.mod_env1_to_reverb_mix, &p.press_to_dist_drive, &p.lift_to_release, &p.lift_to_cutoff}) {
    // These amounts are signed, so a negative route keeps its direction. A new route field has to
    // be added to the list above, or it is only checked for being finite.
    clampf(*v, -1.0f, 1.0f);
  }
  clampf(p.vib_range_semis, 0.0f, 12.0f);

  // 6. Filter and envelopes.
  clampf(p.filter_cutoff, 20.0f, 20000.0f);
  clampf(p.filter_resonance, 0.0f, 1.0f);
  clampf(p.filter_drive, 0.0f, 1.0f);
  clampf(p.filter_keytrack, 0.0f, 1.0f);
  // Unlike its neighbours this amount may be negative, so the envelope can act in either
  // direction.
  clampf(p.filter_env_amount, -1.0f, 1.0f);
  for (float* v : {&p.amp_attack, &p.amp_decay, &p.amp_release, &p.filt_attack, &p.filt_decay, &p.filt_release,
                   &p.mod_env1_attack, &p.mod_env1_decay, &p.mod_env1_release, &p.mod_env2_attack,
                   &p.mod_env2_decay, &p.mod_env2_release}) {
    // Envelope times keep a floor of 0.001, so a time that was zero or NaN never reaches the voice
    // as 0.
    clampf(*v, 0.001f, 5.0f);
  }
  for (float* v : {&p.amp_sustain, &p.filt_sustain, &p.mod_env1_sustain, &p.mod_env2_sustain}) clampf(*v, 0.0f, 1.0f);

  // 7. Effects.
  for (float* v : {&p.distortion_drive, &p.distortion_tone, &p.distortion_mix, &p.chorus_speed, &p.chorus_depth,
                   &p.chorus_mix, &p.delay_time, &p.delay_mix, &p.ott_depth, &p.ott_up}) {
    clampf(*v, 0.0f, 1.0f);
  }
  // The ceiling is 0.9 rather than 1, so the feedback amount always stays below unity.
  clampf(p.delay_feedback, 0.0f, 0.9f);
  if (!is_delay_note(p.delay_note)) p.delay_note.clear();
  clampf(p.ott_lo, -24.0f, 24.0f);
  clampf(p.ott_mid, -24.0f, 24.0f);
  clampf(p.ott_hi, -24.0f, 24.0f);
  clampf(p.ott_xover_lo, 100.0f, 2000.0f);
  clampf(p.ott_xover_hi, 500.0f, 10000.0f);
  // This must come after both crossover clamps, because it relies on the final low value. With low
  // 1900 and high 800 the result is 2280. The largest product, 1.2 x 2000 = 2400, still lies
  // inside the high range, so no further clamp is needed.
  p.ott_xover_hi = std::max(p.ott_xover_hi, 1.2f * p.ott_xover_lo);

  // 8. Equaliser bands.
  if (p.eq_bands.size() > kMaxEqBands) p.eq_bands.resize(kMaxEqBands);
  // Only the first 14 bands reach this loop; the rest were cut from the end. Unknown words fall
  // back to "peak", "filter" and "stereo".
  for (SynthEqBand& b : p.eq_bands) {
    b.type = (b.type == "hpf" || b.type == "lpf") ? std::string(b.type) : std::string("peak");
    b.mode = b.mode == "shelf" ? std::string("shelf") : std::string("filter");
    b.channel = (b.channel == "side" || b.channel == "mid") ? std::string(b.channel) : std::string("stereo");
    // Non-finite band values take a usable default instead of a range limit. A NaN frequency
    // becomes 1000, while a finite 1 is merely raised to 10 by the clamp.
    if (!std::isfinite(b.freq)) b.freq = 1000.0f;
    clampf(b.freq, 10.0f, 24000.0f);
    if (!std::isfinite(b.gain)) b.gain = 0.0f;
    clampf(b.gain, -30.0f, 30.0f);
    if (!std::isfinite(b.q)) b.q = 1.0f;
    clampf(b.q, 0.05f, 20.0f);
  }

  // 9. Trims and the rest.
  for (float* v : {&p.delay_trim, &p.synth_in_trim, &p.morph_trim, &p.eq_trim, &p.reverb_trim, &p.ott_trim,
                   &p.tape_trim, &p.auto_gain_db}) {
    clampf(*v, -12.0f, 12.0f);
  }
  for (float* v : {&p.reverb_mix, &p.reverb_size, &p.reverb_tone, &p.tape_drive, &p.analog}) clampf(*v, 0.0f, 1.0f);
}

}  // namespace velmora::synth
