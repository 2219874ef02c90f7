/*
 * Checks the gain and the setting behaviour of ToneFilter and its parts by running sines, noise
 * and silence through them. gain_db compares output with input level in decibels; the glide test
 * instead reads the ramp of an Eq3 directly between blocks.
 */
#include "fx/tone_filter.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// The filter works on a copy, so x stays as the reference. At 48 kHz the sine is asked for with
// 24000 and from is 12000, and both levels use the same from.
double gain_db(ToneFilter& t, double freq, double rate = 48000) {
  auto x = testing::stereo_sine(freq, rate, static_cast<std::size_t>(rate / 2), 0.25);
  auto y = x;
  t.process(y.data(), y.size());
  std::size_t from = static_cast<std::size_t>(rate / 4);
  return testing::db(testing::rms_channel(y, 0, from) / testing::rms_channel(x, 0, from));
}

TEST(FxToneFilter, DefaultsPassUnchanged) {
  ToneFilter t;
  auto x = testing::pink_noise(2048, 0.5);
  auto y = x;
  t.process(y.data(), y.size());
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-6);
}

TEST(FxToneFilter, Eq3BandGains) {
  struct Case {
    float lo, mid, hi;
    double freq, want_db;
  };
  const Case cases[] = {{0.5f, 0.5f, 1.0f, 10000, 11.1}, {1.0f, 0.5f, 0.5f, 50, 11.9}, {0.0f, 0.5f, 0.5f, 50, -23.2}};
  for (const auto& k : cases) {
    ToneFilter t;
    t.eq3.lo = k.lo;
    t.eq3.mid = k.mid;
    t.eq3.hi = k.hi;
    t.eq3.set_sample_rate(48000);  // settings apply at once after a rate change
    EXPECT_NEAR(gain_db(t, k.freq), k.want_db, 0.2) << k.freq;
  }
}

TEST(FxToneFilter, CutsSwitchAtTheirEnds) {
  ToneFilter t;
  t.xhighpass.freq = 0.001f;
  t.xhighpass.update();
  EXPECT_NEAR(gain_db(t, 25), 0.0, 1e-3);
  t.xhighpass.freq = 0.002f;
  t.xhighpass.update();
  EXPECT_LT(gain_db(t, 25), -1.0);

  YLowpass y;
  y.sample_rate = 44100;
  y.set_freq(0.998f);
  Biquad want;
  biquad_lowpass(want, 44100, 20.0 * std::pow(1000.0, double(0.998f)), 1.0);
  EXPECT_DOUBLE_EQ(y.pair_a.first.b0, want.b0);
  y.sample_rate = 48000;
  // An out-of-range 1.7 must end as exactly 1.0 in freq.
  y.set_freq(1.7f);
  EXPECT_EQ(y.freq, 1.0f);
}

TEST(FxToneFilter, MidSettingGlidesOver720Frames) {
  Eq3 e;
  std::vector<float> blk(2 * 360, 0.0f);
  e.process(blk.data(), blk.size());  // clears the snap left by construction
  e.mid = 1.0f;
  e.process(blk.data(), blk.size());
  // 720 interleaved values are 360 stereo frames, half the glide: 0.5 + 0.5 * 360 / 720 = 0.75.
  EXPECT_NEAR(e.mid_ramp.current, 0.75f, 1e-6);
  e.process(blk.data(), blk.size());
  EXPECT_EQ(e.mid_ramp.current, 1.0f);
}

}  // namespace
}  // namespace velmora::fx
