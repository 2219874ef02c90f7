#pragma once
// Module 10: memoryless soft-clipping shaper blended with the clipped dry signal by `drive`
// (0.5..1), followed by a 15 Hz DC high-pass and a hard ceiling at full scale.
#include <cstddef>

#include "fx/biquad.hpp"

namespace velmora::fx {

struct Inflamer {
  StereoBiquad highpass = stereo_highpass_new(15.0);
  float sample_rate = 48000.0f;
  float drive = 0.8f;

  Inflamer() { set_sample_rate(48000.0f); }
  void set_sample_rate(float rate);
  /// In place; returns whether the input peaked above 1.0.
  bool process(float* block, std::size_t n);
  /// The static curve (before the high-pass), exposed for tests.
  static double shape(double s, double drive);
};

}  // namespace velmora::fx
