#include "tools/cyclescout/seamless_loop.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/common/test_support.hpp"
#include "tools/cyclescout/loop_ladder.hpp"
#include "tools/cyclescout/pitch_estimate.hpp"

namespace velmora::tools::cyclescout {
namespace {

constexpr int kRate = 22050;

// What playback makes of a loop: the sound up to the loop end, then the loop [s, e) again and
// again.
std::vector<float> played(std::span<const float> x, std::uint64_t s, std::uint64_t e, int passes) {
  std::vector<float> y(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(e));
  for (int p = 0; p < passes; ++p) y.insert(y.end(), x.begin() + static_cast<std::ptrdiff_t>(s), x.begin() + static_cast<std::ptrdiff_t>(e));
  return y;
}

// Largest sample-to-sample step (and change of step, a kink) within `radius` of each seam, over
// the largest of the played sound elsewhere; the larger of the two ratios. Above 1 the seam steps
// or bends further than the signal ever does by itself.
double seam_step_over_own(std::span<const float> y, std::uint64_t first_seam, std::uint64_t len, std::uint64_t radius) {
  double seam1 = 0.0, own1 = 0.0, seam2 = 0.0, own2 = 0.0;
  for (std::uint64_t i = 2; i < y.size(); ++i) {
    const double d1 = std::fabs(static_cast<double>(y[i]) - y[i - 1]);
    const double d2 = std::fabs(static_cast<double>(y[i]) - 2.0 * y[i - 1] + y[i - 2]);
    const bool near = i + radius >= first_seam && ((i + radius - first_seam) % len) <= 2 * radius;
    (near ? seam1 : own1) = std::max(near ? seam1 : own1, d1);
    (near ? seam2 : own2) = std::max(near ? seam2 : own2, d2);
  }
  return std::max(seam1 / own1, seam2 / own2);
}

// Peak-to-peak (dB) of the 20 ms level over the loop passes after the first.
double played_level_range_db(std::span<const float> y, std::uint64_t from) {
  const std::uint64_t block = kRate / 50;
  double lo = 1e9, hi = -1e9;
  for (std::uint64_t b = from; b + block <= y.size(); b += block) {
    double e = 0.0;
    for (std::uint64_t i = b; i < b + block; ++i) e += static_cast<double>(y[i]) * y[i];
    const double db = 10.0 * std::log10(e / static_cast<double>(block));
    lo = std::min(lo, db);
    hi = std::max(hi, db);
  }
  return hi - lo;
}

SeamBounds bounds_of(std::size_t n) {
  SeamBounds b;
  b.earliest_start = n * 15 / 100;
  b.latest_start = n / 2;
  b.latest_end = n * 90 / 100;
  b.min_len = kRate / 4;
  return b;
}

TEST(CyclescoutSeamless, NaiveSeamClicksTheFoundOneDoesNot) {
  // 441 Hz and 661.5 Hz: the sum repeats every 100 samples at 22050 Hz but crosses zero upwards at
  // more than one point of that cycle, so a loop between two upward crossings can join different
  // points of the waveform.
  const auto x = testing::tone(kRate, 2.0, 220.5, 0.4, [](double) { return 1.0; }, {0.0, 1.0, 0.8});
  auto crossing_from = [&](std::uint64_t p, auto ok) {
    while (!(is_upward_crossing(x, p) && ok(p))) ++p;
    return p;
  };
  const std::uint64_t naive_s = crossing_from(6600, [](std::uint64_t) { return true; });
  const std::uint64_t naive_e =
      crossing_from(31000, [&](std::uint64_t p) { return (p - naive_s) % 100 > 20 && (p - naive_s) % 100 < 80; });
  const auto naive = played(x, naive_s, naive_e, 3);
  EXPECT_GT(seam_step_over_own(naive, naive_e, naive_e - naive_s, 2), 1.2);
  EXPECT_FALSE(is_seamless(seam_quality({x}, kRate, naive_s, naive_e, seam_half_window(kRate, 100))));

  const auto loop = seamless_loop({x}, kRate, {naive_s, naive_e}, 100, bounds_of(x.size()));
  ASSERT_TRUE(loop);
  const auto [s, e] = *loop;
  EXPECT_EQ((e - s) % 100, 0u);
  EXPECT_GE(e - s, static_cast<std::uint64_t>(kRate / 4));
  EXPECT_LE(e, x.size() * 90 / 100);
  const auto good = played(x, s, e, 3);
  EXPECT_LE(seam_step_over_own(good, e, e - s, 2), 1.0 + 1e-6);
}

TEST(CyclescoutSeamless, LevelStepAtTheSeamWouldPumpSoItIsAvoided) {
  // A steady tone under a slow 3 dB swell: a loop whose ends sit at different points of the swell
  // repeats a level step, a sawtooth at the loop period.
  // Looping it without that step takes a whole swell period, with the swell already repeating
  // before the loop start.
  const auto x = testing::tone(kRate, 4.0, 441.0, 0.3, [](double t) { return std::pow(10.0, 1.5 * std::sin(2.0 * M_PI * t) / 20.0); });
  const std::uint64_t naive_s = 11000, naive_e = 38600;  // whole periods of 441 Hz (50 samples) apart
  const auto naive = seam_quality({x}, kRate, naive_s, naive_e, seam_half_window(kRate, 50));
  EXPECT_GT(naive.level_step_db, 1.0);
  EXPECT_FALSE(is_seamless(naive));

  const auto loop = seamless_loop({x}, kRate, {naive_s, naive_e}, 50, bounds_of(x.size()));
  ASSERT_TRUE(loop);
  const auto q = seam_quality({x}, kRate, loop->first, loop->second, seam_half_window(kRate, 50));
  EXPECT_LE(q.level_step_db, kMaxSeamLevelStepDb);
  // Played for several passes the level never runs further than the swell itself inside one
  // loop: no step accumulates.
  const auto y = played(x, loop->first, loop->second, 4);
  double inside = played_level_range_db(std::span<const float>(x).subspan(loop->first, loop->second - loop->first), 0);
  EXPECT_LE(played_level_range_db(y, loop->second), inside + 0.6);
}

TEST(CyclescoutSeamless, EveryChannelMustMatchNotJustTheirMix) {
  // The mix is a plain periodic tone; the channels also carry a part at an unrelated frequency in
  // opposite phase, which cancels in the mix but not in either channel.
  const auto a = testing::tone(kRate, 2.0, 441.0, 0.3);
  const auto b = testing::tone(kRate, 2.0, 99.225, 0.2);
  std::vector<float> left(a.size()), right(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    left[i] = a[i] + b[i];
    right[i] = a[i] - b[i];
  }
  const SampleChannels stereo = {left, right};
  const std::uint64_t half = seam_half_window(kRate, 50);
  // 441 Hz repeats every 50 samples; 5000 samples are 22.5 periods of 99.225 Hz.
  EXPECT_TRUE(is_seamless(seam_quality({a}, kRate, 6000, 11000, half)));
  EXPECT_FALSE(is_seamless(seam_quality(stereo, kRate, 6000, 11000, half)));

  const auto loop = seamless_loop(stereo, kRate, {6000, 11000}, 50, bounds_of(a.size()));
  ASSERT_TRUE(loop);
  for (const auto& ch : stereo) {
    const auto q = seam_quality({ch}, kRate, loop->first, loop->second, half);
    EXPECT_TRUE(is_seamless(q)) << q.mismatch << " " << q.step_ratio << " " << q.level_step_db;
  }
}

TEST(CyclescoutSeamless, SoundsThatNeverRepeatGetNoLoop) {
  // A glide never comes back to the same waveform; noise neither.
  std::vector<float> glide(2 * kRate), noise(2 * kRate);
  double phase = 0.0;
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < glide.size(); ++i) {
    phase += 2.0 * M_PI * (300.0 + 300.0 * static_cast<double>(i) / glide.size()) / kRate;
    glide[i] = static_cast<float>(0.5 * std::sin(phase));
    state = state * 1664525u + 1013904223u;
    noise[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  for (const auto* x : {&glide, &noise}) {
    EXPECT_FALSE(seamless_loop({*x}, kRate, {8000, 30000}, 0, bounds_of(x->size())));
  }
}

TEST(CyclescoutSeamless, LevelCourseIsMeasuredForLoopsStartingEarly) {
  // A 2 Hz tremolo of ±1.5 dB. A loop of whole tremolo periods repeats its level course; one of
  // 1.25 periods does not. Both start less than one loop length into the sound, which leaves the
  // stretch before the start short: the sound after the end completes the comparison.
  const auto x = testing::tone(kRate, 4.0, 441.0, 0.3, [](double t) { return std::pow(10.0, 1.5 * std::sin(4.0 * M_PI * t) / 20.0); });
  const std::uint64_t from = kRate / 2;
  struct Case {
    const char* name;
    std::uint64_t s, e;
    bool repeats;
  };
  const Case cases[] = {
      {"two periods", kRate * 3 / 4, kRate * 3 / 4 + kRate, true},
      {"two and a half periods", kRate * 3 / 4, kRate * 3 / 4 + kRate * 5 / 4, false},
      {"three periods", kRate * 3 / 4, kRate * 3 / 4 + kRate * 3 / 2, true},
  };
  for (const auto& c : cases) {
    const double db = level_course_db({x}, kRate, c.s, c.e, from);
    EXPECT_LT(db, 1e9) << c.name;
    EXPECT_EQ(db <= kMaxLevelCourseDb, c.repeats) << c.name << ": " << db;
  }
  // Nothing to compare: the stretch before starts at the loop start and the loop ends at the end.
  EXPECT_EQ(level_course_db({x}, kRate, kRate, x.size(), kRate), 1e9);
}

TEST(CyclescoutSeamless, QualityOfKnownSeams) {
  const auto x = testing::tone(kRate, 1.0, 441.0, 0.5);
  const std::uint64_t half = seam_half_window(kRate, 50);
  EXPECT_EQ(half, 221u);  // 10 ms at 22050 Hz is more than one 50-sample period
  struct Case {
    std::uint64_t s, e;
    double mismatch;
  };
  // Whole periods apart: identical; half a period: opposite; a window that does not fit: worst.
  for (const Case c : {Case{5000, 10000, 0.0}, Case{5000, 10025, 2.0}, Case{5000, 22000, 2.0}, Case{100, 10000, 2.0}}) {
    const auto q = seam_quality({x}, kRate, c.s, c.e, half);
    EXPECT_NEAR(q.mismatch, c.mismatch, 1e-3) << c.s << "-" << c.e;
  }
  // Silence on one channel with a step in it is a click however quiet.
  std::vector<float> quiet(x.size(), 0.0f);
  quiet[10000] = 1e-3f;
  EXPECT_GT(seam_quality({x, quiet}, kRate, 5000, 10000, half).step_ratio, kMaxSeamStepRatio);
}

}  // namespace
}  // namespace velmora::tools::cyclescout
