/*
 * Pins the analyser's bin table, its level calibration, its smoothing and the timing of its
 * spread-out analysis. Most cases push exactly 8192 frames, the least that triggers an analysis,
 * then either finish it at once with update_bands or step it with further pushes. Exact
 * comparisons with -120 dB rely on silence giving a magnitude of exactly zero, which the floor
 * replaces.
 */
#include "fx/band_analyzer.hpp"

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
  // Worked example for band 255: its upper edge is 20000 * 8192 / 48000 = 3413.3, rounded up to
  // 3414.
  const Row rows[] = {{0, 3, 4},       {10, 4, 5},       {50, 13, 14},      {100, 50, 52},
                      {128, 107, 111}, {200, 758, 780}, {254, 3277, 3368}, {255, 3367, 3414}};
  for (const auto& r : rows) {
    EXPECT_EQ(s.bins()[r.band].first, r.first) << r.band;
    EXPECT_EQ(s.bins()[r.band].second, r.last) << r.band;
  }
  // At four times the rate the bins are four times as wide: 20 Hz falls at 0.85, so the two lowest
  // bands both cover bins 0 to 1.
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
  // The push only took the frames, so without this call the levels would still be at -120 dB.
  s.update_bands(true);
  std::size_t k = 0;
  while (s.centres()[k] < 1000.0f) ++k;
  float best = -200;
  // 1 kHz lies at bin 170.67, between two bins, so the peak reads slightly low; the search over
  // five bands and the margin of 1.5 dB allow for that.
  for (std::size_t i = k - 2; i <= k + 2; ++i) best = std::max(best, s.shown_mid()[i]);
  EXPECT_NEAR(best, 0.0f, 1.5f);
  float best_left = -200;
  for (std::size_t i = k - 2; i <= k + 2; ++i) best_left = std::max(best_left, s.shown_left()[i]);
  EXPECT_NEAR(best_left, 0.0f, 1.5f);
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
  // With the right channel silent, mid and side are both half of left, and 20 * log10(0.5) is
  // -6.02 dB.
  EXPECT_NEAR(s.shown_mid()[k] - s.shown_left()[k], -6.02f, 0.01f);
  EXPECT_NEAR(s.shown_side()[k] - s.shown_left()[k], -6.02f, 0.01f);
  EXPECT_EQ(s.shown_right()[k], -120.0f);
  auto before = s.shown_left();
  s.set_smoothing(true);  // jumps to the smoothed values at once
  EXPECT_NE(s.shown_left(), before);
  std::array<float, 256> flat;
  flat.fill(-30.0f);
  SpectrumAnalyzer::Levels out;
  // A weighted mean of equal values is that value, so a flat input also checks that the end bands
  // are normalised.
  SpectrumAnalyzer::smooth_bands(flat, s.centres(), out);
  for (float v : out) EXPECT_NEAR(v, -30.0f, 1e-4);
}

TEST(FxSpectrum, AnalysisIsSpreadOverTheNextPushesWhateverTheBlockSize) {
  const auto x = testing::pink_noise(8192, 0.5);
  SpectrumAnalyzer blocks, whole;
  blocks.set_enabled(true);
  whole.set_enabled(true);
  for (std::size_t i = 0; i < x.size(); i += 256) blocks.push(x.data() + i, 256);
  whole.push(x.data(), x.size());
  for (float v : blocks.shown_mid()) ASSERT_EQ(v, -120.0f) << "the hop only takes the frames";
  // Three further pushes (of any size, even none) transform mid and side and fill the bands.
  std::vector<float> quiet(256, 0.0f);
  // The quiet blocks add only 384 frames in all, too few for another hop, so both analysers still
  // work on the same frames.
  for (int i = 0; i < 3; ++i) {
    blocks.push(quiet.data(), quiet.size());
    whole.push(nullptr, 0);
  }
  EXPECT_NE(blocks.shown_mid()[100], -120.0f);
  EXPECT_EQ(blocks.shown_mid(), whole.shown_mid());
  EXPECT_EQ(blocks.shown_side(), whole.shown_side());
  EXPECT_EQ(blocks.shown_left(), whole.shown_left());
  EXPECT_EQ(blocks.shown_right(), whole.shown_right());
  // A step delay only moves the same result later.
  SpectrumAnalyzer later;
  later.set_enabled(true);
  later.set_step_delay(2);
  later.push(x.data(), x.size());
  // Two pushes use up the delay, the next two transform mid and side, and the fifth fills the
  // bands.
  for (int i = 0; i < 4; ++i) later.push(nullptr, 0);
  EXPECT_EQ(later.shown_mid()[100], -120.0f);
  later.push(nullptr, 0);
  EXPECT_EQ(later.shown_mid(), whole.shown_mid());
  // A reset drops an analysis under way.
  SpectrumAnalyzer dropped;
  dropped.set_enabled(true);
  dropped.push(x.data(), x.size());
  dropped.reset();
  // No analysis had completed, so the magnitudes are still zero; a level above the floor would
  // mean the pending frames survived the reset.
  dropped.update_bands(false);
  for (float v : dropped.shown_mid()) ASSERT_EQ(v, -120.0f);
}

}  // namespace
}  // namespace velmora::fx
