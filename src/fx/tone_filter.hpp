#pragma once
// Module 0: low cut, three-band tone control and high cut in series. The cuts take a 0..1 setting
// mapped onto 20 Hz..20 kHz and switch themselves out at the ends of their range.
#include <cstddef>

#include "fx/biquad.hpp"
#include "fx/gain_ramp.hpp"

namespace velmora::fx {

struct XHighpass {
  BiquadPair pair;
  float sample_rate = 48000.0f;
  float freq = 0.0f;  ///< 0..1
  void update();
};

struct YLowpass {
  BiquadPair pair_a;
  BiquadPair pair_b;
  double q = 1.0;
  float sample_rate = 48000.0f;
  float freq = 1.0f;  ///< 0..1
  void set_freq(float value);
  void design();
};

/// Three-band tone control (0.5 = unity per band; settings glide over 15 ms).
struct Eq3 {
  struct Section {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double s1[2] = {0, 0}, s2[2] = {0, 0};
    double tick(int ch, double x) {
      double y = b0 * x + s1[ch];
      s1[ch] = b1 * x - a1 * y + s2[ch];
      s2[ch] = b2 * x - a2 * y;
      return y;
    }
  };
  Section lp_high;
  Section lp_low;
  double pole_high = 0, pole_low = 0;
  double u[2] = {0, 0}, w[2] = {0, 0};
  float sample_rate = 48000.0f;
  float lo = 0.5f, mid = 0.5f, hi = 0.5f;
  GainRamp lo_ramp{0.5f}, mid_ramp{0.5f}, hi_ramp{0.5f};

  Eq3() { set_sample_rate(48000.0f); }
  void set_sample_rate(float rate);
  void process(float* block, std::size_t n);
};

struct ToneFilter {
  XHighpass xhighpass;
  Eq3 eq3;
  YLowpass ylowpass;

  ToneFilter() { set_sample_rate(48000.0f); }
  void set_sample_rate(float rate);
  void process(float* block, std::size_t n);
};

}  // namespace velmora::fx
