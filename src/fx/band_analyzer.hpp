#pragma once
// 256 log-spaced band levels (dB) of mid, side, left and right from an 8192-point Hann-windowed
// FFT every 4096 frames, with a +4.5 dB/octave tilt around 1 kHz, optional smoothing across
// bands and a one-pole smoothing in time. Built (and its FFT planned) off the audio thread.
//
// An analysis is spread over the pushes that follow its hop, so no single audio block pays for
// all of it: the hop only takes the windowed frames; the next pushes transform the mid, then the
// side, then turn both into band levels. A later hop, a snapping `update_bands` or a change of
// smoothing first completes an analysis still under way, so results never depend on block sizes.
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
  /// Pushes to wait after a hop before its analysis starts, so two analysers fed the same blocks
  /// do their transforms in different blocks.
  void set_step_delay(std::uint8_t pushes) { step_delay_ = pushes; }
  void set_smoothing(bool on);
  void reset();
  void set_sample_rate(float rate);
  /// Completes an analysis under way, then recomputes the band levels (snap: shown at once).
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
  /// Takes the windowed frames of the hop that just ended; the transforms follow.
  void begin_analysis();
  /// Runs the next step of an analysis under way (none: nothing).
  void analysis_step();
  void finish_analysis();
  void compute_bands(bool snap);

  std::vector<float> window_, ring_mid_, ring_side_, frame_mid_, frame_side_;
  std::uint8_t pending_ = 0;  ///< next analysis step: 0 none, 1 mid, 2 side, 3 bands
  std::uint8_t waiting_ = 0;  ///< pushes still to wait before step 1
  std::uint8_t step_delay_ = 0;
  std::uint64_t write_pos_ = 0, hop_count_ = 0, fill_count_ = 0;
  std::unique_ptr<platform::fft::RealFft> fft_;
  std::vector<std::complex<float>> spectrum_mid_, spectrum_side_;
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
