#include "fx/ott.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

TEST(FxOtt, DepthZeroIsAnAllPassSum) {
  Ott o(48000);
  o.set_depth(0);
  for (auto& b : o.bands) b.depth.rest();
  for (double f : {60.0, 1000.0, 8000.0}) {
    auto x = testing::stereo_sine(f, 48000, 24000, 0.3);
    auto y = x;
    o.process(y.data(), y.size());
    EXPECT_NEAR(testing::rms_channel(y, 0, 12000) / testing::rms_channel(x, 0, 12000), 1.0, 0.01) << f;
  }
}

TEST(FxOtt, CrossoverLimitsAndGlide) {
  Ott o(48000);
  o.set_low_mid_freq(1900);
  EXPECT_DOUBLE_EQ(o.mid_high_freq, 2500);  // 2500 >= 1.2 x 1900 = 2280: unchanged
  o.set_mid_high_freq(2000);
  EXPECT_NEAR(o.low_mid_freq, 1666.67, 0.01);
  o.set_mid_high_freq(600);
  EXPECT_DOUBLE_EQ(o.low_mid_freq, 500);
  EXPECT_EQ(o.x1.steps, 0u) << "right after construction a crossover applies at once";
  std::vector<float> blk(2 * 64, 0.0f);
  o.process(blk.data(), blk.size());
  o.set_low_mid_freq(100);
  EXPECT_EQ(o.x1.steps, 300u);
}

TEST(FxOtt, OutputNeverExceedsClipCeiling) {
  Ott o(48000);
  auto x = testing::pink_noise(4000, 8.0);
  o.process(x.data(), x.size() - 1);  // odd: the last sample only passes the clipper
  EXPECT_LE(testing::peak_of(x, 0, x.size() - 1), 1.25f);
}

TEST(FxOtt, SteadySineIsCompressedDownwards) {
  Ott o(48000, 1.0f, false);
  for (auto& b : o.bands) {
    b.input_gain = GainRamp(1.0f);
    b.lift_depth = GainRamp(0.0f);
  }
  auto x = testing::stereo_sine(1000, 48000, 48000, 0.5);
  auto y = x;
  o.process(y.data(), y.size());
  const auto& b = o.bands[1];
  EXPECT_LT(b.reduction_meter, -10.0f);
  EXPECT_GE(b.reduction_meter, -40.0f);
}

}  // namespace
}  // namespace velmora::fx
