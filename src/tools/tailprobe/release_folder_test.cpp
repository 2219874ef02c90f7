/*
 * Runs the whole folder pass on temporary folders of synthesised or rendered notes and checks what
 * it leaves behind: the console text, samples.json and instrument.json. The fixture tests start
 * from the same small folder and alter it before the pass; the others build a folder of their own.
 * Input files must be in place before process_release_folder is called, and it is called inside
 * capture so that its output can be compared. Expected positions are frame counts, so they follow
 * from a note's length in seconds times its sample rate.
 */
#include "tools/tailprobe/release_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "tools/common/fluid_fixtures.hpp"
#include "tools/common/samples_json.hpp"
#include "tools/common/test_support.hpp"

namespace velmora::tools::tailprobe {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::tone;
using testing::write_mono;
using testing::write_text;
using testing::capture;
using testing::read_json;
constexpr int kRate = 48000;

// Full level up to 1.5 s, then a fall of 240 dB per second: at 1.75 s the factor is 10^(-240 *
// 0.25 / 20) = 0.001, 60 dB down. The release therefore starts at frame 1.5 * 48000 = 72000.
std::vector<float> released_note() {
  return tone(kRate, 2.0, 440.0, 0.5, [](double t) { return t < 1.5 ? 1.0 : std::pow(10.0, -240.0 * (t - 1.5) / 20.0); });
}
// Keeps its level up to the last of its 48000 frames, so it has no release to find and counts as a
// hard end.
std::vector<float> steady_note() { return tone(kRate, 1.0, 440.0, 0.25); }


// One note with a release, one with a hard end and one file that does not decode give the "1/3
// detected, 1 skipped" of the summaries: the broken file counts in the 3 but in neither of the
// other numbers.
class TailprobeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    write_mono(dir_ / "060_a.wav", released_note(), kRate);
    write_mono(dir_ / "062_a.wav", steady_note(), kRate);
    write_text(dir_ / "064_a.wav", "not audio");
    // The tests compare this file as whole text, so its indentation and key order matter as much
    // as its values.
    write_text(dir_ / "instrument.json", "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n");
  }
  std::string label() const { return dir_.path().string(); }
  TempFolder dir_;
};

TEST_F(TailprobeFolder, WritesReleaseDataAndGain) {
  // Each key checks a different merge rule: the old release_point must go, tune_cents and "fade"
  // must survive, and skip_folder must be dropped once the folder is analysed. As the file already
  // exists, the pass needs force.
  write_text(dir_ / "samples.json", R"({"062_a": {"release_point": 5, "tune_cents": 3}, "skip_folder": 7, "fade": 1})");
  const auto c = capture([&] { process_release_folder(dir_.path(), true, false); });
  EXPECT_EQ(c.out, fmt::format("  {}: 1/3 detected (0 fallback), 1 skipped (hard-end)\n", label()));
  // rfind with position 0 matches only at the start of the text, so this is a prefix test that
  // leaves the decoder's own error wording open.
  EXPECT_EQ(c.err.rfind(fmt::format("    [decode fail] {}: ", (dir_ / "064_a.wav").string()), 0), 0u) << c.err;
  const auto doc = read_json(dir_ / "samples.json");
  EXPECT_EQ(doc["calc"], "w");
  EXPECT_FALSE(doc.contains("skip_folder"));
  EXPECT_EQ(doc["fade"], 1);
  const auto rp = doc["060_a"]["release_point"].get<std::uint64_t>();
  // The tolerance is 0.1 s, or 4800 frames either side of 72000.
  EXPECT_NEAR(static_cast<double>(rp), 1.5 * kRate, 0.1 * kRate);
  EXPECT_TRUE(doc["060_a"]["end_trim"].is_number_unsigned());
  EXPECT_FALSE(doc["060_a"].contains("start_trim"));
  EXPECT_EQ(doc["062_a"].dump(), R"({"calc":"w","end_trim":48000,"tune_cents":3})");  // old release point removed
  EXPECT_FALSE(doc.contains("064_a"));
  // The louder note peaks at 0.5, and 20 * log10(1 / 0.5) is about 6.02 dB, hence 6. The key goes
  // in as the first one of "behavior" and the rest of the text stays byte for byte.
  EXPECT_EQ(read_text(dir_ / "instrument.json"), "{\n  \"behavior\": {\n    \"maxGain\": 6,\n    \"a\": 1\n  }\n}\n");

  // The samples.json written by the first pass is what makes this one, without force, stop early.
  const auto again = capture([&] { process_release_folder(dir_.path(), false, false); });
  EXPECT_EQ(again.out, fmt::format("  [skip exists] {} (use --force to overwrite)\n", label()));
}

