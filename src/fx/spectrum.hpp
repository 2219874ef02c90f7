#pragma once
// 256 log-spaced band levels (dB) of mid, side, left and right from an 8192-point Hann-windowed
// FFT every 4096 frames, with a +4.5 dB/octave tilt around 1 kHz, optional smoothing across
// bands and a one-pole smoothing in time. Built (and its FFT planned) off the audio thread.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fft.hpp"

namespace velmora::fx {

class SpectrumAnalyzer {
 public:
  static constexpr std::size_t kSize = 8192;
  static constexpr std::size_t kHop = 4096;
  static constexpr std::size_t kBins = kSize / 2 + 1;
  static constexpr std::size_t kBands = 256;
  using Levels = std::array<float, kBands>;

  SpectrumAnalyzer();

  void push(const float* block, std::size_t n);
  void set_enabled(bool on);
  void set_smoothing(bool on);
  void reset();
  void set_sample_rate(float rate);
  void update_bands(bool snap);

  bool enabled() const { return enabled_; }
  const Levels& shown_mid() const { return shown_[0]; }
  const Levels& shown_side() const { return shown_[1]; }
  const Levels& shown_left() const { return shown_[2]; }
  const Levels& shown_right() const { return shown_[3]; }
  const std::array<std::pair<std::uint64_t, std::uint64_t>, kBands>& bins() const { return bins_; }
  const std::array<float, kBands>& centres() const { return centres_; }

  static void smooth_bands(const Levels& src, const std::array<float, kBands>& centres, Levels& dst);

 private:
  void analyse();

  std::vector<float> window_, ring_mid_, ring_side_;
  std::uint64_t write_pos_ = 0, hop_count_ = 0, fill_count_ = 0;
  std::unique_ptr<platform::fft::RealFft> fft_;
  std::vector<std::complex<float>> spec_mid_, spec_side_;
  std::array<std::vector<float>, 4> mag_;
  std::array<float, kBands> centres_{};
  std::array<std::pair<std::uint64_t, std::uint64_t>, kBands> bins_{};
  std::array<Levels, 4> raw_{}, work_{}, shown_{};
  float sample_rate_ = 48000.0f;
  float time_constant_ms_ = 500.0f;
  bool freq_smoothing_ = false;
  bool enabled_ = false;
};

}  // namespace velmora::fx
