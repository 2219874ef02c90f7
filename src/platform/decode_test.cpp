#include "platform/decode.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

TEST_F(DecodeFiles, ProbeAndDecodeReportTheSourceFormat) {
  struct Case {
    const char* name;
    int format;
    SourceFormat expected;
  };
  const Case cases[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, SourceFormat::PcmU8},
      {"s8.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_S8, SourceFormat::PcmS8},
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, SourceFormat::Pcm16},
      {"s24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, SourceFormat::Pcm24},
      {"s32.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, SourceFormat::Pcm32},
      {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, SourceFormat::Float},
      {"f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, SourceFormat::Double},
      {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, SourceFormat::Companded},
      {"v.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, SourceFormat::Vorbis},
  };
  std::vector<float> frames(2 * 3000);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write(c.name, frames, 2, 32000, c.format);
    auto info = probe_file(path);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->source_format, c.expected);
    EXPECT_EQ(info->sample_rate, 32000u);
    EXPECT_EQ(info->channels, 2u);
    ASSERT_TRUE(info->frames.has_value());
    EXPECT_EQ(*info->frames, 3000u);
    auto pcm = decode_file(path);
    ASSERT_TRUE(pcm) << pcm.error();
    EXPECT_EQ(pcm->source_format, c.expected);
    EXPECT_EQ(pcm->frames(), 3000u);
    EXPECT_FALSE(pcm->truncated);
  }
  std::ofstream(dir_ / "text.wav") << "this is not audio at all, just some words in a file";
  EXPECT_FALSE(probe_file(dir_ / "text.wav"));
  EXPECT_FALSE(probe_file(dir_ / "missing.flac"));
}

TEST_F(DecodeFiles, StopLimitKeepsTheFirstFramesAndTellsWhetherMoreFollowed) {
  std::vector<float> mono(10000), stereo(20000);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i % 100) / 128.0f;
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(i % 50) / 64.0f - 0.4f;
  const fs::path m = write("m.wav", mono, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const fs::path s = write("s.flac", stereo, 2, 8000, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  struct Case {
    std::uint64_t frames;
    std::uint32_t seconds;
    std::uint64_t expected;
    bool truncated;
  };
  const Case cases[] = {{4000, 0, 4000, true}, {9999, 0, 9999, true},  {10000, 0, 10000, false},
                        {20000, 0, 10000, false}, {0, 1, 8000, true}, {5000, 1, 5000, true},
                        {0, 2, 10000, false}};
  for (const fs::path& path : {m, s}) {
    auto whole = decode_file(path);
    ASSERT_TRUE(whole) << whole.error();
    for (const auto& c : cases) {
      SCOPED_TRACE(path.filename().string() + " " + std::to_string(c.frames) + "/" + std::to_string(c.seconds));
      auto pcm = decode_file(path, {.max_channels = 2, .stop_after_frames = c.frames, .stop_after_seconds = c.seconds});
      ASSERT_TRUE(pcm) << pcm.error();
      EXPECT_EQ(pcm->frames(), c.expected);
      EXPECT_EQ(pcm->truncated, c.truncated);
      for (std::size_t p = 0; p < pcm->planes.size(); ++p) {
        ASSERT_EQ(pcm->planes[p].size(), c.expected);
        EXPECT_TRUE(std::equal(pcm->planes[p].begin(), pcm->planes[p].end(), whole->planes[p].begin()));
      }
    }
  }
  // The whole-file cap still refuses; a stop limit below it keeps the decode within the cap.
  EXPECT_FALSE(decode_file(m, {.max_channels = 2, .max_frames = 5000}));
  auto capped = decode_file(m, {.max_channels = 2, .max_frames = 5000, .stop_after_frames = 5000});
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->frames(), 5000u);
}

class DecodeMp3 : public DecodeFiles {
 protected:
  void SetUp() override {
    DecodeFiles::SetUp();
    SF_INFO probe{};
    probe.channels = 1;
    probe.samplerate = 44100;
    probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (!sf_format_check(&probe)) GTEST_SKIP() << "libsndfile cannot write MP3 here";
  }
  std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(DecodeMp3, ProbeReadsTheFrameCountTagOrTheFirstFrame) {
  std::vector<float> sine(2 * 30000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(0.05f * static_cast<float>(i / 2));
  const fs::path path = write("tone.mp3", sine, 2, 48000, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  auto pcm = decode_file(path);
  ASSERT_TRUE(pcm) << pcm.error();
  EXPECT_EQ(pcm->source_format, SourceFormat::Mp3);
  auto info = probe_file(path);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->source_format, SourceFormat::Mp3);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 2u);
  ASSERT_TRUE(info->frames.has_value()) << "the encoder writes a frame-count tag";
  EXPECT_EQ(*info->frames, pcm->frames());
  EXPECT_EQ(info->first_packet_frames, 1152u);

  // Without the tag frame (and behind an ID3v2 tag) the first audio frame is reported instead.
  std::string bytes = read_all(path);
  const std::size_t first = bytes.find("\xFF\xFB");
  ASSERT_NE(first, std::string::npos);
  const std::size_t tag_frame = bytes.find("\xFF\xFB", first + 4);
  ASSERT_NE(tag_frame, std::string::npos);
  std::string id3("ID3\x03\x00\x00\x00\x00\x00\x05", 10);
  id3 += std::string(5, '\0');
  MemoryStream untagged(id3 + bytes.substr(tag_frame));
  auto plain = probe_stream(untagged, "MP3");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->frames.has_value());
  EXPECT_EQ(plain->sample_rate, 48000u);
  EXPECT_EQ(plain->first_packet_frames, 1152u);
  EXPECT_GE(plain->first_packet_bytes, 96u);
  EXPECT_LE(plain->first_packet_bytes, 1441u);

  MemoryStream junk(std::string(5000, 'x'));
  auto none = probe_stream(junk, "mp3");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no MPEG audio frame found");
}

TEST_F(DecodeMp3, StopLimitEndsTheDecodeEarly) {
  std::vector<float> sine(44100);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  const fs::path path = write("tone.mp3", sine, 1, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  auto whole = decode_file(path);
  ASSERT_TRUE(whole) << whole.error();
  auto part = decode_file(path, {.max_channels = 2, .stop_after_frames = 20000});
  ASSERT_TRUE(part) << part.error();
  EXPECT_TRUE(part->truncated);
  ASSERT_EQ(part->frames(), 20000u);
  EXPECT_TRUE(std::equal(part->planes[0].begin(), part->planes[0].end(), whole->planes[0].begin()));
  auto all = decode_file(path, {.max_channels = 2, .stop_after_frames = whole->frames()});
  ASSERT_TRUE(all) << all.error();
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(all->frames(), whole->frames());
}

}  // namespace
}  // namespace velmora::platform::decode