TEST_F(TailprobeFolder, DryRunPrintsAndWritesNothing) {
  const auto c = capture([&] { process_release_folder(dir_.path(), false, true); });
  const auto lines = c.out;
  EXPECT_EQ(lines.rfind(fmt::format("  {} (dry-run): 1/3 detected (0 fallback), 1 skipped (hard-end)\n    060_a -> release_point=", label()), 0), 0u) << lines;
  EXPECT_NE(lines.find("    062_a -> skip=hard_end end_trim=48000\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find(fmt::format("    {} -> maxGain=6 (peak 0.500)\n", label())), std::string::npos) << lines;
  EXPECT_FALSE(fs::exists(dir_ / "samples.json"));
  EXPECT_EQ(read_text(dir_ / "instrument.json"), "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n");
}

TEST_F(TailprobeFolder, RecordedReleasesMarkTheFolder) {
  write_mono(dir_ / "060_a_rel.wav", steady_note(), kRate);
  // With its release_point removed 060_a would be empty, so the entry goes altogether, while 062_a
  // stays for its "x". "fade" is no sample of this folder and keeps its release_point.
  write_text(dir_ / "samples.json", R"({"060_a": {"release_point": 5}, "062_a": {"end_trim": 9, "x": 1}, "fade": {"release_point": 3}})");
  const auto c = capture([&] { process_release_folder(dir_.path(), true, false); });
  EXPECT_EQ(c.out, fmt::format("  {}: skip_folder=has_rel_samples -> {}\n", label(), (dir_ / "samples.json").string()));
  EXPECT_EQ(read_text(dir_ / "samples.json"),
            "{\n  \"062_a\": {\n    \"x\": 1\n  },\n  \"fade\": {\n    \"release_point\": 3\n  },\n"
            "  \"skip_folder\": \"has_rel_samples\"\n}\n");
  // The gain is still written for a folder that is marked as skipped.
  EXPECT_NE(read_text(dir_ / "instrument.json").find("\"maxGain\": 6,"), std::string::npos);
}

TEST_F(TailprobeFolder, NamesThatAreNotUtf8AreSkippedNotMerged) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Two such files are used so that entries
  // falling together under one key, such as the empty one, would be noticed.
  write_mono(dir_ / "066_\xff.wav", released_note(), kRate);
  write_mono(dir_ / "067_\xfe.wav", steady_note(), kRate);
  const auto c = capture([&] { process_release_folder(dir_.path(), true, false); });
  // The message shows each bad byte as U+FFFD, whose UTF-8 form is ef bf bd.
  for (const char* name : {"066_\xef\xbf\xbd.wav", "067_\xef\xbf\xbd.wav"})
    EXPECT_NE(c.err.find(fmt::format("    [skip name] {}: the file name is not valid UTF-8\n", (dir_ / name).string())),
              std::string::npos)
        << c.err;
  const auto doc = read_json(dir_ / "samples.json");
  EXPECT_FALSE(doc.contains(""));
  EXPECT_TRUE(doc.contains("060_a"));
  // The total stays at 3: files skipped for their names are not counted.
  EXPECT_EQ(c.out, fmt::format("  {}: 1/3 detected (0 fallback), 1 skipped (hard-end)\n", label()));
}

TEST_F(TailprobeFolder, SamplesFileOverTheCapLeavesTheFolderUntouched) {
  {
    // The inner block closes the stream, which flushes it, before the size is taken below.
    std::ofstream f(dir_ / "samples.json", std::ios::binary);
    // Two bytes over the cap, yet still valid JSON, so size is the only ground for refusing it.
    f << "{}" << std::string(kMaxSamplesJsonBytes, '\n');
  }
  const auto size = fs::file_size(dir_ / "samples.json");
  const auto c = capture([&] { process_release_folder(dir_.path(), true, false); });
  EXPECT_EQ(c.err.rfind(fmt::format("  ERROR {}: samples.json file too large to read", label()), 0), 0u) << c.err;
  EXPECT_EQ(fs::file_size(dir_ / "samples.json"), size);
  // A file that is too large is not set aside as a broken one, and the gain is not written either.
  EXPECT_FALSE(fs::exists(dir_ / "samples.json.bad"));
  EXPECT_EQ(read_text(dir_ / "instrument.json"), "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n");
}

// A folder of two velocity layers, as a SoundFont rendered into 16-bit files gives it: loud notes
// whose release falls to 60 dB under their peak within the file, and soft notes whose release
// meets the noise floor, so that their sound runs to the end of the file. The folder's tail line
// is fitted per layer: every release point stays within 100 ms of the note-off.
TEST(TailprobeFolderFixtures, MixedVelocityLayersKeepTheirReleasePoints) {
  TempFolder dir;
  std::uint32_t noise_state = 12345;
  auto noise = [&] {  // deterministic, about 3e-5 RMS (-90 dBFS)
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      // The unsigned product wraps modulo 2^32 by definition, and dividing by 4294967296 (2^32)
      // maps the state to 0 up to but not including 1.
      noise_state = noise_state * 1664525u + 1013904223u;
      sum += static_cast<double>(noise_state) / 4294967296.0 - 0.5;
    }
    // Four uniform values of variance 1/12 add up to an RMS of sqrt(4/12), about 0.577; times
    // 5.2e-5 that is 3.0e-5.
    return 5.2e-5 * sum;
  };
  struct Layer {
    const char* tag;
    double amp, t60;
  };
  // At 60 dB down the loud layer is still at 5e-4, well above the noise, while the soft one is at
  // 5e-5, close to the noise's 3e-5.
  const Layer layers[] = {{"dyn1", 0.5, 0.7}, {"dyn4", 0.05, 0.35}};
  std::map<std::string, double> note_off;
  for (const Layer& layer : layers) {
    // Nine notes per layer, since fit_layer leaves a layer with three points or fewer alone.
    for (int note = 48; note <= 72; note += 3) {
      // The note-off moves from 1.2 s at note 48 to 1.6 s at note 72, so a release point at one
      // fixed time could not pass.
      const double off = 1.2 + 0.05 * (note - 48) / 3.0;
      // The decay shortens linearly with the note, from 0.7 s to 0.532 s in the loud layer, so
      // tails differ across notes in a way a straight line can follow.
      const double t60 = layer.t60 * (1.0 - 0.01 * (note - 48));
      std::vector<float> x = tone(kRate, off + 2.5, testing::midi_hz(note), layer.amp, [&](double t) {
        return t < off ? 1.0 : std::pow(10.0, -3.0 * (t - off) / t60);
      }, {1.0, 0.4, 0.2});
      for (float& v : x) v += static_cast<float>(noise());
      // The "_dyn" tag at the end is what velocity_layer_of groups the stems by.
      const std::string stem = fmt::format("{:03}_x_{}", note, layer.tag);
      write_mono(dir / (stem + ".wav"), x, kRate);
      note_off[stem] = off;
    }
  }
  capture([&] { process_release_folder(dir.path(), true, false); });
  const auto doc = read_json(dir / "samples.json");
  for (const auto& [stem, off] : note_off) {
    ASSERT_TRUE(doc[stem]["release_point"].is_number_unsigned()) << stem << ": " << doc[stem].dump();
    const double at = doc[stem]["release_point"].get<double>() / kRate;
    EXPECT_NEAR(at, off, 0.1) << stem;
  }
}

