/*
 * Checks the decoder wrapper against audio files that libsndfile writes into a temporary directory
 * and against byte strings built or edited in memory. A test typically writes a known signal,
 * decodes it from a path or a byte stream, and compares frames, format, truncation flag or error
 * text with the written values, a full decode or libsndfile's own read. Chunked decodes go through
 * small sinks that gather what they receive, so their result can be compared the same way. The
 * fixture makes a new directory before a test and deletes it afterwards. Tests that need an MP3
 * file are skipped where libsndfile cannot write one.
 */
#include "platform/decode.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace velmora::platform::decode {
namespace {

namespace fs = std::filesystem;

// Holds the temporary directory and the file writer shared by the tests. Files live only as long
// as one test, so a test cannot rely on files from another.
class DecodeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process and the process id separates test binaries
    // running at the same time; with only one of them, two tests could share a directory and
    // delete each other's files.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() / ("velmora_decode_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  // Also runs when a derived SetUp skips the test, so a directory made before the skip is still
  // removed.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes samples in `format` and returns the path. The sample count is divided by `channels`, so
  // the vector should hold whole frames; an empty vector gives a valid header with no audio. A
  // failed open is recorded as a test failure but still returns the path, because an ASSERT macro
  // can only be used in a function returning void.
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
    // Closing completes the header with the final lengths, so the file must not be read before
    // this point.
    sf_close(f);
    return path;
  }

  fs::path dir_;
};

// A byte stream over memory, standing in for a pack member.
class MemoryStream final : public core::ByteStream {
 public:
  // Takes ownership of the bytes, so the stream does not depend on the caller's string. A
  // `std::string` carries zero bytes as well, which binary audio needs.
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  core::Result<std::size_t> read(void* buffer, std::size_t size) override {
    // `pos_` never exceeds the size, as `seek` clamps it, so this unsigned subtraction cannot
    // wrap. Near the end the read is short, and at the end it returns 0.
    const std::size_t n = std::min<std::size_t>(size, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  core::Result<std::uint64_t> seek(std::int64_t offset, core::SeekFrom whence) override {
    // The base is signed so that negative offsets work from the current position and the end. For
    // a 100-byte stream, End with -8 lands on 92.
    const std::int64_t base = whence == core::SeekFrom::Start ? 0
                              : whence == core::SeekFrom::Current ? static_cast<std::int64_t>(pos_)
                                                                  : static_cast<std::int64_t>(bytes_.size());
    // A target before the start is an error and leaves the position as it was, while a target past
    // the end is clamped: Start with 150 in a 100-byte stream gives 100.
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

// Writes the integers directly instead of through `write`, so no float-to-integer rounding enters
// the input. The extremes show the scale: -32768 becomes exactly -1.0 and 32767 becomes
// 32767/32768, just below 1. A mono file also yields one plane although two channels are allowed.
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
  // Channel c holds (c + 1) / 8 in all frames, so a plane's value names the channel it came from.
  // The two kept channels are 0.125 and 0.25, or 4096 and 8192 over 32768, which 16-bit storage
  // can hold exactly.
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

// Covers three different failures: a well-formed file with no frames, bytes that are no container,
// and a path that does not exist. The text for the second comes from the library, so only its
// presence is checked.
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

// The cap is inclusive: 10000 frames pass a cap of 10000 and fail one of 9999, with the cap itself
// quoted in the message.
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
  // MP3 writing is an optional part of a libsndfile build, so its absence skips the test instead
  // of failing it.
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
  // The first 400 samples lie inside the 529-frame delay, so they should be near silence, while
  // the sine has a peak of 0.5. If the delay were trimmed, the tone would reach this range and
  // break the 0.05 limit.
  for (std::size_t i = 0; i < 400; ++i) early = std::max(early, std::fabs(pcm->planes[0][i]));
  EXPECT_LT(early, 0.05f);
}

TEST_F(DecodeFiles, ProbeAndDecodeReportTheSourceFormat) {
  struct Case {
    const char* name;
    int format;
    SourceFormat expected;
  };
  // Signed 8-bit is tested through FLAC because 8-bit WAV samples are unsigned. No hint here is
  // "mp3", so all of these files take the container probe.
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
  // 6000 interleaved values make 3000 stereo frames. The expected count of 3000 therefore shows
  // that lengths are counted per channel and not per sample.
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

// Runs the same limits on a mono WAV and a stereo FLAC of 10000 frames each, so that a limit
// counted in samples instead of frames would show up in the stereo file.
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
  // At 8000 Hz one second is 8000 frames and two seconds are 16000, past the end of the file. With
  // 5000 frames and one second both set, the smaller 5000 wins. A limit of exactly 10000 is
  // reached but not truncated, since no frame follows.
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
        // A limited decode must be an exact prefix of the full one, so stopping early may change
        // the length but no sample value.
        EXPECT_TRUE(std::equal(pcm->planes[p].begin(), pcm->planes[p].end(), whole->planes[p].begin()));
      }
    }
  }
  // The whole-file cap still refuses; a stop limit below it keeps the decode within the cap.
  EXPECT_FALSE(decode_file(m, {.max_channels = 2, .max_frames = 5000}));
  // The stop limit equals the cap here. Decoding ends at 5000 frames and never counts one above
  // the cap, so the file that was refused just above is now accepted.
  auto capped = decode_file(m, {.max_channels = 2, .max_frames = 5000, .stop_after_frames = 5000});
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->frames(), 5000u);
}

