#include "fx/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"
#include "fx/vmath.hpp"

namespace velmora::fx {
namespace {

std::vector<float> noise(std::size_t n, std::uint64_t seed, double amp = 1.0) {
  testing::Rng rng(seed);
  std::vector<float> v(n);
  for (auto& x : v) x = static_cast<float>(rng.next() * amp);
  return v;
}

// Every kernel set this processor can run: the baseline always, the wide one where supported.
std::vector<const kernels::Ops*> all_ops() {
  std::vector<const kernels::Ops*> v = {&kernels::portable_ops()};
  if (kernels::avx2_ops()) v.push_back(kernels::avx2_ops());
  return v;
}

TEST(FxKernels, TheChosenSetIsOneOfTheAvailable) {
  const kernels::Ops& k = kernels::ops();
  EXPECT_TRUE(&k == &kernels::portable_ops() || &k == kernels::avx2_ops());
}

// Both forms against a 64-bit reference, within float rounding of the sum: at most 1e-6 of the
// sum of the terms' magnitudes (a few units in the last place of the largest partial sums).
TEST(FxKernels, FirMatchesTheExactSumForEveryLengthAndRun) {
  for (std::size_t taps : {1u, 3u, 8u, 15u, 64u, 200u, 4096u}) {
    for (std::size_t frames : {1u, 3u, 7u, 13u, 128u}) {
      const auto rev = noise(taps, taps, 0.2);
      const auto x = noise(taps + frames - 1, frames + 100, 0.5);
      for (const kernels::Ops* k : all_ops()) {
        std::vector<float> out(frames, -1.0f);
        k->fir(rev.data(), taps, x.data(), out.data(), frames);
        for (std::size_t j = 0; j < frames; ++j) {
          double want = 0.0, mag = 0.0;
          for (std::size_t t = 0; t < taps; ++t) {
            want += double(rev[t]) * x[j + t];
            mag += std::fabs(double(rev[t]) * x[j + t]);
          }
          ASSERT_NEAR(out[j], want, 1e-6 * mag + 1e-12) << k->name << " taps " << taps << " frame " << j;
        }
      }
    }
  }
}

// Summing several parts in one pass rounds every bin exactly as one cmac per part would.
TEST(FxKernels, PartsInOnePassEqualOnePassPerPart) {
  for (const kernels::Ops* k : all_ops()) {
    for (std::size_t n : {1u, 7u, 8u, 15u, 16u, 17u, 24u, 65u, 129u, 2049u}) {
      for (std::size_t parts : {1u, 3u, 4u}) {
        std::vector<std::vector<float>> h[2], x[2];
        const float* hp[2][4];
        const float* xp[2][4];
        for (int c = 0; c < 2; ++c)
          for (std::size_t p = 0; p < parts; ++p) {
            h[c].push_back(noise(n, 10 + p + 4 * c));
            x[c].push_back(noise(n, 20 + p + 4 * c));
          }
        for (int c = 0; c < 2; ++c)
          for (std::size_t p = 0; p < parts; ++p) {
            hp[c][p] = h[c][p].data();
            xp[c][p] = x[c][p].data();
          }
        auto ar0 = noise(n, 5), ai0 = noise(n, 6);
        auto ar1 = ar0, ai1 = ai0;
        for (std::size_t p = 0; p < parts; ++p) k->cmac(hp[0][p], hp[1][p], xp[0][p], xp[1][p], ar0.data(), ai0.data(), n);
        k->cmac_parts(hp[0], hp[1], xp[0], xp[1], parts, ar1.data(), ai1.data(), n);
        ASSERT_EQ(ar1, ar0) << k->name << " n " << n << " parts " << parts;
        ASSERT_EQ(ai1, ai0) << k->name << " n " << n << " parts " << parts;
      }
    }
  }
}

TEST(FxKernels, WideFormsAgreeWithTheBaseline) {
  const kernels::Ops* wide = kernels::avx2_ops();
  if (!wide) GTEST_SKIP() << "no AVX2 + FMA on this processor";
  const kernels::Ops& base = kernels::portable_ops();
  for (std::size_t n : {1u, 7u, 8u, 65u, 2049u}) {
    const auto hr = noise(n, 1), hi = noise(n, 2), xr = noise(n, 3), xi = noise(n, 4);
    auto ar0 = noise(n, 5), ai0 = noise(n, 6);
    auto ar1 = ar0, ai1 = ai0;
    base.cmac(hr.data(), hi.data(), xr.data(), xi.data(), ar0.data(), ai0.data(), n);
    wide->cmac(hr.data(), hi.data(), xr.data(), xi.data(), ar1.data(), ai1.data(), n);
    for (std::size_t j = 0; j < n; ++j) {
      // Three products and two sums of values below 1: a few float steps of 3.
      ASSERT_NEAR(ar1[j], ar0[j], 1e-6) << n << " re " << j;
      ASSERT_NEAR(ai1[j], ai0[j], 1e-6) << n << " im " << j;
    }
    const auto mid = noise(2 * n, 7, 100.0), side = noise(2 * n, 8, 100.0);
    std::vector<float> m0[4], m1[4];
    for (int c = 0; c < 4; ++c) m0[c].assign(n, -1.0f), m1[c].assign(n, -1.0f);
    base.mid_side_magnitudes(mid.data(), side.data(), m0[0].data(), m0[1].data(), m0[2].data(), m0[3].data(), n,
                             1.0f / 2048.0f);
    wide->mid_side_magnitudes(mid.data(), side.data(), m1[0].data(), m1[1].data(), m1[2].data(), m1[3].data(), n,
                              1.0f / 2048.0f);
    for (int c = 0; c < 4; ++c)
      for (std::size_t j = 0; j < n; ++j) ASSERT_FLOAT_EQ(m1[c][j], m0[c][j]) << n << " set " << c << " bin " << j;
  }
}

// The array logarithm and power against the C library: log10 within 2e-7 absolute plus one unit in
// the last place of the result from 1e-30 up to the largest floats, 10^x within 4e-7 relative over
// [-37, 38] (and clamped outside it).
TEST(FxKernels, Log10AndExp10AgreeWithTheLibraryWithinTheirTolerance) {
  std::vector<float> x, e;
  for (float v = 1e-30f; v < 3e38f; v *= 1.0007f) x.push_back(v);
  for (float v : {0.70710677f, 0.7071068f, 1.0f, 1.4142135f, 1.4142137f, 0.99999994f, 1.0000001f}) x.push_back(v);
  for (double v = -37.0; v <= 38.0; v += 0.000731) e.push_back(static_cast<float>(v));
  for (float v : {-37.0f, 0.0f, -0.0f, 38.0f, -0.15051499f, 0.15051499f}) e.push_back(v);
  for (const kernels::Ops* k : all_ops()) {
    std::vector<float> out(x.size());
    k->log10(x.data(), out.data(), x.size());
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double want = std::log10(double(x[i]));
      worst = std::max(worst, std::fabs(out[i] - want) / (2e-7 + 1.1920929e-7 * std::fabs(want)));
    }
    EXPECT_LT(worst, 1.0) << k->name;
    out.assign(e.size(), 0.0f);
    k->exp10(e.data(), out.data(), e.size());
    worst = 0;
    for (std::size_t i = 0; i < e.size(); ++i) {
      const double want = std::pow(10.0, double(e[i]));
      worst = std::max(worst, std::fabs(out[i] - want) / want);
    }
    EXPECT_LT(worst, 4e-7) << k->name;
    const float outside[] = {-60.0f, 60.0f};
    float clamped[2];
    k->exp10(outside, clamped, 2);
    EXPECT_NEAR(clamped[0], 1e-37f, 1e-43f) << k->name;
    EXPECT_NEAR(clamped[1] / 1e38f, 1.0f, 1e-6f) << k->name;
    const float small[] = {0.0f, 1e-38f};
    k->log10(small, out.data(), 2);
    EXPECT_LT(out[0], -30.0f) << k->name;
    EXPECT_LT(out[1], -30.0f) << k->name;
  }
}

// The 64-bit sine and cosine of the chorus and delay modulation against the C library: within
// one unit in the last place of 1 (2.2e-16 absolute) over the tape's and the ensemble's phase
// ranges, at the quadrant edges and out to 1e5; beyond that, and for infinities and NaN, the
// library's own values.
TEST(FxVmath, ModerateSineAndCosineAgreeWithTheLibrary) {
  double worst = 0;
  auto check = [&](double x) {
    double s, c;
    vmath::sincos_moderate(x, s, c);
    worst = std::max({worst, std::fabs(s - std::sin(x)), std::fabs(c - std::cos(x))});
    EXPECT_EQ(vmath::sin_moderate(x), s);
  };
  for (double x = -20.0; x <= 20.0; x += 0.0000731) check(x);
  for (int q = -64; q <= 64; ++q) {
    const double edge = q * 0.7853981633974483;
    for (double d : {-1e-9, -1e-15, 0.0, 1e-15, 1e-9}) check(edge + d);
  }
  for (double x = 1000.0; x <= 100000.0; x += 0.731) check(x);
  EXPECT_LE(worst, 2.3e-16);
  double s, c;
  vmath::sincos_moderate(3e6, s, c);
  EXPECT_EQ(s, std::sin(3e6));
  EXPECT_EQ(c, std::cos(3e6));
  vmath::sincos_moderate(INFINITY, s, c);
  EXPECT_TRUE(std::isnan(s) && std::isnan(c));
  EXPECT_TRUE(std::isnan(vmath::sin_moderate(NAN)));
}

}  // namespace
}  // namespace velmora::fx
