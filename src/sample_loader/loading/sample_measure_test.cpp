/*
 * Checks sample_file_kind against files written to a temporary directory. One test covers
 * containers whose headers give the frame count, one MP3 data without such a count, and one input
 * that has to fall back to the length-based estimate. Each expected SampleFileInfo lists frames,
 * float bytes, sample rate, stored channels and the measured flag, in that order.
 */
#include "sample_loader/loading/sample_measure.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

TEST(SampleMeasureHeaders, ContainersAreMeasuredFromTheirHeaders) {
  TempDir dir;
  struct Case {
    const char* file;
    int format;
    int channels;
    int rate;
    std::size_t frames;
    SampleFileInfo expected;
  };
  // Float bytes are frames x stored channels x 4, and more than two channels count as two: six.wav
  // gives 3000 x 2 x 4 = 24000, not 72000.
  const Case cases[] = {
      {"mono.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 22050, 5000, {5000, 20000, 22050, 1, true}},
      {"six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 6, 48000, 3000, {3000, 24000, 48000, 2, true}},
      {"st.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, 10000, {10000, 80000, 44100, 2, true}},
      // 90 s at 8 kHz counts as its first 60 s.
      {"long.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 720000, {480000, 1920000, 8000, 1, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path p = dir.path() / c.file;
    ASSERT_TRUE(write_audio(p, c.format, c.channels, c.rate, std::vector<float>(c.frames * c.channels, 0.25f)));
    EXPECT_EQ(sample_file_kind(p), c.expected);
  }
}

// MPEG-1 layer III frames of 160 kbit/s at 48 kHz (480 bytes each, no frame-count tag).
std::string mpeg_frames(std::size_t bytes, bool mono) {
  std::string frame(480, '\0');
  frame[0] = static_cast<char>(0xFF);
  frame[1] = static_cast<char>(0xFB);
  frame[2] = static_cast<char>(0xA4);
  frame[3] = static_cast<char>(mono ? 0xC0 : 0x00);
  std::string out;
  while (out.size() < bytes) out += frame;
  // Cuts the last frame so that the size is exact: 1000000 bytes are 2083 whole frames and 160
  // bytes of another.
  out.resize(bytes);
  return out;
}

TEST(SampleMeasureHeaders, Mp3WithoutFrameCountScalesTheFirstFrameToTheFileSize) {
  TempDir dir;
  write_text(dir.path() / "a.mp3", mpeg_frames(1000000, false));
  // 1000000 x 1152 / 480 frames, below the 2880000 of 60 s.
  EXPECT_EQ(sample_file_kind(dir.path() / "a.mp3"), (SampleFileInfo{2400000, 19200000, 48000, 2, true}));
  // 2000000 x 1152 / 480 = 4800000 frames, cut to 48000 x 60 = 2880000; mono then takes 4 bytes a
  // frame.
  write_text(dir.path() / "b.mp3", mpeg_frames(2000000, true));
  EXPECT_EQ(sample_file_kind(dir.path() / "b.mp3"), (SampleFileInfo{2880000, 11520000, 48000, 1, true}));
}

TEST(SampleMeasureEstimate, UnreadableFilesAreEstimatedFromTheirLength) {
  TempDir dir;
  write_text(dir.path() / "junk.wav", std::string(4000000, 'x'));
  EXPECT_EQ(sample_file_kind(dir.path() / "junk.wav"), (SampleFileInfo{1000000, 8000000, 44100, 2, false}));
  write_text(dir.path() / "big.flac", "not audio");
  // Grows the nine-byte file to 20000000 bytes, past the 10584000 from which the estimate stays at
  // 2646000 frames.
  ASSERT_EQ(::truncate((dir.path() / "big.flac").c_str(), 20000000), 0);
  EXPECT_EQ(sample_file_kind(dir.path() / "big.flac"), (SampleFileInfo{2646000, 21168000, 44100, 2, false}));
  write_text(dir.path() / "noise.mp3", std::string(8000, 'x'));
  EXPECT_EQ(sample_file_kind(dir.path() / "noise.mp3"), (SampleFileInfo{2000, 16000, 44100, 2, false}));
  // A damaged NCW header is estimated, not handed to the audio library.
  write_text(dir.path() / "bad.ncw", std::string(400, '\0'));
  EXPECT_EQ(sample_file_kind(dir.path() / "bad.ncw"), (SampleFileInfo{100, 800, 44100, 2, false}));
  // A missing file has length 0, yet the estimate still fills in its rate and channel count.
  EXPECT_EQ(sample_file_kind(dir.path() / "missing.wav"), (SampleFileInfo{0, 0, 44100, 2, false}));
}

}  // namespace
}  // namespace velmora::sample_loader::loading
