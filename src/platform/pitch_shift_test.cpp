/*
 * Feeds 440 Hz sines through the offline shifter and measures the pitch that comes out, then
 * checks that malformed input is refused.
 */
#include "platform/pitch_shift.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::platform::pitch_shift {
namespace {

/// Frequency from the count of upward zero crossings over the middle half of a channel.
double frequency(const std::vector<float>& inter, std::uint32_t channels, std::uint32_t rate) {
  const std::size_t frames = inter.size() / channels;
  // The middle half keeps the start and the end, where padding may lie, out of the count. With
  // 48000 frames it spans 12000 to 36000, half a second at 48 kHz, so 440 Hz gives about 220
  // crossings and one miscount shifts the result by 2 Hz.
  const std::size_t a = frames / 4, b = frames * 3 / 4;
  std::size_t ups = 0;
  for (std::size_t i = a + 1; i < b; ++i) {
    if (inter[(i - 1) * channels] < 0 && inter[i * channels] >= 0) ++ups;
  }
  return static_cast<double>(ups) * rate / static_cast<double>(b - a);
}

TEST(PitchShiftOffline, ShiftsPitchAndFillsExactOutputLength) {
  auto shifter = make_offline_shifter();
  EXPECT_EQ(shifter->backend_name(), "rubberband-r3");
  const std::uint32_t rate = 48000;
  struct Case {
    std::uint32_t channels;
    double semitones;
    std::size_t out_frames;
  };
  // The last case also shortens the sound, so it shows that the pitch, about 659 Hz, does not
  // depend on the stretch.
  const Case cases[] = {{1, 12.0, 48000}, {2, -12.0, 48000}, {1, 7.0, 40000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.semitones);
    std::vector<float> in(48000 * c.channels);
    for (std::size_t i = 0; i < 48000; ++i) {
      for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
        in[i * c.channels + ch] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * i / rate));
      }
    }
    // The 99 marks samples that the shifter leaves unwritten: they fail the limit of 2 below.
    std::vector<float> out(c.out_frames * c.channels, 99.0f);
    ASSERT_TRUE(shifter->process(in, out, c.channels, rate, c.semitones));
    for (float v : out) ASSERT_LT(std::fabs(v), 2.0f);
    EXPECT_NEAR(frequency(out, c.channels, rate), 440.0 * std::pow(2.0, c.semitones / 12.0), 15.0);
  }
}

TEST(PitchShiftOffline, RefusesInconsistentBuffers) {
  auto shifter = make_offline_shifter();
  // 101 samples cannot form whole stereo frames.
  std::vector<float> in(101), out(100);
  EXPECT_FALSE(shifter->process(in, out, 2, 48000, 3.0));
  std::vector<float> empty;
  EXPECT_FALSE(shifter->process(empty, out, 1, 48000, 3.0));
  EXPECT_FALSE(shifter->process(out, out, 1, 0, 3.0));
}

}  // namespace
}  // namespace velmora::platform::pitch_shift
