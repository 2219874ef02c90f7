/*
 * Offers three stereo compressors behind one variant: a two-band one, one that mixes in a shaped
 * signal as the level rises, and one that works in decibels with a soft knee. Compressor forwards
 * reset and process to whichever kind is active, and meters reads what the last block left behind.
 * Each kind works in place on interleaved frames and keeps its gain state between blocks. Rate
 * changes go through reset, which clears that state but leaves the parameters alone.
 */
#include "fx/comp.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::fx {

void CompMulti::reset(float rate) {
  sample_rate = rate;
  ch[0] = ch[1] = ChannelState{};
  fire[0] = fire[1] = stone[0] = stone[1] = 1.0;
}

void CompMulti::process(float* block, std::size_t n) {
  std::size_t frames = n / 2;
  if (frames == 0) return;
  double r = static_cast<double>(sample_rate) / 44100.0;
  auto cube = [](double v) { return v * v * v; };
  // Each coefficient is one over a time in samples, scaled by r so the times hold at other rates.
  // At 44.1 kHz attack runs from 44 samples (1 ms) to 5044 (114 ms), and release from 2200 (50 ms)
  // to 66200 (1.5 s).
  double fa = 1.0 / ((cube(fire_attack) * 5000.0 + 44.0) * r);
  double fr = 1.0 / ((std::pow(fire_release, 5) * 64000.0 + 2200.0) * r);
  double sa = 1.0 / ((cube(stone_attack) * 5000.0 + 44.0) * r);
  double sr = 1.0 / ((std::pow(stone_release, 5) * 64000.0 + 2200.0) * r);
  double FT = std::pow(fire_threshold, 4), ST = std::pow(stone_threshold, 4);
  double FG = cube(2.0 * fire_gain), SG = cube(2.0 * stone_gain);
  // X weighs the compressed signal and Y the uncompressed one, and they add up to 1: a dual_ratio
  // of 0.5 gives 0.75 and 0.25.
  double X = 1.0 - (1.0 - dual_ratio) * (1.0 - dual_ratio);
  double Y = (1.0 - dual_ratio) * (1.0 - dual_ratio);
  // Below 44.1 kHz the crossover term would pass 1 and turn the split unstable: keep it in [0, 1].
  double u = std::clamp(1.0 - dual_crossover * dual_crossover / r, 0.0, 1.0);
  double b = 1.0 - u;
  double v = 1.0 - (0.157 * u + 0.68);
  double kmax = 0.5 * u;
  // The uncompressed share may be turned down but not above unity, so a gain setting over 0.5
  // boosts the compressed share alone.
  double fire_mix = std::min(FG, 1.0), stone_mix = std::min(SG, 1.0);
  for (std::size_t f = 0; f < frames; ++f) {
    double low[2], high[2];
    for (int c = 0; c < 2; ++c) {
      ChannelState& s = ch[c];
      double x = block[2 * f + c];
      double m = b * 0.777 * input_gain * x;
      s.P1 = (s.P1 + s.A1 - b * m) / 2.0;
      s.P2 = (s.P2 + s.A2 - s.A1) / 2.0;
      s.Q1 = (s.Q1 + s.A3 - s.A2) / 2.0;
      s.Q2 = (s.Q2 + s.P2 - s.P1) / 2.0;
      s.R1 = (s.R1 + s.Q1 - s.P2) / 2.0;
      s.R2 = (s.R2 + s.R1 - s.Q2) / 2.0;
      double sum = s.P2 + s.A1 + s.R2;
      double half = (sum + s.E) / 2.0;
      double enew = v * m + half;
      s.k = std::min(kmax, (s.k + 8.0 * u * std::fabs(m - half)) / 2.0);
      double a = std::clamp(m * (1.0 - s.k) + enew * s.k, -1.0, 1.0);
      // The history moves oldest first; another order would copy the new value over the older
      // ones.
      s.A3 = s.A2;
      s.A2 = s.A1;
      s.A1 = a;
      s.E = enew;
      low[c] = 0.777 * s.E;
      // Taking the high band as the remainder makes the two bands add up to the input again,
      // whatever the filter does.
      high[c] = input_gain * x - low[c];
    }
    auto detect = [](double* g, const double* sig, double th, double att, double rel) {
      for (int c = 0; c < 2; ++c) {
        double mag = std::fabs(sig[c]);
        // The gain heads for th / mag, the value that brings the peak down to the threshold: 0.25
        // over 0.5 aims at 0.5. Since mag exceeds th, the division cannot meet zero.
        if (mag > th) g[c] = g[c] * (1.0 - att) + att * th / mag;
        else g[c] = g[c] * (1.0 - rel) + rel;
      }
      // The channel with the higher gain is pulled down towards the other, which keeps the stereo
      // image from drifting.
      if (g[1] < g[0]) g[0] = g[0] * (1.0 - att);
      if (g[0] < g[1]) g[1] = g[1] * (1.0 - att);
      g[0] = std::clamp(g[0], 0.0, 1.0);
      g[1] = std::clamp(g[1], 0.0, 1.0);
    };
    detect(fire, high, FT, fa, fr);
    detect(stone, low, ST, sa, sr);
    for (int c = 0; c < 2; ++c) {
      double out = (high[c] * (X * fire[c] * FG + Y * fire_mix) + low[c] * (X * stone[c] * SG + Y * stone_mix)) * output_gain;
      block[2 * f + c] = static_cast<float>(out);
    }
  }
}

