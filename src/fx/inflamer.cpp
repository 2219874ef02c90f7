/*
 * Shapes a block in place: the input peak is measured first because shape clamps the samples, then
 * the curve, the high-pass and a final clamp run in that order.
 */
#include "fx/inflamer.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {

void Inflamer::set_sample_rate(float rate) {
  sample_rate = rate;
  stereo_biquad_set_sample_rate(highpass, rate);
}

double Inflamer::shape(double s, double drv) {
  double w = std::clamp((drv - 0.5) * 2.0, 0.0, 1.0);
  double d = 1.0 - w;
  double x = std::clamp(s, -1.0, 1.0);
  double a = std::fabs(x);
  // The curve reaches 1 with zero slope at a = 1, so it meets the ceiling without a corner; a =
  // 0.5 gives about 0.684.
  double y = a < 1.0 ? 1.5 * a - 0.5 * a * a * a - 0.0625 * a * a * (1.0 - a) * (1.0 - a) : 1.0;
  double shaped = std::copysign(y, x);
  return shaped * w + x * d;
}

bool Inflamer::process(float* block, std::size_t n) {
  if (n == 0) {
    stereo_biquad_process(highpass, block, n);
    return false;
  }
  float peak = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float a = std::fabs(block[i]);
    if (a > peak) peak = a;  // NaN never compares greater
  }
  bool over = peak > 1.0f;
  const double drv = drive;
  for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<float>(shape(block[i], drv));
  stereo_biquad_process(highpass, block, n);
  // The high-pass can overshoot full scale, so the ceiling comes after it.
  for (std::size_t i = 0; i < n; ++i) block[i] = std::clamp(block[i], -1.0f, 1.0f);
  return over;
}

}  // namespace velmora::fx
