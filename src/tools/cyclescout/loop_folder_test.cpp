/*
 * Exercises process_loop_folder from end to end: each test synthesises WAV files in a temporary
 * folder, runs the function while capturing its console output, then compares the text and the
 * resulting samples.json. The signals are built so that the outcome of the search is known in
 * advance: steady tones loop, fast decays do not, and a glide loops only with a crossfade.
 * Together the tests cover the folder average, the minority wipe, stale keys, dry runs, extend
 * mode and refused input.
 */
#include "tools/cyclescout/loop_folder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "tools/common/samples_json.hpp"
#include "tools/common/test_support.hpp"

namespace velmora::tools::cyclescout {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempFolder;
using testing::tone;
using testing::write_mono;
using testing::write_text;
using testing::capture;
using testing::read_json;
// A low rate keeps the searches quick; a 20 ms envelope block is 441 samples here.
constexpr int kRate = 22050;

// A constant level for 1.5 s, which clears the one second that a sample needs to count as
// sustaining.
std::vector<float> sustained(int note) { return tone(kRate, 1.5, testing::midi_hz(note), 0.5, [](double) { return 1.0; }, {1.0, 0.3}); }
// Falls by a fixed number of dB per second: at the default 40, the level is a tenth of the start
// after 0.5 s.
std::vector<float> decaying(int note, double db_per_s = 40.0) {
  return tone(kRate, 1.5, testing::midi_hz(note), 0.8, [db_per_s](double t) { return std::pow(10.0, -db_per_s * t / 20.0); },
              {1.0, 0.5, 0.3, 0.2});
}


// Three of five samples loop, which is no minority, so the other two are tried with the folder
// average: the short steady one is filled and the decaying one is refused.
TEST(CyclescoutFolder, MajorityIsCompletedFromTheFolderAverage) {
  TempFolder dir;
  for (int note : {60, 62, 64}) write_mono(dir / fmt::format("{:03}_n.wav", note), sustained(note), kRate);
  write_mono(dir / "065_n.wav", decaying(65), kRate);  // its filled loop would fall 20 dB: none
  // Too short for the sustain check: completed from the folder average.
  write_mono(dir / "067_n.wav", tone(kRate, 0.9, testing::midi_hz(67), 0.5, [](double) { return 1.0; }, {1.0, 0.3}), kRate);
  write_mono(dir / "066_x_rel.wav", sustained(66), kRate);  // a release sample: not a note
  write_mono(dir / "60_A3.wav", sustained(60), kRate);      // no three-digit note: not counted
  // Has no audio extension, so it must not raise the total of five.
  write_text(dir / "notes.txt", "hello");
  const auto c = capture([&] { process_loop_folder(dir.path(), "lbl", false, false, false, false); });
  // Both 065 and 067 count as natural decay, since a sample too short to judge gets the same
  // status. The three primary loops have no part of their own in the brackets.
  EXPECT_EQ(c.out, fmt::format("  lbl: 4/5 samples got loops (2 natural-decay skipped + 1 folder-avg fill + 1 folder-avg "
                               "outside the sustain (no loop)) -> {}\n",
                               (dir / "samples.json").string()));
  const auto doc = read_json(dir / "samples.json");
  EXPECT_EQ(doc["calc"], "w");
  // The refused sample is recorded with nulls, not left out.
  EXPECT_TRUE(doc["065_n"]["loop_start"].is_null());
  EXPECT_TRUE(doc["065_n"]["loop_end"].is_null());
  for (const char* stem : {"060_n", "062_n", "064_n", "067_n"}) {
    ASSERT_TRUE(doc.contains(stem)) << stem;
    EXPECT_TRUE(doc[stem]["loop_start"].is_number_unsigned()) << stem;
    EXPECT_LT(doc[stem]["loop_start"].get<std::uint64_t>(), doc[stem]["loop_end"].get<std::uint64_t>());
    EXPECT_EQ(doc[stem]["calc"], "w");
  }
  EXPECT_FALSE(doc.contains("066_x_rel"));
  EXPECT_FALSE(doc.contains("60_A3"));

  // Exact layout of one entry: sorted keys, two-space indent, plain integers.
  const auto& e = doc["060_n"];
  // The closing comma is part of the match, because the entry for 062_n follows in key order.
  EXPECT_NE(read_text(dir / "samples.json")
                .find(fmt::format("  \"060_n\": {{\n    \"calc\": \"w\",\n    \"loop_end\": {},\n    \"loop_start\": {}\n  }},\n",
                                  e["loop_end"].get<std::uint64_t>(), e["loop_start"].get<std::uint64_t>())),
            std::string::npos);

  // A second run without force counts every sample as decided and changes nothing.
  const std::string before = read_text(dir / "samples.json");
  // All five count as decided, including 065_n with its nulls. The file must come out byte for
  // byte the same, although it is written again.
  const auto again = capture([&] { process_loop_folder(dir.path(), "lbl", false, false, false, false); });
  EXPECT_EQ(again.out, fmt::format("  lbl: 0/5 samples got loops (5 already decided) -> {}\n", (dir / "samples.json").string()));
  EXPECT_EQ(read_text(dir / "samples.json"), before);
}

// One loop among four samples is a minority (2 < 4), so even the good loop is dropped. The
// undecodable file counts among the four.
TEST(CyclescoutFolder, MinorityIsWipedToNulls) {
  TempFolder dir;
  write_mono(dir / "060_n.wav", sustained(60), kRate);
  write_mono(dir / "062_n.wav", decaying(62), kRate);
  write_mono(dir / "064_n.wav", decaying(64), kRate);
  write_text(dir / "066_n.wav", "not audio");
  const auto c = capture([&] { process_loop_folder(dir.path(), "lbl", false, false, false, false); });
  EXPECT_NE(c.err.find("    [decode fail] " + (dir / "066_n.wav").string() + ": "), std::string::npos) << c.err;
  // The failed decode is missing from the brackets because it is reported on the error stream and
  // never gets a search status.
  EXPECT_NE(c.out.find("0/4 samples got loops (2 natural-decay skipped + 1 wiped (minority loopable))"), std::string::npos)
      << c.out;
  const auto doc = read_json(dir / "samples.json");
  // The undecodable 066_n gets nulls too, so a later run without force will not try it again.
  for (const char* stem : {"060_n", "062_n", "064_n", "066_n"}) {
    EXPECT_TRUE(doc[stem]["loop_start"].is_null()) << stem;
    EXPECT_TRUE(doc[stem]["loop_end"].is_null()) << stem;
  }
}

TEST(CyclescoutFolder, ASeamThatCannotBeMadeSeamlessKeepsItsLoopWithACrossfade) {
  // A slow glide sustains but never repeats its waveform: its loop stays, with a crossfade. A
  // steady tone's seamless loop drops the crossfade an earlier run left.
  TempFolder dir;
  std::vector<float> glide(2 * kRate);
  // The phase is summed step by step so that the waveform stays continuous while the frequency
  // rises from 300 to 450 Hz.
  double phase = 0.0;
  for (std::size_t i = 0; i < glide.size(); ++i) {
    phase += 2.0 * M_PI * (300.0 + 150.0 * static_cast<double>(i) / static_cast<double>(glide.size())) / kRate;
    glide[i] = static_cast<float>(0.5 * std::sin(phase));
  }
  // A note number below 12 gives the search no expected period, so the glide is not measured
  // against a pitch from its name.
  write_mono(dir / "005_n.wav", glide, kRate);
  write_mono(dir / "060_n.wav", sustained(60), kRate);
  // Both crossfade keys are left over from an earlier run; the seamless loop found for 060_n has
  // to remove them.
  write_text(dir / "samples.json", "{\"060_n\": {\"loop_crossfade\": 999, \"loop_crossfade_shape\": \"equal_power\"}}\n");
  const auto c = capture([&] { process_loop_folder(dir.path(), "lbl", true, false, false, false); });
  // The glide rises 75 Hz per second, so even the shortest loop of 0.25 s spans 18.75 Hz, about 74
  // cents near the top. The loosest standard step allows 35, hence the hard cut. The steady tone
  // loops at the first step, which the summary does not list.
  EXPECT_NE(c.out.find("2/2 samples got loops (1 hard-cut + 1 crossfaded seam)"), std::string::npos) << c.out;
  const auto doc = read_json(dir / "samples.json");
  ASSERT_TRUE(doc["005_n"]["loop_end"].is_number_unsigned()) << doc.dump();
  ASSERT_TRUE(doc["005_n"]["loop_crossfade"].is_number_unsigned()) << doc.dump();
  EXPECT_GT(doc["005_n"]["loop_crossfade"].get<std::uint64_t>(), 0u);
  // One of the lengths the judge chooses from, at most 0.2 s and a quarter of the loop, with the
  // shape that plays it.
  const auto xf = doc["005_n"]["loop_crossfade"].get<std::uint64_t>();
  // 0.2 s is 4410 samples at this rate.
  EXPECT_LE(xf, static_cast<std::uint64_t>(std::lround(0.2 * kRate)));
  EXPECT_LE(xf, (doc["005_n"]["loop_end"].get<std::uint64_t>() - doc["005_n"]["loop_start"].get<std::uint64_t>()) / 4);
  ASSERT_TRUE(doc["005_n"]["loop_crossfade_shape"].is_string()) << doc.dump();
  EXPECT_TRUE(doc["005_n"]["loop_crossfade_shape"] == "linear" || doc["005_n"]["loop_crossfade_shape"] == "equal_power");
  EXPECT_TRUE(doc["060_n"]["loop_end"].is_number_unsigned()) << doc.dump();
  EXPECT_FALSE(doc["060_n"].contains("loop_crossfade")) << doc.dump();
  EXPECT_FALSE(doc["060_n"].contains("loop_crossfade_shape")) << doc.dump();
}

TEST(CyclescoutFolder, DryRunWritesNothing) {
  TempFolder dir;
  write_mono(dir / "060_n.wav", sustained(60), kRate);
  const auto c = capture([&] { process_loop_folder(dir.path(), "lbl", false, true, false, false); });
  // The first 43 characters end with the indent of the sample line. That the newline follows
  // "loops" directly shows that a plain primary loop adds no brackets.
  EXPECT_EQ(c.out.substr(0, 43), "  lbl (dry-run): 1/1 samples got loops\n    ");
  EXPECT_NE(c.out.find("    060_n -> ("), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "samples.json"));
}

