/*
 * Checks the overdrive's level curve, gain glide, DC removal and block splitting, then the
 * Inflamer's transfer curve, its over-range return value and its output ceiling.
 */
#include "fx/centaur.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/inflamer.hpp"
#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

TEST(FxCentaur, LevelCurveAndGainRamp) {
  EXPECT_NEAR(Centaur::level_for(0.1), 0.3177, 1e-4);
  EXPECT_NEAR(Centaur::level_for(1.0), 0.1593, 1e-4);
  Centaur c;
  c.prepare(2 * 512);
  std::vector<float> blk(2 * 360, 0.1f);
  c.process(blk.data(), blk.size());  // clears the ramp's snap: the next change glides
  c.gain = 1.0f;
  c.process(blk.data(), blk.size());
  // Half of the glide fits in 360 frames: 0.1 + 0.9 / 2 = 0.55. The next 360 frames must land on
  // the target exactly, hence the equality check below.
  EXPECT_NEAR(c.gain_ramp.current, 0.55f, 1e-5);
  c.process(blk.data(), blk.size());
  EXPECT_EQ(c.gain_ramp.current, 1.0f);
}

TEST(FxCentaur, DcDecaysAndLongBlocksWork) {
  Centaur c;
  c.prepare(2 * 256);
  std::vector<float> blk(2 * 4096, 0.5f);
  // Twelve blocks of 4096 frames are about one second at 48000 Hz, long enough for the 1.5 Hz
  // high-passes to remove the constant input.
  for (int i = 0; i < 12; ++i) {
    std::fill(blk.begin(), blk.end(), 0.5f);
    c.process(blk.data(), blk.size());
  }
  EXPECT_LT(std::fabs(blk.back()), 0.02f);
  EXPECT_EQ(c.clean_low.size(), 512u) << "longer blocks are split, not grown";
}

TEST(FxInflamer, ShapeAndCeiling) {
  struct Case {
    double drive, in, out;
  };
  // The 0.8 case lies 60% of the way from the drive 0.5 result to the drive 1 result: 0.5 + 0.6 *
  // 0.18359375 = 0.61015625.
  const Case cases[] = {{1.0, 0.5, 0.68359375}, {1.0, 2.0, 1.0}, {0.8, 0.5, 0.61015625}, {0.5, 0.5, 0.5}, {0.5, -3.0, -1.0}};
  for (const auto& k : cases) EXPECT_NEAR(Inflamer::shape(k.in, k.drive), k.out, 1e-7) << k.drive << " " << k.in;

  for (float peak : {1.2f, 1.0f}) {
    Inflamer inf;
    std::vector<float> blk = {0.1f, peak, -0.5f, 0.2f};
    EXPECT_EQ(inf.process(blk.data(), blk.size()), peak > 1.0f);
  }
  Inflamer inf;
  inf.drive = 1.0f;
  auto x = testing::stereo_sine(40, 48000, 4800, 3.0);
  inf.process(x.data(), x.size());
  EXPECT_LE(testing::peak_of(x), 1.0f);
}

}  // namespace
}  // namespace velmora::fx
