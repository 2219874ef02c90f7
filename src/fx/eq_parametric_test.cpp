/*
 * Checks the equaliser against separately designed biquads, by level or by coefficient, and
 * against a plain reference that skips no section. The level tests use steady tones with small
 * tolerances. The skip test demands identical samples, so process_every_section has to keep the
 * same arithmetic and section order as the real process.
 */
#include "fx/eq_parametric.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// Output level over input level, so 0 means unchanged and 6 about doubled.
double rms_ratio_db(const std::vector<float>& x, const std::vector<float>& y, int ch) {
  return testing::db(testing::rms_channel(y, ch, 12000) / testing::rms_channel(x, ch, 12000));
}

TEST(FxParametricEq, DefaultResponseIsHighPassTimesLowPass) {
  // The twelve bands start at 0 dB, which leaves just the high-pass and low-pass. Mid and side
  // share their designs, so left and right must show the same gain.
  ParametricEq eq(48000);
  Biquad hp, lp;
  biquad_highpass(hp, 48000, 20, 0.707);
  biquad_lowpass(lp, 48000, 20000, 0.707);
  for (double f : {30.0, 1000.0, 15000.0}) {
    auto x = testing::stereo_sine(f, 48000, 24000, 0.3, 0.1);
    auto y = x;
    eq.process(y.data(), y.size());
    double want = testing::db(biquad_magnitude(hp, 48000, f) * biquad_magnitude(lp, 48000, f));
    EXPECT_NEAR(rms_ratio_db(x, y, 0), want, 0.02) << f;
    EXPECT_NEAR(rms_ratio_db(x, y, 1), want, 0.02) << f;
  }
}

TEST(FxParametricEq, MidOnlyBandAndShelfMode) {
  ParametricEq eq(48000);
  ASSERT_TRUE(eq.set_band(3, 1000, 6, 1));
  ASSERT_TRUE(eq.set_band_channel(3, 1));
  eq.set_hpf_mode(1);  // 0 dB shelf: the 20 Hz high-pass disappears
  Biquad peak;
  biquad_peak(peak, 48000, 1000, 6, 1);
  // Equal channels put the whole tone in mid, where band 3 acts, so the full 6 dB shows.
  auto mono = testing::stereo_sine(1000, 48000, 24000, 0.2, 0.2);
  auto y = mono;
  eq.process(y.data(), y.size());
  EXPECT_NEAR(rms_ratio_db(mono, y, 0), 6.0, 0.05);
  std::vector<float> side = testing::stereo_sine(1000, 48000, 24000, 0.2);
  // Negating the right channel makes l + r zero, so the tone is all side and the mid-only band
  // must leave it alone. The 20 Hz high-pass still active in eq2 hardly matters at 1 kHz.
  for (std::size_t i = 1; i < side.size(); i += 2) side[i] = -side[i];
  ParametricEq eq2(48000);
  (void)eq2.set_band(3, 1000, 6, 1);
  (void)eq2.set_band_channel(3, 1);
  auto z = side;
  eq2.process(z.data(), z.size());
  EXPECT_NEAR(rms_ratio_db(side, z, 0), 0.0, 0.05);

  // 12 is the first index past the end; the call returns before it stores anything.
  EXPECT_FALSE(eq.set_band(12, 1000, 0, 1));
  EXPECT_EQ(eq.set_band(12, 1000, 0, 1).error(), "band index out of range");
}

