/*
 * Tests the compressor at two levels: the whole Ott unit for level, crossover limits, clipping and
 * a recorded output, and the single OttBand for its exact arithmetic. reference_process is the
 * yardstick for the band: it works one frame at a time on the same OttBand fields, so both forms
 * can start from copies of one band and be compared block after block. The copies must therefore
 * be taken before any processing and get the same ramp changes at the same frame.
 */
#include "fx/ott.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

// The detector as first written, a logarithm and power per frame from the C library.
void reference_process(OttBand& b, float* buf, std::size_t samples) {
  std::size_t frames = samples / 2;
  float M = 0, down = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    float I = b.depth.advance(), B = b.comp_depth.advance(), C = b.lift_depth.advance();
    float D = b.input_gain.advance(), F = b.output_gain.advance();
    float W = 1 + (D - 1) * I, Wo = 1 + (F - 1) * I;
    float L = buf[2 * f], R = buf[2 * f + 1];
    float pk = std::max(std::fabs(W * L), std::fabs(W * R));
    float P = pk > 0 ? std::max(20.0f * std::log10(pk), -100.0f) : -100.0f;
    float p = std::max((W * L) * (W * L), (W * R) * (W * R));
    // The peak level rises at once and falls by smoothing with g, whereas H below is smoothed in
    // both directions and so follows the mean power.
    b.G = P > b.G ? P : P * (1 - b.g) + b.G * b.g;
    b.H = b.H * b.h + p * (1 - b.h);
    float a = b.H;
    if (b.transient) {
      b.K = b.K * b.l + p * (1 - b.l);
      b.J = b.J * b.m + std::pow(10.0f, b.G / 20.0f) * (1 - b.m);
      float Jd = b.J > 0 ? 20.0f * std::log10(b.J) : -100.0f;
      float Ed = 10.0f * std::log10(std::max(b.E, 1e-10f)) + 3.0103f;
      float Hd = 10.0f * std::log10(std::max(b.H, 1e-10f)) + 3.0103f;
      // The power may be raised to half of K only when the peak stands more than 10 dB over its
      // smoothed level J, or when it tops E by over 0.5 dB while E is more than 6 dB above H.
      if (b.G - Jd > 10.0f || (b.G > Ed + 0.5f && Ed - Hd > 6.0f)) a = std::max(b.H, 0.5f * b.K);
    }
    b.E = b.E < a ? a : a * (1 - b.o) + b.E * b.o;
    // At -70 dB and below, E is raised so that N cannot fall under the lift range. With -40.8 the
    // floor is -43.8103 dB of power, which reads as -40.8 once 3.0103 is added back. The raised E
    // is kept and so also shapes the frames that follow.
    if (b.G <= -70.0f) {
      float fl = std::pow(10.0f, (b.lift_range - 3.0103f) / 20.0f);
      b.E = std::max(b.E, fl * fl);
    }
    float N = 10.0f * std::log10(std::max(b.E, 1e-10f)) + 3.0103f;
    float w = std::clamp((b.G + 70.0f) / 10.0f, 0.0f, 1.0f);
    // Ratio 4 gives a slope of 0.75. An infinite ratio gives 1, and ratios below 1 count as 1 and
    // give 0.
    float u = std::isfinite(b.lift_ratio) ? 1.0f - 1.0f / std::max(b.lift_ratio, 1.0f) : 1.0f;
    float up = std::min(std::max(0.0f, b.lift_range - (b.G - 18.0f)) * u * w, std::max(0.0f, b.lift_range - N) * u * w);
    b.lift_gain = up >= b.lift_gain ? up : up * (1 - b.r) + b.lift_gain * b.r;
    M = std::min(b.lift_gain * C * I, 36.0f);
    float q = std::isfinite(b.comp_ratio) ? 1.0f - 1.0f / std::max(b.comp_ratio, 1.0f) : 1.0f;
    // A level 20 dB over the threshold at ratio 1000 is cut by 20 x 0.999 = 19.98 dB at full
    // depth; the cap of 40 dB bounds the meter too.
    down = std::min(std::max(0.0f, N - b.comp_threshold) * q * B * I, 40.0f);
    float gain = W * Wo * std::pow(10.0f, (M - down) / 20.0f);
    buf[2 * f] = L * gain;
    buf[2 * f + 1] = R * gain;
  }
  if (frames > 0) {
    b.reduction_meter = -down;
    b.lift_meter = M;
  }
}


