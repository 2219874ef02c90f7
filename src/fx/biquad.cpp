/*
 * Designs second-order filter sections and runs them over interleaved stereo blocks. Each design
 * function rejects non-finite arguments, gets clamped values and the angle from prepare, and hands
 * raw coefficients to store, which normalises and installs them. Coefficients and running state
 * are separate: a redesign keeps s1 and s2, so a filter can be retuned while sound runs through
 * it, and a caller that wants a fresh start clears them itself. The stereo high-pass adds a count
 * of silent frames, which lets it stop once its tail has had time to fade.
 */
#include "fx/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

namespace velmora::fx {
namespace {

bool rate_ok(double rate) { return rate > 0.0 && std::isfinite(rate); }

struct Prepared {
  double w, c, s;
};

// Clamps cutoff and q in place, because the callers go on to use the clamped q. NaN would pass
// through std::clamp, so callers check for it first. The upper limit is raised to at least 1,
// since clamp needs ordered bounds: at a rate of 2, 0.45 * rate is only 0.9.
Prepared prepare(double rate, double& cutoff, double& q) {
  cutoff = std::clamp(cutoff, 1.0, std::max(0.45 * rate, 1.0));
  q = std::clamp(q, 0.1, 20.0);
  double w = 2.0 * std::numbers::pi * cutoff / rate;
  return {w, std::cos(w), std::sin(w)};
}

void store(Biquad& bq, double a0, double b0, double b1, double b2, double a1, double a2) {
  double n0 = b0 / a0, n1 = b1 / a0, n2 = b2 / a0, m1 = a1 / a0, m2 = a2 / a0;
  // All or nothing: a section with some old and some new coefficients could be unstable.
  if (!(std::isfinite(n0) && std::isfinite(n1) && std::isfinite(n2) && std::isfinite(m1) && std::isfinite(m2))) return;
  bq.b0 = n0;
  bq.b1 = n1;
  bq.b2 = n2;
  bq.a1 = m1;
  bq.a2 = m2;
}

}  // namespace

void biquad_highpass(Biquad& bq, double rate, double cutoff, double q) {
  if (!rate_ok(rate) || !std::isfinite(cutoff) || !std::isfinite(q)) return;
  auto p = prepare(rate, cutoff, q);
  double alpha = p.s / (2.0 * q);
  // The numerator sums to zero, so a constant input is removed entirely. At the cut-off the gain
  // equals q.
  store(bq, 1.0 + alpha, (1.0 + p.c) / 2.0, -(1.0 + p.c), (1.0 + p.c) / 2.0, -2.0 * p.c, 1.0 - alpha);
}

void biquad_lowpass(Biquad& bq, double rate, double cutoff, double q) {
  if (!rate_ok(rate) || !std::isfinite(cutoff) || !std::isfinite(q)) return;
  auto p = prepare(rate, cutoff, q);
  double alpha = p.s / (2.0 * q);
  // The numerator and denominator both sum to 2 * (1 - cos w), so a constant passes with gain 1;
  // the numerator vanishes at half the sample rate.
  store(bq, 1.0 + alpha, (1.0 - p.c) / 2.0, 1.0 - p.c, (1.0 - p.c) / 2.0, -2.0 * p.c, 1.0 - alpha);
}

void biquad_low_shelf(Biquad& bq, double rate, double cutoff, double gain_db, double q) {
  if (!rate_ok(rate) || !std::isfinite(cutoff) || !std::isfinite(q) || !std::isfinite(gain_db)) return;
  auto p = prepare(rate, cutoff, q);
  gain_db = std::clamp(gain_db, -24.0, 24.0);
  // Dividing by 40 gives the square root of the linear gain, because the shelf reaches A * A at
  // its flat end. For 6 dB, A is 1.4125 and low frequencies are scaled by 1.995, high ones by 1.
  double A = std::pow(10.0, gain_db / 40.0);
  double alpha = p.s / (2.0 * q);
  double beta = 2.0 * std::sqrt(A) * alpha;
  double c = p.c;
  store(bq, (A + 1) + (A - 1) * c + beta, A * ((A + 1) - (A - 1) * c + beta), 2 * A * ((A - 1) - (A + 1) * c),
        A * ((A + 1) - (A - 1) * c - beta), -2 * ((A - 1) + (A + 1) * c), (A + 1) + (A - 1) * c - beta);
}

void biquad_high_shelf(Biquad& bq, double rate, double cutoff, double gain_db, double q) {
  if (!rate_ok(rate) || !std::isfinite(cutoff) || !std::isfinite(q) || !std::isfinite(gain_db)) return;
  auto p = prepare(rate, cutoff, q);
  gain_db = std::clamp(gain_db, -24.0, 24.0);
  double A = std::pow(10.0, gain_db / 40.0);
  double alpha = p.s / (2.0 * q);
  double beta = 2.0 * std::sqrt(A) * alpha;
  double c = p.c;
  // The low shelf mirrored: the signs of the cosine terms change, so the gain A * A applies at
  // high frequencies and 1 at low ones.
  store(bq, (A + 1) - (A - 1) * c + beta, A * ((A + 1) + (A - 1) * c + beta), -2 * A * ((A - 1) + (A + 1) * c),
        A * ((A + 1) + (A - 1) * c - beta), 2 * ((A - 1) - (A + 1) * c), (A + 1) - (A - 1) * c - beta);
}

void biquad_peak(Biquad& bq, double rate, double cutoff, double gain_db, double q) {
  if (!rate_ok(rate) || !std::isfinite(cutoff) || !std::isfinite(q) || !std::isfinite(gain_db)) return;
  auto p = prepare(rate, cutoff, q);
  gain_db = std::clamp(gain_db, -24.0, 24.0);
  double A = std::pow(10.0, gain_db / 40.0);
  double alpha = p.s / (2.0 * q);
  // alpha is multiplied by A above and divided by A below, so the gain is A * A at the centre and
  // 1 at both ends of the spectrum. At 0 dB the two halves are equal and cancel.
  store(bq, 1.0 + alpha / A, 1.0 + alpha * A, -2.0 * p.c, 1.0 - alpha * A, -2.0 * p.c, 1.0 - alpha / A);
}

void biquad_pair_process(BiquadPair& pair, float* block, std::size_t n, std::uint8_t selector) {
  std::size_t frames = n / 2;
  if (selector == 0) {
    for (std::size_t f = 0; f < frames; ++f) {
      block[2 * f] = biquad_process(pair.first, block[2 * f]);
      block[2 * f + 1] = biquad_process(pair.second, block[2 * f + 1]);
    }
  } else if (selector == 1) {
    for (std::size_t f = 0; f < frames; ++f) block[2 * f] = biquad_process(pair.first, block[2 * f]);
  } else {
    for (std::size_t f = 0; f < frames; ++f) block[2 * f + 1] = biquad_process(pair.second, block[2 * f + 1]);
  }
}

double biquad_magnitude(const Biquad& bq, double rate, double freq) {
  double w = 2.0 * std::numbers::pi * freq / rate;
  std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
  std::complex<double> num = bq.b0 + bq.b1 * z1 + bq.b2 * z2;
  std::complex<double> den = 1.0 + bq.a1 * z1 + bq.a2 * z2;
  return std::abs(num / den);
}

StereoBiquad stereo_highpass_new(double cutoff_hz) {
  StereoBiquad f;
  // Keeps the requested value, not the clamped one, so a later rate can honour it: 30000 is
  // limited to 21600 here, but fits under the limit of 43200 at 96000 Hz.
  f.cutoff = cutoff_hz;
  double fc = std::clamp(cutoff_hz, 1.0, 21600.0);
  double w = 2.0 * std::numbers::pi * fc / 48000.0;
  double alpha = std::sin(w) / 1.4142135623730951;
  double c = std::cos(w);
  double d = 1.0 + alpha;
  Biquad bq;
  bq.b0 = bq.b2 = 0.5 * (1.0 + c) / d;
  bq.b1 = -(1.0 + c) / d;
  bq.a1 = -2.0 * c / d;
  bq.a2 = (1.0 - alpha) / d;
  // A NaN cut-off passes through the clamp and ends here; the filter then passes sound unchanged.
  // b2 equals b0 and needs no test of its own.
  if (!(std::isfinite(bq.b0) && std::isfinite(bq.b1) && std::isfinite(bq.a1) && std::isfinite(bq.a2))) bq = Biquad{};
  f.left = bq;
  f.right = bq;
  return f;
}

void stereo_biquad_set_sample_rate(StereoBiquad& f, float rate) {
  double r = std::isnormal(rate) && rate > 0.0f ? static_cast<double>(rate) : 48000.0;
  biquad_highpass(f.left, r, f.cutoff, 0.7071067811865476);
  biquad_highpass(f.right, r, f.cutoff, 0.7071067811865476);
  // The designs leave the state alone, and what it holds was built up at the old rate.
  f.left.clear_state();
  f.right.clear_state();
  f.silent_frames = 0;
  f.hold = static_cast<std::uint64_t>(std::floor(0.3 * r));
}

void stereo_biquad_process(StereoBiquad& f, float* block, std::size_t n) {
  bool silent = true;
  for (std::size_t i = 0; i < n; ++i) {
    // Written so that NaN counts as sound, while negative zero counts as silence.
    if (!(block[i] == 0.0f)) {
      silent = false;
      break;
    }
  }
  if (silent) {
    // The count grows by whole blocks, and the block that reaches the hold is still filtered. With
    // a hold of 14400 and blocks of 480 frames, 30 silent blocks run and the 31st clears the state
    // and returns, its samples already being zero.
    if (f.silent_frames < f.hold) {
      f.silent_frames += n / 2;
    } else {
      f.left.clear_state();
      f.right.clear_state();
      return;
    }
  } else {
    f.silent_frames = 0;
  }
  std::size_t frames = n / 2;
  for (std::size_t i = 0; i < frames; ++i) {
    block[2 * i] = biquad_process(f.left, block[2 * i]);
    block[2 * i + 1] = biquad_process(f.right, block[2 * i + 1]);
  }
}

}  // namespace velmora::fx
