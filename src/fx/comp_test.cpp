#include "fx/comp.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

TEST(FxCompressor, DigitalCurveAndSettling) {
  CompDigital d(48000);
  d.digital_knee = 0;
  EXPECT_FLOAT_EQ(d.curve(-5) + 5, -7.5f);
  d.digital_knee = 5;
  EXPECT_NEAR(d.curve(-15) + 15, -0.46875f, 1e-6);
  d.set_attack(0);
  EXPECT_EQ(d.attack_coeff, 0.0f);

  Compressor c;
  c.set_type("digital");
  auto& dg = std::get<CompDigital>(c.kind);
  dg.digital_knee = 0;
  std::vector<float> blk(2 * 4800, std::pow(10.0f, -5.0f / 20.0f));
  for (int i = 0; i < 10; ++i) {
    std::fill(blk.begin(), blk.end(), std::pow(10.0f, -5.0f / 20.0f));
    c.process(blk.data(), blk.size());
  }
  EXPECT_NEAR(dg.meter, -7.5f, 0.01f);
}

TEST(FxCompressor, VintageAtRestAndClampedInput) {
  Compressor c;
  c.set_type("vintage");
  auto& v = std::get<CompVintage>(c.kind);
  v.vintage_input = 0;
  std::vector<float> blk = {0.0f, 0.0f, 2.0f, -2.0f};
  // First frame: silence keeps the follower at 0. Second: clamp to +-pi/2 with the level rising.
  c.process(blk.data(), 2);
  EXPECT_EQ(v.meter, 0.0f);
  std::vector<float> loud(2 * 48000, 1.0f);
  v.vintage_input = 12;
  c.process(loud.data(), loud.size());
  EXPECT_TRUE(std::isfinite(v.meter)) << "a follower at full scale gives a finite meter";
  EXPECT_GE(v.meter, -120.0f);
  for (float s : loud) EXPECT_LE(std::fabs(s), std::numbers::pi / 2 + 1e-5);
}

TEST(FxCompressor, MultiReconstructsWithoutRatio) {
  for (float rate : {48000.0f, 22050.0f, 8000.0f}) {
    Compressor c;
    c.reset(rate);
    auto& m = std::get<CompMulti>(c.kind);
    m.dual_ratio = 0;
    m.dual_crossover = 1.0;  // the largest split term: clamped at low rates
    m.input_gain = 0.5;
    m.output_gain = 2.0;
    auto x = testing::stereo_sine(500, rate, 2000, 0.4);
    auto y = x;
    c.process(y.data(), y.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-5) << rate;
  }
}

TEST(FxCompressor, MultiLowBandStaysALowPassAtLowRates) {
  // With the high band muted and no detector action the output is the low band alone. Below
  // 44.1 kHz an unclamped split term would turn it into a boost (about +14 dB at 8 kHz).
  for (float rate : {48000.0f, 22050.0f, 8000.0f}) {
    for (double f : {50.0, 1000.0}) {
      Compressor c;
      c.reset(rate);
      auto& m = std::get<CompMulti>(c.kind);
      m.dual_ratio = 0;
      m.fire_gain = 0;
      m.dual_crossover = 1.0;
      auto x = testing::stereo_sine(f, rate, 16000, 0.3);
      auto y = x;
      c.process(y.data(), y.size());
      double g = testing::db(testing::rms_channel(y, 0, 8000) / testing::rms_channel(x, 0, 8000));
      EXPECT_LT(g, 0.1) << rate << " Hz rate, " << f << " Hz tone";
    }
  }
}

TEST(FxCompressor, TypeSwitchRestoresDefaults) {
  Compressor c;
  c.set_type("digital");
  std::get<CompDigital>(c.kind).digital_ratio = 9;
  c.set_type("multi");
  c.set_type("digital");
  EXPECT_EQ(std::get<CompDigital>(c.kind).digital_ratio, 4.0f);
  c.set_type("digitall");
  EXPECT_TRUE(std::holds_alternative<CompDigital>(c.kind));
}

}  // namespace
}  // namespace velmora::fx
