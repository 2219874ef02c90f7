/*
 * Checks the delay's mix, echo timing, channel crossing and tick spacing, then the chorus's sines,
 * silence and tick rate. The signal tests run synthetic blocks in place through process and look
 * at what comes out. Where a delay's mix is changed, a reset follows, so that its wet ramp is set
 * up from the new value before the first frame.
 */
#include "fx/delay.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/chorus.hpp"
#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// Index of the first frame after `from` whose |left| or |right| exceeds `th`.
std::size_t first_above(const std::vector<float>& v, int ch, std::size_t from, float th) {
  for (std::size_t f = from; 2 * f + ch < v.size(); ++f)
    if (std::fabs(v[2 * f + ch]) > th) return f;
  // SIZE_MAX stands for no hit, so callers must rule it out before doing sums with the result.
  return SIZE_MAX;
}

TEST(FxDelay, DryWetLaw) {
  for (float w : {0.0f, 1.0f}) {
    Delay d(48000);
    d.dry_wet = w;
    d.reset(48000);
    // At the default time a revolution takes over 14,000 frames, so 512 frames play only blank
    // tape.
    auto x = testing::stereo_sine(500, 48000, 512, 0.5);
    auto y = x;
    d.process(y.data(), y.size());
    if (w == 0.0f) {
      EXPECT_EQ(y, x);
    } else {
      EXPECT_LT(testing::peak_of(y), 0.05f) << "wet only: nothing has come round yet";
    }
  }
}

TEST(FxDelay, EchoAfterOneRevolution) {
  Delay d(44100);
  d.time = 1.0f;  // about 77 ms
  d.dry_wet = 1.0f;
  d.reset(44100);
  std::vector<float> x(2 * 8000, 0.0f);
  for (int i = 0; i < 40; ++i) x[2 * i] = x[2 * i + 1] = 0.8f;
  d.process(x.data(), x.size());
  std::size_t echo = first_above(x, 0, 100, 1e-3f);
  // At time 1 the head passes 26 to 26.24 cells per frame, so a revolution lasts about 3,362 to
  // 3,392 frames, against the 3,396 expected here.
  EXPECT_NEAR(static_cast<double>(echo), 0.077 * 44100, 200);
}

TEST(FxDelay, PingPongAlternates) {
  Delay d(44100);
  d.time = 1.0f;
  d.feedback = 1.0f;
  d.ping_pong = true;
  d.dry_wet = 1.0f;
  d.reset(44100);
  std::vector<float> x(2 * 12000, 0.0f);
  // The burst enters tape a, comes back on the left near frame 3,377 and, fed across to tape b, on
  // the right a revolution later, near 6,750.
  for (int i = 0; i < 40; ++i) x[2 * i] = 0.8f;
  d.process(x.data(), x.size());
  std::size_t left = first_above(x, 0, 100, 1e-3f), right = first_above(x, 1, 100, 1e-3f);
  // Without this check a missing left echo could pass below, since SIZE_MAX + 2000 wraps to 1999.
  ASSERT_NE(left, SIZE_MAX);
  ASSERT_NE(right, SIZE_MAX);
  EXPECT_GT(right, left + 2000);
}

TEST(FxDelay, CycleLengthFollowsRate) {
  // The ratio to 44,100 is floored and capped at 4: 96,000 gives 2.18, so 2, and 384,000 gives
  // 8.7, so 4.
  const std::pair<float, std::uint64_t> cases[] = {{44100, 1}, {48000, 1}, {96000, 2}, {192000, 4}, {384000, 4}};
  for (auto [rate, len] : cases) {
    Delay d(rate);
    EXPECT_EQ(d.cycle_length, len) << rate;
  }
}

// The angle-sum form against nine library sines of the summed phase (whose own sum rounds to
// within 2e-15 at phases near 2 pi + 160 degrees).
TEST(FxChorus, ModulationSinesMatchTheLibrary) {
  double worst = 0;
  for (double ph = 0.0; ph <= 6.3; ph += 0.000913) {
    double s[9];
    chorus_sines(ph, s);
    for (int k = 0; k < 9; ++k) worst = std::max(worst, std::fabs(s[k] - std::sin(ph + k * 0.3490658503988659)));
  }
  EXPECT_LT(worst, 4e-15);
}

TEST(FxChorus, DryAndSilence) {
  Chorus c(48000);
  c.dry_wet = 0;
  c.reset(48000);
  auto x = testing::stereo_sine(500, 48000, 256, 0.5);
  std::vector<float> warm(512, 0.0f);
  c.process(warm.data(), warm.size());  // the block crossfade from wet weight 1 has run out
  auto y = x;
  c.process(y.data(), y.size());
  EXPECT_EQ(y, x);

  Chorus s(48000);
  std::vector<float> z(2 * 4096, 0.0f);
  s.process(z.data(), z.size());
  for (float v : z) ASSERT_EQ(v, 0.0f);
}

TEST(FxChorus, TickRateFollowsDerez) {
  struct Case {
    double derez;
    int every;
  };
  for (const Case& k : {Case{0.5, 2}, Case{0.25, 3}}) {
    Chorus c(44100);
    c.derez = k.derez;
    int ticks = 0;
    std::vector<float> one(2, 0.0f);
    c.process(one.data(), 2);  // settles the per-block tick-step crossfade
    for (int i = 0; i < 60; ++i) {
      // One-frame blocks let the phase be read after each frame, and a drop means it wrapped,
      // which counts as a tick. One tick in three gives 20 over 60 frames, with 1 to spare for the
      // starting phase.
      double before = c.tick_phase;
      c.process(one.data(), 2);
      if (c.tick_phase < before) ++ticks;
    }
    EXPECT_NEAR(ticks, 60 / k.every, 1) << k.derez;
  }
}

}  // namespace
}  // namespace velmora::fx
