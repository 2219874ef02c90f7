/*
 * Checks the noise source in both modes, and the fractal curve. Clip playback is compared with a
 * ramp whose frame values equal their indices, so an output shows directly where the source was
 * reading. Generated noise is checked for repeatability and range, and the fractal curve for small
 * steps between close positions.
 */
#include "synth/noise.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

TEST(SynthNoise, ClipPlaysOncePitchedByTheNote) {
  auto frames = std::make_shared<const std::vector<float>>(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  NoiseSample sample{frames, 48};
  NoiseSource n = make_noise_source(60, 100, 1, true, "", &sample);
  ASSERT_EQ(n.mode, NoiseSource::Mode::Clip);
  EXPECT_EQ(synth_noise_tick(n), 0.0f);
  EXPECT_EQ(synth_noise_tick(n), 2.0f);  // two frames per sample an octave above the root
  // With the two ticks above, these have read positions 0, 2, 4, 6 and 8; the next position, 10,
  // is beyond the last readable one, just under 9.
  for (int i = 0; i < 3; ++i) synth_noise_tick(n);
  EXPECT_EQ(synth_noise_tick(n), 0.0f);  // at frames - 1: over, never reading past the end
  // One-frame clips, and no key tracking without a name, generate noise instead.
  NoiseSample tiny{std::make_shared<const std::vector<float>>(1, 0.5f), 48};
  EXPECT_EQ(make_noise_source(60, 100, 1, true, "", &tiny).mode, NoiseSource::Mode::Generated);
  // A name of blanks is trimmed to nothing and counts as no name.
  EXPECT_EQ(make_noise_source(60, 100, 1, false, "  ", &sample).mode, NoiseSource::Mode::Generated);
  EXPECT_EQ(make_noise_source(60, 100, 1, false, "048_C3_pink", &sample).mode, NoiseSource::Mode::Clip);
}

TEST(SynthNoise, WhiteAndPinkAreSeededAndBounded) {
  NoiseSource a = make_noise_source(60, 100, 1, false, "", nullptr);
  NoiseSource b = make_noise_source(60, 100, 1, false, "", nullptr);
  for (int i = 0; i < 10000; ++i) {
    const float x = synth_noise_tick(a);
    EXPECT_EQ(x, synth_noise_tick(b));
    ASSERT_GE(x, -1.0f);
    ASSERT_LT(x, 1.0f);
    EXPECT_EQ(std::fmod((x + 1.0f) * 8388608.0f, 1.0f), 0.0f);  // steps of 2^-23
  }
  NoiseSource pink = make_noise_source(61, 100, 0, false, "", nullptr);
  float peak = 0.0f;
  for (int i = 0; i < 48000; ++i) peak = std::max(peak, std::fabs(synth_noise_tick(pink)));
  EXPECT_GT(peak, 0.2f);
  EXPECT_LT(peak, 4.0f);
}

TEST(SynthNoise, FractalNoiseIsSmoothAndRepeatable) {
  float prev = fractal_noise(5, 0.0f);
  EXPECT_EQ(prev, fractal_noise(5, 0.0f));
  EXPECT_NE(prev, fractal_noise(6, 0.0f));
  float worst = 0.0f;
  for (int i = 1; i <= 4000; ++i) {
    const float v = fractal_noise(5, static_cast<float>(i) * 0.001f);
    // The bound leaves some slack above the nominal range of -1..1.
    EXPECT_LE(std::fabs(v), 1.2f);
    // Positions run from 0 to 4 in steps of 0.001, so even the slowest octave crosses several
    // lattice points.
    worst = std::max(worst, std::fabs(v - prev));
    prev = v;
  }
  EXPECT_LT(worst, 0.1f);  // no jumps across lattice points
}

}  // namespace
}  // namespace velmora::synth
