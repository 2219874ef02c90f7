/*
 * Checks the converter's output length and padding against worked-out values, its copy path, the
 * level of a tone and the refusal of wrong channel counts.
 */
#include "platform/resample.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora::platform::resample {
namespace {

std::vector<float> sine(std::size_t n, double hz, double rate) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * hz * i / rate));
  return v;
}

struct LengthCase {
  std::size_t frames;
  std::uint32_t from, to;
  std::size_t expected;
  std::size_t pad;
};

TEST(ResampleChannels, OutputLengthsAndPadding) {
  // The 44101-frame case lands on exactly 22050.5 and rounds up to 22051. 5000 frames at a third
  // of the rate give 1666.7, so 1667, with 3 - 1 = 2 zeros of padding.
  const LengthCase cases[] = {
      {44100, 44100, 22050, 22050, 1}, {44101, 44100, 22050, 22051, 1}, {1000, 48000, 44100, 919, 0},
      {100, 96000, 48000, 50, 1},      {10000, 96000, 44100, 4594, 1},  {5000, 48000, 16000, 1667, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frames << " " << c.from << "->" << c.to);
    EXPECT_EQ(expected_frames(c.frames, c.from, c.to), c.expected);
    EXPECT_EQ(pad_frames(c.from, c.to), c.pad);
    for (std::size_t ch : {1u, 2u}) {
      std::vector<std::vector<float>> in(ch, sine(c.frames, 440.0, c.from));
      auto out = resample_channels(in, c.from, c.to);
      ASSERT_TRUE(out.has_value()) << out.error();
      ASSERT_EQ(out->size(), ch);
      for (const auto& o : *out) EXPECT_EQ(o.size(), c.expected);
    }
  }
}

TEST(ResampleChannels, EqualRatesCopyCutToShorterChannel) {
  std::vector<std::vector<float>> in{{1, 2, 3, 4}, {5, 6, 7}};
  // A source rate of 0 and one equal to the target take the same copy path, which cuts both
  // channels to three frames.
  for (std::uint32_t from : {0u, 44100u}) {
    auto out = resample_channels(in, from, 44100);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0], (std::vector<float>{1, 2, 3}));
    EXPECT_EQ((*out)[1], (std::vector<float>{5, 6, 7}));
  }
}

TEST(ResampleChannels, KeepsAPassBandToneAtItsLevel) {
  // A 1 kHz tone at 96 kHz converted to 48 kHz keeps its amplitude (measured past the delay).
  auto out = resample_channels({sine(96000, 1000.0, 96000)}, 96000, 48000);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ((*out)[0].size(), 48000u);
  float peak = 0;
  // The window leaves out both ends, where the filter's start and finish could disturb the level.
  // At 48 samples per cycle the largest sample lies within about 0.2 % of the true peak, well
  // inside the tolerance.
  for (std::size_t i = 10000; i < 40000; ++i) peak = std::max(peak, std::fabs((*out)[0][i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(ResampleChannels, RejectsBadChannelCounts) {
  EXPECT_FALSE(resample_channels({}, 48000, 44100).has_value());
  EXPECT_FALSE(resample_channels({{1}, {1}, {1}}, 48000, 44100).has_value());
}

}  // namespace
}  // namespace velmora::platform::resample
