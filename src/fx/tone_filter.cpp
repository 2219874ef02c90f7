/*
 * Shapes tone with a low cut, a three-band equaliser and a high cut in series. Coefficients are
 * computed when a rate or cutoff is set, while the equaliser's gains glide frame by frame during
 * processing. The equaliser splits the signal into bands that add back up to the input, applies
 * the gains, then splits and weights the result once more.
 */
#include "fx/tone_filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::fx {
namespace {

// Equal steps give equal ratios: 0 is 20 Hz, 0.5 about 632 Hz and 1 is 20 kHz.
double cut_freq(float x) { return 20.0 * std::pow(1000.0, static_cast<double>(x)); }

// Bilinear low-pass with unity gain at DC. It sets only coefficients, so the caller clears the
// state, and f must lie below fs / 2.
void design_lp2(Eq3::Section& s, double f, double fs) {
  double K = std::tan(std::numbers::pi * f / fs);
  double n = 1.0 / (1.0 + K + K * K);
  s.b0 = K * K * n;
  s.b1 = 2.0 * s.b0;
  s.b2 = s.b0;
  s.a1 = 2.0 * (K * K - 1.0) * n;
  s.a2 = (1.0 - K + K * K) * n;
}

// Solves for the pole that puts the smoother's -3 dB point at f; the smaller root is the stable
// one. For 200 Hz at 48 kHz it is about 0.974.
double one_pole(double f, double fs) {
  double c = 2.0 - std::cos(2.0 * std::numbers::pi * f / fs);
  return c - std::sqrt(c * c - 1.0);
}

// The cube flattens the response around the centre: 0 mutes, 0.5 gives 1, 0.75 gives 1.125 and 1
// gives 2.
double band_gain(float v) {
  double t = 2.0 * static_cast<double>(v) - 1.0;
  return 1.0 + t * t * t;
}

}  // namespace

void XHighpass::update() {
  double fc = std::min(0.45 * static_cast<double>(sample_rate), cut_freq(freq));
  biquad_highpass(pair.first, sample_rate, fc, 0.7071);
  biquad_highpass(pair.second, sample_rate, fc, 0.7071);
}

void YLowpass::set_freq(float value) {
  freq = std::clamp(value, 0.0f, 1.0f);
  design();
}

void YLowpass::design() {
  double fc = std::max(std::min(0.45 * static_cast<double>(sample_rate), cut_freq(freq)), 20.0);
  biquad_lowpass(pair_a.first, sample_rate, fc, q);
  biquad_lowpass(pair_a.second, sample_rate, fc, q);
  biquad_lowpass(pair_b.first, sample_rate, fc, 0.7071);
  biquad_lowpass(pair_b.second, sample_rate, fc, 0.7071);
}

void Eq3::set_sample_rate(float rate) {
  sample_rate = rate;
  std::uint32_t len = ramp_length_for(rate);
  GainRamp* ramps[3] = {&lo_ramp, &mid_ramp, &hi_ramp};
  float settings[3] = {lo, mid, hi};
  for (int i = 0; i < 3; ++i) {
    ramps[i]->length = len;
    ramps[i]->retarget(settings[i]);
    ramps[i]->rest();
  }
  // Wipes coefficients as well as state, so the design calls must follow.
  lp_high = Section{};
  lp_low = Section{};
  u[0] = u[1] = w[0] = w[1] = 0.0;
  double fs = rate;
  design_lp2(lp_high, 4000.0, fs);
  design_lp2(lp_low, 200.0, fs);
  pole_high = one_pole(4000.0, fs);
  pole_low = one_pole(200.0, fs);
}

void Eq3::process(float* block, std::size_t n) {
  lo_ramp.retarget(lo);
  mid_ramp.retarget(mid);
  hi_ramp.retarget(hi);
  std::size_t frames = n / 2;
  // Returning before snap is cleared keeps a pending jump for the next block that has frames.
  if (frames == 0) return;
  lo_ramp.snap = mid_ramp.snap = hi_ramp.snap = 0;
  const double ph = pole_high, pl = pole_low;
  for (std::size_t f = 0; f < frames; ++f) {
    double glo = band_gain(lo_ramp.advance());
    double gmid = band_gain(mid_ramp.advance());
    double ghi = band_gain(hi_ramp.advance());
    for (int ch = 0; ch < 2; ++ch) {
      double x = block[2 * f + ch];
      double a = lp_high.tick(ch, x);
      // Fed from a, not x, so x - a, a - b and b sum to x and unity gains leave the signal
      // unchanged.
      double b = lp_low.tick(ch, a);
      double y1 = (x - a) * ghi + (a - b) * gmid + b * glo;
      u[ch] = (1.0 - ph) * y1 + ph * u[ch];
      w[ch] = (1.0 - pl) * u[ch] + pl * w[ch];
      // The gains apply a second time, so a band fully up reaches about 4 times, or 12 dB.
      double y = (y1 - u[ch]) * ghi + (u[ch] - w[ch]) * gmid + w[ch] * glo;
      block[2 * f + ch] = static_cast<float>(y);
    }
  }
}

void ToneFilter::set_sample_rate(float rate) {
  xhighpass.sample_rate = rate;
  xhighpass.pair.clear_state();
  xhighpass.update();
  eq3.set_sample_rate(rate);
  ylowpass.sample_rate = rate;
  ylowpass.pair_a.clear_state();
  ylowpass.pair_b.clear_state();
  ylowpass.design();
}

void ToneFilter::process(float* block, std::size_t n) {
  if (xhighpass.freq > 0.001f) biquad_pair_process(xhighpass.pair, block, n, 0);
  eq3.process(block, n);
  if (ylowpass.freq < 0.999f) {
    biquad_pair_process(ylowpass.pair_a, block, n, 0);
    biquad_pair_process(ylowpass.pair_b, block, n, 0);
  }
}

}  // namespace velmora::fx
