/*
 * Tests the filter designs against formulas worked out separately, then the running filter against
 * its own computed response. The remaining tests cover the edges: clamped and unusable arguments,
 * state kept across a redesign, channel selection and the silence hold. design and analytic share
 * one numbering of filter kinds, so a table row can drive both. Responses are compared within a
 * tolerance, while untouched samples and cleared state are compared exactly.
 */
#include "fx/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

using Cplx = std::complex<double>;

// The cookbook designs are the analogue prototypes below under s = j tan(w/2) / tan(w0/2).
double analytic(int kind, double rate, double fc, double gain_db, double q, double f) {
  // At f equal to fc the tangents cancel and s is j, so the high-pass and low-pass both have
  // magnitude q there: 0.7071 for the usual design.
  Cplx s(0.0, std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * fc / rate));
  // A is the square root of the linear gain: the low shelf at s = 0 gives A * A, which for 6 dB is
  // 1.4125 squared, or 1.995.
  double A = std::pow(10.0, gain_db / 40.0), sa = std::sqrt(A);
  Cplx h;
  switch (kind) {
    case 0: h = s * s / (s * s + s / q + 1.0); break;                                   // high-pass
    case 1: h = 1.0 / (s * s + s / q + 1.0); break;                                     // low-pass
    case 2: h = A * (s * s + sa / q * s + A) / (A * s * s + sa / q * s + 1.0); break;    // low shelf
    case 3: h = A * (A * s * s + sa / q * s + 1.0) / (s * s + sa / q * s + A); break;    // high shelf
    default: h = (s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0); break;       // peak
  }
  return std::abs(h);
}

// The kind numbers must match the switch in analytic. The gain is ignored for kinds 0 and 1.
void design(int kind, Biquad& bq, double rate, double fc, double g, double q) {
  switch (kind) {
    case 0: biquad_highpass(bq, rate, fc, q); break;
    case 1: biquad_lowpass(bq, rate, fc, q); break;
    case 2: biquad_low_shelf(bq, rate, fc, g, q); break;
    case 3: biquad_high_shelf(bq, rate, fc, g, q); break;
    default: biquad_peak(bq, rate, fc, g, q); break;
  }
}

struct DesignCase {
  int kind;
  double rate, fc, gain, q;
};

TEST(FxBiquad, DesignsMatchAnalyticResponses) {
  // Each row stays inside the clamping limits, because analytic does not clamp and would otherwise
  // describe a different filter.
  const DesignCase cases[] = {
      {0, 48000, 100, 0, 0.7071}, {1, 48000, 5000, 0, 0.7071}, {1, 44100, 1000, 0, 4.0},
      {2, 48000, 300, 6, 0.7071}, {2, 96000, 200, -12, 1.0},   {3, 48000, 4000, 9, 0.7071},
      {3, 44100, 8000, -6, 0.5},  {4, 48000, 1000, 6, 1.0},    {4, 48000, 250, -18, 4.0},
  };
  for (const auto& c : cases) {
    Biquad bq;
    design(c.kind, bq, c.rate, c.fc, c.gain, c.q);
    for (double f : {30.0, 100.0, 440.0, 1000.0, 3000.0, 10000.0, 18000.0}) {
      EXPECT_NEAR(biquad_magnitude(bq, c.rate, f), analytic(c.kind, c.rate, c.fc, c.gain, c.q, f), 1e-9)
          << "kind " << c.kind << " fc " << c.fc << " at " << f;
    }
  }
}

TEST(FxBiquad, FilteringMatchesMagnitude) {
  // Guards the difference equation itself: a steady sine comes out scaled by the response.
  Biquad bq;
  biquad_peak(bq, 48000, 1000, 9, 1.0);
  auto x = testing::stereo_sine(1000, 48000, 48000);
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < 48000; ++i) {
    float y = biquad_process(bq, x[2 * i]);
    // The first half second is left out so that the starting transient has faded. The 24000
    // samples kept are 500 whole cycles, so twice their mean square is the squared amplitude.
    if (i >= 24000) sum += double(y) * y, ++n;
  }
  EXPECT_NEAR(std::sqrt(2 * sum / n), biquad_magnitude(bq, 48000, 1000), 1e-3);
}

TEST(FxBiquad, ArgumentsAreClamped) {
  struct Case {
    double fc, q, g, used_fc, used_q, used_g, rate;
  };
  // The limits as numbers: 0.45 * 44100 = 19845 and 0.45 * 48000 = 21600. Each row is designed
  // once with the raw arguments and once with the values they should be clamped to.
  const Case cases[] = {
      {20000, 0.7, 0, 19845, 0.7, 0, 44100}, {30000, 0.7, 0, 21600, 0.7, 0, 48000},
      {0.5, 0.7, 0, 1, 0.7, 0, 48000},       {1000, 0.05, 0, 1000, 0.1, 0, 48000},
      {1000, 50, 0, 1000, 20, 0, 48000},     {1000, 1, 30, 1000, 1, 24, 48000},
  };
  for (const auto& c : cases) {
    Biquad got, want;
    // A gain of 0 stands for 6 dB here: at 0 dB b0 would be 1 whatever the cut-off and q, and
    // comparing it would show nothing.
    biquad_peak(got, c.rate, c.fc, c.g == 0 ? 6 : c.g, c.q);
    biquad_peak(want, c.rate, c.used_fc, c.used_g == 0 ? 6 : c.used_g, c.used_q);
    EXPECT_DOUBLE_EQ(got.b0, want.b0);
    EXPECT_DOUBLE_EQ(got.a1, want.a1);
    EXPECT_DOUBLE_EQ(got.a2, want.a2);
  }
}

