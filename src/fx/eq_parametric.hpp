#pragma once
// Module 8: twelve peaking bands plus a low and a high section, in mid/side. Settings are stored
// unclamped; every design clamps what it uses.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/result.hpp"
#include "fx/biquad.hpp"

namespace velmora::fx {

struct EqBand {
  double freq = 1000.0;
  double gain = 0.0;
  double q = 1.0;
};

struct ParametricEq {
  static constexpr std::size_t kBands = 12;

  std::array<BiquadPair, kBands> sections{};
  std::array<EqBand, kBands> bands{};
  std::array<std::uint8_t, kBands> band_channels{};
  BiquadPair hpf;
  BiquadPair lpf;
  double hpf_freq = 20.0, lpf_freq = 20000.0;
  double hpf_q = 0.707, lpf_q = 0.707;
  double hpf_gain = 0.0, lpf_gain = 0.0;
  float sample_rate = 48000.0f;
  std::uint8_t hpf_mode = 0, lpf_mode = 0;        ///< 0 filter, 1 shelf
  std::uint8_t hpf_channel = 0, lpf_channel = 0;  ///< 0 both, 1 mid, other side

  explicit ParametricEq(float rate = 48000.0f);

  void redesign();
  /// New rate: clears every section's state and redesigns.
  void set_sample_rate(float rate);

  void set_hpf_freq(double v) { hpf_freq = v; design_hpf(); }
  void set_hpf_q(double v) { hpf_q = v; design_hpf(); }
  void set_hpf_gain(double v) { hpf_gain = v; design_hpf(); }
  void set_hpf_mode(std::uint8_t m) { hpf_mode = m; design_hpf(); }
  void set_lpf_freq(double v) { lpf_freq = v; design_lpf(); }
  void set_lpf_q(double v) { lpf_q = v; design_lpf(); }
  void set_lpf_gain(double v) { lpf_gain = v; design_lpf(); }
  void set_lpf_mode(std::uint8_t m) { lpf_mode = m; design_lpf(); }
  /// Error "band index out of range" for an index above 11.
  core::Result<void> set_band(std::size_t index, double freq, double gain, double q);
  core::Result<void> set_band_channel(std::size_t index, std::uint8_t selector);

  void process(float* block, std::size_t n);

 private:
  void design_hpf();
  void design_lpf();
  void design_band(std::size_t i);
};

}  // namespace velmora::fx