// Adds the MP3 writing check to the common setup, so tests on this fixture can assume that `write`
// is able to produce an MP3 file.
class DecodeMp3 : public DecodeFiles {
 protected:
  void SetUp() override {
    // Runs before the check because TearDown follows even a skipped test and removes `dir_`, which
    // has to be set by then.
    DecodeFiles::SetUp();
    SF_INFO probe{};
    probe.channels = 1;
    probe.samplerate = 44100;
    probe.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (!sf_format_check(&probe)) GTEST_SKIP() << "libsndfile cannot write MP3 here";
  }
  // Binary mode keeps the bytes unchanged, which matters as the caller searches them for frame
  // headers and cuts them at byte positions.
  std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Covers both ways a length can be learned from MP3 headers: a stated frame count, which has to
// equal the number of frames actually decoded, or the size of the first audio frame when no count
// is stated.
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
  // FF FB opens an MPEG-1 Layer III frame header without a checksum. The first match is the frame
  // carrying the count; the second search starts 4 bytes later, past that header, and finds the
  // next frame, where the stream without the tag is made to begin.
  const std::size_t first = bytes.find("\xFF\xFB");
  ASSERT_NE(first, std::string::npos);
  const std::size_t tag_frame = bytes.find("\xFF\xFB", first + 4);
  ASSERT_NE(tag_frame, std::string::npos);
  // A ten-byte ID3v2.3 header whose last byte gives a body of 5 bytes, followed by 5 zero bytes,
  // so audio starts at offset 15. The explicit length is needed because the literal contains zero
  // bytes and would otherwise end at the first one.
  std::string id3("ID3\x03\x00\x00\x00\x00\x00\x05", 10);
  id3 += std::string(5, '\0');
  MemoryStream untagged(id3 + bytes.substr(tag_frame));
  // The upper-case hint also checks that letter case does not matter when the MP3 reader is
  // selected.
  auto plain = probe_stream(untagged, "MP3");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->frames.has_value());
  EXPECT_EQ(plain->sample_rate, 48000u);
  EXPECT_EQ(plain->first_packet_frames, 1152u);
  // A Layer III frame of 1152 samples takes 144 * bit rate / sample rate bytes, plus one if
  // padded. The lowest rate, 32 kbit/s at 48000 Hz, gives 96; the upper bound is 320 kbit/s at
  // 32000 Hz with padding, 1440 + 1.
  EXPECT_GE(plain->first_packet_bytes, 96u);
  EXPECT_LE(plain->first_packet_bytes, 1441u);

  // The letter x is not 0xFF, so these 5000 bytes contain no frame sync and the search has to end
  // with an error.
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
  // 17 frames of 1152 samples make 19584, so a limit of 20000 falls 416 samples into the
  // eighteenth and the decode has to cut inside an MPEG frame.
  auto part = decode_file(path, {.max_channels = 2, .stop_after_frames = 20000});
  ASSERT_TRUE(part) << part.error();
  EXPECT_TRUE(part->truncated);
  ASSERT_EQ(part->frames(), 20000u);
  EXPECT_TRUE(std::equal(part->planes[0].begin(), part->planes[0].end(), whole->planes[0].begin()));
  // A limit equal to the full length must not count as truncation, so reaching the limit alone is
  // not enough to set the flag: the stream must really go on.
  auto all = decode_file(path, {.max_channels = 2, .stop_after_frames = whole->frames()});
  ASSERT_TRUE(all) << all.error();
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(all->frames(), whole->frames());
}