// Runs the same folder twice, with and without the dips setting, and expects the dips to be the
// only key that depends on it.
TEST(CyclescoutFolder, ExtendWritesShapingAndDipsOnlyWhenAsked) {
  for (bool dips : {false, true}) {
    TempFolder dir;
    const fs::path folder = dir / "layer";
    fs::create_directories(folder);
    // The setting is placed in the parent of the sample folder, where an instrument keeps its
    // layers.
    if (dips) write_text(dir / "instrument.json", R"({"behavior": {"extendDips": true}})");
    // The third partial dies away faster than those above it: a dip, not a low-pass.
    auto x = tone(kRate, 2.0, 440.0, 0.5, [](double t) { return std::pow(10.0, -6.0 * t / 20.0); }, {1.0, 0.5, 0.0, 0.3, 0.2});
    // Fills the third partial's slot, which is zero in the tone above, at 1320 Hz. It falls 15 dB
    // per second against 6 for the rest, so it lies 9 dB further down after one second.
    const auto fast = tone(kRate, 2.0, 3 * 440.0, 0.5, [](double t) { return std::pow(10.0, -15.0 * t / 20.0); });
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += fast[i];
    write_mono(folder / "069_a.wav", x, kRate);
    write_mono(folder / "070_a.wav", std::vector<float>(kRate / 2, 0.1f), kRate);  // too short
    write_text(folder / "samples.json",
               R"({"070_a": {"loop_crossfade": 9, "loop_lpf_start_hz": 1.0, "loop_decay_db": -1.0}, "fade": 12})");
    const auto c = capture([&] { process_loop_folder(folder, "lbl", false, false, false, true); });
    // One seam is enough here: extend mode has no majority test, so the failed sample neither
    // wipes the other loop nor receives an averaged one.
    EXPECT_NE(c.out.find("1/2 samples got loops (1 extend + 1 no seam (no loop))"), std::string::npos) << c.out;
    const auto doc = read_json(folder / "samples.json");
    const auto& a = doc["069_a"];
    EXPECT_TRUE(a["loop_start"].is_number_unsigned());
    EXPECT_LT(a["loop_decay_db"].get<double>(), 0.0);
    EXPECT_TRUE(a["loop_lpf_hz"].is_number_float());
    EXPECT_TRUE(a["loop_crossfade"].is_number_unsigned());
    EXPECT_EQ(a.contains("loop_dips"), dips) << a.dump();
    if (dips && a.contains("loop_dips")) {
      ASSERT_EQ(a["loop_dips"].size(), 1u) << a.dump();
      // The dip is stored as a pair of frequency and depth, and its frequency must match the fast
      // partial to within 6 Hz.
      EXPECT_NEAR(a["loop_dips"][0][0].get<double>(), 1320.0, 6.0);
      EXPECT_GT(a["loop_dips"][0][1].get<double>(), 1.0);
    }
    // The exact text proves that the old crossfade, decay and low-pass keys are gone once no seam
    // is found.
    EXPECT_EQ(doc["070_a"].dump(), R"({"calc":"w","loop_end":null,"loop_start":null})");
    // A folder-wide key that this tool does not use must survive the rewrite.
    EXPECT_EQ(doc["fade"], 12);
  }
}

