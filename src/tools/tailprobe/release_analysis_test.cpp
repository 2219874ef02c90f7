#include "tools/tailprobe/release_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/common/test_support.hpp"

namespace velmora::tools::tailprobe {
namespace {

using testing::tone;
constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 2400;  // 50 ms

// Full level for `hold` seconds, then a fall of `db_per_block` per 50 ms to -80 dB, then `silence` s.
std::vector<float> held_then_released(double hold, double db_per_block, double silence = 0.0) {
  const double fall_s = 80.0 / db_per_block * 0.05;
  return tone(kRate, hold + fall_s + silence, 440.0, 0.5, [=](double t) {
    if (t < hold) return 1.0;
    if (t > hold + fall_s) return 0.0;
    return std::pow(10.0, -db_per_block * (t - hold) / 0.05 / 20.0);
  });
}

TEST(TailprobeRelease, StatusesAndTrims) {
  struct Case {
    const char* name;
    std::vector<float> x;
    std::optional<std::string> status;
    bool has_start_trim;
    bool has_end_trim;
  };
  std::vector<float> short_tone(static_cast<std::size_t>(0.19 * kRate), 0.0f);
  const auto t = tone(kRate, 0.15, 440.0, 0.5);
  std::copy(t.begin(), t.end(), short_tone.begin());
  const Case cases[] = {
      {"silence", std::vector<float>(static_cast<std::size_t>(0.25 * kRate), 0.0f), "hard_end", false, false},
      // The tones start loud at frame 0 (sin 0.3 rad): no start trim.
      {"0.15 s active", short_tone, "too_short", false, true},
      {"steady tone", tone(kRate, 1.0, 440.0, 0.5), "hard_end", false, true},
      // The fall continues below the active-end threshold for more than 5 ms.
      {"quick release", held_then_released(1.5, 12.0), std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    const auto r = analyse_release_sample(c.x, kRate, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.release_point.has_value(), !c.status.has_value()) << c.name;
    EXPECT_EQ(r.start_trim.has_value(), c.has_start_trim) << c.name;
    EXPECT_EQ(r.end_trim.has_value(), c.has_end_trim) << c.name;
    EXPECT_EQ(r.length, c.x.size()) << c.name;
  }
}

TEST(TailprobeRelease, ReleasePointAtTheDrop) {
  // The level falls 12 dB per block from 1.5 s: the release point is the start of the first of the
  // two blocks before the first block more than 8 dB below them.
  const auto x = held_then_released(1.5, 12.0);
  const auto r = analyse_release_sample(x, kRate, std::nullopt);
  ASSERT_TRUE(r.release_point);
  const std::uint32_t hold_block = static_cast<std::uint32_t>(1.5 * kRate) / kBlock;
  EXPECT_GE(*r.release_point, (hold_block - 1) * kBlock);
  EXPECT_LE(*r.release_point, (hold_block + 1) * kBlock);
  EXPECT_FALSE(r.fallback);
  EXPECT_NEAR(r.peak, 0.5f, 0.01f);
  // A loop end past the drop moves the search later: what is left holds no drop.
  const auto after = analyse_release_sample(x, kRate, static_cast<std::uint32_t>(1.9 * kRate));
  EXPECT_NE(after.release_point, r.release_point);
}

TEST(TailprobeRelease, GradualReleaseAfterAnAttackSitsAtTheNoteOff) {
  // An attack at full level falling to a sustain 10 dB lower (with a slow wobble), a note-off at
  // 2 s, releases of 10 to 120 dB/s and the digital silence renderers leave after them.
  // The slowest take seconds to fall: a search of the last second alone lands deep inside them.
  for (const double db_per_s : {10.0, 15.0, 30.0, 60.0, 120.0}) {
    const double fall_s = 80.0 / db_per_s;
    const auto x = tone(kRate, 2.0 + fall_s + 2.0, 440.0, 0.8, [=](double t) {
      const double attack = t < 0.3 ? 1.0 - t / 0.3 * (1.0 - 0.316) : 0.316;
      const double wob = std::pow(10.0, 1.5 * std::sin(2.0 * M_PI * 1.3 * t) / 20.0);
      if (t < 2.0) return attack * wob;
      if (t > 2.0 + fall_s) return 0.0;
      return 0.316 * wob * std::pow(10.0, -db_per_s * (t - 2.0) / 20.0);
    });
    const auto r = analyse_release_sample(x, kRate, std::nullopt);
    ASSERT_TRUE(r.release_point) << db_per_s << " " << r.status.value_or("");
    EXPECT_FALSE(r.fallback) << db_per_s;
    // The wobble's 1.5 dB hides where a slow fall begins by up to 1.5 dB of that fall.
    EXPECT_NEAR(static_cast<double>(*r.release_point) / kRate, 2.0, std::max(0.1, 1.5 / db_per_s)) << db_per_s;
  }
}

TEST(TailprobeRelease, TrimRules) {
  // Leading silence up to frame 480; a natural decay followed by 10 ms of silence.
  std::vector<float> x(480, 0.0f);
  const auto body = tone(kRate, 1.0, 440.0, 0.5, [](double t) { return std::exp(-8.0 * t); });
  x.insert(x.end(), body.begin(), body.end());
  x.insert(x.end(), 480, 0.0f);
  const auto r = analyse_release_sample(x, kRate, std::nullopt);
  EXPECT_EQ(r.start_trim, std::optional<std::uint32_t>(480));
  ASSERT_TRUE(r.end_trim);
  EXPECT_LT(*r.end_trim, x.size() - 480);
  EXPECT_FALSE(is_hard_end(x, kRate).first);

  // Cut while loud: the end trim is the active end even with nothing after it.
  const auto cut = tone(kRate, 1.0, 440.0, 0.5);
  const auto [abrupt, g] = is_hard_end(cut, kRate);
  EXPECT_TRUE(abrupt);
  const auto rc = analyse_release_sample(cut, kRate, std::nullopt);
  EXPECT_EQ(rc.end_trim, std::optional<std::uint32_t>(static_cast<std::uint32_t>(g)));
  EXPECT_EQ(start_trim_of(cut), std::nullopt);  // loud from frame 0 (sin 0.3 rad)
}

TEST(TailprobeRelease, WalkBackToLevel) {
  const std::vector<float> levels = {1.0f, 1.0f, 0.5f, 0.52f, 0.1f};
  const float ref = 0.0f;  // dB of 1.0
  EXPECT_EQ(walk_back_to_level(levels, 0, 5, ref), std::optional<std::size_t>(3));  // -5.7 dB is within 6
  EXPECT_EQ(walk_back_to_level(levels, 0, 3, ref), std::optional<std::size_t>(1));  // exactly -6.02 dB is not
  EXPECT_EQ(walk_back_to_level(levels, 4, 5, ref), std::nullopt);
}

}  // namespace
}  // namespace velmora::tools::tailprobe
