/*
 * Turns interleaved stereo into band levels for four signals. push fills the mid and side rings
 * and, at a hop with a full window behind it, begin_analysis copies out the windowed frames;
 * analysis_step then moves pending_ from 1 to 3 over later pushes and ends in compute_bands. Data
 * runs from rings to frames, spectra, mag_, raw_ and lastly shown_, which is what readers see.
 * Nothing here locks, so calls on one analyser must not overlap.
 */
#include "fx/band_analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log.hpp"
#include "fx/kernels.hpp"

namespace velmora::fx {

// Sizes the buffers once, so push works on storage that already exists. If planning fails, fft_
// stays null: push still fills the rings, but no analysis starts and the levels stay at -120 dB.
SpectrumAnalyzer::SpectrumAnalyzer()
    : window_(kSize),
      ring_mid_(kSize, 0.0f),
      ring_side_(kSize, 0.0f),
      frame_mid_(kSize, 0.0f),
      frame_side_(kSize, 0.0f),
      spectrum_mid_(kBins),
      spectrum_side_(kBins) {
  for (std::size_t i = 0; i < kSize; ++i)
    window_[i] = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * double(i) / double(kSize - 1))));
  for (auto& m : mag_) m.assign(kBins, 0.0f);
  for (std::size_t i = 0; i < kBands; ++i)
    centres_[i] = static_cast<float>(20.0 * std::pow(1000.0, static_cast<double>(i) / 255.0));
  for (auto* set : {&raw_, &work_, &shown_})
    for (auto& a : *set) a.fill(-120.0f);
  auto fft = platform::fft::RealFft::create(kSize);
  if (fft) fft_ = std::make_unique<platform::fft::RealFft>(std::move(*fft));
  else core::log::error("velmora::fx", "[fx] spectrum FFT plan failed: {}", fft.error());
  set_sample_rate(48000.0f);
}

void SpectrumAnalyzer::set_sample_rate(float fs) {
  sample_rate_ = fs;
  const float N = static_cast<float>(kSize);
  // Casting a negative or NaN float to an unsigned type is undefined, so both give bin 0 first.
  // 4096 is the last bin, kBins - 1: at 32000 Hz the top edge would be 20000 * 8192 / 32000 = 5120
  // and is cut to 4096.
  auto cap = [](float v) -> std::uint64_t {
    if (!(v > 0.0f)) return 0;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(v), 4096);
  };
  // Edges lie half a band either side of the centre and are rounded outwards, so even a narrow low
  // band covers a bin. Band 0 at 48000 Hz starts at 20 * 8192 / 48000 = 3.41, giving bins 3 to 4;
  // neighbouring bands may share bins.
  for (std::size_t i = 0; i < kBands; ++i) {
    float lo_edge = i == 0 ? 20.0f : 20.0f * std::pow(1000.0f, (static_cast<float>(i) - 0.5f) / 255.0f);
    std::uint64_t first = cap(std::floor(lo_edge * N / fs));
    std::uint64_t last;
    if (i == 0) last = cap(std::ceil(166074.23f / fs));
    else if (i == 255) last = cap(std::ceil(20000.0f * N / fs));
    else last = cap(std::ceil(20.0f * std::pow(1000.0f, (static_cast<float>(i) + 0.5f) / 255.0f) * N / fs));
    bins_[i] = {first, std::max(first, last)};
  }
  std::fill(ring_mid_.begin(), ring_mid_.end(), 0.0f);
  std::fill(ring_side_.begin(), ring_side_.end(), 0.0f);
  write_pos_ = hop_count_ = fill_count_ = 0;
  pending_ = 0;
  for (auto& a : shown_) a.fill(-120.0f);
}

void SpectrumAnalyzer::push(const float* block, std::size_t n) {
  if (!enabled_) return;
  // One step per call, before the new frames are stored, so even an empty push advances the
  // analysis and a hop inside this block is worked on from the next push onwards.
  analysis_step();
  std::size_t frames = n / 2;
  for (std::size_t f = 0; f < frames; ++f) {
    float L = block[2 * f], R = block[2 * f + 1];
    ring_mid_[write_pos_] = (L + R) * 0.5f;
    ring_side_[write_pos_] = (L - R) * 0.5f;
    write_pos_ = (write_pos_ + 1) % kSize;
    ++hop_count_;
    if (fill_count_ < UINT64_MAX) ++fill_count_;
    if (hop_count_ == kHop) {
      hop_count_ = 0;
      if (fill_count_ >= kSize) begin_analysis();
    }
  }
}

void SpectrumAnalyzer::begin_analysis() {
  if (!fft_) return;
  // The frames are about to be overwritten, so an analysis still using them must end first. This
  // happens when one block spans several hops or the hop comes before all steps have run.
  finish_analysis();
  for (std::size_t i = 0; i < kSize; ++i) {
    // write_pos_ is the next slot to overwrite and therefore the oldest sample; starting there
    // puts the frame in time order under the window.
    const std::size_t p = (write_pos_ + i) % kSize;
    frame_mid_[i] = ring_mid_[p] * window_[i];
    frame_side_[i] = ring_side_[p] * window_[i];
  }
  pending_ = 1;
  waiting_ = step_delay_;
}