TEST_F(TailprobeFolder, TruncatedWavIsAnalysedWithAWarning) {
  // The intact file holds 96000 frames of 2 bytes, 192000 in all. The cut takes the last 500
  // frames, about 10 ms, far behind the release at 1.5 s.
  std::filesystem::resize_file(dir_ / "060_a.wav", std::filesystem::file_size(dir_ / "060_a.wav") - 1000);
  const auto c = capture([&] { process_release_folder(dir_.path(), true, false); });
  EXPECT_NE(c.err.find(fmt::format("    [truncated] {}: the file ends inside its audio data (191000 of 192000 bytes); "
                                   "analysed as far as it goes\n",
                                   (dir_ / "060_a.wav").string())),
            std::string::npos)
      << c.err;
  // The intact file must not be named in any warning.
  EXPECT_EQ(c.err.find((dir_ / "062_a.wav").string()), std::string::npos);
  EXPECT_TRUE(read_json(dir_ / "samples.json")["060_a"]["release_point"].is_number_unsigned());
}

TEST(TailprobeFolderFixtures, RenderedReleasesAtEveryLayerStartAtTheNoteOff) {
  // Held notes of both General MIDI SoundFonts, three notes at three strengths (one velocity layer
  // each), held 2.5 s: slow releases (strings, choir, pad; up to seconds long, their last second
  // 30 dB and more under the held level) and fast ones (organ, brass). The whole folder pass, the
  // tail line over each layer included, puts every release point at the note-off, where the played
  // release begins, never inside the release.
  if (!testing::fluidsynth_available()) GTEST_SKIP() << "fluidsynth or the General MIDI SoundFont is missing";
  std::vector<std::string> fonts = {testing::kGeneralMidiFont};
  if (fs::exists("/usr/share/sounds/sf2/TimGM6mb.sf2")) fonts.push_back("/usr/share/sounds/sf2/TimGM6mb.sf2");
  constexpr int kFluidRate = 44100;
  constexpr double kHeld = 2.5;
  for (const auto& font : fonts) {
    for (const int program : {48, 52, 89, 19, 61}) {
      SCOPED_TRACE(fmt::format("{} program {}", fs::path(font).stem().string(), program));
      TempFolder dir;
      std::vector<std::string> stems;
      for (const int note : {48, 60, 72}) {
        // Layers are numbered from the softest strength up, so dyn1 is velocity 40 here.
        int layer = 1;
        for (const int velocity : {40, 80, 120}) {
          const auto wav = testing::rendered_note(TOOLS_FIXTURE_CACHE, program, note, kHeld, 7.0, kFluidRate, velocity, font);
          ASSERT_TRUE(wav);
          const std::string stem = fmt::format("{:03}_dyn{}", note, layer++);
          // The pass works on a copy, so whatever it writes lands in the temporary folder.
          fs::copy_file(*wav, dir / (stem + ".wav"));
          stems.push_back(stem);
        }
      }
      capture([&] { process_release_folder(dir.path(), true, false); });
      const auto doc = read_json(dir / "samples.json");
      for (const auto& stem : stems) {
        ASSERT_TRUE(doc[stem]["release_point"].is_number_unsigned()) << stem << ": " << doc[stem].dump();
        EXPECT_NEAR(doc[stem]["release_point"].get<double>() / kFluidRate, kHeld, 0.15) << stem;
      }
    }
  }
}

