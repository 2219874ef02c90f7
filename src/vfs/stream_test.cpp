/*
 * Checks the pack-aware streams against small packs built in temporary folders. The first test
 * covers the bounds, seeks and draining functions on single members, the second which of disk and
 * pack answers for a path, and the last that audio decodes the same from a pack as from a loose
 * file. The helpers record failures without ending the test, so callers assert on a stream before
 * using it.
 */
#include "vfs/stream.hpp"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>

#include "platform/decode.hpp"
#include "vfs/quoted.hpp"
#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using namespace testing_support;
using core::SeekFrom;

// Byte i is `first + i % 26`, so from 'a' the alphabet repeats and byte 27 is 'b'.
std::string digits(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

// Members are laid out in the order given, and zero.bin takes no room, so ten.bin has an 'A' right
// before it and a 'B' right after it. A read that strays over either bound shows a letter among
// the digits.
struct StreamPack {
  TempFolder root;
  // Built from `root`, which therefore has to be declared first.
  fs::path folder = root / "Inst";
  StreamPack() {
    write_file(folder / "Inst.velmora", build_pack({{"before.bin", std::string(10, 'A')},
                                                    {"ten.bin", "0123456789"},
                                                    {"zero.bin", ""},
                                                    {"after.bin", std::string(10, 'B')},
                                                    {"hi/big.bin", digits(100000, 'a')}}));
  }
  std::unique_ptr<core::ByteStream> open(const char* rel) {
    auto s = open_vfs_reader(folder / rel);
    EXPECT_TRUE(s) << rel << ": " << (s ? "" : s.error());
    // Null after a recorded failure, hence the ASSERT_TRUE that follows in the tests.
    return s ? std::move(*s) : nullptr;
  }
};

// Makes a single read call and cuts the buffer to what came, so an empty string stands for the end
// of the stream; an error is recorded as a failure as well.
std::string read_some(core::ByteStream& s, std::size_t n) {
  std::string buf(n, '\0');
  auto got = s.read(buf.data(), buf.size());
  EXPECT_TRUE(got);
  buf.resize(got ? *got : 0);
  return buf;
}

TEST(VfsStream, MemberBoundsAndSeeks) {
  StreamPack p;
  auto zero = p.open("zero.bin");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->length(), 0u);
  EXPECT_EQ(read_some(*zero, 8), "");
  EXPECT_EQ(*zero->seek(0, SeekFrom::End), 0u);

  auto ten = p.open("ten.bin");
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->length(), 10u);
  EXPECT_EQ(*ten->seek(-1, SeekFrom::End), 9u);
  EXPECT_EQ(read_some(*ten, 100), "9");  // never a byte of the following member
  EXPECT_EQ(read_some(*ten, 100), "");

  struct SeekCase {
    std::int64_t offset;
    SeekFrom whence;
    std::optional<std::uint64_t> position;  // none: refused, position unchanged
    std::string next_read;                  // up to 4 bytes read after the seek
  };
  // The cases share one stream and depend on their order, each starting where the last read
  // stopped. Reading "3456" from 3 ends at 7, so -2 lands on 5; reading "5678" ends at 9, so -10
  // would give -1 and is refused, and the next read still finds "9".
  const SeekCase cases[] = {
      {3, SeekFrom::Start, 3, "3456"},         {-2, SeekFrom::Current, 5, "5678"},
      {-10, SeekFrom::Current, std::nullopt, "9"}, {-11, SeekFrom::End, std::nullopt, ""},
      {110, SeekFrom::Start, 110, ""},         {-105, SeekFrom::Current, 5, "5678"},
      {0, SeekFrom::Start, 0, "0123"},         {-1, SeekFrom::Start, std::nullopt, "4567"},
  };
  ASSERT_TRUE(ten->seek(0, SeekFrom::Start));
  for (const auto& c : cases) {
    const auto before = ten->position();
    auto r = ten->seek(c.offset, c.whence);
    if (c.position) {
      ASSERT_TRUE(r) << c.offset;
      EXPECT_EQ(*r, *c.position);
    } else {
      ASSERT_FALSE(r) << c.offset;
      EXPECT_EQ(r.error(), "seek before the start of the pack member");
      EXPECT_EQ(ten->position(), before);
    }
    EXPECT_EQ(read_some(*ten, 4), c.next_read) << c.offset;
  }
  // The largest position a seek can reach. One step more overflows the signed sum, which has to be
  // reported as out of range and not as a negative position.
  ASSERT_TRUE(ten->seek(INT64_MAX, SeekFrom::Start));
  auto overflow = ten->seek(1, SeekFrom::Current);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "seek position out of range");
  EXPECT_EQ(ten->position(), static_cast<std::uint64_t>(INT64_MAX));

  // Random seeks over a large member read the same bytes as the member itself.
  const std::string big = digits(100000, 'a');
  auto stream = p.open("hi/big.bin");
  ASSERT_TRUE(stream);
  // A second stream on the same member, moved in turn with the first, shows that each keeps its
  // own position.
  auto other = p.open("hi/big.bin");
  ASSERT_TRUE(other);
  std::uint64_t offset = 12345;
  for (int i = 0; i < 20; ++i) {
    // A fixed recurrence, so each run visits the same places: the first offset is 64784, and the
    // other stream reads its mirror image at 35215.
    offset = (offset * 7919 + 104729) % big.size();
    ASSERT_TRUE(stream->seek(static_cast<std::int64_t>(offset), SeekFrom::Start));
    ASSERT_TRUE(other->seek(static_cast<std::int64_t>(big.size() - 1 - offset), SeekFrom::Start));
    // Near the end fewer than 3000 bytes remain, and `read_exact` would fail on a longer request.
    const std::size_t n = std::min<std::size_t>(3000, big.size() - offset);
    std::string buf(n, '\0');
    ASSERT_TRUE(read_exact(*stream, buf.data(), n));
    EXPECT_EQ(buf, big.substr(offset, n));
    EXPECT_EQ(read_some(*other, 1), big.substr(big.size() - 1 - offset, 1));
  }
  // Five bytes are left for a buffer of six: the first five arrive, then the read of 0 bytes turns
  // into the error.
  ASSERT_TRUE(stream->seek(-5, SeekFrom::End));
  char tail[6];
  auto short_read = read_exact(*stream, tail, sizeof tail);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), "failed to fill whole buffer");
  ASSERT_TRUE(stream->seek(99000, SeekFrom::Start));
  EXPECT_EQ(*read_to_end(*stream), big.substr(99000));
  ASSERT_TRUE(stream->seek(0, SeekFrom::Start));
  // All 100000 bytes remain against a cap of 10, so this is refused before anything is read.
  EXPECT_FALSE(read_to_end(*stream, 10));
}