// Collects a chunked decode as interleaved frames, remembering the format and the chunk sizes.
class CollectSink final : public FrameSink {
 public:
  // Stores the format before it may refuse, and `on_chunk` depends on that stored format for its
  // channel counts. `formats` counts the calls so that a test can require exactly one.
  core::Result<void> on_format(const StreamFormat& f) override {
    ++formats;
    format = f;
    if (refuse) return core::err("refused");
    return {};
  }
  // Steps through the data by the file's channel count but keeps only the first `format.channels`.
  // With 3 channels and 2 kept, frame 4 takes indexes 12 and 13 and skips 14. As this sink leaves
  // `takes_pcm24` at false, 24-bit files arrive here as floats too.
  void on_chunk(const float* interleaved, std::size_t frames, std::uint32_t channels) override {
    EXPECT_EQ(channels, format.file_channels);
    EXPECT_GT(frames, 0u);
    frames_seen += frames;
    for (std::size_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < format.channels; ++c) planes.at(c).push_back(interleaved[f * channels + c]);
    }
  }
  bool refuse = false;
  int formats = 0;
  StreamFormat format;
  std::uint64_t frames_seen = 0;
  // Eight planes match the largest `max_channels` used with this sink. Planes beyond the kept
  // channels stay empty, and `at` throws if a format ever asks for more than eight.
  std::vector<std::vector<float>> planes = std::vector<std::vector<float>>(8);
};

