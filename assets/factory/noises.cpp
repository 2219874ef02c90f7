/*
 * Synthesises short mono noises by passing seeded random samples through biquad filters, shaping
 * them with decaying envelopes and scaling the finished buffer to a fixed peak. Each generator
 * makes its own Rng and filters, whose state advances with every sample, so samples must be
 * computed in order from the first. Weights inside a mix set only the balance, since the final
 * scaling decides the level.
 */
#include "factory/noises.hpp"

#include <algorithm>
#include <cmath>

namespace factory {

namespace {
constexpr double kPi = 3.14159265358979323846;

AudioBuffer mono(int rate, double seconds) {
  AudioBuffer b;
  b.channels = 1;
  b.rate = rate;
  b.samples.assign(static_cast<std::size_t>(seconds * rate), 0.0f);
  return b;
}

void peak_to(AudioBuffer& b, float target) {
  float peak = 0.0f;
  for (float v : b.samples) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0f) {
    for (float& v : b.samples) v *= target / peak;
  }
}
}  // namespace

// The xorshift steps need a nonzero state, because zero would stay zero. The top 53 bits of the
// product divided by 2^52 lie in [0, 2), and subtracting 1 centres them.
float Rng::next() {
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  const unsigned long long v = state * 0x2545F4914F6CDD1Dull;
  return static_cast<float>(static_cast<double>(v >> 11) / 4503599627370496.0 - 1.0);
}

// Coefficients are already divided by a0, which process relies on; the gain at 0 Hz works out as
// 1.
Biquad Biquad::lowpass(double f, double q, double rate) {
  const double w = 2 * kPi * f / rate, c = std::cos(w), a = std::sin(w) / (2 * q), a0 = 1 + a;
  Biquad s;
  s.b0 = (1 - c) / 2 / a0;
  s.b1 = (1 - c) / a0;
  s.b2 = (1 - c) / 2 / a0;
  s.a1 = -2 * c / a0;
  s.a2 = (1 - a) / a0;
  return s;
}

Biquad Biquad::highpass(double f, double q, double rate) {
  const double w = 2 * kPi * f / rate, c = std::cos(w), a = std::sin(w) / (2 * q), a0 = 1 + a;
  Biquad s;
  s.b0 = (1 + c) / 2 / a0;
  s.b1 = -(1 + c) / a0;
  s.b2 = (1 + c) / 2 / a0;
  s.a1 = -2 * c / a0;
  s.a2 = (1 - a) / a0;
  return s;
}

Biquad Biquad::bandpass(double f, double q, double rate) {
  const double w = 2 * kPi * f / rate, c = std::cos(w), a = std::sin(w) / (2 * q), a0 = 1 + a;
  Biquad s;
  s.b0 = a / a0;
  s.b1 = 0;
  s.b2 = -a / a0;
  s.a1 = -2 * c / a0;
  s.a2 = (1 - a) / a0;
  return s;
}

Biquad Biquad::peak(double f, double q, double gain_db, double rate) {
  // A is the square root of the linear gain, since the gain at the centre frequency comes out as A
  // squared: 6 dB gives A of about 1.41 and a gain of about 2.
  const double A = std::pow(10.0, gain_db / 40), w = 2 * kPi * f / rate, c = std::cos(w),
               a = std::sin(w) / (2 * q), a0 = 1 + a / A;
  Biquad s;
  s.b0 = (1 + a * A) / a0;
  s.b1 = -2 * c / a0;
  s.b2 = (1 - a * A) / a0;
  s.a1 = -2 * c / a0;
  s.a2 = (1 - a / A) / a0;
  return s;
}

float Biquad::process(float x) {
  const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  // Flushing tiny outputs to zero keeps a dying tail from feeding back denormal numbers, which are
  // slow on many processors.
  y1 = std::fabs(y) < 1e-30 ? 0.0 : y;
  return static_cast<float>(y1);
}

AudioBuffer pedal_down_noise(int variant, int rate) {
  AudioBuffer b = mono(rate, 0.4);
  Rng rng(100 + variant);
  Biquad lp = Biquad::lowpass(900.0 + 150.0 * variant, 0.7, rate);
  const double body_hz = 55.0 + 4.0 * variant;
  for (std::size_t i = 0; i < b.samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double burst = std::exp(-t / 0.035);
    const double body = std::exp(-t / 0.09) * std::sin(2 * kPi * body_hz * t);
    b.samples[i] = static_cast<float>(lp.process(rng.next()) * burst * 0.8 + body * 0.6);
  }
  peak_to(b, 0.5f);
  return b;
}

AudioBuffer pedal_up_noise(int variant, int rate) {
  AudioBuffer b = mono(rate, 0.5);
  Rng rng(200 + variant);
  Biquad knock = Biquad::bandpass(420.0 + 60.0 * variant, 1.2, rate);
  Biquad brush = Biquad::bandpass(2400.0, 0.8, rate);
  for (std::size_t i = 0; i < b.samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The knock has fallen to about 30% by 0.03 s, when the brush begins its 20 ms rise.
    const double k = std::exp(-t / 0.025);
    // The dampers reach the strings a moment after the pedal lets go.
    const double d = t < 0.03 ? 0.0 : std::exp(-(t - 0.03) / 0.12) * std::min(1.0, (t - 0.03) / 0.02);
    b.samples[i] = static_cast<float>(knock.process(rng.next()) * k + brush.process(rng.next()) * d * 0.35);
  }
  peak_to(b, 0.35f);
  return b;
}

AudioBuffer damper_noise(int midi_note, int rate) {
  AudioBuffer b = mono(rate, 0.25);
  Rng rng(300 + midi_note);
  // Note 69 gives 440 Hz; note 21 is raised from 27.5 Hz to 150 Hz, and note 108 lowered from
  // about 4186 Hz to 2500 Hz.
  const double hz = std::clamp(440.0 * std::pow(2.0, (midi_note - 69) / 12.0), 150.0, 2500.0);
  Biquad band = Biquad::bandpass(hz, 2.0, rate);
  Biquad lp = Biquad::lowpass(3000.0, 0.7, rate);
  for (std::size_t i = 0; i < b.samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The 3 ms rise from zero avoids a click at the start.
    const double env = std::min(1.0, t / 0.003) * std::exp(-t / 0.05);
    b.samples[i] = static_cast<float>(lp.process(band.process(rng.next())) * env);
  }
  peak_to(b, 0.3f);
  return b;
}

}  // namespace factory
