#pragma once
// Scalar sine and power of two for the per-sample controls of a voice (LFO shapes, vibrato and
// cut-off multipliers, the filter envelope's sweep). Both are polynomials after an exact range
// reduction, a few times cheaper than the C library's and branch-free on the hot path.
//
// Error bounds (checked against the C library in fast_math_test):
// - fast_sin_turns(p) for p in [0, 1): within 2.5e-7 absolute of the exact sin(2 pi p), and within
//   5e-7 of std::sin(2 pi p) computed in float (whose rounded argument is itself off by up to 2.4e-7);
// - fast_exp2(x) for |x| <= 126: within 3e-7 relative of std::exp2(x); exactly 1 at x = 0.
#include <cstdint>
#include <cstring>

namespace velmora::synth {

/// sin(2 pi p) for finite p of moderate size (the phase of an LFO, 0..1).
inline float fast_sin_turns(float p) {
  if (!(p > -1e9f && p < 1e9f)) return p - p;  // NaN for NaN and infinities, as the library gives
  // Reduce to x in [-0.25, 0.25] of a period with sin(2 pi x) equal to the wanted value.
  float x = p - static_cast<float>(static_cast<std::int64_t>(p + (p >= 0.0f ? 0.5f : -0.5f)));  // -0.5 .. 0.5
  if (x > 0.25f) x = 0.5f - x;
  if (x < -0.25f) x = -0.5f - x;
  const float t = x * 6.28318530717958648f;
  const float t2 = t * t;
  float y = -2.50521083854417e-8f;
  y = y * t2 + 2.75573192239859e-6f;
  y = y * t2 + -1.98412698412698e-4f;
  y = y * t2 + 8.33333333333333e-3f;
  y = y * t2 + -1.66666666666667e-1f;
  return t + t * t2 * y;
}

/// 2^x; x is clamped to [-126, 126] (the voice's arguments stay within a few octaves).
inline float fast_exp2(float x) {
  if (x == 0.0f) return 1.0f;
  if (x != x) return x;
  x = x > 126.0f ? 126.0f : x;
  x = x < -126.0f ? -126.0f : x;
  // x = n + f with n whole and f in [-0.5, 0.5].
  const float shifted = x + (x >= 0.0f ? 0.5f : -0.5f);
  const auto n = static_cast<std::int32_t>(shifted);
  const float f = x - static_cast<float>(n);
  // 2^f - 1 on [-0.5, 0.5] (minimax, relative error near 1.7e-7).
  float y = 1.535336188319500e-4f;
  y = y * f + 1.339887440266574e-3f;
  y = y * f + 9.618437357674640e-3f;
  y = y * f + 5.550332471162809e-2f;
  y = y * f + 2.402264791363012e-1f;
  y = y * f + 6.931472028550421e-1f;
  const float r = 1.0f + y * f;
  const std::uint32_t bits = static_cast<std::uint32_t>(n + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return r * scale;
}

}  // namespace velmora::synth