TEST(CyclescoutFolder, UnsafeNamesAndOversizedSamplesFile) {
  TempFolder dir;
  // The byte 0xFF never occurs in UTF-8, so both names are invalid and are skipped with a message.
  for (int note : {60, 62}) write_mono(dir / fmt::format("{:03}_\xff.wav", note), sustained(note), kRate);
  write_mono(dir / "064_n.wav", sustained(64), kRate);
  const auto c = capture([&] { process_loop_folder(dir.path(), "lbl", false, false, false, false); });
  // In the message the bad byte appears as the replacement character U+FFFD, encoded as EF BF BD.
  EXPECT_NE(c.err.find(fmt::format("    [skip name] {}: the file name is not valid UTF-8\n", (dir / "060_\xef\xbf\xbd.wav").string())),
            std::string::npos)
      << c.err;
  EXPECT_NE(c.err.find("062_\xef\xbf\xbd.wav"), std::string::npos) << c.err;
  auto doc = read_json(dir / "samples.json");
  EXPECT_FALSE(doc.contains(""));
  EXPECT_TRUE(doc.contains("064_n"));

  // A samples.json larger than the tools read is left as it is and the folder skipped.
  {
    // Valid JSON padded with spaces to two bytes over the limit, so only its size can cause the
    // refusal. The inner scope closes the stream before the size is taken.
    std::ofstream f(dir / "samples.json", std::ios::binary);
    f << "{}" << std::string(kMaxSamplesJsonBytes, ' ');
  }
  const auto size = fs::file_size(dir / "samples.json");
  // Run with force, so the skip cannot come from samples that are already decided.
  const auto big = capture([&] { process_loop_folder(dir.path(), "lbl", true, false, false, false); });
  EXPECT_EQ(big.err.rfind("  ERROR lbl: samples.json file too large to read", 0), 0u) << big.err;
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(fs::file_size(dir / "samples.json"), size);
  // No copy under another name may appear either: the oversized file is neither moved aside nor
  // replaced.
  EXPECT_FALSE(fs::exists(dir / "samples.json.bad"));
}

}  // namespace
}  // namespace velmora::tools::cyclescout
