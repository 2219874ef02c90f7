/*
 * Measures test signals: a ratio in decibels, the root mean square and the peak.
 */
#pragma once
// Small helpers shared by the synthesiser's tests.
#include <cmath>
#include <vector>

namespace velmora::synth::testing_support {

// The floor makes a ratio of 0 read -240 dB.
inline float db(float ratio) { return 20.0f * std::log10(std::max(ratio, 1e-12f)); }

inline float rms(const std::vector<float>& x, std::size_t from = 0) {
  double s = 0.0;
  // from must be below x.size(), since the divisor is the number of samples left.
  for (std::size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(std::sqrt(s / static_cast<double>(x.size() - from)));
}

inline float peak(const std::vector<float>& x) {
  float p = 0.0f;
  for (float v : x) p = std::max(p, std::fabs(v));
  return p;
}

}  // namespace velmora::synth::testing_support