TEST(FxParametricEq, StoredSettingsAreClampedAtEveryDesign) {
  ParametricEq eq(44100);
  (void)eq.set_band(0, 30000, 6, 1);
  EXPECT_EQ(eq.bands[0].freq, 30000);
  Biquad want;
  // 19845 is 0.45 times 44100. The limit follows the rate, so the same stored 30000 is designed as
  // 14400 at 32 kHz.
  biquad_peak(want, 44100, 19845, 6, 1);
  EXPECT_DOUBLE_EQ(eq.sections[0].first.b0, want.b0);
  // Gives the filter a non-zero state, so the checks below can tell a setter, which keeps it, from
  // a rate change, which clears it.
  for (int i = 0; i < 10; ++i) biquad_process(eq.hpf.first, 1.0f);
  eq.set_hpf_gain(3);  // stored, no audible effect in filter mode, state kept
  EXPECT_NE(eq.hpf.first.s1, 0.0);
  eq.set_sample_rate(32000);
  EXPECT_EQ(eq.hpf.first.s1, 0.0);
  biquad_peak(want, 32000, 14400, 6, 1);
  EXPECT_DOUBLE_EQ(eq.sections[0].first.b0, want.b0);
  // One full frame and a leftover sample, which has to come back unchanged.
  std::vector<float> odd = {0.3f, 0.1f, 0.7f};
  eq.process(odd.data(), odd.size());
  EXPECT_EQ(odd[2], 0.7f);
}

// The equaliser as it ran before flat sections were skipped: mid/side, every section, back.
void process_every_section(ParametricEq& eq, float* block, std::size_t n) {
  auto selector = [](std::uint8_t v) -> std::uint8_t { return v == 0 || v == 1 ? v : 2; };
  for (std::size_t f = 0; f < n / 2; ++f) {
    const float l = block[2 * f], r = block[2 * f + 1];
    block[2 * f] = (l + r) * 0.5f;
    block[2 * f + 1] = (l - r) * 0.5f;
  }
  biquad_pair_process(eq.hpf, block, n, selector(eq.hpf_channel));
  for (std::size_t i = 0; i < ParametricEq::kBands; ++i)
    biquad_pair_process(eq.sections[i], block, n, selector(eq.band_channels[i]));
  biquad_pair_process(eq.lpf, block, n, selector(eq.lpf_channel));
  for (std::size_t f = 0; f < n / 2; ++f) {
    const float m = block[2 * f], s = block[2 * f + 1];
    block[2 * f] = m + s;
    block[2 * f + 1] = m - s;
  }
}

// Skipping flat sections at rest changes no sample: 0 dB bands, a band that was boosted and is
// flat again while its state still rings, mid-only and side-only bands, shelves at 0 dB.
TEST(FxParametricEq, SkippingFlatSectionsChangesNothing) {
  ParametricEq a(48000), b(48000);
  // Both equalisers get the same settings, so any difference must come from the skipping.
  for (ParametricEq* eq : {&a, &b}) {
    ASSERT_TRUE(eq->set_band(2, 3000, 4, 2));
    ASSERT_TRUE(eq->set_band(5, 400, -3, 0.7));
    ASSERT_TRUE(eq->set_band_channel(5, 2));
    ASSERT_TRUE(eq->set_band_channel(7, 1));
    eq->set_lpf_mode(1);
  }
  auto x = testing::pink_noise(8192, 0.5, 3);
  auto ya = x, yb = x;
  for (std::size_t f = 0; f < 8192; f += 256) {
    // At block 8 of 32, band 2 turns flat but has to go on running while it rings. Band 7 leaves
    // rest, so the state it kept while skipped must be the zero that running it would have left.
    if (f == 2048) {
      for (ParametricEq* eq : {&a, &b}) {
        ASSERT_TRUE(eq->set_band(2, 3000, 0, 2));  // flat again, state still ringing
        ASSERT_TRUE(eq->set_band(7, 250, 5, 1));
      }
    }
    a.process(ya.data() + 2 * f, 512);
    process_every_section(b, yb.data() + 2 * f, 512);
  }
  EXPECT_EQ(ya, yb);
  // Matching states show that the two would stay equal on later blocks too. The second half of
  // band 7 is the side of a mid-only band, which neither path should run.
  EXPECT_EQ(a.sections[2].first.s1, b.sections[2].first.s1);
  EXPECT_EQ(a.sections[7].second.s2, b.sections[7].second.s2);
}

}  // namespace
}  // namespace velmora::fx
