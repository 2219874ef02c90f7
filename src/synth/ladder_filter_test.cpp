/*
 * Measures the filter from outside with sines and constants, and reads its fields to check
 * coefficients and fade state. Signals in the gain tests are kept tiny so that the tanh stays
 * almost linear and the results can be compared with linear filter theory.
 */
#include "synth/ladder_filter.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "synth/test_support.hpp"

namespace velmora::synth {
namespace {

constexpr float kRate = 48000.0f;

float gain_db(std::uint8_t response, float hz, float resonance = 0.0f) {
  LadderFilter f;
  f.init(kRate, 1000.0f, resonance, 0.0f, response);
  const float amp = 0.001f;
  std::vector<float> out;
  for (int i = 0; i < 24000; ++i) {
    const float y = ladder_filter_tick(f, amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * i / kRate));
    // The first quarter second is dropped so that the start-up transient does not count.
    if (i >= 12000) out.push_back(y);
  }
  // A sine's peak is its rms times the square root of 2, so dividing by amp gives the gain.
  return testing_support::db(testing_support::rms(out) * std::numbers::sqrt2_v<float> / amp);
}

TEST(SynthLadderFilter, SixResponses) {
  struct Case {
    std::uint8_t response;
    float hz;
    float lo_db, hi_db;
  };
  // Cut-off 1 kHz: three octaves away in the pass band, three octaves into the stop band.
  const Case cases[] = {
      {0, 125, -1, 0.5},   {0, 8000, -45, -30},  {5, 125, -1, 0.5},  {5, 8000, -90, -60},
      {5, 2000, -30, -18}, {1, 2000, -60, -40},
      {1, 125, -1.5, 0.5}, {1, 8000, -200, -80}, {2, 8000, -1, 0.5}, {2, 125, -45, -30},
      {3, 8000, -1, 0.5},  {3, 125, -90, -60},   {4, 8000, -1.5, 0.5}, {4, 125, -200, -80}, {3, 500, -30, -18}, {4, 500, -60, -40},
  };
  // At 8000 Hz each pole takes off about 19 dB, so two poles give about -38 dB and four about -76
  // dB, inside the limits.
  for (const auto& c : cases) {
    const float g = gain_db(c.response, c.hz);
    EXPECT_GE(g, c.lo_db) << int(c.response) << " at " << c.hz;
    EXPECT_LE(g, c.hi_db) << int(c.response) << " at " << c.hz;
  }
}

TEST(SynthLadderFilter, ResonanceGainAndHighPassDc) {
  LadderFilter full;
  full.init(kRate, 1000.0f, 1.0f, 0.0f, 5);
  EXPECT_FLOAT_EQ(full.k, 4.2f);
  EXPECT_FLOAT_EQ(full.makeup, 1.0f);
  // Low-pass outputs carry 1 + 0.5 k; the feedback divides the small-signal DC gain by 1 + k.
  LadderFilter f;
  // Here k is 2.1, so the expected gain is 2.05 / 3.1, about 0.661.
  f.init(kRate, 1000.0f, 0.5f, 0.0f, 5);
  float y = 0.0f;
  for (int i = 0; i < 48000; ++i) y = ladder_filter_tick(f, 1e-4f);
  EXPECT_NEAR(y / 1e-4f, 2.05f / 3.1f, 0.01f);
  for (std::uint8_t hp : {std::uint8_t{2}, std::uint8_t{3}}) {
    LadderFilter h;
    h.init(kRate, 1000.0f, 0.5f, 0.0f, hp);
    for (int i = 0; i < 48000; ++i) y = ladder_filter_tick(h, 1e-3f);
    EXPECT_NEAR(y, 0.0f, 1e-7f);
  }
}

TEST(SynthLadderFilter, ResponseCrossfadeAndRetuning) {
  LadderFilter f;
  f.init(kRate, 1000.0f, 0.0f, 0.0f, 5);
  EXPECT_EQ(f.crossfade_length, 240u);
  for (int i = 0; i < 1000; ++i) ladder_filter_tick(f, 0.1f);
  f.change_response(1);
  EXPECT_EQ(f.crossfade_counter, 240u);
  // This tick is the first of the 240, so the loop below runs 239 more and ends the fade.
  float prev = ladder_filter_tick(f, 0.1f);
  for (int i = 1; i < 240; ++i) {
    const float y = ladder_filter_tick(f, 0.1f);
    EXPECT_LT(std::fabs(y - prev), 0.01f);  // no jump
    prev = y;
  }
  EXPECT_EQ(f.crossfade_counter, 0u);
  EXPECT_EQ(f.previous_response, 1);
  f.change_response(5);
  for (int i = 0; i < 240; ++i) ladder_filter_tick(f, 0.1f);
  for (float z : f.z) EXPECT_EQ(z, 0.0f);  // second ladder cleared after a fade into 24 dB

  const float G = f.G;
  // The threshold is 0.1 % of 1000, which is 1 Hz: 0.9 Hz is ignored, and 1002 is then still
  // compared with 1000.
  f.retune(1000.9f);
  EXPECT_EQ(f.G, G);
  f.retune(1002.0f);
  EXPECT_NE(f.G, G);
}

}  // namespace
}  // namespace velmora::synth
