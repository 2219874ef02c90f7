#pragma once
// Module 9: three-band upward/downward compressor on a fourth-order Linkwitz-Riley crossover
// (state-variable sections), with per-band mix gains and a soft clipper (|out| <= 1.25).
#include <array>
#include <cstddef>
#include <cstdint>

#include "fx/gain_ramp.hpp"

namespace velmora::fx {

struct OttSection {
  double ic1[2] = {0, 0}, ic2[2] = {0, 0};
  double a1 = 0, a2 = 0, a3 = 0;
  struct Out {
    double lp, bp, hp, ap;
  };
  Out tick(int ch, double x);
  void clear() { ic1[0] = ic1[1] = ic2[0] = ic2[1] = 0; }
};

struct OttGlide {
  double current = 0, target = 0, factor = 1;
  std::uint32_t steps = 0;
};

struct OttBand {
  float attack_ms = 9, release_ms = 31, release_factor = 1;
  float comp_threshold = -33.8f, comp_ratio = 1000, lift_range = -40.8f, lift_ratio = 4;
  float h = 0, o = 0;
  float H = 0, E = 0;
  float l = 0, K = 0;
  float m = 0, J = 0;
  float r = 0, lift_gain = 0;
  float g = 0, G = -100;
  float reduction_meter = 0, lift_meter = 0;
  GainRamp input_gain{1.5135612f};
  GainRamp output_gain{1.0f};
  GainRamp comp_depth{1.0f};
  GainRamp lift_depth{1.0f};
  GainRamp depth{1.0f};
  bool transient = false;

  void set_rate(float rate);
  void clear_signal();
  void process(float* buf, std::size_t samples);
  /// Three bands over their own interleaved buffers of `samples` each: the same samples, meters and
  /// states as `bands[i].process(bufs[i], samples)` for each band, with the three bands' detector
  /// recurrences interleaved so that their latencies overlap.
  static void process_three(std::array<OttBand, 3>& bands, float* const (&bufs)[3], std::size_t samples);

 private:
  static constexpr std::size_t kRun = 64;
  void process_run(float* buf, std::size_t frames);
  static void process_run_three(std::array<OttBand, 3>& bands, float* const (&bufs)[3], std::size_t frames);
};

struct Ott {
  std::array<float, 128> low_buf{}, mid_buf{}, high_buf{};
  OttGlide x1, x2;
  std::array<OttSection, 7> s{};
  double low_mid_freq = 88, mid_high_freq = 2500;
  std::uint32_t update_counter = 16;
  float sample_rate = 48000.0f;
  std::array<OttBand, 3> bands{};
  GainRamp low_gain{1.0f}, mid_gain{1.0f}, high_gain{1.0f};
  bool crossover_snap = true;

  /// Builds with the unit defaults; `band_output` is every band's output gain, `transient` the
  /// transient mode of all bands (the effects chain uses 0.5623413 and true).
  explicit Ott(float rate = 48000.0f, float band_output = 0.5623413f, bool transient = true);

  void set_sample_rate(float rate);
  /// Zeroes the filter states and the band envelopes (keeps coefficients, settings and ramps).
  void clear_signal();
  void design_crossovers();
  void set_low_mid_freq(double v);
  void set_mid_high_freq(double v);
  void process(float* block, std::size_t n);

  void set_depth(float v);
  void set_comp_depth(float v);
  void set_lift_depth(float v);
  void set_mix_gain(int band, float db);
  void set_comp_threshold(float v);
  void set_comp_ratio(float v);
  void set_lift_range(float v);
  void set_lift_ratio(float v);

 private:
  void start_glides();
};

}  // namespace velmora::fx
