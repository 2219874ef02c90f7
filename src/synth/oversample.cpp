/*
 * Distorts a stereo block in place. For each frame the block function settles the parameters,
 * hands changed drive and tone values to both channels, then ticks one Oversampler per channel and
 * mixes the results. A tick raises the input to four times the rate, shapes it and filters it back
 * down, while the base-rate styles run beside it and join before the tone filter. Filter memory
 * lives in the Oversampler, so each channel needs its own and samples must arrive in order.
 */
#include "synth/oversample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::synth {
namespace {

// Power series of the modified Bessel function I0, each term made from the last by multiplying
// with (x / 2k) squared. For x = 2 the terms 1, 1, 0.25, 0.028 already sum to about 2.278. The
// loop ends once a term no longer matters at double precision.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int k = 1; k < 500; ++k) {
    const double r = (x / 2.0) / k;
    term *= r * r;
    sum += term;
    if (term <= 1e-14 * sum) break;
  }
  return sum;
}

bool is_base_rate(std::uint8_t s) { return s == 2 || s == 3; }

float shape(std::uint8_t style, float s) {
  switch (style) {
    case 0: return std::clamp(s, -1.0f, 1.0f);
    case 1: {
      // Triangle fold with period 4: 0.5 stays 0.5, while 1.5 gives m = 2.5 and folds back to 0.5.
      // fmod keeps the sign of its input, hence the shift for negative results.
      float m = std::fmod(s + 1.0f, 4.0f);
      if (m < 0.0f) m += 4.0f;
      return 1.0f - std::fabs(m - 2.0f);
    }
    case 2:
    // Base-rate styles are silent here because oversampler_tick adds them on its own path.
    case 3: return 0.0f;
    default: return fast_tanh(s);  // within 1e-7 of std::tanh, a fraction of its cost
  }
}

}  // namespace

// Only odd offsets are computed, as the even ones of a half-band filter are zero apart from the
// centre. Lengths 17, 5 and 7 give 9, 3 and 4 taps, which must fit the arrays they are copied
// into.
std::vector<float> kaiser_halfband_taps(int half_length, double beta) {
  std::vector<double> h;
  double sum = 0.0;
  const double i0b = bessel_i0(beta);
  for (int n = 1; n <= half_length; n += 2) {
    const double ratio = static_cast<double>(n) / half_length;
    const double v = std::sin(std::numbers::pi * n / 2.0) / (std::numbers::pi * n) *
                     bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0b;
    h.push_back(v);
    sum += v;
  }
  std::vector<float> out;
  // Each tap is used on both sides of the centre, so a sum of 0.25 adds 0.5 to the centre's 0.5
  // and a constant passes at gain 1.
  for (double v : h) out.push_back(static_cast<float>(v * 0.25 / sum));
  return out;
}

// Takes two consecutive samples, earlier one first, and returns one. The centre tap falls on the
// odd history and the others on the even one, in pairs around it.
float halfband_decimate(HalfbandDecimator& dec, float e, float o) {
  dec.even.push(e);
  dec.odd.push(o);
  float y = 0.5f * dec.odd[4];
  for (std::size_t k = 0; k < 4; ++k) y += dec.taps[k] * (dec.even[3 - k] + dec.even[4 + k]);
  return y;
}

Oversampler oversampler_new(float rate) {
  Oversampler os;
  static const std::vector<float> a = kaiser_halfband_taps(17, 7.5);
  static const std::vector<float> b = kaiser_halfband_taps(5, 7.0);
  static const std::vector<float> c = kaiser_halfband_taps(7, 7.0);
  std::copy(a.begin(), a.end(), os.up1_taps.begin());
  std::copy(a.begin(), a.end(), os.down1_taps.begin());
  std::copy(b.begin(), b.end(), os.up2_taps.begin());
  std::copy(c.begin(), c.end(), os.down2.taps.begin());
  os.sample_rate = std::max(rate, 1.0f);
  // The style fade lasts 0.005 x rate ticks, 240 at 48 kHz.
  os.style_fade_step = 1.0f / (0.005f * os.sample_rate);
  // 0.525 is what set_tone yields for the default tone of 0.5. Other rates keep the same decay
  // over time: at 96 kHz it becomes 1 - sqrt(0.475), about 0.311.
  os.tone_coef = os.sample_rate == 48000.0f ? 0.525f
                                            : std::clamp(1.0f - std::pow(0.475f, 48000.0f / os.sample_rate), 0.0f, 1.0f);
  return os;
}

