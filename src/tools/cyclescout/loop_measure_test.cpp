#include "tools/cyclescout/loop_measure.hpp"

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
  return tone(kRate, seconds, hz, 0.5, [db_per_s](double t) { return std::pow(10.0, -db_per_s * t / 20.0); },
              {1.0, 0.5, 0.3, 0.2});
}

TEST(CyclescoutLoopMeasure, DecayPerPassFollowsTheRecording) {
  struct Case {
    double seconds, db_per_s, a_s, b_s, expected;
  };
  const Case cases[] = {
      {2.0, 6.0, 0.7, 1.7, -6.0},    // a one-second loop of a note losing 6 dB per second
      {3.5, 0.75, 1.0, 3.0, -2.0},   // 1.5 dB per pass is below the floor of 1 dB per second of loop
  };
  for (const auto& c : cases) {
    const auto x = decaying_note(c.seconds, c.db_per_s);
    auto fit = fit_extend_tail(x, kRate, 69, std::nullopt, std::nullopt);
    ASSERT_TRUE(fit);
    const auto a = static_cast<std::uint64_t>(c.a_s * kRate), b = static_cast<std::uint64_t>(c.b_s * kRate);
    auto m = measure_loop(*fit, a, b);
    ASSERT_TRUE(m) << c.db_per_s;
    EXPECT_NEAR(m->loop_decay_db, c.expected, 0.3) << c.db_per_s;
    EXPECT_NEAR(m->ref_hz, 440.0, 22050.0 / 4096);
    EXPECT_FALSE(m->fundamental_dips);
    EXPECT_TRUE(m->dips.empty());
    EXPECT_TRUE(m->lpf_hz.has_value());
  }
}

TEST(CyclescoutLoopMeasure, UnmeasurableLoops) {
  const auto x = decaying_note(2.0, 6.0);
  auto fit = fit_extend_tail(x, kRate, 69, std::nullopt, std::nullopt);
  ASSERT_TRUE(fit);
  const std::uint64_t n = x.size();
  EXPECT_TRUE(measure_loop(*fit, n - 20000, n));
  EXPECT_FALSE(measure_loop(*fit, n - 20000, n + 1));
  EXPECT_FALSE(measure_loop(*fit, 20000, 20000));
}

}  // namespace
}  // namespace velmora::tools::cyclescout