TEST(FxOtt, DepthZeroIsAnAllPassSum) {
  Ott o(48000);
  o.set_depth(0);
  for (auto& b : o.bands) b.depth.rest();
  // A Linkwitz-Riley sum turns the phase but keeps the level, so RMS levels are compared and not
  // samples.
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
  // 2000 / 1.2 = 1666.67: the frequency just set wins and the other one gives way.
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
  // With unity input gain and no lift, the meter shows downward compression alone. 1000 Hz lies in
  // the middle band, between 88 and 2500 Hz.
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

// Bursts of noise at levels from -90 to +6 dB between silences, so every detector path runs
// (attack, release, the transient test, the lift floor below -70 dB), with the depth ramping.
TEST(FxOtt, BandsMatchTheLibraryFormWithinATenThousandthOfADecibel) {
  auto x = testing::pink_noise(48000, 1.0, 11);
  for (std::size_t f = 0; f < 48000; ++f) {
    // Each burst has 2000 frames of noise and 1000 of silence; burst 5, for one, plays at -90 + 30
    // = -60 dB.
    const std::size_t burst = f / 3000;
    const float level = std::pow(10.0f, (-90.0f + 6.0f * static_cast<float>(burst)) / 20.0f);
    const float g = (f % 3000) < 2000 ? level : 0.0f;
    x[2 * f] *= g;
    x[2 * f + 1] *= g;
  }
  double worst_db = 0;
  for (bool transient : {true, false}) {
    Ott o(48000, 0.5623413f, transient);
    for (std::size_t i = 0; i < 3; ++i) {
      OttBand a = o.bands[i], b = o.bands[i];
      auto ya = x, yb = x;
      for (std::size_t f = 0; f < 48000; f += 100) {
        if (f == 24000) {
          a.depth.snap = b.depth.snap = 0;
          a.depth.retarget(0.6f);
          b.depth.retarget(0.6f);
        }
        a.process(ya.data() + 2 * f, 200);
        reference_process(b, yb.data() + 2 * f, 200);
        ASSERT_NEAR(a.reduction_meter, b.reduction_meter, 1e-3f) << f;
        ASSERT_NEAR(a.lift_meter, b.lift_meter, 1e-3f) << f;
      }
      for (std::size_t k = 0; k < ya.size(); ++k) {
        // A zero input has no gain to measure and would divide by zero.
        if (x[k] == 0.0f) continue;
        const double ga = double(ya[k]) / x[k], gb = double(yb[k]) / x[k];
        worst_db = std::max(worst_db, std::fabs(20.0 * std::log10(ga / gb)));
      }
    }
  }
  EXPECT_LT(worst_db, 1e-4);
}

// The three bands interleaved give each band's own samples, meters and states bit for bit, with
// and without the transient mode, over runs longer and shorter than the detector's run of 64.
TEST(FxOtt, ThreeBandsTogetherEqualEachAlone) {
  for (bool transient : {true, false}) {
    Ott o(48000, 0.5623413f, transient);
    std::array<OttBand, 3> together = o.bands, alone = o.bands;
    for (auto* set : {&together, &alone}) {
      (*set)[1].depth.snap = 0;
      (*set)[1].depth.retarget(0.4f);
    }
    std::vector<float> x[3], y[3];
    for (int b = 0; b < 3; ++b) {
      x[b] = testing::pink_noise(3000, 0.1 + 0.4 * b, 20 + b);
      for (std::size_t f = 1000; f < 1500; ++f) x[b][2 * f] = x[b][2 * f + 1] = 0.0f;
      y[b] = x[b];
    }
    for (std::size_t f = 0, k = 0; f < 3000; ++k) {
      // Blocks alternate between 37 and 100 frames, with the last cut to the 86 that remain.
      const std::size_t m = std::min<std::size_t>(k % 2 ? 100 : 37, 3000 - f);
      float* const bufs[3] = {x[0].data() + 2 * f, x[1].data() + 2 * f, x[2].data() + 2 * f};
      OttBand::process_three(together, bufs, 2 * m);
      for (int b = 0; b < 3; ++b) alone[b].process(y[b].data() + 2 * f, 2 * m);
      f += m;
    }
    for (int b = 0; b < 3; ++b) {
      ASSERT_EQ(x[b], y[b]) << transient << " band " << b;
      EXPECT_EQ(together[b].E, alone[b].E);
      EXPECT_EQ(together[b].J, alone[b].J);
      EXPECT_EQ(together[b].lift_gain, alone[b].lift_gain);
      EXPECT_EQ(together[b].reduction_meter, alone[b].reduction_meter);
      EXPECT_EQ(together[b].lift_meter, alone[b].lift_meter);
    }
  }
}

// The whole unit (crossovers, three bands, mix and clip) against its output recorded before the
// bands' level detectors ran their logarithms and powers as vector kernels written out by hand.
// Allowed: 1e-6 absolute on a signal peaking near 0.09, the kernels' own spread.
TEST(FxOtt, MatchesTheRecordedOutput) {
  const auto recorded = testing::read_f32(std::string(VELMORA_TESTDATA_DIR) + "/ott_reference.f32");
  // 6144 stereo frames; a recording of another length stops the test before the comparison.
  ASSERT_EQ(recorded.size(), 2u * 6144u);
  Ott o(48000.0f);
  o.set_depth(0.8f);
  auto buf = testing::reference_stimulus(6144);
  for (std::size_t f = 0; f < 6144; f += 128) o.process(buf.data() + 2 * f, 256);
  EXPECT_LE(testing::max_abs_diff(buf, recorded), 1e-6);
}

}  // namespace
}  // namespace velmora::fx