void Oversampler::derive_from_drive() {
  // 2048 levels at drive 0 down to 2 at drive 1.
  crush_levels = std::exp2(11.0f - 10.0f * drive);
  const double h = std::round(31.0 * drive + 1.0);
  // Limited before the cast, since converting an out-of-range double to an integer is undefined.
  // The length runs from 1 at drive 0 to 32 at drive 1 and is at least 1, so the subtraction below
  // cannot wrap.
  hold_length = h >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(std::max(1.0, h));
  hold_counter = std::min(hold_counter, hold_length - 1);
}

void Oversampler::set_drive(float v) {
  drive = v;
  // Skipped while no base-rate style can be heard; set_style derives the values again, so a later
  // switch does not find them stale.
  if (is_base_rate(style) || (style_fade < 1.0f && is_base_rate(previous_style))) derive_from_drive();
}

void Oversampler::set_tone(float v) {
  tone = v;
  const float w = 0.85f * v + 0.1f;
  tone_coef = (sample_rate == 48000.0f || !(sample_rate > 0.0f))
                  ? w
                  : std::clamp(1.0f - std::pow(1.0f - w, 48000.0f / sample_rate), 0.0f, 1.0f);
}

void Oversampler::set_style(std::uint8_t s) {
  if (s > 4) s = 4;  // unknown codes act as the default style
  if (s == style) return;
  // A change during a fade drops the older style at once and fades from the one that was coming
  // in.
  previous_style = style;
  style = s;
  style_fade = 0.0f;
  derive_from_drive();
}

void Oversampler::clear() {
  tone_state = 0.0f;
  hold_counter = 0;
  held_value = 0.0f;
  // The histories are wiped only if a tick has run since the last clear, so repeated calls during
  // silence cost little. Drive, tone and style are kept.
  if (!dirty) return;
  dry_delay.clear();
  up1_history.clear();
  up2_history.clear();
  down2.even.clear();
  down2.odd.clear();
  down1_even.clear();
  down1_odd.clear();
  base_delay.clear();
  dirty = false;
}

