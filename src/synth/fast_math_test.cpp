// The polynomial sine and power of two against the C library over the ranges the voice uses.
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "synth/fast_math.hpp"

namespace velmora::synth {
namespace {

TEST(FastMath, SineOfTurnsFollowsTheLibraryOverAPeriod) {
  // Every 2^-20 of a period, plus the quarter points and the last float below 1.
  // Against the float library call the voice made before (whose argument is itself rounded) and
  // against the exact sine.
  double worst_float = 0.0, worst_exact = 0.0;
  for (int i = 0; i <= (1 << 20); ++i) {
    const float p = i == (1 << 20) ? std::nextafter(1.0f, 0.0f) : static_cast<float>(i) / static_cast<float>(1 << 20);
    const double y = fast_sin_turns(p);
    worst_float = std::max(worst_float, std::fabs(y - std::sin(2.0f * std::numbers::pi_v<float> * p)));
    worst_exact = std::max(worst_exact, std::fabs(y - std::sin(2.0 * std::numbers::pi * static_cast<double>(p))));
  }
  EXPECT_LE(worst_float, 5e-7);
  EXPECT_LE(worst_exact, 2.5e-7);
  EXPECT_EQ(fast_sin_turns(0.0f), 0.0f);
  EXPECT_NEAR(fast_sin_turns(0.25f), 1.0f, 2e-7f);
  EXPECT_NEAR(fast_sin_turns(0.75f), -1.0f, 2e-7f);
  EXPECT_NEAR(fast_sin_turns(-0.25f), -1.0f, 2e-7f);
  EXPECT_NEAR(fast_sin_turns(3.125f), std::sin(2.0 * std::numbers::pi * 0.125), 2.5e-7);
  EXPECT_TRUE(std::isnan(fast_sin_turns(NAN)));
  EXPECT_TRUE(std::isnan(fast_sin_turns(INFINITY)));
}

TEST(FastMath, PowerOfTwoFollowsTheLibrary) {
  double worst = 0.0;
  for (int i = -400000; i <= 400000; ++i) {
    const float x = static_cast<float>(i) * 2.5e-5f;  // -10 .. 10 octaves, dense
    const double ref = std::exp2(static_cast<double>(x));
    worst = std::max(worst, std::fabs(fast_exp2(x) - ref) / ref);
  }
  for (float x : {-126.0f, -100.5f, -30.25f, 30.25f, 100.5f, 126.0f}) {
    const double ref = std::exp2(static_cast<double>(x));
    worst = std::max(worst, std::fabs(fast_exp2(x) - ref) / ref);
  }
  EXPECT_LE(worst, 3e-7);
  EXPECT_EQ(fast_exp2(0.0f), 1.0f);
  EXPECT_EQ(fast_exp2(1.0f), 2.0f);
  EXPECT_EQ(fast_exp2(-3.0f), 0.125f);
  EXPECT_EQ(fast_exp2(500.0f), std::exp2(126.0f));  // clamped
  EXPECT_GT(fast_exp2(-500.0f), 0.0f);
  EXPECT_TRUE(std::isnan(fast_exp2(NAN)));
}

}  // namespace
}  // namespace velmora::synth
