#include "platform/decode.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>

namespace velmora::platform::decode {
namespace {

namespace fs = std::filesystem;

class DecodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("velmora_decode_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::vector<float>& interleaved, int channels, int rate, int format) {
    const fs::path path = dir_ / name;
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (!f) return path;
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
    return path;
  }

  fs::path dir_;
};

// A byte stream over memory, standing in for a pack member.
class MemoryStream final : public core::ByteStream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<std::size_t> read(void* buffer, std::size_t size) override {
    const std::size_t n = std::min<std::size_t>(size, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  core::Result<std::uint64_t> seek(std::int64_t offset, core::SeekFrom whence) override {
    const std::int64_t base = whence == core::SeekFrom::Start ? 0
                              : whence == core::SeekFrom::Current ? static_cast<std::int64_t>(pos_)
                                                                  : static_cast<std::int64_t>(bytes_.size());
    if (base + offset < 0) return core::err("seek before start");
    pos_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(base + offset), bytes_.size());
    return pos_;
  }
  std::uint64_t position() const override { return pos_; }
  std::uint64_t length() const override { return bytes_.size(); }

 private:
  std::string bytes_;
  std::uint64_t pos_ = 0;
};

TEST_F(DecodeFiles, Mono16BitGivesValuesOver32768) {
  const std::vector<short> values = {0, 16384, -8192, 1000, -32768, 32767};
  const fs::path path = dir_ / "m.wav";
  SF_INFO info{};
  info.channels = 1;
  info.samplerate = 44100;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_short(f, values.data(), static_cast<sf_count_t>(values.size()));
  sf_close(f);
  auto pcm = decode_file(path, {.max_channels = 2});
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->sample_rate, 44100u);
  EXPECT_EQ(pcm->file_channels, 1u);
  ASSERT_EQ(pcm->planes.size(), 1u);
  ASSERT_EQ(pcm->frames(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(pcm->planes[0][i], values[i] / 32768.0f) << i;
}

TEST_F(DecodeFiles, KeepsFirstChannelsOfSixAndReadsThroughStreams) {
  std::vector<float> frames;
  for (int f = 0; f < 100; ++f)
    for (int c = 0; c < 6; ++c) frames.push_back(static_cast<float>(c + 1) / 8.0f);
  const fs::path path = write("six.flac", frames, 6, 22050, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  std::ifstream in(path, std::ios::binary);
  MemoryStream stream(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  auto pcm = decode_stream(stream, "flac", {.max_channels = 2});
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->file_channels, 6u);
  ASSERT_EQ(pcm->planes.size(), 2u);
  EXPECT_EQ(pcm->frames(), 100u);
  EXPECT_FLOAT_EQ(pcm->planes[0][50], 0.125f);
  EXPECT_FLOAT_EQ(pcm->planes[1][50], 0.25f);
}

TEST_F(DecodeFiles, ErrorTexts) {
  write("empty.wav", {}, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::ofstream(dir_ / "text.wav") << "this is not audio at all, just some words in a file";
  auto empty = decode_file(dir_ / "empty.wav");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no samples decoded");
  auto text = decode_file(dir_ / "text.wav");
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().empty());
  auto missing = decode_file(dir_ / "missing.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(DecodeFiles, FrameCapRefusesLongerFiles) {
  const fs::path path = write("long.wav", std::vector<float>(10000, 0.1f), 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  auto refused = decode_file(path, {.max_channels = 2, .max_frames = 9999});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many sample frames (more than 9999)");
  auto accepted = decode_file(path, {.max_channels = 2, .max_frames = 10000});
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->frames(), 10000u);
}

TEST_F(DecodeFiles, Mp3KeepsEncoderDelay) {
  SF_INFO probe{};
  probe.channels = 1;
  probe.samplerate = 44100;
  probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  if (!sf_format_check(&probe)) GTEST_SKIP() << "libsndfile cannot write MP3 here";
  std::vector<float> sine(44100);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 44100.0f);
  const fs::path path = write("tone.mp3", sine, 1, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  auto pcm = decode_file(path);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->sample_rate, 44100u);
  // Gapless trimming is off: the decoder's leading delay (at least 529 frames) stays in the signal.
  EXPECT_GE(pcm->frames(), sine.size() + 529);
  float early = 0.0f;
  for (std::size_t i = 0; i < 400; ++i) early = std::max(early, std::fabs(pcm->planes[0][i]));
  EXPECT_LT(early, 0.05f);
}

}  // namespace
}  // namespace velmora::platform::decode