// Uses the whole-file decode as the reference: for the same file and options, the chunks joined
// together must equal its planes exactly, with the same truncation flag and source format.
TEST_F(DecodeFiles, ChunkedDecodeGivesTheSameFramesFormatAndLimits) {
  std::vector<float> three(3 * 10007);
  for (std::size_t i = 0; i < three.size(); ++i) three[i] = static_cast<float>((i * 37) % 200) / 256.0f - 0.39f;
  const fs::path w = write("three.wav", three, 3, 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  const fs::path f = write("three.flac", three, 3, 22050, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  struct Case {
    DecodeOptions options;
    std::uint64_t frames;
    bool truncated;
  };
  // The file has 10007 frames at 22050 Hz, so one second is longer than the whole signal and does
  // not truncate it. Keeping up to 8 channels of a 3-channel file gives 3.
  const Case cases[] = {{{.max_channels = 2}, 10007, false},
                        {{.max_channels = 1}, 10007, false},
                        {{.max_channels = 8}, 10007, false},
                        {{.max_channels = 2, .stop_after_frames = 5000}, 5000, true},
                        {{.max_channels = 2, .stop_after_seconds = 1}, 10007, false}};
  for (const fs::path& path : {w, f}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path.filename().string() + " keep " + std::to_string(c.options.max_channels));
      auto whole = decode_file(path, c.options);
      ASSERT_TRUE(whole) << whole.error();
      auto stream = core::FileStream::open(path);
      ASSERT_TRUE(stream);
      CollectSink sink;
      // The extension includes its dot and the hint must not, so the first character is dropped.
      auto run = decode_stream_chunks(**stream, path.extension().string().substr(1), c.options, sink);
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(sink.formats, 1);
      EXPECT_EQ(run->frames, c.frames);
      EXPECT_EQ(sink.frames_seen, c.frames);
      EXPECT_EQ(run->truncated, c.truncated);
      EXPECT_EQ(whole->truncated, c.truncated);
      EXPECT_EQ(sink.format.file_channels, 3u);
      EXPECT_EQ(sink.format.channels, std::min(3u, c.options.max_channels));
      EXPECT_EQ(sink.format.sample_rate, 22050u);
      // The header's count stays 10007 even when a stop limit ends the decode at 5000: it
      // describes the file, while `run->frames` counts what was delivered.
      EXPECT_EQ(sink.format.frames, std::optional<std::uint64_t>(10007));
      EXPECT_EQ(sink.format.source_format, whole->source_format);
      ASSERT_EQ(whole->planes.size(), sink.format.channels);
      for (std::size_t p = 0; p < whole->planes.size(); ++p) EXPECT_EQ(sink.planes[p], whole->planes[p]);
    }
  }
  // A sink that refuses the format ends the decode with its error, before any frame.
  auto stream = core::FileStream::open(w);
  ASSERT_TRUE(stream);
  CollectSink refusing;
  refusing.refuse = true;
  auto refused = decode_stream_chunks(**stream, "wav", {}, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_EQ(refusing.frames_seen, 0u);
}

// Uncompressed containers are decoded in chunks sized to libsndfile's read buffer for their sample
// width and channel count; whatever the chunk, the planes hold exactly the frames libsndfile reads
// from the file in one call, also when a stop limit ends the decode inside a chunk.
TEST_F(DecodeFiles, PcmChunksHoldTheFramesLibsndfileReads) {
  struct Case {
    const char* name;
    int format;
    int channels;
    std::size_t frames;
  };
  // Covers sample widths of 1, 2, 3, 4 and 8 bytes and channel counts of 1, 2, 3, 5 and 7, so
  // frame sizes vary widely between the cases.
  const Case cases[] = {
      {"s24_stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 3 * 4095 + 17},
      {"s24_mono.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 1, 2730 * 2 + 1},
      {"s16_five.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 5, 9001},
      {"u8_stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 2, 8193},
      {"f32_three.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT, 3, 7000},
      {"f64_stereo.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 5000},
      {"s32_seven.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_32, 7, 4097},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> frames(c.frames * static_cast<std::size_t>(c.channels));
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.37)) * 0.8f;
    const fs::path path = write(c.name, frames, c.channels, 44100, c.format);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    // The reference comes from a single libsndfile call, free of any chunk borders. A frame lost,
    // repeated or shifted at a border of the wrapper's decode would then differ from it.
    std::vector<float> direct(frames.size());
    ASSERT_EQ(sf_readf_float(f, direct.data(), static_cast<sf_count_t>(c.frames)), static_cast<sf_count_t>(c.frames));
    sf_close(f);
    // Stop 0 means no limit. The other value is just over half the file, for example 4097 of 8193
    // frames, so it is always below the length and truncation is expected exactly when it is set.
    for (std::uint64_t stop : {std::uint64_t{0}, std::uint64_t{c.frames / 2 + 1}}) {
      const std::uint32_t keep = static_cast<std::uint32_t>(std::min(c.channels, 2));
      auto pcm = decode_file(path, {.max_channels = keep, .stop_after_frames = stop});
      ASSERT_TRUE(pcm) << pcm.error();
      const std::size_t n = stop == 0 ? c.frames : stop;
      ASSERT_EQ(pcm->planes.size(), keep);
      ASSERT_EQ(pcm->frames(), n);
      EXPECT_EQ(pcm->truncated, stop != 0);
      for (std::uint32_t ch = 0; ch < keep; ++ch) {
        for (std::size_t i = 0; i < n; ++i) {
          // The reference still holds all channels interleaved, so its index uses the file's
          // channel count: with 5 channels, frame 10 of channel 1 is sample 51. The assertion ends
          // the test at the first difference instead of reporting thousands.
          ASSERT_EQ(pcm->planes[ch][i], direct[i * static_cast<std::size_t>(c.channels) + ch]) << "channel " << ch << " frame " << i;
        }
      }
    }
  }
}

// Takes stored 24-bit PCM where the decode offers it, turning each sample into x / 2^23.
class Pcm24Sink final : public FrameSink {
 public:
  core::Result<void> on_format(const StreamFormat& f) override {
    format = f;
    return {};
  }
  // Keeps the samples interleaved and with all of the file's channels, in the same layout as the
  // packed path, so one comparison serves both.
  void on_chunk(const float* interleaved, std::size_t frames, std::uint32_t channels) override {
    ++float_chunks;
    for (std::size_t f = 0; f < frames * channels; ++f) samples.push_back(interleaved[f]);
  }
  bool takes_pcm24() const override { return true; }
  void on_pcm24_chunk(const std::uint8_t* packed, std::size_t frames, std::uint32_t channels) override {
    ++packed_chunks;
    for (std::size_t k = 0; k < frames * channels; ++k) {
      const std::uint8_t* b = packed + 3 * k;
      // The lowest byte comes first. Bit 23 is the sign, so values with it set are lowered by
      // 2^24: bytes 00 00 80 give 8388608 - 16777216 = -8388608, and FF FF FF gives -1.
      std::int32_t x = b[0] | (b[1] << 8) | (b[2] << 16);
      if (x & 0x800000) x -= 0x1000000;
      // A 24-bit integer fits a float's precision and the divisor is a power of two, so nothing is
      // rounded. That exactness is what makes a bitwise comparison with the float read possible.
      samples.push_back(static_cast<float>(x) / 8388608.0f);
    }
  }
  StreamFormat format;
  // Count the calls on each path, so a test can tell which one the decode chose even though both
  // produce the same samples.
  int float_chunks = 0, packed_chunks = 0;
  std::vector<float> samples;
};

// Little-endian 24-bit PCM containers hand their stored samples to a sink that takes them, and
// those give bit for bit what libsndfile's float read gives, over the whole 24-bit range, with a
// chunk after the audio data and with a stop limit. Other formats still come as floats.
TEST_F(DecodeFiles, StoredPcm24GivesTheFloatReadsValues) {
  struct Case {
    const char* name;
    int format;
    int channels;
    bool packed;
    bool trailing_chunk = false;
    std::size_t cut_bytes = 0;  // bytes cut off the end of the file (inside the last frame and more)
  };
  // Only little-endian PCM containers are expected to be packed. The big-endian WAV and AIFF, the
  // compressed FLAC and the 16-bit WAV must fall back to floats although the sink offers to take
  // packed data.
  const Case cases[] = {
      {"stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, true},
      {"mono.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, 1, true},
      {"three.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, 3, true},
      {"stereo.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 2, true},
      {"trailing.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, true, true},
      {"cut.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, true, false, 6 * 100 + 4},
      {"stereo.rifx", SF_FORMAT_WAV | SF_FORMAT_PCM_24 | SF_ENDIAN_BIG, 2, false},
      {"stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, false},
      {"stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, false},
      {"stereo16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, false},
  };
  constexpr std::size_t kFrames = 20011;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every sample a different 24-bit value, the extremes, 0 and -1 included.
    std::vector<int> ints(kFrames * static_cast<std::size_t>(c.channels));
    const int specials[] = {-8388608, 8388607, 0, -1, 1, -8388607};
    for (std::size_t i = 0; i < ints.size(); ++i) {
      // The multiplier is odd, so modulo 2^24 it maps different indexes to different values;
      // subtracting 8388608 then centres them on the signed 24-bit range.
      const int v = i < 6 ? specials[i] : static_cast<int>((i * 2654435761u) % 16777216u) - 8388608;
      // libsndfile treats an int as a full-scale 32-bit sample, so the 24-bit value goes into the
      // upper three bytes. The shift is done on an unsigned value because `v` may be negative.
      ints[i] = static_cast<int>(static_cast<unsigned>(v) << 8);
    }
    const fs::path path = dir_ / c.name;
    SF_INFO info{};
    info.channels = c.channels;
    info.samplerate = 44100;
    info.format = c.format;
    SNDFILE* w = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(w, nullptr) << sf_strerror(nullptr);
    sf_writef_int(w, ints.data(), kFrames);
    sf_close(w);
    if (c.trailing_chunk) {
      // A chunk after the data, counted in the RIFF size: it is no audio.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0, std::ios::end);
      // Four bytes of name, a little-endian length of 12 and twelve letters. The length string
      // needs its explicit size because it contains zero bytes.
      const std::string chunk = std::string("junk") + std::string("\x0c\0\0\0", 4) + "abcdefghijkl";
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      // The RIFF size excludes the eight bytes of the name and the size field itself. It is
      // written back at offset 4, lowest byte first; left at its old value, it would place the
      // added chunk outside the RIFF body.
      const auto riff = static_cast<std::uint32_t>(static_cast<std::uint64_t>(f.tellp()) - 8);
      f.seekp(4);
      const char size[4] = {static_cast<char>(riff), static_cast<char>(riff >> 8), static_cast<char>(riff >> 16),
                            static_cast<char>(riff >> 24)};
      f.write(size, 4);
    }
    // A stereo 24-bit frame has 6 bytes. Cutting 604 removes 100 whole frames and 4 bytes of
    // another, so (604 + 5) / 6 = 101 frames are lost and 19910 remain. With no cut the same
    // formula gives 5 / 6 = 0.
    if (c.cut_bytes != 0) fs::resize_file(path, fs::file_size(path) - c.cut_bytes);
    // The frames the float read gives: all of them, or the whole frames left in a cut file.
    const std::size_t frames = kFrames - (c.cut_bytes + 5) / 6;
    SF_INFO rinfo{};
    SNDFILE* r = sf_open(path.c_str(), SFM_READ, &rinfo);
    ASSERT_NE(r, nullptr);
    std::vector<float> direct(ints.size() + 64);
    // Asks for ten frames more than were written, so the returned count is the number really
    // present. The 64 spare samples in `direct` leave room for them, as at most 3 channels are
    // used.
    ASSERT_EQ(sf_readf_float(r, direct.data(), kFrames + 10), static_cast<sf_count_t>(frames));
    sf_close(r);
    direct.resize(frames * static_cast<std::size_t>(c.channels));
    for (std::uint64_t stop : {std::uint64_t{0}, std::uint64_t{12345}}) {
      auto stream = core::FileStream::open(path);
      ASSERT_TRUE(stream);
      Pcm24Sink sink;
      // With no hint the container is found from the content alone. Keeping up to 8 channels keeps
      // all of them here, as `direct` does.
      auto run = decode_stream_chunks(**stream, "", {.max_channels = 8, .stop_after_frames = stop}, sink);
      ASSERT_TRUE(run) << run.error();
      const std::size_t n = stop == 0 ? frames : stop;
      EXPECT_EQ(run->frames, n);
      EXPECT_EQ(run->truncated, stop != 0);
      EXPECT_EQ(sink.packed_chunks > 0, c.packed);
      EXPECT_EQ(sink.float_chunks > 0, !c.packed);
      ASSERT_EQ(sink.samples.size(), n * static_cast<std::size_t>(c.channels));
      for (std::size_t i = 0; i < sink.samples.size(); ++i) {
        std::uint32_t got, want;
        // Compares the bit patterns, because == on floats would accept 0.0 and -0.0 as equal.
        std::memcpy(&got, &sink.samples[i], 4);
        std::memcpy(&want, &direct[i], 4);
        ASSERT_EQ(got, want) << "sample " << i;
      }
    }
  }
}

// Chunked MP3 decoding must give the same planes as the whole-file decode. Default options keep
// two channels, which is all this file has.
TEST_F(DecodeMp3, ChunkedDecodeMatchesTheWholeDecode) {
  std::vector<float> tone(2 * 20000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
  const fs::path path = write("t.mp3", tone, 2, 44100, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
  auto whole = decode_file(path);
  ASSERT_TRUE(whole) << whole.error();
  auto stream = core::FileStream::open(path);
  ASSERT_TRUE(stream);
  CollectSink sink;
  auto run = decode_stream_chunks(**stream, "MP3", {}, sink);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(sink.format.source_format, SourceFormat::Mp3);
  EXPECT_EQ(run->frames, whole->frames());
  ASSERT_EQ(whole->planes.size(), 2u);
  EXPECT_EQ(sink.planes[0], whole->planes[0]);
  EXPECT_EQ(sink.planes[1], whole->planes[1]);
}

// Opens run side by side: a failed open still reports its own library message while other
// decodes open and fail around it.
TEST_F(DecodeFiles, ConcurrentOpensReportTheirOwnErrors) {
  std::vector<float> frames(4000);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i % 64) / 128.0f;
  const fs::path good = write("good.wav", frames, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::ofstream(dir_ / "text.wav") << "this is not audio at all, just some words in a file";
  std::string raw_bytes;
  {
    std::ifstream in(good, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    raw_bytes = all.str();
  }
  // A RIFF header with its format chunk cut off fails with a different message than plain text.
  const std::string cut = raw_bytes.substr(0, 20);
  MemoryStream text_probe(std::string("this is not audio at all, just some words in a file"));
  MemoryStream cut_probe(cut);
  const auto text_error = decode_stream(text_probe, "wav");
  const auto cut_error = decode_stream(cut_probe, "wav");
  ASSERT_FALSE(text_error);
  ASSERT_FALSE(cut_error);
  // The threads below can detect a message taken from another open only if the two messages
  // differ, so this has to hold first.
  ASSERT_NE(text_error.error(), cut_error.error());

  // Threads count mismatches here and the main thread checks the total once, after all of them
  // have finished.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // `t` is copied because the loop changes it while threads run. The rest is captured by
    // reference and is only read, apart from the atomic counter, and it outlives the threads since
    // they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // Six threads split into three pairs: plain text, cut header and valid file. Each pair
        // makes 120 decodes, so failing and successful opens overlap.
        if (t % 3 == 0) {
          MemoryStream s(std::string("this is not audio at all, just some words in a file"));
          auto r = decode_stream(s, "wav");
          if (r || r.error() != text_error.error()) ++wrong;
        } else if (t % 3 == 1) {
          MemoryStream s(cut);
          auto r = decode_stream(s, "wav");
          if (r || r.error() != cut_error.error()) ++wrong;
        } else {
          MemoryStream s(raw_bytes);
          auto r = decode_stream(s, "wav");
          if (!r || r->frames() != frames.size()) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A 16-bit mono WAV at 8000 Hz with an unknown chunk of `pad` bytes (even) before its data.
std::string wav_with_padding(const std::vector<std::int16_t>& values, std::uint32_t pad) {
  // Write integers lowest byte first, as RIFF requires, whatever the byte order of the machine.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  const std::uint32_t data_bytes = static_cast<std::uint32_t>(values.size() * 2);
  std::string body = "WAVE";
  // The fields are chunk length 16, format 1 for PCM, one channel, 8000 frames per second, 8000 *
  // 2 = 16000 bytes per second, 2 bytes per frame and 16 bits per sample.
  body += "fmt " + u32(16) + u16(1) + u16(1) + u32(8000) + u32(16000) + u16(2) + u16(16);
  // The length must be even because RIFF chunks start on even offsets and no fill byte is added
  // here. With 0 the chunk is left out entirely, and the data then starts at byte 44.
  if (pad != 0) body += "junk" + u32(pad) + std::string(pad, 'j');
  body += "data" + u32(data_bytes);
  for (std::int16_t v : values) body += u16(static_cast<std::uint16_t>(v));
  // `body` starts at WAVE, so its size is the RIFF size as it stands. Two samples without padding
  // give a body of 40 bytes and a file of 48.
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// Headers shorter and longer than the part read ahead at open, and data that starts inside it,
// at its end or beyond it, all give the file's own samples.
TEST_F(DecodeFiles, HeadersOfAnyLengthDecodeExactly) {
  std::vector<std::int16_t> values(3000);
  // The cast keeps the low 16 bits, so the wrap of the unsigned subtraction does no harm: index 0
  // gives -32768 and index 1 gives 7919 - 32768 = -24849.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
  // Data at 52 + pad bytes: the read-ahead is 8192 bytes.
  for (std::uint32_t pad : {0u, 4000u, 4042u, 4044u, 8138u, 8140u, 8142u, 13000u}) {
    MemoryStream stream(wav_with_padding(values, pad));
    auto probe = probe_stream(stream, "wav");
    ASSERT_TRUE(probe) << pad << ": " << probe.error();
    EXPECT_EQ(probe->frames, values.size()) << pad;
    // Probing has moved the position, so the stream is rewound before it is decoded from the
    // start.
    ASSERT_TRUE(stream.seek(0, core::SeekFrom::Start));
    auto pcm = decode_stream(stream, "wav", {.max_channels = 2});
    ASSERT_TRUE(pcm) << pad << ": " << pcm.error();
    ASSERT_EQ(pcm->frames(), values.size()) << pad;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(pcm->planes[0][i], values[i] / 32768.0f) << pad << " frame " << i;
    }
    // The same samples as stored 24-bit PCM, handed over as stored bytes.
    std::string wav24 = wav_with_padding(values, pad);
    // The data chunk comes last, so its start is the file size less the sample bytes, whatever the
    // padding was.
    const std::size_t data_at = wav24.size() - values.size() * 2;
    std::string packed;
    // A zero low byte under the 16-bit value makes x = v * 256, and x / 2^23 equals v / 32768. For
    // 1000 that is 256000 / 8388608, so the expected values are the same as in the 16-bit decode.
    for (std::int16_t v : values) packed += std::string{'\0', char(v), char(v >> 8)};
    wav24 = wav24.substr(0, data_at) + packed;
    auto le32 = [&](std::size_t at, std::uint32_t v) {
      for (int b = 0; b < 4; ++b) wav24[at + b] = char(v >> (8 * b));
    };
    // The payload grew from 6000 to 9000 bytes, so the RIFF size and the data length must both be
    // rewritten; the length field sits in the four bytes before the data.
    le32(4, static_cast<std::uint32_t>(wav24.size() - 8));
    // 8000 frames of 3 bytes each. The format chunk comes before the padding, so these offsets are
    // the same for all `pad` values.
    le32(28, 24000);                                 // bytes per second
    // Both are 16-bit fields whose high byte is already zero, so setting the low byte is enough.
    wav24[32] = 3, wav24[34] = 24;                   // block align, bits
    le32(data_at - 4, static_cast<std::uint32_t>(packed.size()));
    MemoryStream stream24(wav24);
    Pcm24Sink sink;
    auto run = decode_stream_chunks(stream24, "wav", {.max_channels = 2}, sink);
    ASSERT_TRUE(run) << pad << ": " << run.error();
    EXPECT_GT(sink.packed_chunks, 0) << pad;
    ASSERT_EQ(sink.samples.size(), values.size()) << pad;
    for (std::size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(sink.samples[i], values[i] / 32768.0f) << pad << " frame " << i;
    }
  }
  // Shorter than the read-ahead as a whole.
  MemoryStream tiny(wav_with_padding({1000, -1000}, 0));
  auto pcm = decode_stream(tiny, "wav", {.max_channels = 2});
  ASSERT_TRUE(pcm) << pcm.error();
  ASSERT_EQ(pcm->frames(), 2u);
  EXPECT_EQ(pcm->planes[0][1], -1000 / 32768.0f);
}

}  // namespace
}  // namespace velmora::platform::decode