TEST(TailprobeFolderFixtures, OddRatesChannelsAndClipping) {
  TempFolder dir;
  // Three channels at 32 kHz: the first two hold the note, the third is dropped.
  const int rate = 32000;
  const auto note = tone(rate, 2.0, 440.0, 0.5, [](double t) { return t < 1.5 ? 1.0 : std::pow(10.0, -240.0 * (t - 1.5) / 20.0); });
  std::vector<float> frames;
  // The constant 0.9 is louder than the note and never falls, so it would mask the release if the
  // third channel entered the mix.
  for (float v : note) frames.insert(frames.end(), {v, v, 0.9f});
  ASSERT_TRUE(testing::write_audio(dir / "060_a.wav", frames, 3, rate));
  // A clipped stereo file at 44.1 kHz: the folder peak reaches full scale.
  std::vector<float> clipped;
  for (float v : tone(44100, 1.0, 220.0, 3.0)) clipped.insert(clipped.end(), {std::clamp(v, -1.0f, 1.0f), 0.0f});
  ASSERT_TRUE(testing::write_audio(dir / "062_a.wav", clipped, 2, 44100));
  write_text(dir / "instrument.json", "{\n  \"gain\": 1,\n  \"name\": \"x\"\n}\n");
  capture([&] { process_release_folder(dir.path(), false, false); });
  const auto doc = read_json(dir / "samples.json");
  EXPECT_NEAR(static_cast<double>(doc["060_a"]["release_point"].get<std::uint64_t>()), 1.5 * rate, 0.1 * rate);
  // The trim counts frames, 44100 for one second, not the 88200 interleaved values.
  EXPECT_EQ(doc["062_a"]["end_trim"], 44100);
  // The clipped file mixes to half scale (its right channel is silent): 6 dB of gain.
  EXPECT_EQ(read_text(dir / "instrument.json"), "{\n  \"gain\": 1,\n  \"maxGain\": 6,\n  \"name\": \"x\"\n}\n");
}

}  // namespace
}  // namespace velmora::tools::tailprobe
