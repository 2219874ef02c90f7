/*
 * Checks the analyser's band-to-bin table, its level calibration and its smoothing. The level
 * tests push exactly one 8192-frame window and then update with snap set, so they read settled
 * values without waiting for the time smoothing.
 */
#include "fx/spectrum.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "fx/test_signals.hpp"

namespace velmora::fx {
namespace {

TEST(FxSpectrum, BandBinTable) {
  SpectrumAnalyzer s;
  struct Row {
    std::size_t band;
    std::uint64_t first, last;
  };
  // At 48 kHz a bin is 48000 / 8192 = 5.86 Hz wide, so low bands share bins and high bands span
  // many.
  const Row rows[] = {{0, 3, 4},       {10, 4, 5},       {50, 13, 14},      {100, 50, 52},
                      {128, 107, 111}, {200, 758, 780}, {254, 3277, 3368}, {255, 3367, 3414}};
  for (const auto& r : rows) {
    EXPECT_EQ(s.bins()[r.band].first, r.first) << r.band;
    EXPECT_EQ(s.bins()[r.band].second, r.last) << r.band;
  }
  // Bins are now 23.4 Hz wide, which puts the lowest bands, near 20 Hz, below bin 1.
  s.set_sample_rate(192000.0f);
  for (std::size_t b : {0, 1}) {
    EXPECT_EQ(s.bins()[b].first, 0u);
    EXPECT_EQ(s.bins()[b].second, 1u);
  }
}

TEST(FxSpectrum, SineReadsNearZeroDbAndSideStaysSilent) {
  SpectrumAnalyzer s;
  s.set_enabled(true);
  auto x = testing::stereo_sine(1000, 48000, 8192, 1.0);
  s.push(x.data(), x.size());
  s.update_bands(true);
  std::size_t k = 0;
  while (s.centres()[k] < 1000.0f) ++k;
  float best = -200;
  // The tone need not peak in band k itself, so the best of five neighbouring bands is taken.
  for (std::size_t i = k - 2; i <= k + 2; ++i) best = std::max(best, s.shown_mid()[i]);
  EXPECT_NEAR(best, 0.0f, 1.5f);
  float best_left = -200;
  for (std::size_t i = k - 2; i <= k + 2; ++i) best_left = std::max(best_left, s.shown_left()[i]);
  EXPECT_NEAR(best_left, 0.0f, 1.5f);
  // Both channels are identical, so their difference is exactly zero and reads as the floor.
  for (float v : s.shown_side()) EXPECT_EQ(v, -120.0f);

  s.set_enabled(false);
  for (float v : s.shown_mid()) EXPECT_EQ(v, -120.0f);
  std::vector<float> one = {0.5f};
  s.set_enabled(true);
  s.push(one.data(), 1);  // no whole frame: nothing
}

TEST(FxSpectrum, LeftOnlyAndSmoothing) {
  SpectrumAnalyzer s;
  s.set_enabled(true);
  auto x = testing::stereo_sine(1000, 48000, 8192, 0.5, 0.0);
  s.push(x.data(), x.size());
  s.update_bands(true);
  std::size_t k = 0;
  while (s.centres()[k] < 1000.0f) ++k;
  // With the right channel silent, mid and side are each half of left: 20 * log10(0.5) = -6.02 dB.
  EXPECT_NEAR(s.shown_mid()[k] - s.shown_left()[k], -6.02f, 0.01f);
  EXPECT_NEAR(s.shown_side()[k] - s.shown_left()[k], -6.02f, 0.01f);
  EXPECT_EQ(s.shown_right()[k], -120.0f);
  // This is a copy, not a reference, so it survives the update that follows.
  auto before = s.shown_left();
  s.set_smoothing(true);  // jumps to the smoothed values at once
  EXPECT_NE(s.shown_left(), before);
  std::array<float, 256> flat;
  flat.fill(-30.0f);
  SpectrumAnalyzer::Levels out;
  SpectrumAnalyzer::smooth_bands(flat, s.centres(), out);
  // Averaging equal levels must return that level, at the edge bands too.
  for (float v : out) EXPECT_NEAR(v, -30.0f, 1e-4);
}

}  // namespace
}  // namespace velmora::fx
