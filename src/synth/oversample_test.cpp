/*
 * Pins the numbers of the oversampled distortion: filter taps, delay, the mapping from drive and
 * tone to internal values, and the held-sample style. The tests call the tap design directly, step
 * one Oversampler with oversampler_tick, or run an interleaved stereo block through
 * process_synth_distortion. Settings go in before the first tick, since the expected output
 * depends on them.
 */
#include "synth/oversample.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::synth {
namespace {

TEST(SynthOversample, HalfbandDesigns) {
  struct Case {
    int half;
    double beta;
    std::vector<float> taps;
  };
  const Case cases[] = {
      {17, 7.5, {0.314506f, -0.095106f, 0.046780f, -0.024538f, 0.012359f, -0.005615f, 0.002143f, -0.000599f, 0.0000698f}},
      {5, 7.0, {0.279007f, -0.029384f, 0.000377f}},
      {7, 7.0, {0.297802f, -0.056930f, 0.009398f, -0.000270f}},
  };
  for (const auto& c : cases) {
    // A half width of 17 yields 9 taps, 5 yields 3 and 7 yields 4: one per odd offset on one side.
    const auto taps = kaiser_halfband_taps(c.half, c.beta);
    ASSERT_EQ(taps.size(), c.taps.size());
    double sum = 0;
    for (std::size_t i = 0; i < taps.size(); ++i) {
      EXPECT_NEAR(taps[i], c.taps[i], 2e-6) << c.half << " " << i;
      sum += taps[i];
    }
    // A half-band filter has a centre tap of 0.5, so 0.5 + 2 x 0.25 gives unity gain at DC.
    EXPECT_NEAR(sum, 0.25, 1e-6);
  }
}

TEST(SynthOversample, LatencyIsTwentySamples) {
  Oversampler os = oversampler_new(48000.0f);
  os.set_style(0);
  os.style_fade = 1.0f;
  os.set_tone(1.0f);
  std::vector<float> out;
  for (int i = 0; i < 64; ++i) out.push_back(oversampler_tick(os, i == 0 ? 0.5f : 0.0f).out);
  std::size_t at = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (std::fabs(out[i]) > std::fabs(out[at])) at = i;
  }
  EXPECT_EQ(at, 20u);

  // Mix 0 with the stage fully on: the input delayed by exactly 20 samples.
  Oversampler l = oversampler_new(48000.0f), r = oversampler_new(48000.0f);
  SmoothedParam drive(0.0f), tone(0.5f), mix(0.0f), on(1.0f);
  std::vector<float> block(2 * 64, 0.0f);
  for (int f = 0; f < 64; ++f) block[2 * f] = block[2 * f + 1] = static_cast<float>(f + 1);
  process_synth_distortion(block.data(), 64, 1.0f, 1.0f, l, r, drive, tone, mix, on);
  // Frame 20 carries the value of frame 0, 20 - 19 = 1; earlier frames hold the silence of the
  // empty delay.
  for (int f = 0; f < 64; ++f) EXPECT_EQ(block[2 * f], f < 20 ? 0.0f : static_cast<float>(f - 19)) << f;
}

TEST(SynthOversample, DriveAndToneSettings) {
  Oversampler os = oversampler_new(48000.0f);
  // The starting value is the midpoint of the two extremes checked below, (0.1 + 0.95) / 2.
  EXPECT_FLOAT_EQ(os.tone_coef, 0.525f);
  os.set_style(2);
  os.set_drive(1.0f);
  EXPECT_EQ(os.crush_levels, 2.0f);
  EXPECT_EQ(os.hold_length, 32u);
  os.set_drive(0.0f);
  EXPECT_EQ(os.crush_levels, 2048.0f);
  EXPECT_EQ(os.hold_length, 1u);
  os.set_tone(0.0f);
  EXPECT_FLOAT_EQ(os.tone_coef, 0.1f);
  os.set_tone(1.0f);
  EXPECT_FLOAT_EQ(os.tone_coef, 0.95f);
  Oversampler slow = oversampler_new(96000.0f);
  slow.set_tone(0.0f);
  // Two steps at 96 kHz must cover the same distance as one at 48 kHz, hence the square root of
  // 0.9.
  EXPECT_NEAR(slow.tone_coef, 1.0f - std::pow(0.9f, 0.5f), 1e-6f);
}

TEST(SynthOversample, DownHoldsEachValue) {
  Oversampler os = oversampler_new(48000.0f);
  os.set_style(3);
  os.style_fade = 1.0f;
  os.set_drive(3.0f / 31.0f);  // hold length 4
  ASSERT_EQ(os.hold_length, 4u);
  os.set_tone(1.0f);
  // The base-rate path, read before the tone filter through a unit-step input of new values.
  std::vector<float> held;
  for (int i = 0; i < 8; ++i) {
    oversampler_tick(os, 0.01f * (i + 1));
    held.push_back(os.held_value);
  }
  // Index 6 compares with 6 / 4 * 4 = 4, so new values are taken at ticks 0 and 4 only.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(held[i], held[i / 4 * 4]) << i;
  EXPECT_NE(held[0], held[4]);
}

}  // namespace
}  // namespace velmora::synth
