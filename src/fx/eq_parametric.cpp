/*
 * Filters interleaved stereo in mid/side form through a low section, twelve peaks and a high
 * section in series. Setters store the raw setting and recompute only the coefficients it affects,
 * leaving filter state alone, while a new sample rate clears all state and recomputes everything.
 * process encodes to mid and side, has run apply each pair or skip the halves that would change
 * nothing, and decodes in place.
 */
#include "fx/eq_parametric.hpp"

namespace velmora::fx {
namespace {
std::uint8_t selector_of(std::uint8_t v) { return v == 0 || v == 1 ? v : 2; }

// A section whose numerator equals its denominator (a peak or shelf at 0 dB) and whose state is
// zero gives back its input exactly and keeps a zero state, so running it changes nothing.
bool idle(const Biquad& b) {
  // The comparisons must be exact: a band just set back to 0 dB may still ring, and skipping it
  // then would cut off its tail.
  return b.b0 == 1.0 && b.b1 == b.a1 && b.b2 == b.a2 && b.s1 == 0.0 && b.s2 == 0.0;
}

void run(BiquadPair& pair, float* block, std::size_t n, std::uint8_t selector) {
  // A half is skipped if the selector excludes it or it is idle. With selector 0, a ringing mid
  // and a resting side narrow the call to 1.
  const bool first_idle = selector == 2 || idle(pair.first);
  const bool second_idle = selector == 1 || idle(pair.second);
  if (first_idle && second_idle) return;
  biquad_pair_process(pair, block, n, first_idle ? 2 : second_idle ? 1 : 0);
}
}  // namespace

ParametricEq::ParametricEq(float rate) : sample_rate(rate) {
  bands[0].freq = 200.0;
  bands[2].freq = 5000.0;
  redesign();
}

void ParametricEq::design_hpf() {
  // Mid and side get equal coefficients but keep separate states. The gain matters only to the
  // shelf.
  for (Biquad* b : {&hpf.first, &hpf.second}) {
    if (hpf_mode == 1) biquad_low_shelf(*b, sample_rate, hpf_freq, hpf_gain, hpf_q);
    else biquad_highpass(*b, sample_rate, hpf_freq, hpf_q);
  }
}

void ParametricEq::design_lpf() {
  for (Biquad* b : {&lpf.first, &lpf.second}) {
    if (lpf_mode == 1) biquad_high_shelf(*b, sample_rate, lpf_freq, lpf_gain, lpf_q);
    else biquad_lowpass(*b, sample_rate, lpf_freq, lpf_q);
  }
}

void ParametricEq::design_band(std::size_t i) {
  biquad_peak(sections[i].first, sample_rate, bands[i].freq, bands[i].gain, bands[i].q);
  biquad_peak(sections[i].second, sample_rate, bands[i].freq, bands[i].gain, bands[i].q);
}

void ParametricEq::redesign() {
  design_hpf();
  design_lpf();
  for (std::size_t i = 0; i < kBands; ++i) design_band(i);
}

void ParametricEq::set_sample_rate(float rate) {
  sample_rate = rate;
  hpf.clear_state();
  lpf.clear_state();
  for (auto& s : sections) s.clear_state();
  redesign();
}

core::Result<void> ParametricEq::set_band(std::size_t index, double freq, double gain, double q) {
  if (index >= kBands) return core::err("band index out of range");
  bands[index] = {freq, gain, q};
  design_band(index);
  return {};
}

core::Result<void> ParametricEq::set_band_channel(std::size_t index, std::uint8_t selector) {
  if (index >= kBands) return core::err("band index out of range");
  // Stored as given, because process folds every value above 1 into 2. The coefficients don't
  // depend on it, so nothing is redesigned.
  band_channels[index] = selector;
  return {};
}

void ParametricEq::process(float* block, std::size_t n) {
  std::size_t frames = n / 2;
  // An unpaired last sample passes through untouched: n = 3 filters only two.
  std::size_t even = frames * 2;
  for (std::size_t f = 0; f < frames; ++f) {
    float l = block[2 * f], r = block[2 * f + 1];
    // Halving here makes the decode a plain sum and difference: 0.5 and 0.1 become mid 0.3 and
    // side 0.2, then return.
    block[2 * f] = (l + r) * 0.5f;
    block[2 * f + 1] = (l - r) * 0.5f;
  }
  run(hpf, block, even, selector_of(hpf_channel));
  for (std::size_t i = 0; i < kBands; ++i) run(sections[i], block, even, selector_of(band_channels[i]));
  run(lpf, block, even, selector_of(lpf_channel));
  for (std::size_t f = 0; f < frames; ++f) {
    float m = block[2 * f], s = block[2 * f + 1];
    block[2 * f] = m + s;
    block[2 * f + 1] = m - s;
  }
}

}  // namespace velmora::fx
