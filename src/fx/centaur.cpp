/*
 * Overdrives interleaved stereo in place. process() cuts a block into pieces that fit the scratch
 * vectors sized by prepare(), and process_piece() high-passes each piece, mixes two low-passed
 * copies with a tanh path, then applies a high shelf, an output level and a final high-pass.
 * Filter state and the gain ramp carry over from piece to piece, so splitting a block does not
 * restart them.
 */
#include "fx/centaur.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {

// Maps drive 0.1..1 to d = 0..1. At 0.1 this gives 10^(-2/20) * 0.4 = 0.3177, and at 1.0 it gives
// 10^(-5.5/20) * 0.3 = 0.1593.
double Centaur::level_for(double g) {
  double d = (g - 0.1) / 0.9;
  return std::pow(10.0, (-3.5 * d - 2.0) / 20.0) * (0.4 - 0.1 * d);
}

void Centaur::prepare(std::size_t max_samples) {
  if (clean_low.size() < max_samples) clean_low.resize(max_samples, 0.0f);
  if (clean_high.size() < max_samples) clean_high.resize(max_samples, 0.0f);
}

void Centaur::design_filters() {
  double fs = sample_rate;
  for (Biquad* b : {&hp_in.first, &hp_in.second, &hp_out.first, &hp_out.second}) biquad_highpass(*b, fs, 1.5, 0.7071);
  for (Biquad* b : {&lp_low.first, &lp_low.second}) biquad_lowpass(*b, fs, 106.0, 0.7071);
  for (Biquad* b : {&lp_high.first, &lp_high.second}) biquad_lowpass(*b, fs, 495.0, 0.7071);
  for (Biquad* b : {&shelf.first, &shelf.second}) biquad_high_shelf(*b, fs, 408.0, 5.4, 0.7071);
}

// The rate is stored first because design_filters() reads it from the member.
void Centaur::reset(float rate) {
  sample_rate = rate;
  gain_ramp.retarget(gain);
  gain_ramp.length = ramp_length_for(rate);
  gain_ramp.rest();
  for (BiquadPair* p : {&hp_in, &lp_low, &lp_high, &shelf, &hp_out}) p->clear_state();
  design_filters();
}

void Centaur::process(float* block, std::size_t n) {
  // Clearing the low bit keeps the piece length even, so a split never separates the left and
  // right samples of a frame.
  std::size_t cap = std::min(clean_low.size(), clean_high.size()) & ~std::size_t{1};
  if (cap == 0) return;  // not prepared: nothing sensible to do without scratch
  while (n > 0) {
    std::size_t piece = std::min(n, cap);
    process_piece(block, piece);
    block += piece;
    n -= piece;
  }
}

void Centaur::process_piece(float* block, std::size_t n) {
  gain_ramp.retarget(gain);
  bool ramping = gain_ramp.running();
  // A steady drive needs the costly pow only once per piece; while ramping, the level is worked
  // out per frame after the shelf.
  double level = ramping ? 0.0 : level_for(gain_ramp.current);
  biquad_pair_process(hp_in, block, n, 0);
  std::copy(block, block + n, clean_low.begin());
  biquad_pair_process(lp_low, clean_low.data(), n, 0);
  std::copy(block, block + n, clean_high.begin());
  biquad_pair_process(lp_high, clean_high.data(), n, 0);
  std::size_t frames = n / 2;
  // The per-frame drive is kept in the ramp; remember where it started so step 7 can replay it.
  GainRamp replay = gain_ramp;
  for (std::size_t f = 0; f < frames; ++f) {
    double g = gain_ramp.advance();
    for (int ch = 0; ch < 2; ++ch) {
      std::size_t i = 2 * f + ch;
      double x = block[i];
      // The tanh path stays within ±0.35 whatever the drive. For small x its slope is 20g + 1, so
      // 3 at g = 0.1 and 21 at g = 1, where the clean part has faded to nothing.
      double out = (1.0 - g) * (double(clean_low[i]) + double(clean_high[i])) * 0.5 +
                   0.35 * std::tanh((20.0 * g + 1.0) * x / 0.35);
      block[i] = static_cast<float>(out);
    }
  }
  biquad_pair_process(shelf, block, n, 0);
  if (ramping) {
    for (std::size_t f = 0; f < frames; ++f) {
      double lv = level_for(replay.advance());
      block[2 * f] = static_cast<float>(block[2 * f] * lv);
      block[2 * f + 1] = static_cast<float>(block[2 * f + 1] * lv);
    }
  } else {
    for (std::size_t i = 0; i < 2 * frames; ++i) block[i] = static_cast<float>(block[i] * level);
  }
  biquad_pair_process(hp_out, block, n, 0);
  if (frames > 0) gain_ramp.snap = 0;
}

}  // namespace velmora::fx
