/*
 * Checks each routine on signals whose answer is known beforehand: a sine of exact period,
 * silence, noise followed by a tone, a hand-written crossing pattern and a constant level. Several
 * inputs sit right at a length limit.
 */
#include "tools/cyclescout/pitch_estimate.hpp"

#include <gtest/gtest.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools::cyclescout {
namespace {

using testing::tone;

// Without the hint the lags also cover 100 and 150, where the sine matches itself again, yet 50
// must win. One lag off would give 432 or 450 Hz, outside the tolerance.
TEST(CyclescoutPitch, EstimatesSineWithAndWithoutHint) {
  const auto x = tone(22050, 0.05, 441.0, 0.5);  // period 50 samples
  for (std::optional<std::uint64_t> hint : {std::optional<std::uint64_t>(50), std::optional<std::uint64_t>()}) {
    auto p = estimate_pitch(x, 22050, hint);
    ASSERT_TRUE(p);
    EXPECT_NEAR(*p, 441.0f, 1.0f);
  }
}

TEST(CyclescoutPitch, NoPitchCases) {
  const auto sine = tone(22050, 0.05, 441.0, 0.5);
  EXPECT_FALSE(estimate_pitch(std::span<const float>(sine).first(31), 22050, std::nullopt));
  const std::vector<float> silence(1000, 0.0f);
  EXPECT_FALSE(estimate_pitch(silence, 22050, std::nullopt));
  EXPECT_FALSE(estimate_pitch(sine, 22050, std::uint64_t{2}));  // lag range 2..3 is too narrow
}

TEST(CyclescoutPitch, StableRegion) {
  // Fewer than 10 windows: the whole signal.
  const std::vector<float> short_one(5291, 0.1f);
  // Nine windows: (5291 - 1323) / 441 + 1 in whole numbers; one more sample would make ten.
  const auto whole = stable_pitch_region(short_one, 44100, std::nullopt);
  EXPECT_EQ(whole.first, 0u);
  EXPECT_EQ(whole.second, 5291u);
  // Noise first, a steady tone after: the region starts where the tone does.
  std::vector<float> x(22050, 0.0f);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < 11025; ++i) {
    // Unsigned wraparound makes the noise repeatable; the top 24 bits scale to -0.5 up to just
    // under 0.5.
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  const auto t = tone(22050, 0.5, 441.0, 0.5);
  std::copy(t.begin(), t.end(), x.begin() + 11025);
  auto [start, end] = stable_pitch_region(x, 22050, std::uint64_t{50});
  // Three hops of slack, as windows across the boundary mix noise and tone.
  EXPECT_NEAR(static_cast<double>(start), 11025.0, 3 * 221.0);
  EXPECT_EQ(end, x.size());
}

TEST(CyclescoutPitch, UpwardZeroCrossings) {
  const std::vector<float> x = {-1, 1, -1, 1, -1, -1, 1, 1, -1, 1};  // crossings at 1, 3, 6, 9
  struct Case {
    std::uint64_t from, gap;
    std::size_t count;
    std::vector<std::uint64_t> expected;
  };
  // With gap 3, 9 - 6 and 6 - 3 just pass, while 3 - 1 = 2 drops the crossing at 1.
  const Case cases[] = {
      {100, 1, 10, {9, 6, 3, 1}}, {9, 1, 1, {9}}, {8, 1, 10, {6, 3, 1}}, {100, 3, 10, {9, 6, 3}}, {0, 1, 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(upward_zero_crossings(x, c.from, c.gap, c.count), c.expected) << c.from;
}

// A block is 1000 samples here: the 1001st is left over, and 999 fill none.
TEST(CyclescoutPitch, RmsBlocks) {
  const std::vector<float> x(1001, 0.5f);
  const auto blocks = rms_blocks(x, 50000);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FLOAT_EQ(blocks[0], 0.5f);
  EXPECT_TRUE(rms_blocks(std::span<const float>(x).first(999), 50000).empty());
}

}  // namespace
}  // namespace velmora::tools::cyclescout