OversamplerOut oversampler_tick(Oversampler& os, float x) {
  os.dirty = true;
  // Read before the push, so index 19 is 20 samples old; reading afterwards would shorten the
  // delay by one. base_delay below follows the same order.
  const float delayed = os.dry_delay[19];
  os.dry_delay.push(x);

  float a = 0.0f, b = 1.0f;
  bool fading = false;
  if (os.style_fade < 1.0f) {
    os.style_fade = std::min(os.style_fade + os.style_fade_step, 1.0f);
    b = os.style_fade;
    a = 1.0f - b;
    fading = a > 0.0f;
  }
  const bool new_base = is_base_rate(os.style);
  const bool old_base = is_base_rate(os.previous_style);
  const bool old_over = fading && !old_base;

  x *= 1.0f + 19.0f * os.drive;

  // Stage 1 interpolation (1x to 2x).
  os.up1_history.push(x);
  float u0 = 0.0f;
  for (std::size_t k = 0; k < 9; ++k) u0 += os.up1_taps[k] * (os.up1_history[8 - k] + os.up1_history[9 + k]);
  // Makes up for the inserted zeros: the taps reach 0.5 in total, and doubling restores gain 1.
  // The centre tap likewise becomes 1, so u1 is a plain copy from the history.
  u0 *= 2.0f;
  const float u1 = os.up1_history[8];

  // Stage 2 interpolation (2x to 4x).
  float s4[4];
  const float us[2] = {u0, u1};
  for (int i = 0; i < 2; ++i) {
    os.up2_history.push(us[i]);
    const auto& g = os.up2_history;
    s4[2 * i] = 2.0f * (os.up2_taps[0] * (g[2] + g[3]) + os.up2_taps[1] * (g[1] + g[4]) + os.up2_taps[2] * (g[0] + g[5]));
    s4[2 * i + 1] = g[2];
  }
  for (float& s : s4) s = b * shape(os.style, s) + (old_over ? a * shape(os.previous_style, s) : 0.0f);

  // Both calls share one history and must run in time order.
  const float w0 = halfband_decimate(os.down2, s4[0], s4[1]);
  const float w1 = halfband_decimate(os.down2, s4[2], s4[3]);

  // Base-rate path.
  auto base = [&](std::uint8_t st) {
    if (st == 2) {
      const float v = std::tanh(x) * os.crush_levels;
      return std::round(v) / os.crush_levels;
    }
    // A captured value serves hold_length ticks before the next capture.
    if (os.hold_counter == 0) {
      os.held_value = std::tanh(x);
      os.hold_counter = os.hold_length;
    }
    const float v = os.held_value;
    --os.hold_counter;
    return v;
  };
  float p = 0.0f;
  if (new_base) p = b * base(os.style);
  if (old_base && fading) p += a * base(os.previous_style);
  const float pd = os.base_delay[19];
  // Pushed on every tick, even when p is 0, so the tail of a base-rate style still comes out after
  // a switch.
  os.base_delay.push(p);

  // Stage 1 decimation (2x to 1x).
  os.down1_even.push(w0);
  os.down1_odd.push(w1);
  float y = 0.5f * os.down1_odd[9] + pd;
  for (std::size_t k = 0; k < 9; ++k) y += os.down1_taps[k] * (os.down1_even[8 - k] + os.down1_even[9 + k]);

  os.tone_state = flush_tiny(os.tone_state + (y - os.tone_state) * os.tone_coef);
  // Tone 0 gives the filtered signal alone, tone 1 equal halves of filtered and direct. The
  // divisor offsets part of the drive gain, 1.5 at full drive.
  const float out = (0.5f * os.tone * y + (1.0f - 0.5f * os.tone) * os.tone_state) / (0.5f * os.drive + 1.0f);
  return {delayed, out};
}

void process_synth_distortion(float* block, std::size_t frames, float param_coef, float mix_coef, Oversampler& left,
                              Oversampler& right, SmoothedParam& drive, SmoothedParam& tone, SmoothedParam& mix,
                              SmoothedParam& on) {
  if (!(on.current > 0.001f || on.target > 0.001f || mix.current > 0.001f || mix.target > 0.001f)) {
    // While drive or tone is still moving the loop runs on, so they settle even with the effect
    // silent.
    if (drive.current == drive.target && tone.current == tone.target) {
      left.clear();
      right.clear();
      return;
    }
  }
  for (std::size_t f = 0; f < frames; ++f) {
    if (drive.target != drive.current) {
      drive.settle(param_coef);
      const float v = std::clamp(drive.current, 0.0f, 1.0f);
      if (left.drive != v) left.set_drive(v);
      if (right.drive != v) right.set_drive(v);
    }
    if (tone.target != tone.current) {
      tone.settle(param_coef);
      const float v = std::clamp(tone.current, 0.0f, 1.0f);
      if (left.tone != v) left.set_tone(v);
      if (right.tone != v) right.set_tone(v);
    }
    mix.settle(mix_coef);
    on.settle(mix_coef);
    const float r = mix.current, t = on.current;
    if (r > 0.001f || t > 0.001f) {
      float* s = block + 2 * f;
      const auto L = oversampler_tick(left, s[0]);
      const auto R = oversampler_tick(right, s[1]);
      // The dry share of the delayed signal. With on = 1 and mix = 0.3 the output is 0.7 delayed
      // dry plus 0.3 wet; the undelayed input fades out as on rises, so dry and wet stay aligned.
      const float dw = std::max(t - r, 0.0f);
      s[0] = L.delayed * dw + s[0] * (1.0f - t) + L.out * r;
      s[1] = R.delayed * dw + s[1] * (1.0f - t) + R.out * r;
    }
  }
}

}  // namespace velmora::synth