void SpectrumAnalyzer::analysis_step() {
  if (pending_ == 0 || !fft_) return;
  if (waiting_ > 0) {
    --waiting_;
    return;
  }
  if (pending_ == 1 || pending_ == 2) {
    const std::vector<float>& frame = pending_ == 1 ? frame_mid_ : frame_side_;
    std::vector<std::complex<float>>& out = pending_ == 1 ? spectrum_mid_ : spectrum_side_;
    // Both transforms share the plan's buffers, so each frame is copied in and its spectrum copied
    // out before the other one runs.
    std::copy(frame.begin(), frame.end(), fft_->time_buffer());
    fft_->forward_in_place();
    std::copy(fft_->spectrum_buffer(), fft_->spectrum_buffer() + kBins, out.begin());
    ++pending_;
    return;
  }
  pending_ = 0;
  // A complex array may be read as interleaved real and imaginary floats. A full-scale sine peaks
  // near half the window's sum, about 4096 / 2 = 2048, so the factor brings it to 1, or 0 dB.
  kernels::ops().mid_side_magnitudes(reinterpret_cast<const float*>(spectrum_mid_.data()),
                                     reinterpret_cast<const float*>(spectrum_side_.data()), mag_[0].data(),
                                     mag_[1].data(), mag_[2].data(), mag_[3].data(), kBins, 1.0f / 2048.0f);
  compute_bands(false);
}

void SpectrumAnalyzer::finish_analysis() {
  // Cancels the delay, so each pass of the loop does real work and it ends after at most three
  // steps.
  waiting_ = 0;
  while (pending_ != 0 && fft_) analysis_step();
  pending_ = 0;
}

// Weighted mean of the dB values over up to 8 bands each side, with a Gaussian weight in octaves.
// Bands are about 0.039 octave apart, so the eighth neighbour, 0.31 octave away, weighs about
// 0.17. Dividing by ws keeps the end bands, which have fewer neighbours, from dropping. out must
// not be v, since later bands still read earlier inputs.
void SpectrumAnalyzer::smooth_bands(const Levels& v, const std::array<float, kBands>& f, Levels& out) {
  for (std::size_t i = 0; i < kBands; ++i) {
    std::size_t lo = i >= 8 ? i - 8 : 0, hi = std::min<std::size_t>(i + 8, 255);
    double ws = 0, acc = 0;
    for (std::size_t j = lo; j <= hi; ++j) {
      double oct = std::log2(static_cast<double>(f[j]) / f[i]);
      double u = std::exp(-18.0 * oct * oct);
      ws += u;
      acc += u * v[j];
    }
    out[i] = ws > 0 ? static_cast<float>(acc / ws) : v[i];
  }
}

void SpectrumAnalyzer::update_bands(bool snap) {
  finish_analysis();
  compute_bands(snap);
}

void SpectrumAnalyzer::compute_bands(bool snap) {
  for (std::size_t i = 0; i < kBands; ++i) {
    auto [a, b] = bins_[i];
    // The tilt in dB: 0 at 1 kHz, +4.5 at 2 kHz and about -25.4 at 20 Hz. The floor of -120 is
    // applied after it.
    float T = 4.5f * std::log2(centres_[i] / 1000.0f);
    for (int k = 0; k < 4; ++k) {
      if (b < a) {
        raw_[k][i] = -120.0f;
        continue;
      }
      float p = 0.0f;
      for (std::uint64_t j = a; j <= b && j < kBins; ++j) p = std::max(p, mag_[k][j]);
      raw_[k][i] = p > 0.0f ? std::max(20.0f * std::log10(p) + T, -120.0f) : -120.0f;
    }
  }
  if (freq_smoothing_) {
    for (int k = 0; k < 4; ++k) {
      smooth_bands(raw_[k], centres_, work_[k]);
      std::swap(raw_[k], work_[k]);
    }
  }
  if (snap) {
    shown_ = raw_;
    return;
  }
  // One call counts as one hop of 4096000 / rate milliseconds. At 48000 Hz that is 85.3 ms; with a
  // constant of 500 ms, a is about 0.843, so shown_ covers about 16% of the remaining distance.
  double a = std::exp(-4096000.0 / (static_cast<double>(sample_rate_) * time_constant_ms_));
  float c = static_cast<float>(1.0 - a);
  for (int k = 0; k < 4; ++k)
    for (std::size_t i = 0; i < kBands; ++i) shown_[k][i] += (raw_[k][i] - shown_[k][i]) * c;
}

void SpectrumAnalyzer::set_enabled(bool on) {
  enabled_ = on;
  if (!on) {
    pending_ = 0;
    for (auto& a : shown_) a.fill(-120.0f);
    for (auto& a : work_) a.fill(-120.0f);
  }
}

void SpectrumAnalyzer::set_smoothing(bool on) {
  freq_smoothing_ = on;
  time_constant_ms_ = on ? 1500.0f : 500.0f;
  // Before a full window has arrived there is no spectrum to show again, so only the settings
  // change.
  if (fill_count_ >= kSize) update_bands(true);
}

void SpectrumAnalyzer::reset() {
  // The frames were copied out before the reset, so clearing the rings alone would let old sound
  // reach the levels.
  pending_ = 0;
  std::fill(ring_mid_.begin(), ring_mid_.end(), 0.0f);
  std::fill(ring_side_.begin(), ring_side_.end(), 0.0f);
  for (auto* set : {&raw_, &work_, &shown_})
    for (auto& a : *set) a.fill(-120.0f);
}

}  // namespace velmora::fx