void CompVintage::reset(float rate) {
  sample_rate = rate;
  level = 0;
  prev[0] = prev[1] = 0;
  meter = 0;
}

void CompVintage::process(float* block, std::size_t n) {
  std::size_t frames = n / 2;
  if (frames == 0) {
    meter = 0.0f;
    return;
  }
  constexpr double kPhi = 0.6180339887498949;
  double in = std::pow(10.0, vintage_input / 20.0), out = std::pow(10.0, vintage_output / 20.0);
  double r = static_cast<double>(sample_rate) / 44100.0;
  // These are fixed steps per sample, not ratios. At speed 1 and 44.1 kHz the level climbs from 0
  // to 1 in about 111 samples and falls back in about 2475.
  double attack = (vintage_speed + 0.5) * 0.006 / r, release = (vintage_speed + 0.01) * 0.0004 / r;
  double umax = 0.0;
  const double half_pi = std::numbers::pi / 2.0;
  for (std::size_t f = 0; f < frames; ++f) {
    double x[2] = {block[2 * f] * in, block[2 * f + 1] * in};
    double peak = std::max(std::fabs(x[0]), std::fabs(x[1]));
    if (level < peak) level = std::min(level + attack, 1.0);
    // This sees the level just raised, so an attack step that overshoots the peak is followed by a
    // release step in the same frame.
    if (peak < level) level = std::max(level - release, 0.0);
    double u = std::min(level, 1.0);
    umax = std::max(umax, u);
    double g = 0.3819660112501051 * u, h = 1.0 - g;
    // The shaping amount rises with the level up to kPhi and then folds back, down to 0.236 at
    // full level.
    double e = level <= kPhi ? level : kPhi - (level - kPhi);
    e = std::max(e, 0.0);
    for (int c = 0; c < 2; ++c) {
      double y = std::clamp(x[c], -half_pi, half_pi);
      // The cosine loses the sign, which is put back when the output is formed. prev keeps this
      // unsigned value, not the output.
      double w = 1.0 - std::cos(std::fabs(y));
      double s = e * (h * w + g * prev[c]);
      block[2 * f + c] = static_cast<float>(((y > 0 ? s : -s) + (1.0 - u) * y) * out);
      prev[c] = w;
    }
  }
  // A follower at full scale would give log10(0): the meter is floored so it stays a number.
  meter = umax > 0.001 ? static_cast<float>(std::max(20.0 * std::log10(std::max(1.0 - umax, 1e-6)), -120.0)) : 0.0f;
}

CompDigital::CompDigital(float rate) : sample_rate(rate) {
  makeup.length = ramp_length_for(rate);
  compute_coeffs();
}

void CompDigital::compute_coeffs() {
  if (!(sample_rate > 0.0f)) {
    attack_coeff = release_coeff = 0.0f;
    return;
  }
  // At 48 kHz, 10 ms is 480 samples and gives exp(-1/480), about 0.9979. A time of 0 gives
  // exp(-infinity) = 0, so the gain follows at once.
  attack_coeff = static_cast<float>(std::exp(-1.0 / (double(sample_rate) * digital_attack * 0.001)));
  release_coeff = static_cast<float>(std::exp(-1.0 / (double(sample_rate) * digital_release * 0.001)));
}

