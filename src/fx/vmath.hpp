#pragma once
// Branch-free float log10 and 10^x for whole arrays, written so the compiler vectorises them: the
// portable kernels build them for the x86-64 baseline, the AVX2 kernels for eight lanes. Every
// function here has internal linkage, so each instruction set keeps its own copy.
//
// Accuracy (checked against the C library in kernels_test.cpp): log10 within 2e-7 absolute plus
// one unit in the last place for inputs of 1e-30 and up, 10^x within 4e-7 relative for x in
// [-37, 38]. Both are far finer than the 1e-5 dB the level detectors that use them resolve.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace velmora::fx::vmath {
namespace {

/// log10(x) for finite x >= 1e-30 (smaller positive inputs give a value below -30; zero gives
/// about -38.2; callers clamp).
[[maybe_unused]] inline float log10_one(float x) {
  // x = 2^e * m with m in [sqrt(1/2), sqrt(2)).
  const std::int32_t b = std::bit_cast<std::int32_t>(x);
  const std::int32_t e = (b - 0x3f3504f3) >> 23;
  const float m = std::bit_cast<float>(b - static_cast<std::int32_t>(static_cast<std::uint32_t>(e) << 23));
  // ln(m) = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.1716: five terms of the series.
  const float f = m - 1.0f;
  const float s = f / (2.0f + f);
  const float z = s * s;
  const float r = z * (0.6666666666f + z * (0.4f + z * (0.2857142857f + z * 0.2222222222f)));
  const float ln_m = 2.0f * s + s * r;
  // log10(2) split so e * hi is exact.
  const float ef = static_cast<float>(e);
  return ef * 0.30078125f + (ef * 2.48745663981195e-4f + ln_m * 0.43429448190325176f);
}

/// 10^x, x clamped to [-37, 38].
[[maybe_unused]] inline float exp10_one(float x) {
  x = x < -37.0f ? -37.0f : x;
  x = x > 38.0f ? 38.0f : x;
  // n = round(x / log10(2)) with the 1.5 * 2^23 trick (round to nearest, no conversion call).
  constexpr float kMagic = 12582912.0f;
  const float t = x * 3.321928094887362f + kMagic;
  const float n = t - kMagic;
  const std::int32_t ni = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(kMagic);
  // x = n log10(2) + r, |r| <= 0.1506; log10(2) split so n * hi is exact.
  const float r = (x - n * 0.30078125f) - n * 2.48745663981195e-4f;
  const float u = r * 2.302585092994046f;  // 10^r = e^u, |u| <= 0.347
  const float p =
      1.0f +
      u * (1.0f + u * (0.5f + u * (0.16666667f + u * (0.041666668f + u * (0.008333334f + u * (0.0013888889f +
                                                                                              u * 0.0001984127f))))));
  return p * std::bit_cast<float>((ni + 127) << 23);
}

/// sin and cos in 64 bits for moderate arguments (|x| <= 1e5; others go to the C library): x is reduced by the nearest
/// multiple of pi/2 (pi/2 split in two parts so the product is exact) and the remainder, at most
/// pi/4, goes through the classic minimax kernels. Within 2.5e-16 of the C library's sin and
/// cos (checked in kernels_test.cpp), without its call and its wide-argument paths.
[[maybe_unused]] inline double sin_kernel(double x) {
  constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                   S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                   S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
  const double z = x * x;
  const double v = z * x;
  const double r = S2 + z * (S3 + z * (S4 + z * (S5 + z * S6)));
  return x + v * (S1 + z * r);
}

[[maybe_unused]] inline double cos_kernel(double x) {
  constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                   C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                   C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
  const double z = x * x;
  const double r = z * (C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * C6)))));
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + z * r);
}

[[maybe_unused]] inline void sincos_moderate(double x, double& s, double& c) {
  if (!(__builtin_fabs(x) <= 1e5)) {  // far out, infinite or NaN: the library's own result
    s = __builtin_sin(x);
    c = __builtin_cos(x);
    return;
  }
  constexpr double kTwoOverPi = 6.36619772367581382433e-01;
  constexpr double kPio2Hi = 1.57079632673412561417e+00;  // 33 bits: n * kPio2Hi is exact
  constexpr double kPio2Lo = 6.07710050650619224932e-11;
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to a whole number
  const double n = (x * kTwoOverPi + kMagic) - kMagic;
  const double r = (x - n * kPio2Hi) - n * kPio2Lo;
  const double sr = sin_kernel(r), cr = cos_kernel(r);
  switch (static_cast<long long>(n) & 3) {
    case 0: s = sr, c = cr; break;
    case 1: s = cr, c = -sr; break;
    case 2: s = -sr, c = -cr; break;
    default: s = -cr, c = sr; break;
  }
}

[[maybe_unused]] inline double sin_moderate(double x) {
  double s, c;
  sincos_moderate(x, s, c);
  return s;
}

[[maybe_unused]] inline void log10_array(const float* __restrict x, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = log10_one(x[i]);
}

[[maybe_unused]] inline void exp10_array(const float* __restrict x, float* __restrict out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = exp10_one(x[i]);
}

}  // namespace
}  // namespace velmora::fx::vmath
