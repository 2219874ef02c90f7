#include "tools/common/decode_audio.hpp"

#include <gtest/gtest.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools {
namespace {

using testing::TempFolder;

TEST(ToolsDecode, ChannelsAndMonoMix) {
  TempFolder dir;
  std::vector<float> stereo;
  for (int i = 0; i < 1000; ++i) {
    const float v = 0.25f * static_cast<float>((i % 7) - 3) / 3.0f;
    stereo.insert(stereo.end(), {v, -v});
  }
  ASSERT_TRUE(testing::write_audio(dir / "s.wav", stereo, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  ASSERT_TRUE(testing::write_mono(dir / "m.aiff", std::vector<float>(500, 0.5f), 8000, SF_FORMAT_AIFF | SF_FORMAT_PCM_24));

  auto mixed = releases_decode_audio(dir / "s.wav");
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed->samples, std::vector<float>(1000, 0.0f));
  EXPECT_EQ(mixed->sample_rate, 44100u);

  auto mono = didod_decode_audio(dir / "m.aiff");
  ASSERT_TRUE(mono) << mono.error();
  EXPECT_EQ(mono->left.size(), 500u);
  EXPECT_EQ(mono->left, mono->right);
  EXPECT_EQ(mono->sample_rate, 8000u);

  auto missing = didod_decode_audio(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ToolsDecode, NonFiniteSampleIsADecodeFailure) {
  TempFolder dir;
  for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
    std::vector<float> x(400, 0.25f);
    x[123] = bad;
    ASSERT_TRUE(testing::write_mono(dir / "nf.wav", x, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    auto decoded = didod_decode_audio(dir / "nf.wav");
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error(), "non-finite sample value (NaN or infinity) at frame 123");
    EXPECT_FALSE(releases_decode_audio(dir / "nf.wav"));
  }
}

}  // namespace
}  // namespace velmora::tools
