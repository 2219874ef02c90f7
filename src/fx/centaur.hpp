#pragma once
// Module 2: stereo overdrive with one `gain` control (0.1..1), blending two low-passed clean
// copies with a tanh-saturated path and lowering its output as the gain rises.
#include <cstddef>
#include <vector>

#include "fx/biquad.hpp"
#include "fx/gain_ramp.hpp"

namespace velmora::fx {

struct Centaur {
  std::vector<float> clean_low;
  std::vector<float> clean_high;
  GainRamp gain_ramp{0.1f};
  BiquadPair hp_in, lp_low, lp_high, shelf, hp_out;
  float sample_rate = 48000.0f;
  float gain = 0.1f;  ///< target drive, stored clamped to [0.1, 1]

  Centaur() { reset(48000.0f); }
  /// Sizes the scratch vectors for `max_samples` (allocates; call off the audio thread).
  void prepare(std::size_t max_samples);
  void design_filters();
  void reset(float rate);
  /// Blocks longer than the prepared size are processed in prepared-size pieces.
  void process(float* block, std::size_t n);

  static double level_for(double g);

 private:
  void process_piece(float* block, std::size_t n);
};

}  // namespace velmora::fx