TEST(VfsStream, OpenResolvesDiskPackAndNothing) {
  StreamPack p;
  // Has the name of a pack member, so the contents tell which of the two was opened.
  write_file(p.folder / "ten.bin", "loose!");
  auto loose = p.open("ten.bin");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*read_to_end(*loose), "loose!");

  // "hi" exists only as the leading part of "hi/big.bin", so the path resolves into the pack but
  // the member lookup finds nothing.
  auto dir = open_vfs_reader(p.folder / "hi");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "hi not in pack");
  auto missing = open_vfs_reader(p.folder / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), quoted_form(p.folder / "missing.bin") + " not found");
  auto folder = open_vfs_reader(p.folder);
  EXPECT_FALSE(folder);

  // What lies on disk decides, also when it cannot be opened: a broken link or a folder named like
  // a member hides the member and fails with the disk's error.
  fs::create_symlink(p.folder / "nowhere", p.folder / "zero.bin");
  auto broken = open_vfs_reader(p.folder / "zero.bin");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "No such file or directory");
  fs::create_directory(p.folder / "after.bin");
  auto shadowing_dir = open_vfs_reader(p.folder / "after.bin");
  ASSERT_FALSE(shadowing_dir);
  EXPECT_NE(shadowing_dir.error().find("is not a regular file"), std::string::npos) << shadowing_dir.error();
  // A member with nothing of its name on disk still opens beside the hidden ones.
  EXPECT_TRUE(p.open("before.bin"));
}

// Writes a short test signal with libsndfile.
void write_audio(const fs::path& path, int format, int channels, int rate, int frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // Ends only this helper; the calling test runs on.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> data(static_cast<std::size_t>(frames * channels));
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // Channel c runs through 0.05 * (c + 1) cycles per frame, a period of 20 frames in the first
      // channel and 10 in the second, so swapped or merged channels would differ. The peak of 0.5
      // leaves headroom below full scale.
      data[static_cast<std::size_t>(i * channels + c)] =
          0.5f * static_cast<float>(std::sin(0.01 * (c + 1) * i * 2 * M_PI * 5));
    }
  }
  EXPECT_EQ(sf_writef_float(f, data.data(), frames), frames);
  // Closing completes the file, so it has to happen before the bytes are read back for packing.
  sf_close(f);
}

TEST(VfsStream, PackedAudioDecodesLikeLooseFiles) {
  TempFolder root;
  const auto loose_wav = root / "loose/060_C4.wav";
  const auto loose_mp3 = root / "loose/061_Cs4.mp3";
  // libsndfile does not create missing folders, unlike `write_file`.
  fs::create_directories(loose_wav.parent_path());
  write_audio(loose_wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, 4000);
  write_audio(loose_mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 44100, 11025);

  const auto folder = root / "Inst";
  // Filler before, between and after the audio members gives both a start well inside the pack and
  // foreign bytes behind their end, so a decoder that seeks from either end depends on the
  // member's bounds.
  write_file(folder / "Inst.velmora", build_pack({{"pad.bin", std::string(1000, '\x55')},
                                                  {"060_C4.wav", read_file(loose_wav)},
                                                  {"mid.bin", std::string(333, '\xff')},
                                                  {"hi/061_Cs4.mp3", read_file(loose_mp3)},
                                                  {"end.bin", std::string(777, '\0')}}));
  struct Case {
    fs::path loose;
    fs::path packed;
    std::string ext;
  };
  const Case cases[] = {{loose_wav, folder / "060_C4.wav", "wav"}, {loose_mp3, folder / "hi/061_Cs4.mp3", "mp3"}};
  for (const auto& c : cases) {
    // The reference is the decoded loose file, not the generated signal, because MP3 does not give
    // back the exact samples.
    auto expected = platform::decode::decode_file(c.loose);
    ASSERT_TRUE(expected) << c.loose << ": " << expected.error();
    // Two empty results would compare equal and prove nothing.
    ASSERT_GT(expected->frames(), 0u);
    auto stream = open_vfs_reader(c.packed);
    ASSERT_TRUE(stream) << stream.error();
    // The extension is passed separately because the decoder gets a stream here and no path.
    auto decoded = platform::decode::decode_stream(**stream, c.ext);
    ASSERT_TRUE(decoded) << c.packed << ": " << decoded.error();
    EXPECT_EQ(decoded->sample_rate, expected->sample_rate);
    EXPECT_EQ(decoded->file_channels, expected->file_channels);
    EXPECT_EQ(decoded->planes, expected->planes) << c.packed;
  }
}

}  // namespace
}  // namespace velmora::vfs