TEST(FxBiquad, BadArgumentsAndRedesignKeepState) {
  Biquad bq;
  // None of these calls may change the section, so it must still be the identity afterwards.
  for (double rate : {0.0, -48000.0, double(NAN), double(INFINITY)}) biquad_lowpass(bq, rate, 1000, 0.7);
  biquad_lowpass(bq, 48000, NAN, 0.7);
  biquad_peak(bq, 48000, 1000, INFINITY, 0.7);
  EXPECT_EQ(bq.b0, 1.0);
  EXPECT_EQ(bq.a1, 0.0);

  biquad_lowpass(bq, 48000, 1000, 0.7);
  // Ten samples leave something in s1 and s2; with a fresh section, a redesign that cleared them
  // would go unnoticed.
  for (int i = 0; i < 10; ++i) biquad_process(bq, 1.0f);
  double s1 = bq.s1, s2 = bq.s2;
  biquad_lowpass(bq, 48000, 3000, 0.7);
  EXPECT_EQ(bq.s1, s1);
  EXPECT_EQ(bq.s2, s2);

  // A 0 dB peak or shelf passes the signal unchanged up to rounding.
  Biquad flat;
  // With A equal to 1 the numerator and denominator are the same polynomial; only rounding can
  // separate the result from 1.
  biquad_high_shelf(flat, 48000, 2000, 0, 0.7);
  for (double f : {50.0, 2000.0, 15000.0}) EXPECT_NEAR(biquad_magnitude(flat, 48000, f), 1.0, 1e-12);
}

TEST(FxBiquad, PairSelectorsLeaveOtherChannelUntouched) {
  // 7 stands for the other values, which must act like 2.
  for (std::uint8_t sel : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{7}}) {
    BiquadPair p;
    biquad_lowpass(p.first, 48000, 500, 0.7);
    biquad_lowpass(p.second, 48000, 500, 0.7);
    std::vector<float> block = testing::stereo_sine(3000, 48000, 64, 0.5, 0.25);
    block.push_back(0.75f);  // odd length
    auto orig = block;
    biquad_pair_process(p, block.data(), block.size(), sel);
    // Index of the first sample that must not change: odd samples when only the first channel
    // runs, even ones otherwise.
    std::size_t untouched = sel == 1 ? 1 : 0;
    for (std::size_t i = untouched; i + 1 < block.size(); i += 2) EXPECT_EQ(block[i], orig[i]);
    EXPECT_EQ(block.back(), 0.75f);
    const Biquad& idle = sel == 1 ? p.second : p.first;
    // A section that was fed sound would hold a nonzero state, so zero shows that it did not
    // advance.
    EXPECT_EQ(idle.s1, 0.0);
  }
}

TEST(FxStereoBiquad, CutoffClampAndRedesign) {
  auto hi = stereo_highpass_new(30000);
  // 21600 is the upper limit at 48000 Hz, so both requests must give the same design.
  auto ref = stereo_highpass_new(21600);
  EXPECT_DOUBLE_EQ(hi.left.b0, ref.left.b0);
  auto lo = stereo_highpass_new(-5);
  auto one = stereo_highpass_new(1);
  EXPECT_DOUBLE_EQ(lo.left.a1, one.left.a1);
  EXPECT_EQ(lo.hold, 14400u);

  StereoBiquad f = stereo_highpass_new(15);
  stereo_biquad_set_sample_rate(f, 96000);
  EXPECT_EQ(f.hold, 28800u);
  // At its cut-off this high-pass has gain 1/sqrt 2, which shows that 15 Hz was redesigned for the
  // new rate and not simply carried over.
  EXPECT_NEAR(biquad_magnitude(f.left, 96000, 15), std::sqrt(0.5), 1e-6);
  // A negative rate falls back to 48000, so the hold returns to 0.3 * 48000 = 14400 frames.
  stereo_biquad_set_sample_rate(f, -1);
  EXPECT_EQ(f.hold, 14400u);
}

TEST(FxStereoBiquad, SilenceHoldStopsAfterHold) {
  StereoBiquad f = stereo_highpass_new(20);
  std::vector<float> loud(256, 0.8f);
  stereo_biquad_process(f, loud.data(), loud.size());
  // Zeros right after loud audio still ring out until the hold is used up.
  std::vector<float> zeros(2 * 7200, 0.0f);
  stereo_biquad_process(f, zeros.data(), zeros.size());
  EXPECT_NE(zeros[0], 0.0f);
  std::fill(zeros.begin(), zeros.end(), 0.0f);
  // The count stood at 7200 when this call began, below the hold, so the block is still filtered;
  // the stop comes with the next silent block.
  stereo_biquad_process(f, zeros.data(), zeros.size());  // 14400 frames of silence counted now
  EXPECT_EQ(f.silent_frames, 14400u);
  std::vector<float> z2(64, 0.0f);
  stereo_biquad_process(f, z2.data(), z2.size());
  EXPECT_EQ(f.left.s1, 0.0);
  for (float v : z2) EXPECT_EQ(v, 0.0f);
  // Odd length: the last sample is not filtered; an empty block changes nothing.
  std::vector<float> odd = {0.5f, 0.5f, 0.5f};
  stereo_biquad_process(f, odd.data(), odd.size());
  EXPECT_EQ(f.silent_frames, 0u);
  EXPECT_EQ(odd[2], 0.5f);
  auto before = f.left.s1;
  // A block without samples counts as silent but adds 0 frames. As the count is far below the
  // hold, the state is not cleared either.
  stereo_biquad_process(f, nullptr, 0);
  EXPECT_EQ(f.left.s1, before);
}

}  // namespace
}  // namespace velmora::fx
