/*
 * Checks the sample scan, the folder listings and the count check against real files in temporary
 * folders. Most tests build a small library, run one function and compare the entire result, so
 * order and omissions are tested along with content. Packs, external maps and sidecars are written
 * by the tests themselves, and the paths are compared relative to the temporary folder where that
 * reads better.
 */
#include "sample_loader/instrument_samples.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"
#include "sample_loader/sidecar.hpp"

namespace velmora::sample_loader::instrument_samples {
namespace {

using namespace testing_support;

TEST(LibrarySamples, NameGrammarOfTheInstrumentScan) {
  struct Case {
    const char* file;
    bool emitted;
    int note;
    std::optional<std::uint8_t> layer;
    const char* flags;  // s stab, r round robin, l letter, R release, N numbered release, P pedal
  };
  // Layers count from zero, so "dyn3" is layer 2. Several rows show which tag wins: "rr3" without
  // a layer is no round robin, and "_rel" in the middle of a name does not make a release. Note
  // 256 does not fit the 8-bit note and is rejected, while "+12" is read as 12.
  const Case cases[] = {
      {"060_C4_dyn3.wav", true, 60, 2, ""},
      {"061_C4_dyn3_b.wav", true, 61, 2, "l"},
      {"062_C4_dyn2_rr3.wav", true, 62, 1, "r"},
      {"063_C4_rr3.wav", true, 63, std::nullopt, ""},
      {"064_C4_dyn2_rel.wav", true, 64, 1, "R"},
      {"065_C4_rel2.wav", true, 65, std::nullopt, "N"},
      {"066_C4_rel_stab.wav", true, 66, std::nullopt, "s"},
      {"067_C4_rel_dyn2.wav", true, 67, 1, ""},
      {"068_C4_pm.wav", false, 0, std::nullopt, ""},
      {"069_C4_pm_a.wav", false, 0, std::nullopt, ""},
      {"+12_x.wav", true, 12, std::nullopt, ""},
      {"256_C.wav", false, 0, std::nullopt, ""},
      {"pedalDown.wav", true, 0, std::nullopt, "P"},
      {"pedalUp_1.wav", false, 0, std::nullopt, ""},
  };
  TempFolder t;
  for (const auto& c : cases) sample(t.path(), c.file);
  const auto scanned = scan_instrument_samples(t.path());
  for (const auto& c : cases) {
    // Samples are looked up by file name, so this test does not depend on the order of the scan.
    auto it = std::find_if(scanned.begin(), scanned.end(),
                           [&](const ScannedSample& s) { return s.path.filename() == c.file; });
    // This has to be an ASSERT: going on after a missing sample would dereference the end iterator
    // below.
    ASSERT_EQ(it != scanned.end(), c.emitted) << c.file;
    if (!c.emitted) continue;
    const std::string f = c.flags;
    EXPECT_EQ(it->note, c.note) << c.file;
    EXPECT_EQ(it->layer, c.layer) << c.file;
    EXPECT_EQ(it->is_stab, f.find('s') != std::string::npos) << c.file;
    EXPECT_EQ(it->is_round_robin, f.find('r') != std::string::npos) << c.file;
    EXPECT_EQ(it->has_letter_suffix, f.find('l') != std::string::npos) << c.file;
    EXPECT_EQ(it->is_release, f.find('R') != std::string::npos) << c.file;
    EXPECT_EQ(it->is_numbered_release, f.find('N') != std::string::npos) << c.file;
    EXPECT_EQ(it->is_pedal_down, f.find('P') != std::string::npos) << c.file;
  }
}

// The release in the extra folder is kept but claims nothing, so "Inst" can still claim note 60
// with its own file. Both 060 files in "2" then belong to a later folder and vanish, while its 062
// is new and stays. Folder "10" comes before "2" because the order is by path, not by number.
TEST(LibrarySamples, NotesAreClaimedByTheFirstFolder) {
  TempFolder t;
  const fs::path inst = t / "Inst", extra = t / "_noise";
  sample(inst, "060_C4.wav");
  sample(inst / "2", "060_C4_dyn2.wav");
  sample(inst / "2", "060_C4_rel.wav");
  sample(inst / "2", "062_D4.wav");
  sample(inst / "10", "064_E4.wav");
  sample(extra, "060_C4_rel.wav");
  std::vector<std::string> got;
  for (const auto& s : scan_instrument_samples(inst, extra)) got.push_back(s.path.lexically_relative(t.path()).native());
  EXPECT_EQ(got, (std::vector<std::string>{"_noise/060_C4_rel.wav", "Inst/060_C4.wav", "Inst/10/064_E4.wav",
                                           "Inst/2/062_D4.wav"}));
}

// A file that only the instrument's pack holds carries its pack location, also in a numbered
// folder that exists only inside the pack; a loose file has none, also one that shadows a member
// of the same name.
TEST(LibrarySamples, PackedSamplesCarryTheirPackLocation) {
  TempFolder t;
  const fs::path inst = t / "Grand";
  const fs::path pack = inst / "Grand.velmora";
  // Folder "2" exists only through its member path, and "062_D4.wav" is in the pack and, two lines
  // on, also on disk. The text file is there to show that a member without a sample name yields no
  // row.
  write_file(pack, build_pack({{"060_C4.wav", "p"}, {"062_D4.wav", "p"}, {"2/064_E4_dyn2.wav", "p"}, {"notes.txt", "p"}}));
  sample(inst, "062_D4.wav");
  sample(inst, "065_F4.wav");
  sample(inst / "3", "067_G4_dyn2.wav");
  std::vector<std::pair<std::string, std::optional<PackLocation>>> got;
  for (const auto& s : scan_instrument_samples(inst)) {
    got.emplace_back(s.path.lexically_relative(t.path()).native(), s.pack);
  }
  using Row = std::pair<std::string, std::optional<PackLocation>>;
  // The packed 060 and the loose files of the instrument folder come out in one name order,
  // followed by the packed folder "2" and the loose folder "3".
  EXPECT_EQ(got, (std::vector<Row>{{"Grand/060_C4.wav", PackLocation{pack, "060_C4.wav"}},
                                   {"Grand/062_D4.wav", std::nullopt},
                                   {"Grand/065_F4.wav", std::nullopt},
                                   {"Grand/2/064_E4_dyn2.wav", PackLocation{pack, "2/064_E4_dyn2.wav"}},
                                   {"Grand/3/067_G4_dyn2.wav", std::nullopt}}));
}

TEST(LibrarySamples, PrimarySamplesTagsAndFolders) {
  TempFolder t;
  for (const char* f : {"060_C4_dyn2.wav", "+12_x.wav", "-05_x.wav", "061_C4_rel_dyn2.wav", "C4.wav", "062_x.txt",
                        "S3X.wav", "s7x.wav", "063_dyn4.ncw"}) {
    sample(t.path(), f);
  }
  std::vector<std::pair<std::uint8_t, fs::path>> sustained, dyn2;
  list_primary_samples(t.path(), sustained, dyn2);
  // Only "+12_x.wav" and "060_C4_dyn2.wav" remain. The others fail for want of an underscore, a
  // valid note or an audio file, or because of "_rel".
  ASSERT_EQ(sustained.size(), 2u);
  EXPECT_EQ(sustained[0].first, 12);
  EXPECT_EQ(sustained[1].first, 60);
  // "061_C4_rel_dyn2.wav" names dyn2 as well, but the release check removes it before the second
  // list is filled.
  ASSERT_EQ(dyn2.size(), 1u);
  SampleTags tags;
  scan_sample_tags(t.path(), tags);
  // The fields are dyn1, dyn3, dyn4, rel and muted_strings in that order. dyn4 comes from the .ncw
  // file, which is absent from the sustained list, and rel from the 061 file.
  EXPECT_EQ(tags, (SampleTags{false, false, true, true, true}));

  sample(t / "02", "001_x.wav");
  sample(t / "1", "001_x.wav");
  fs::create_directories(t / "ghost");
  fs::create_directories(t / "x1");
  // "02" sorts before "1" as text. The empty "ghost" folder is listed because existence is enough,
  // and "x1" is not, since only the exact name "x" matches.
  EXPECT_EQ(list_sample_folders(t.path()), (std::vector<fs::path>{t.path(), t / "02", t / "1", t / "ghost"}));
}

TEST(LibrarySamples, PianoNoiseFolder) {
  TempFolder main_lib, second_lib;
  fs::create_directories(main_lib / "chords/pianos/_acoustic-piano-noises");
  // A local table is filled and passed in, so the test neither reads nor changes the global one.
  tone::ToneInfoTable table;
  tone::ToneInfoMap map;
  auto info = [](fs::path folder, std::string category) {
    tone::ToneInfo i;
    i.folder = std::move(folder);
    i.category = std::move(category);
    return i;
  };
  map[tone::tone_from_code(300)] = info("chords/pianos/Grand/Soft", "pianos");
  map[tone::tone_from_code(301)] = info("chords/e-piano/Rhodes", "e-piano");
  // The absolute folder stands for a piano in the second library, where no noise folder has been
  // created.
  map[tone::tone_from_code(302)] = info(second_lib / "chords/pianos/Far", "pianos");
  table.replace_all(map);
  EXPECT_EQ(piano_noise_folder(tone::tone_from_code(300), main_lib.path(), std::nullopt, table),
            main_lib / "chords/pianos/_acoustic-piano-noises");
  // The noise folder exists, but the category is not "pianos", so the lookup ends at once.
  EXPECT_EQ(piano_noise_folder(tone::tone_from_code(301), main_lib.path(), std::nullopt, table), std::nullopt);
  // The candidate in the second library is missing, so its relative part,
  // "chords/pianos/_acoustic-piano-noises", is tried under the main library.
  EXPECT_EQ(piano_noise_folder(tone::tone_from_code(302), main_lib.path(), second_lib.path(), table),
            main_lib / "chords/pianos/_acoustic-piano-noises");
}

TEST(LibrarySamples, SampleCountIsReportedOrHealed) {
  struct Case {
    int samples;
    const char* sidecar;
    std::optional<SampleReport> report;
    const char* after;  // expected file afterwards
  };
  // The rows cover a shortfall, a larger count, an absent count and an unusable behavior value.
  // Comparing the file text shows whether a write took place: untouched sidecars keep their
  // compact form, and rewritten ones come back indented with a final newline.
  const Case cases[] = {
      {40, R"({"name": "Keys", "behavior": {"sampleCount": 42}})", SampleReport{"Keys", 42, 40, false},
       R"({"name": "Keys", "behavior": {"sampleCount": 42}})"},
      {44, R"({"behavior": {"sampleCount": 42}})", std::nullopt, "{\n  \"behavior\": {\n    \"sampleCount\": 44\n  }\n}\n"},
      {3, R"({"id": "k"})", std::nullopt, "{\n  \"behavior\": {\n    \"sampleCount\": 3\n  },\n  \"id\": \"k\"\n}\n"},
      {3, R"({"behavior": "text"})", std::nullopt, R"({"behavior": "text"})"},
  };
  for (const auto& c : cases) {
    TempFolder t;
    const fs::path inst = t / "Inst";
    // The zero-padded index, "000_x.wav" onwards, gives each file a name of its own, so the file
    // count equals c.samples.
    for (int i = 0; i < c.samples; ++i) sample(inst, fmt::format("{:03}_x.wav", i));
    write_file(inst / "instrument.json", c.sidecar);
    EXPECT_EQ(sync_sample_count(inst), c.report) << c.sidecar;
    EXPECT_EQ(read_file(inst / "instrument.json"), c.after) << c.sidecar;
  }
}

TEST(LibrarySamples, ExternalMapsAreAlwaysReportedWithoutInvalidEntries) {
  TempFolder t;
  for (const char* f : {"060_C4.wav", "062_D4.wav"}) sample(t / "elsewhere/a", f);
  const auto file = [&](const char* f) { return (t / "elsewhere" / f).string(); };
  struct Case {
    nlohmann::json map;
    SampleReport report;
  } cases[] = {
      // Complete: a report all the same, expected equal to resolved.
      {{{"060_C4", file("a/060_C4.wav")}, {"062_D4", file("a/062_D4.wav")}}, {"Ext", 2, 2, true}},
      // One missing file is expected; a bad name and a path without audio extension are not.
      {{{"060_C4", file("a/060_C4.wav")},
        {"064_E4", file("a/064_E4.wav")},
        {"not a sample", file("a/062_D4.wav")},
        {"065_F4", file("a/readme.txt")}},
       {"Ext", 2, 1, true}},
  };
  for (const auto& c : cases) {
    TempFolder i;
    const fs::path inst = i / "Ext";
    // The stored 9 must play no part: without the external map it would turn two found samples
    // into a shortfall with 9 expected.
    write_file(inst / "instrument.json", R"({"behavior": {"sampleCount": 9}})");
    write_file(inst / "filemap.json", c.map.dump());
    EXPECT_EQ(sync_sample_count(inst), std::optional<SampleReport>(c.report)) << c.map.dump();
  }
}

}  // namespace
}  // namespace velmora::sample_loader::instrument_samples