void CompDigital::reset(float rate) {
  sample_rate = rate;
  gain_change = meter = 0.0f;
  makeup.length = ramp_length_for(rate);
  makeup.rest();
  if (rate > 0.0f) compute_coeffs();
}

void CompDigital::set_attack(float ms) {
  // clamp would let NaN through and spoil the coefficients, so the old setting stays.
  if (std::isnan(ms)) return;
  digital_attack = std::clamp(ms, 0.0f, 200.0f);
  if (sample_rate > 0.0f) compute_coeffs();
}

void CompDigital::set_release(float ms) {
  if (std::isnan(ms)) return;
  digital_release = std::clamp(ms, 0.0f, 2000.0f);
  if (sample_rate > 0.0f) compute_coeffs();
}

float CompDigital::curve(float d) const {
  float T = digital_threshold, Q = digital_ratio, W = digital_knee;
  // Maps an input level in dB to an output level. With threshold -20, ratio 4 and knee 6, -20
  // gives -20.56 and -8 gives -17. At the knee's upper edge, -17, both formulas give -19.25, so
  // the curve has no step. A knee of 0 skips this branch and its division by W.
  if (W > 0.0f && std::fabs(d - T) < W / 2.0f) {
    float t = d - T + W / 2.0f;
    return (1.0f / Q - 1.0f) * t * t / (2.0f * W) + d;
  }
  return d < T + W / 2.0f ? d : T + (d - T) / Q;
}

void CompDigital::process(float* block, std::size_t n) {
  std::size_t frames = n / 2;
  if (frames == 0) return;
  makeup.retarget(std::pow(10.0f, digital_makeup / 20.0f));
  makeup.snap = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float peak = std::max(std::fabs(block[2 * f]), std::fabs(block[2 * f + 1]));
    float d = peak == 0.0f ? -100.0f : 20.0f * std::log10(peak);
    float c = curve(d) - d;
    // A target below the current gain change means more reduction is needed, so attack applies;
    // otherwise release does.
    float a = c < gain_change ? attack_coeff : release_coeff;
    gain_change = (1.0f - a) * c + a * gain_change;
    float m = makeup.advance();
    float g = std::pow(10.0f, gain_change / 20.0f) * m;
    block[2 * f] *= g;
    block[2 * f + 1] *= g;
  }
  meter = gain_change;
}

float Compressor::sample_rate() const {
  return std::visit([](const auto& k) { return k.sample_rate; }, kind);
}

void Compressor::set_type(std::string_view name) {
  // The rate is read before the assignment destroys the old kind. A known name starts afresh with
  // default parameters, even when that kind is already active; an unknown one changes nothing.
  float rate = sample_rate();
  if (name == "multi") {
    CompMulti m;
    m.sample_rate = rate;
    kind = m;
  } else if (name == "vintage") {
    CompVintage v;
    v.sample_rate = rate;
    kind = v;
  } else if (name == "digital") {
    kind = CompDigital(rate);
  }
}

void Compressor::reset(float rate) {
  std::visit([rate](auto& k) { k.reset(rate); }, kind);
}

void Compressor::process(float* block, std::size_t n) {
  std::visit([&](auto& k) { k.process(block, n); }, kind);
}

std::pair<float, float> Compressor::meters() const {
  if (const auto* m = std::get_if<CompMulti>(&kind)) {
    // The louder reduction of the two channels is shown, high band first and low band second. The
    // floor of 1e-10 keeps a gain of 0 at -200 dB instead of minus infinity.
    double f = std::max(std::min(m->fire[0], m->fire[1]), 1e-10);
    double s = std::max(std::min(m->stone[0], m->stone[1]), 1e-10);
    return {static_cast<float>(20.0 * std::log10(f)), static_cast<float>(20.0 * std::log10(s))};
  }
  if (const auto* d = std::get_if<CompDigital>(&kind)) return {d->meter, 0.0f};
  return {0.0f, std::get<CompVintage>(kind).meter};
}

}  // namespace velmora::fx
