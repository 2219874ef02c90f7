/*
 * Exercises sample decoding end to end: a test writes audio, and often a samples.json beside it,
 * into a temporary folder, decodes it with decode_sample_file and checks frames, positions, gain
 * and error text. The buffer, fade, position and zero-crossing helpers are also called directly
 * with small hand-made vectors, so their arithmetic can be checked exactly. Log lines are
 * collected in a shared capture, so a test that counts them drains it first and reads it after its
 * decodes. Scratch frames belong to the thread, so the storage test opens and closes its scope
 * around the decodes it measures.
 */
#include "sample_loader/loading/sample_decode.hpp"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"
#include "sample_loader/sample_metadata.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

// `format` holds libsndfile container and subtype bits. `lossy` picks the check on the result:
// exact length and a sample value when false, a length range when true.
struct FormatCase {
  const char* file;
  int format;
  int channels;
  bool lossy;
};

// The last two files use lossy codecs, so neither their frame count nor their values can be
// compared exactly with the source sine.
TEST(SampleDecodeFormats, DecodesEachContainer) {
  TempDir dir;
  const FormatCase cases[] = {
      {"060_C4.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, false},
      {"061_C4.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, false},
      {"062_D4.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, false},
      {"063_D4.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, false},
      {"064_E4.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, true},
      {"065_F4.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, true},
  };
  const std::size_t frames = 24000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto l = sine(frames, 440.0, 48000), r = sine(frames, 660.0, 48000);
    const fs::path p = dir.path() / "Inst" / c.file;
    ASSERT_TRUE(write_audio(p, c.format, c.channels, 48000, c.channels == 2 ? interleave(l, r) : l));
    auto s = decode_sample_file(p, 60, std::nullopt, {});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    EXPECT_EQ(s->sample_rate, 48000u);
    // The name is the parent folder and the file name joined by a slash, extension included, not
    // the full path.
    EXPECT_EQ(s->name, std::string("Inst/") + c.file);
    EXPECT_EQ(s->right.empty(), c.channels == 1);
    EXPECT_EQ(s->root_note, 60);
    if (c.lossy) {
      // Lossy decoders add encoder delay and padding: the MP3 keeps its delay in the frames.
      EXPECT_GE(s->length(), frames - 1100);
      EXPECT_LE(s->length(), frames + 4000);
    } else {
      // The length must hold before frame 100 is read. The 1e-3 tolerance is well above one 16-bit
      // step, 1/32768 or about 3e-5.
      ASSERT_EQ(s->length(), frames);
      EXPECT_NEAR(s->left.at(100), l[100], 1e-3);
    }
    EXPECT_FALSE(s->loop_start.has_value());
    EXPECT_FLOAT_EQ(s->gain, 1.0f);
  }
}

TEST(SampleDecodeFormats, FoldsDualMonoOnlyWhenChannelsMatchExactly) {
  TempDir dir;
  auto l = sine(4800, 440.0, 48000);
  auto r = l;
  ASSERT_TRUE(write_audio(dir.path() / "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, interleave(l, r)));
  r[1000] += 0.25f;
  ASSERT_TRUE(write_audio(dir.path() / "b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, interleave(l, r)));
  // Drops the lines logged so far, so the count at the end covers these two decodes alone. One
  // line is expected because just the first file is folded.
  capture().take();
  auto a = decode_sample_file(dir.path() / "a.wav", 60, std::nullopt, {});
  auto b = decode_sample_file(dir.path() / "b.wav", 60, std::nullopt, {});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->right.empty());
  EXPECT_EQ(b->right.size(), 4800u);
  EXPECT_EQ(lines_with(capture().take(), "dual-mono (L == R) — stored as mono").size(), 1u);
}

// 16-bit storage takes only its 16-bit frames from the sample regions: the float frames it decodes
// into would otherwise stay carved between them for as long as the instrument is loaded. A scratch
// scope keeps those float frames for the next decode on the thread and frees them when it ends.
TEST(SampleDecodeFormats, SixteenBitStorageCarvesOnlyItsOwnFrames) {
  TempDir dir;
  const std::size_t frames = 200000;  // 800 KB of float frames per channel: region-sized
  ASSERT_TRUE(write_audio(dir.path() / "060_C4.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000,
                          interleave(sine(frames, 440.0, 48000), sine(frames, 660.0, 48000))));
  DecodeOptions i16;
  i16.store_i16 = true;
  for (const bool scoped : {false, true}) {
    SCOPED_TRACE(scoped ? "in a scratch scope" : "without a scope");
    std::optional<DecodeScratchScope> scope;
    if (scoped) scope.emplace();
    // The second round shows that the kept scratch is reused: its size must be the same as after
    // the first decode, not doubled.
    for (int round = 0; round < 2; ++round) {
      // Taken before the decode so that the difference is what this sample alone adds. The
      // previous round's sample is already destroyed, as it was local to the loop body.
      const std::size_t before = sample_memory_stats().carved_bytes;
      auto s = decode_sample_file(dir.path() / "060_C4.wav", 60, std::nullopt, i16);
      ASSERT_TRUE(s.has_value()) << s.error().text();
      ASSERT_EQ(s->left.kind, SampleData::Kind::I16);
      ASSERT_EQ(s->right.size(), frames);
      // 200000 frames x 2 channels x 2 bytes = 800000 bytes. The float frames need twice that,
      // 1600000 bytes, so carving them from the regions too would break the bound below.
      EXPECT_EQ(s->bytes(), frames * 4);
      // Both 16-bit channels, each rounded up to the regions' 64-byte alignment.
      EXPECT_LE(sample_memory_stats().carved_bytes - before, frames * 4 + 128);
      // Scratch holds both channels as 4-byte floats, 8 bytes per frame, and survives the decode
      // only while a scope is alive on this thread.
      EXPECT_EQ(decode_scratch_bytes(), scoped ? frames * 8 : 0u);
      EXPECT_NEAR(s->left.at(1000), 0.5 * std::sin(2.0 * M_PI * 440.0 * 1000 / 48000), 1e-3);
    }
    // Ends the scope by hand, since the next line must see the scratch already released. In the
    // pass without a scope this does nothing.
    scope.reset();
    EXPECT_EQ(decode_scratch_bytes(), 0u);
  }
  // Float storage hands its decoded frames over as they are.
  const std::size_t before = sample_memory_stats().carved_bytes;
  // Here the decoded floats are the final storage, so 200000 x 2 x 4 = 1600000 bytes are expected
  // in the regions, with no second copy.
  auto f = decode_sample_file(dir.path() / "060_C4.wav", 60, std::nullopt, {});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->bytes(), frames * 8);
  EXPECT_LE(sample_memory_stats().carved_bytes - before, frames * 8 + 128);
}

// The levels summed while decoding are those of the decoded planes, for stereo and mono, for
// rates whose block groups are kept aside in a window and for a rate too high for one, and float
// sources have their infinities and NaNs stored as 0.
TEST(SampleDecodeFormats, LevelsAndZeroedNonFiniteFramesMatchTheDecodedPlanes) {
  TempDir dir;
  struct Case {
    const char* file;
    int format, channels, rate;
    std::size_t frames;
  };
  const Case cases[] = {
      {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, 100001},
      {"b.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 50000},
      {"c.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 30001},
      {"d.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 400000, 500000},  // no window at this rate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto l = sine(c.frames, 440.0, c.rate), r = sine(c.frames, 330.0, c.rate);
    const bool is_float = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT;
    // Integer formats cannot hold infinities or NaNs, so these are planted only in float sources:
    // near the start, near the end and, for stereo, in the right channel.
    if (is_float) {
      l[17] = std::numeric_limits<float>::infinity();
      l[c.frames - 3] = std::numeric_limits<float>::quiet_NaN();
      r[4000] = -std::numeric_limits<float>::infinity();
    }
    ASSERT_TRUE(write_audio(dir.path() / c.file, c.format, c.channels, c.rate, c.channels == 2 ? interleave(l, r) : l));
    auto s = decode_sample_file(dir.path() / c.file, 60, std::nullopt, {});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_EQ(s->length(), c.frames);
    ASSERT_EQ(s->right.empty(), c.channels == 1);
    // Frames are read back through at() into plain vectors, which the reference function takes.
    // For mono the right vector stays empty, matching the sample.
    std::vector<float> dl(c.frames), dr(c.channels == 2 ? c.frames : 0);
    for (std::size_t i = 0; i < c.frames; ++i) {
      dl[i] = s->left.at(i);
      if (!dr.empty()) dr[i] = s->right.at(i);
    }
    if (is_float) {
      EXPECT_EQ(dl[17], 0.0f);
      EXPECT_EQ(dl[c.frames - 3], 0.0f);
      if (!dr.empty()) {
        EXPECT_EQ(dr[4000], 0.0f);
      }
    }
    // The reference is computed from the stored frames, after non-finite values became 0, so the
    // decoder has to sum its levels after that replacement as well.
    const auto expected = sample_metadata::rms_envelope(dl, dr, c.rate).blocks;
    ASSERT_EQ(s->rms_blocks.size(), expected.size());
    // Bytes are compared without a tolerance, so changing the order or precision of the sums in
    // the decoder can fail here even if the levels look equal. The size check above keeps the
    // comparison within both buffers.
    EXPECT_EQ(std::memcmp(s->rms_blocks.data(), expected.data(), expected.size() * sizeof(float)), 0);
  }
}

// The 90 s source is cut to 60 x 48000 = 2880000 frames. The constant level of 0.5 makes the fade
// gain directly readable from the frames.
TEST(SampleDecodeLimits, CutsAtSixtySecondsWithFade) {
  TempDir dir;
  std::vector<float> ones(48000 * 90, 0.5f);
  ASSERT_TRUE(write_audio(dir.path() / "long.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 48000, ones));
  auto s = decode_sample_file(dir.path() / "long.wav", 60, std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_EQ(s->length(), 2880000u);
  // 5 ms at 48000 Hz is 240 frames. The gain at fade frame i is (239 - i) / 239: still 1 at i = 0,
  // 119/239 or about 0.498 at i = 120, and exactly 0 on the last frame.
  const std::size_t start = 2880000 - 240;
  EXPECT_NEAR(s->left.at(start - 1), 0.5f, 1e-4);
  EXPECT_NEAR(s->left.at(start), 0.5f, 1e-4);
  EXPECT_NEAR(s->left.at(start + 120), 0.5f * (239 - 120) / 239.0f, 1e-4);
  EXPECT_EQ(s->left.at(2880000 - 1), 0.0f);
}

// At 8000 Hz the limit is 60 x 8000 = 480000 frames. Both files end up with that length, so the
// last frame tells them apart: 0.5 when nothing was cut, 0 when the fade ran.
TEST(SampleDecodeLimits, ExactlySixtySecondsStaysWholeOneFrameMoreIsCut) {
  TempDir dir;
  for (const std::size_t frames : {std::size_t{480000}, std::size_t{480001}}) {
    SCOPED_TRACE(frames);
    const fs::path p = dir.path() / ("f" + std::to_string(frames) + ".wav");
    ASSERT_TRUE(write_audio(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, std::vector<float>(frames, 0.5f)));
    auto s = decode_sample_file(p, 60, std::nullopt, {});
    ASSERT_TRUE(s.has_value()) << s.error().text();
    ASSERT_EQ(s->length(), 480000u);
    EXPECT_NEAR(s->left.at(480000 - 1), frames == 480000 ? 0.5f : 0.0f, 1e-4);
  }
}

// Acceptance depends on the sample format and not on the container: WAV files appear on both
// sides. A refused format gives an error with no cause, so its text is the message alone.
TEST(SampleDecodeFormats, RejectsUnsupportedSourceFormats) {
  TempDir dir;
  struct Case {
    const char* file;
    int format;
    bool supported;
  };
  const Case cases[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, false},   {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, false},
      {"d.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, false},    {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, true},
      {"f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},      {"ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path p = dir.path() / c.file;
    ASSERT_TRUE(write_audio(p, c.format, 1, 44100, sine(2000, 440.0, 44100)));
    auto s = decode_sample_file(p, 60, std::nullopt, {});
    if (c.supported) {
      ASSERT_TRUE(s.has_value()) << s.error().text();
      EXPECT_EQ(s->length(), 2000u);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message, "Unsupported audio buffer format");
      EXPECT_EQ(s.error().cause, "");
    }
  }
}

// Walks through the failures in file access, size, format probing and NCW decoding. The messages
// are compared in full, quoted path included, so rewording one in the decoder means changing it
// here.
TEST(SampleDecodeLimits, SizeCapAndErrors) {
  TempDir dir;
  const fs::path ok = write_wav(dir.path() / "ok.wav", 1000);
  const fs::path big = write_wav(dir.path() / "big.wav", 1000);
  // Trailing bytes after the data chunk (sparse) bring the files to the cap and one byte past it.
  ASSERT_EQ(::truncate(ok.c_str(), 104857600), 0);
  // The cap is inclusive: 104857600 bytes decode and one byte more is refused. The WAV header
  // still declares 1000 frames, so the padding adds nothing to the decoded length.
  ASSERT_EQ(::truncate(big.c_str(), 104857601), 0);
  auto a = decode_sample_file(ok, 60, std::nullopt, {});
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->length(), 1000u);
  auto b = decode_sample_file(big, 60, std::nullopt, {});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message,
            "Sample file too large: \"" + big.string() + "\" is 104857601 bytes (cap 104857600)");

  auto missing = decode_sample_file(dir.path() / "none.wav", 60, std::nullopt, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Failed to stat audio file: \"" + (dir.path() / "none.wav").string() + "\"");

  write_text(dir.path() / "junk.wav", std::string(5000, 'x'));
  auto junk = decode_sample_file(dir.path() / "junk.wav", 60, std::nullopt, {});
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message, "Failed to probe audio format");

  // The upper-case extension must still select the NCW path; otherwise this would end in the probe
  // error of the previous case.
  write_text(dir.path() / "bad.NCW", std::string(200, '\0'));
  auto ncw = decode_sample_file(dir.path() / "bad.NCW", 60, std::nullopt, {});
  ASSERT_FALSE(ncw.has_value());
  EXPECT_EQ(ncw.error().message, "Failed to decode NCW file: \"" + (dir.path() / "bad.NCW").string() + "\"");
  // Only the start of the cause is fixed; finding the phrase at position 0 leaves the rest of the
  // text free.
  EXPECT_EQ(ncw.error().cause.rfind("not a loose NCW file", 0), 0u);
}

// The four accepted formats are appended to the same lists in turn: 16384/2^15 = 0.5, 4194304/2^23
// = 0.5 and -1073741824/2^31 = -0.5. The third plane of the first buffer is ignored, and the
// single-plane buffers extend only the left list, so the right one keeps its two values.
TEST(SampleDecodeBuffers, AppendScalesAndRejectsFormats) {
  std::vector<float> l, r;
  ASSERT_TRUE(append_decoded_buffer({PcmFormat::S16, {{16384, -32768}, {1, 2}, {9, 9}}}, l, r));
  ASSERT_TRUE(append_decoded_buffer({PcmFormat::S24, {{4194304}}}, l, r));
  ASSERT_TRUE(append_decoded_buffer({PcmFormat::S32, {{-1073741824.0}}}, l, r));
  ASSERT_TRUE(append_decoded_buffer({PcmFormat::F32, {{0.25, NAN, INFINITY}}}, l, r));
  EXPECT_EQ(l, (std::vector<float>{0.5f, -1.0f, 0.5f, -0.5f, 0.25f, 0.0f, 0.0f}));
  EXPECT_EQ(r, (std::vector<float>{1.0f / 32768, 2.0f / 32768}));
  // These six are all the formats outside the accepted four, F64 among them although it is a float
  // format.
  for (auto f : {PcmFormat::U8, PcmFormat::S8, PcmFormat::U16, PcmFormat::U24, PcmFormat::U32, PcmFormat::F64}) {
    auto e = append_decoded_buffer({f, {{1.0}}}, l, r);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "Unsupported audio buffer format");
  }
}

TEST(SampleDecodeBuffers, CutWithFade) {
  std::vector<float> l(1000, 1.0f), r;
  // A target of 0 leaves the data untouched instead of emptying it. The empty right channel stands
  // for mono and does not limit the length of the left one.
  cut_with_fade(l, r, 0, 48000);
  EXPECT_EQ(l.size(), 1000u);
  cut_with_fade(l, r, 5000, 48000);  // beyond the length: same length, last 5 ms faded
  ASSERT_EQ(l.size(), 1000u);
  EXPECT_EQ(l[999], 0.0f);
  EXPECT_EQ(l[760], 1.0f);
  EXPECT_NEAR(l[880], (999 - 880) / 239.0f, 1e-6);
  std::vector<float> a(100, 1.0f), b(50, 1.0f);
  // 5 ms at 200 Hz is one frame, which becomes 0. The requested 80 is lowered to the 50 frames of
  // the shorter channel, and both channels are cut there so they stay equally long.
  cut_with_fade(a, b, 80, 200);  // fade of one frame; right shorter than n
  EXPECT_EQ(a.size(), 50u);
  EXPECT_EQ(b.size(), 50u);
  EXPECT_EQ(a[49], 0.0f);
}

// A file rate of 0 returns the position unchanged instead of dividing by it. In the last case the
// rate doubles, the result no longer fits in 32 bits and is held at the maximum.
TEST(SampleDecodeBuffers, ScalePositionRoundsHalfUpAndSaturates) {
  EXPECT_EQ(scale_position(44100, 44100, 22050), 22050u);
  EXPECT_EQ(scale_position(3, 44100, 22050), 2u);  // 1.5 rounds up
  EXPECT_EQ(scale_position(1000, 0, 22050), 1000u);
  EXPECT_EQ(scale_position(0xFFFFFFFFull, 22050, 44100), 0xFFFFFFFFu);
}

/// A folder with samples.json (WAV positions) and one 48 kHz mono sample per entry.
struct MetaFixture {
  // `folder` is initialised from `dir`, and members are initialised in declaration order, so `dir`
  // has to stay first.
  TempDir dir;
  fs::path folder = dir.path() / "Piano";
  void sample(const std::string& stem, std::size_t frames, int rate = 48000) {
    write_wav(folder / (stem + ".wav"), frames, rate);
  }
  void samples_json(const std::string& body) { write_text(folder / "samples.json", "{\"calc\": \"w\", " + body + "}"); }
  // A failed decode is reported without stopping the test, because the fatal gtest assertions
  // cannot be used in a function that returns a value. The caller then goes on with an empty
  // sample.
  DecodedSample decode(const std::string& stem, DecodeOptions o = {}) {
    auto s = decode_sample_file(folder / (stem + ".wav"), 60, std::nullopt, o);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? std::move(*s) : DecodedSample{};
  }
};

// Each letter is one 48000-frame file with its own mix of metadata: `a` is fully valid, and the
// others hold values that must be dropped, limited or moved.
TEST(SampleDecodeMetadata, TrimsLoopsCrossfadeAndRelease) {
  MetaFixture f;
  for (const char* s : {"a", "b", "c", "d", "e", "g"}) f.sample(s, 48000);
  f.samples_json(R"("fade": true,
    "a": {"start_trim": 100, "end_trim": 40000, "tune_cents": -7, "loop_start": 1000, "loop_end": 30000,
          "loop_crossfade": 500, "loop_crossfade_shape": "equal_power", "release_point": 35000},
    "b": {"loop_start": 1000, "loop_end": 1000, "loop_crossfade": 50, "loop_decay_db": -1},
    "c": {"loop_start": 100, "loop_end": 47998, "loop_crossfade": 400, "release_point": 47000,
          "loop_decay_db": -0.5, "loop_lpf_hz": 3000, "loop_dips": [[500, 2], [-1, 3], [800, 1]]},
    "d": {"start_trim": 99999, "release_point": 47500, "loop_start": 0, "loop_end": 100, "loop_decay_db": 1.0},
    "e": {"end_trim": 0, "hammer_start": 77, "note_gain_correction": 48},
    "g": {"release_point": 60000})");
  capture().take();
  auto a = f.decode("a");
  // end_trim sets the length, while start_trim is only recorded: the result has 40000 frames, not
  // 39900, and the loop positions keep counting from the first frame of the file.
  EXPECT_EQ(a.length(), 40000u);
  EXPECT_EQ(a.start_trim, 100u);
  EXPECT_EQ(a.tune_cents, -7);
  EXPECT_EQ(a.loop_start, 1000u);
  EXPECT_EQ(a.loop_end, 30000u);
  EXPECT_EQ(a.loop_crossfade, 500u);
  EXPECT_EQ(a.loop_crossfade_shape, CrossfadeShape::EqualPower);
  EXPECT_EQ(a.release_point, 35000u);
  EXPECT_TRUE(a.release_fade);

  auto b = f.decode("b");
  // A loop whose start equals its end is empty, and dropping it also drops the crossfade and the
  // extension that depend on it, although the decay of -1 dB is valid by itself.
  EXPECT_FALSE(b.loop_start || b.loop_crossfade || b.extend);
  auto c = f.decode("c");
  EXPECT_FALSE(c.loop_crossfade.has_value());  // two frames before the end: no room
  EXPECT_EQ(c.loop_crossfade_shape, CrossfadeShape::Linear);
  ASSERT_TRUE(c.extend.has_value());
  // Three dips are listed and two are kept; one of the three has a negative first value.
  EXPECT_EQ(c.extend->dip_count, 2);
  EXPECT_FLOAT_EQ(c.extend->loop_lpf_hz, 3000.0f);
  EXPECT_FALSE(c.release_point.has_value());  // moved to the loop end, then too close to the end
  auto d = f.decode("d");
  // A start trim of 99999 lies past the 48000 frames and falls back to 0.
  EXPECT_EQ(d.start_trim, 0u);
  EXPECT_FALSE(d.release_point.has_value());  // 10 ms before the end: dropped silently
  // A loop_decay_db of 1.0 would make the loop louder on each pass, so no extension is set up.
  EXPECT_FALSE(d.extend.has_value());
  auto e = f.decode("e");
  // An end_trim of 0 counts as no trim, not as an empty sample.
  EXPECT_EQ(e.length(), 48000u);
  EXPECT_EQ(e.hammer_start, 77u);
  // The correction of 48 dB is limited to 36 dB, a factor of 10^1.8 or about 63.1.
  EXPECT_NEAR(e.gain, std::pow(10.0f, 36.0f / 20.0f), 1e-2);
  auto g = f.decode("g");
  EXPECT_FALSE(g.release_point.has_value());

  const auto lines = capture().take();
  EXPECT_EQ(lines_with(lines, "Loop bounds out of range for b (start=1000, end=1000, len=48000); ignoring").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[loops] a crossfade=500 (requested 500, equal_power)").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[extend] c decay=-0.50 dB/pass lpf 3000 Hz dips 2").size(), 1u);
  EXPECT_EQ(lines_with(lines, "[extend] d has a non-decaying loop_decay_db (1); ignoring").size(), 1u);
  EXPECT_EQ(lines_with(lines, "Release point 47000 for c was inside loop [100, 47998); clamping to loop_end").size(), 1u);
  EXPECT_EQ(lines_with(lines, "Release point out of range for g (rp=60000, len=48000); ignoring").size(), 1u);
}

// A target above the file rate does not upsample: 44100 Hz stays as it is with 48000 requested.
// With 22050 requested, the length and both loop positions halve together, 132300 to 66150 and
// 44100 to 22050, so the loop still covers the same audio.
TEST(SampleDecodeMetadata, DownsamplingScalesPositions) {
  MetaFixture f;
  f.sample("x", 132300, 44100);
  f.samples_json(R"("x": {"loop_start": 44100, "loop_end": 88200})");
  auto same = f.decode("x", DecodeOptions{48000u, false, 0, false});
  EXPECT_EQ(same.sample_rate, 44100u);
  EXPECT_EQ(same.loop_start, 44100u);
  auto half = f.decode("x", DecodeOptions{22050u, true, 0, false});
  EXPECT_EQ(half.sample_rate, 22050u);
  EXPECT_EQ(half.length(), 66150u);
  EXPECT_EQ(half.loop_start, 22050u);
  EXPECT_EQ(half.loop_end, 44100u);
  EXPECT_EQ(half.left.kind, SampleData::Kind::I16);
  EXPECT_EQ(half.right.kind, SampleData::Kind::F32);  // the empty right channel stays F32
  EXPECT_TRUE(half.right.empty());
}

TEST(SampleDecodeMetadata, Mp3PositionsFollowTheDecoderDelay) {
  // Positions analysed on a WAV rendering ("calc": "w") move by the MP3 decoder delay on an MP3.
  TempDir dir;
  const fs::path folder = dir.path() / "Flute";
  ASSERT_TRUE(write_audio(folder / "060_C4.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1, 48000,
                          sine(96000, 440.0, 48000)));
  write_text(folder / "samples.json", R"({"calc": "w", "060_C4": {"loop_start": 2000, "loop_end": 6000}})");
  auto s = decode_sample_file(folder / "060_C4.mp3", 60, std::nullopt, {});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  // Both ends move by the same 1105 frames, to 3105 and 7105, so the loop keeps its length of
  // 4000.
  EXPECT_EQ(s->loop_start, 2000u + 1105u);
  EXPECT_EQ(s->loop_end, 6000u + 1105u);
}

// The `_dyn3` part of the file name selects index 2 of the layer arrays, also when `_rr2` follows
// it. A name without it gets neutral gain and pan even though the folder has a record.
TEST(SampleDecodeMetadata, LayerGainAndPanFromTheToneRecord) {
  TempDir dir;
  const fs::path folder = dir.path() / "keys" / "Organ";
  write_wav(folder / "060_C4_dyn3.wav", 4800);
  write_wav(folder / "061_C4_dyn3_rr2.wav", 4800);
  write_wav(folder / "062_C4.wav", 4800);
  tone::ToneInfoTable table;
  tone::ToneInfoMap records;
  tone::ToneInfo info;
  info.folder = "keys/Organ";
  info.layer_gain_db[2] = -6.0f;
  // Beyond the pan range on purpose: the expected result is 1.0. The -6 dB gain next to it becomes
  // a factor of about 0.501.
  info.layer_pan[2] = 2.0f;
  records[tone::Tone::dynamic(900)] = info;
  table.replace_all(records);
  // The context stores only a pointer to the table, so the table must outlive the decodes. The
  // relative folder in the record is resolved against the root given here.
  const DecodeContext ctx{dir.path(), &table};
  struct Case {
    const char* file;
    float gain, pan;
  };
  const Case cases[] = {{"060_C4_dyn3.wav", std::pow(10.0f, -6.0f / 20.0f), 1.0f},
                        {"061_C4_dyn3_rr2.wav", std::pow(10.0f, -6.0f / 20.0f), 1.0f},
                        {"062_C4.wav", 1.0f, 0.0f}};
  for (const auto& c : cases) {
    auto s = decode_sample_file(folder / c.file, 60, std::nullopt, {}, ctx);
    ASSERT_TRUE(s.has_value());
    EXPECT_FLOAT_EQ(s->gain, c.gain) << c.file;
    EXPECT_FLOAT_EQ(s->pan, c.pan) << c.file;
  }
  // The lookup goes by path: subfolder `1` is never created, yet it matches the record above it.
  // The parent `keys` does not, since a record covers what lies below its folder and not what lies
  // above.
  EXPECT_TRUE(tone_info_for_folder(folder / "1", ctx).has_value());
  EXPECT_FALSE(tone_info_for_folder(dir.path() / "keys", ctx).has_value());
}

TEST(SampleDecodeMetadata, HammerStartFindsNearestZeroCrossing) {
  // No crossing: the start trim + 200 ms, held below the length.
  std::vector<float> flat(20000, 0.5f);
  EXPECT_EQ(zero_crossing_near(flat, 9600, UINT64_MAX), 9600u);
  EXPECT_EQ(zero_crossing_near(flat, 50000, UINT64_MAX), 19999u);
  std::vector<float> step(20000, 0.5f);
  // A crossing is reported as the first frame with the new sign. One positive frame inside the
  // negative part therefore makes two, on entering and on leaving it.
  for (std::size_t i = 9590; i < 20000; ++i) step[i] = -0.5f;  // crossing at 9590
  step[9620] = 0.5f;                                            // crossings at 9620 and 9621
  EXPECT_EQ(zero_crossing_near(step, 9600, UINT64_MAX), 9590u);
  EXPECT_EQ(zero_crossing_near(step, 9606, UINT64_MAX), 9620u);  // 16 back, 14 ahead
  EXPECT_EQ(zero_crossing_near(step, 9605, UINT64_MAX), 9590u);  // 15 each way: the earlier wins
  // A single frame has no neighbour to change sign against, so the position is returned as given.
  EXPECT_EQ(zero_crossing_near({1.0f}, 0, UINT64_MAX), 0u);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
