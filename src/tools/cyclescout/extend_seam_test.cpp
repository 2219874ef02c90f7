/*
 * Tests the seam score by hand-computed terms and the whole search on synthetic tones. The search
 * tests run fit_extend_tail first and pass its result on, so they cover the fit and the search
 * together.
 */
#include "tools/cyclescout/extend_seam.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/common/test_support.hpp"
#include "tools/cyclescout/tail_fit.hpp"

namespace velmora::tools::cyclescout {
namespace {

using testing::tone;
constexpr int kRate = 22050;

// A note whose partials all lose `db_per_s` decibels per second.
std::vector<float> decaying_note(double seconds, double db_per_s, double hz = 440.0) {
  // Decibels of amplitude, hence the division by 20: at 6 dB per second the level about halves
  // each second.
  return tone(kRate, seconds, hz, 0.5, [db_per_s](double t) { return std::pow(10.0, -db_per_s * t / 20.0); },
              {1.0, 0.5, 0.3, 0.2});
}

TEST(CyclescoutExtendSeam, ScoreTerms) {
  TailFit fit;
  fit.sample_rate = 48000;
  fit.analysis_end = 96000;
  fit.fit_window = 48000;
  LoopMeasurement m;
  // The end lies 0.1 s before analysis_end, which costs 16 * 0.1 = 1.6; the start sits exactly
  // where the fit window begins and adds nothing.
  const std::uint64_t e = fit.analysis_end - 4800, s = fit.analysis_end - fit.fit_window;
  const SeamScore sc = score_seam(fit, m, s, e, 1.0);
  EXPECT_NEAR(sc.early, 1.6, 1e-9);
  EXPECT_NEAR(sc.length, 2.0 * std::log2(48000.0 / 43200.0), 1e-9);  // a little shorter than W
  // Half the window is one halving, so 2.0; the equal and longer loops below cost 0.
  EXPECT_NEAR(score_seam(fit, m, e - 24000, e, 1.0).length, 2.0, 1e-9);
  EXPECT_EQ(score_seam(fit, m, e - 48000, e, 1.0).length, 0.0);
  EXPECT_EQ(score_seam(fit, m, e - 60000, e, 1.0).length, 0.0);
  EXPECT_NEAR(score_seam(fit, m, s, e, 0.5).corr, 6.0, 1e-9);
}

TEST(CyclescoutExtendSeam, LoopsTheDecayingTail) {
  const auto x = decaying_note(2.0, 6.0);
  auto fit = fit_extend_tail(x, kRate, 69, std::nullopt, std::nullopt);
  ASSERT_TRUE(fit);
  const auto r = search_extend_seam(fit, "069.wav", 69, x.size());
  ASSERT_EQ(r.status, LoopStatus::Extend);
  ASSERT_TRUE(r.result);
  const ExtendResult& ex = *r.result;
  EXPECT_GE(ex.start, fit->spectrum_start);
  EXPECT_LE(ex.end, fit->analysis_end);
  EXPECT_GE(ex.end - ex.start, fit->min_loop_len);
  const double seconds = static_cast<double>(ex.end - ex.start) / kRate;
  // The decay per pass grows with the loop: one of 0.5 s should lose about 3 dB.
  EXPECT_NEAR(ex.loop_decay_db, -std::max(6.0 * seconds, seconds), 0.5);
  EXPECT_TRUE(ex.crossfade_on);
  // The audio after the loop end must not be the limiting term here.
  EXPECT_EQ(ex.crossfade, std::min<std::uint64_t>(fit->span_100ms, ex.end - ex.start));

  // A failed fit returns before any audio is touched, so the name, note and length passed here do
  // not matter.
  const tl::expected<TailFit, TailFitFailure> failed = tl::unexpected(TailFitFailure::NoFundamental);
  EXPECT_EQ(search_extend_seam(failed, "x", 69, 1).status, LoopStatus::ExtendNoFundamental);
  const tl::expected<TailFit, TailFitFailure> short_fit = tl::unexpected(TailFitFailure::TailTooShort);
  EXPECT_EQ(search_extend_seam(short_fit, "x", 69, 1).status, LoopStatus::ExtendFail);
}

TEST(CyclescoutExtendSeam, GlidingPitchFindsNoSeam) {
  // The pitch rises 400 -> 500 Hz over 2 s: every pair of windows a minimum loop apart differs by
  // more than 35 cents.
  const std::size_t n = 2 * kRate;
  std::vector<float> x(n);
  double phase = 0.3;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The phase is summed sample by sample so that the pitch really is 400 + 50t. Multiplying that
    // frequency by t inside the sine would glide twice as fast.
    phase += 2.0 * M_PI * (400.0 + 50.0 * t) / kRate;
    x[i] = static_cast<float>(0.5 * std::pow(10.0, -3.0 * t / 20.0) * std::sin(phase));
  }
  auto fit = fit_extend_tail(x, kRate, 69, std::nullopt, std::nullopt);
  ASSERT_TRUE(fit);
  // This status also shows that no pair was counted as antiphase, which would have given
  // ExtendFail.
  EXPECT_EQ(search_extend_seam(fit, "glide.wav", 69, n).status, LoopStatus::ExtendNoFundamental);
}

}  // namespace
}  // namespace velmora::tools::cyclescout
