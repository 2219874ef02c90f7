/*
 * Checks sample decoding through real audio files written to a temporary folder and read back. The
 * cases cover channel layout and the mono mix, samples that are not finite, and WAV files shorter
 * than their header declares. The stereo decoder and the mono mix built on it are both exercised,
 * so errors and damage notes are also seen passing from one to the other.
 */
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
    // Values run from -0.25 to 0.25 in steps of a twelfth. The right channel is the exact negative
    // of the left, so the mix (v + -v) * 0.5 is exactly zero and can be compared without a
    // tolerance.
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
  // A mono file's single channel is copied to the right side.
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
    // One bad sample in 400 is enough to reject the file, and its index must appear in the error.
    x[123] = bad;
    ASSERT_TRUE(testing::write_mono(dir / "nf.wav", x, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    auto decoded = didod_decode_audio(dir / "nf.wav");
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error(), "non-finite sample value (NaN or infinity) at frame 123");
    // The mono mix passes the decoder's failure on instead of mixing.
    EXPECT_FALSE(releases_decode_audio(dir / "nf.wav"));
  }
}

TEST(ToolsDecode, TruncatedWavIsNamedAndDecodedAsFarAsItGoes) {
  TempFolder dir;
  // 1000 16-bit mono frames: a 44-byte header and 2000 bytes of data.
  ASSERT_TRUE(testing::write_mono(dir / "cut.wav", std::vector<float>(1000, 0.25f), 8000));
  // The sizes below depend on this layout: 44 + 1000 * 2 = 2044.
  ASSERT_EQ(std::filesystem::file_size(dir / "cut.wav"), 2044u);
  auto whole = didod_decode_audio(dir / "cut.wav");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->damage, std::nullopt);
  EXPECT_EQ(wav_truncation(dir / "cut.wav"), std::nullopt);

  // The header still declares 2000 data bytes but 1201 remain: 600 whole frames of two bytes, and
  // one odd byte that yields no sample.
  std::filesystem::resize_file(dir / "cut.wav", 44 + 1201);  // half a frame at the cut
  auto cut = releases_decode_audio(dir / "cut.wav");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->samples.size(), 600u);
  EXPECT_EQ(cut->damage, std::optional<std::string>("the file ends inside its audio data (1201 of 2000 bytes)"));

  // Other containers are left to the decoder.
  ASSERT_TRUE(testing::write_mono(dir / "m.aiff", std::vector<float>(500, 0.5f), 8000, SF_FORMAT_AIFF | SF_FORMAT_PCM_16));
  // An AIFF file does not start with a RIFF or RIFX tag, so the check gives up before looking at
  // chunks.
  EXPECT_EQ(wav_truncation(dir / "m.aiff"), std::nullopt);
}

}  // namespace
}  // namespace velmora::tools
