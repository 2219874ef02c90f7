/*
 * Checks the limiter through its public calls: steady-state levels and the clip flag of the tape
 * saturator, the ceiling and the neutral path of the mastering shaper, and what survives a change
 * of type. Settings are written straight into the active algorithm, so ramps and filters have to
 * be brought in line by hand where process does not do it.
 */
#include "fx/limiter.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

TEST(FxLimiter, TapehackCeilings) {
  struct Case {
    float drive, input, want;
    bool clipped;
  };
  const Case cases[] = {
      {0.1f, 0.5f, 0.44312f, false},  // unity drive: the sine-series curve of 0.5, x 0.9239
      {1.0f, 1.0f, 0.9239f, true},    // gain 10: curve input clamped, output clamped to 1
      {1.0f, -1.0f, -0.9239f, true},
  };
  for (const auto& k : cases) {
    Limiter lim;
    // This reference is valid only while the type stays unchanged, since set_type destroys the
    // object.
    Tapehack2& t = *lim.tapehack();
    t.drive = k.drive;
    // process reads the ramp, not the drive field.
    t.drive_ramp.retarget(k.drive);
    std::vector<float> blk(256, k.input);
    // On a constant input the rings fill with equal values and the blends drop out, so the last
    // sample shows the curve alone.
    for (int i = 0; i < 4; ++i) {
      std::fill(blk.begin(), blk.end(), k.input);
      lim.process(blk.data(), blk.size());
    }
    EXPECT_NEAR(blk.back(), k.want, 2e-5) << k.drive << " " << k.input;
    EXPECT_EQ(t.clipped != 0, k.clipped);
  }
}

TEST(FxLimiter, MasteringNeverExceedsItsCeiling) {
  Limiter lim;
  lim.set_type("mastering2");
  ASSERT_NE(lim.mastering(), nullptr);
  lim.mastering()->m2_drive = 2.0f;
  auto x = testing::pink_noise(4800, 6.0);
  lim.process(x.data(), x.size());
  EXPECT_LE(testing::peak_of(x), 0.9549f);
  // Guards against passing the ceiling check with near silence.
  EXPECT_GT(testing::peak_of(x), 0.5f);
}

TEST(FxLimiter, MasteringNeutralSettingsAverageTwoTaps) {
  Limiter lim;
  lim.set_type("mastering2");
  Mastering2& m = *lim.mastering();
  m.scope = m.girth = 0.5f;
  m.skronk_set(0.5f);
  m.m2_drive = 0.5f;
  // Replaced outright so that the drive starts at 0.5 instead of gliding there from 1.
  m.drive_ramp = GainRamp(0.5f);
  m.sidepass = 0.0f;
  m.glue = 0.0f;
  auto x = testing::stereo_sine(1000, 48000, 256, 0.8, 0.3);
  auto y = x;
  lim.process(y.data(), y.size());
  // Frame 0 is left out because it is averaged with the initial zero.
  for (std::size_t f = 1; f < 256; ++f) {
    for (int c = 0; c < 2; ++c) {
      float want = (std::clamp(x[2 * (f - 1) + c], -0.9549f, 0.9549f) + std::clamp(x[2 * f + c], -0.9549f, 0.9549f)) / 2;
      ASSERT_NEAR(y[2 * f + c], want, 1e-5) << f;
    }
  }
}

TEST(FxLimiter, TypeSwitchRebuildsWithDefaults) {
  Limiter lim;
  lim.tapehack()->drive = 0.7f;
  // Naming the active type still rebuilds it, so the drive returns to 0.1.
  lim.set_type("tapehack2");
  EXPECT_EQ(lim.tapehack()->drive, 0.1f);
  lim.set_type("tapehack3");
  EXPECT_NE(lim.tapehack(), nullptr);
  lim.set_sample_rate(96000.0f);
  lim.set_type("mastering2");
  EXPECT_EQ(lim.mastering()->sample_rate, 96000.0f);
}

}  // namespace
}  // namespace velmora::fx
