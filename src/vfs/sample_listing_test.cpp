/*
 * Builds sample folders on disk, some with a pack, lists them and compares entries, parsed map and
 * log lines with exact expectations. Log lines are picked out of a shared capture by the quoted
 * path of the test's own folder, so the counts do not depend on what other tests logged. The
 * healing tests share a fixture that stores one prefix mapping and clears it afterwards.
 */
#include "vfs/sample_listing.hpp"

#include <gtest/gtest.h>

#include "vfs/path_map.hpp"
#include "vfs/quoted.hpp"
#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using namespace testing_support;

// Shows each entry as stem=path, relative to the base because the temporary folder's name varies,
// and marks those from the map. A file that exists only in a pack works too, since fs::relative
// accepts paths that are not on disk.
std::vector<std::string> stems_and_paths(const SampleListing& listing, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) {
    out.push_back(e.stem + "=" + fs::relative(e.path, base).native() + (e.origin ? " (map)" : ""));
  }
  return out;
}

// One folder covers the merging rules. C4.wav beats C4.flac and the pack's C4.mp3, D4.mp3 beats
// D4.ogg, and E4.AIFF beats E4.aif, so case does not matter in extensions. The link G4.wav, the
// directory H4.wav and the files that are not audio are left out. The key 060_C4 is shadowed by
// the local file, while 061_Cs4 comes last, from the map.
TEST(VfsSampleListing, LocalFilesOnePerStemAndMapEntriesMerged) {
  TempFolder dir;
  const auto f = dir / "Inst";
  for (const char* name : {"C4.wav", "C4.flac", "D4.mp3", "D4.ogg", "E4.aif", "E4.AIFF", "060_C4.wav", "x.ncw",
                           "notes.txt", "F4.Ogg"}) {
    write_file(f / name, "a");
  }
  fs::create_symlink(f / "C4.wav", f / "G4.wav");
  fs::create_directories(f / "H4.wav");
  write_file(f / "Inst.velmora", build_pack({{"070_As4.wav", "p"}, {"C4.mp3", "p"}, {"filemap.json", "{}"}}));
  write_file(dir / "ext/061.wav", "e");
  write_file(dir / "ext/060.wav", "e");
  write_file(f / "filemap.json", nlohmann::json{{"060_C4", (dir / "ext/060.wav").native()},
                                                {"061_Cs4", (dir / "ext/061.wav").native()}}
                                     .dump());

  auto listing = load_filemap(f);
  EXPECT_EQ(stems_and_paths(listing, dir.path()),
            (std::vector<std::string>{"060_C4=Inst/060_C4.wav", "070_As4=Inst/070_As4.wav", "C4=Inst/C4.wav",
                                      "D4=Inst/D4.mp3", "E4=Inst/E4.AIFF", "F4=Inst/F4.Ogg",
                                      "061_Cs4=ext/061.wav (map)"}));
  ASSERT_TRUE(listing.filemap);
  // Both keys are usable, so both are kept here although only one became an entry.
  EXPECT_EQ(listing.filemap->kept.size(), 2u);
  EXPECT_EQ(listing.entries.back().origin, (SampleOrigin{f, "061_Cs4"}));
}

// The file kept for a stem can be a later one of the listing ("K.wav" after "K.b.wav"); the
// entries still come in path order. A listing handed in gives the same result as one read here.
TEST(VfsSampleListing, KeptFilesInPathOrderAndAListingHandedIn) {
  TempFolder dir;
  const auto f = dir / "Inst";
  for (const char* name : {"K.aiff", "K.b.wav", "K.wav", "J.flac"}) write_file(f / name, "a");
  write_file(dir / "ext/061.wav", "e");
  write_file(f / "filemap.json", nlohmann::json{{"061_Cs4", (dir / "ext/061.wav").native()}}.dump());
  const auto read_here = load_filemap(f);
  EXPECT_EQ(stems_and_paths(read_here, dir.path()),
            (std::vector<std::string>{"J=Inst/J.flac", "K.b=Inst/K.b.wav", "K=Inst/K.wav", "061_Cs4=ext/061.wav (map)"}));
  const auto listed = vfs_read_dir(f);
  ASSERT_TRUE(listed);
  const auto handed_in = load_filemap(f, *listed);
  EXPECT_EQ(handed_in.entries, read_here.entries);
  ASSERT_TRUE(handed_in.filemap);
  EXPECT_EQ(handed_in.filemap, read_here.filemap);
}

// The external file exists, so 061_Cs4 would show up if the packed map were read. The packed audio
// file is listed, which proves that the pack itself was opened.
TEST(VfsSampleListing, MapOnlyInsideThePackIsNotRead) {
  TempFolder dir;
  const auto f = dir / "Packed";
  write_file(dir / "ext/061.wav", "e");
  write_file(f / "Packed.velmora",
             build_pack({{"060_C4.wav", "p"},
                         {"filemap.json", nlohmann::json{{"061_Cs4", (dir / "ext/061.wav").native()}}.dump()}}));
  auto listing = load_filemap(f);
  EXPECT_EQ(stems_and_paths(listing, dir.path()), (std::vector<std::string>{"060_C4=Packed/060_C4.wav"}));
  EXPECT_FALSE(listing.filemap);
}

TEST(VfsSampleListing, BrokenMapsAreLoggedAndIgnored) {
  TempFolder dir;
  auto& logs = CapturedLogs::get();
  struct Case {
    std::string folder;
    std::string text;
    std::string log_start;
  };
  // The first text is cut off and fails to parse; the second is valid JSON but an array, which
  // takes the other warning.
  const Case cases[] = {
      {"notjson", "{\"060_C4\": ", "[filemap] parse failed for "},
      {"array", "[\"060_C4\"]", "[filemap] "},
  };
  for (const auto& c : cases) {
    write_file(dir / c.folder / "filemap.json", c.text);
    write_file(dir / c.folder / "060_C4.wav", "a");
    auto listing = load_filemap(dir / c.folder);
    EXPECT_EQ(listing.entries.size(), 1u);
    EXPECT_FALSE(listing.filemap);
  }
  const std::string json_path = quoted_form(dir / "notjson/filemap.json");
  auto parse = logs.matching("[filemap] parse failed for " + json_path + ": ");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_EQ(parse[0].target, "velmora::filemap");
  EXPECT_EQ(parse[0].level, core::log::Level::Warn);
  auto not_object = logs.matching("[filemap] " + quoted_form(dir / "array/filemap.json") + " is not a JSON object; ignoring");
  ASSERT_EQ(not_object.size(), 1u);
  EXPECT_EQ(not_object[0].target, "velmora::filemap");
}

TEST(VfsSampleListing, SummaryCountsMissingAndInvalid) {
  TempFolder dir;
  auto& logs = CapturedLogs::get();
  const auto f = dir / "Counted";
  nlohmann::json map = nlohmann::json::object();
  // Keys starting with an underscore are not counted, whatever their value: the map has ten keys,
  // but the summary says 8, made of six usable, one missing and one invalid.
  map["_a"] = "note";
  map["_b"] = 1;
  for (const char* name : {"060_C4", "061_Cs4", "062_D4", "063_Ds4", "064_E4", "065_F4"}) {
    write_file(dir / "ext" / (std::string(name) + ".wav"), "e");
    map[name] = (dir / "ext" / (std::string(name) + ".wav")).native();
  }
  map["066_Fs4"] = (dir / "ext/none.wav").native();
  // The file exists, so it is the key with its space that makes this entry invalid.
  map["bad name"] = (dir / "ext/060_C4.wav").native();
  write_file(f / "filemap.json", map.dump());
  auto listing = load_filemap(f);
  EXPECT_EQ(listing.entries.size(), 6u);
  auto lines = logs.matching(quoted_form(f) + ": ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[filemap] " + quoted_form(f) + ": 1 missing, 1 invalid of 8 entries");
  EXPECT_EQ(lines[0].target, "velmora::sample_loader::scan_rr");
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);
}

// Starts each test with a map whose paths all lead through the moved folder old, and one stored
// mapping from old to new. The mapping is remembered after the cache reset, and TearDown resets
// again so that it does not reach later tests.
class VfsSampleListingHealing : public ::testing::Test {
 protected:
  void SetUp() override {
    set_path_map_data_root(nullptr);
    reset_path_map_cache();
    remember_path_rebase({(dir_ / "old").native(), (dir_ / "new").native()});
    write_file(dir_ / "new/Piano/060_C4.wav", "n");
    write_file(dir_ / "new/Piano/061_Cs4.wav", "n");
    // Three cases: a plain path under old; one whose .. stays inside old and so can be healed; and
    // one that climbs out of old, which must not be mapped although its text starts with that
    // prefix.
    write_file(folder_ / "filemap.json", nlohmann::json{{"060_C4", (dir_ / "old/Piano/060_C4.wav").native()},
                                                        {"061_Cs4", (dir_ / "old/Piano/../Piano/061_Cs4.wav").native()},
                                                        {"062_D4", (dir_ / "old/../../etc/062_D4.wav").native()}}
                                             .dump());
  }
  void TearDown() override { reset_path_map_cache(); }

  std::vector<std::string> map_paths(const SampleListing& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.entries) out.push_back(fs::relative(e.path, dir_.path()).native());
    return out;
  }

  // Must stay declared before folder_, whose initializer uses it.
  TempFolder dir_;
  fs::path folder_ = dir_ / "Inst";
};

// The first listing heals and rewrites the map; the second finds working paths in it and has
// nothing to heal, hence a single log line for two calls. The entry that climbs out of old keeps
// its stored text.
TEST_F(VfsSampleListingHealing, MovedPrefixIsHealedAndWrittenBackOnce) {
  auto& logs = CapturedLogs::get();
  const std::vector<std::string> healed = {"new/Piano/060_C4.wav", "new/Piano/061_Cs4.wav"};
  EXPECT_EQ(map_paths(load_filemap(folder_)), healed);
  EXPECT_EQ(map_paths(load_filemap(folder_)), healed);
  auto lines = logs.matching("[relink] silently healed 2 paths in " + quoted_form(folder_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[relink] silently healed 2 paths in " + quoted_form(folder_));
  EXPECT_EQ(lines[0].target, "velmora::relink");
  EXPECT_EQ(lines[0].level, core::log::Level::Info);
  auto written = read_filemap_text(folder_);
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["060_C4"], (dir_ / "new/Piano/060_C4.wav").native());
  EXPECT_EQ((*written)["062_D4"], (dir_ / "old/../../etc/062_D4.wav").native());
}

// With the file read-only the rewrite fails, yet both listings return the healed paths. Nothing
// was saved, so the second call heals again and logs a second warning.
TEST_F(VfsSampleListingHealing, ReadOnlyMapIsHealedInMemoryOnEveryListing) {
  auto& logs = CapturedLogs::get();
  const auto map_file = folder_ / "filemap.json";
  const std::string before = read_file(map_file);
  fs::permissions(map_file, fs::perms::owner_read);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(map_paths(load_filemap(folder_)), (std::vector<std::string>{"new/Piano/060_C4.wav", "new/Piano/061_Cs4.wav"}));
  }
  auto lines = logs.matching("[relink] could not rewrite " + quoted_form(map_file) + ": Permission denied");
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(read_file(map_file), before);
}

TEST(VfsSampleListing, SubfoldersAndMutedStrings) {
  TempFolder dir;
  const auto f = dir / "Gtr";
  for (const char* sub : {"2", "10", "x", "1a"}) fs::create_directories(f / sub);
  fs::create_directory_symlink(f / "2", f / "3");
  write_file(f / "Gtr.velmora", build_pack({{"5/s6x.wav", "p"}, {"7.wav", "p"}}));
  // 10 sorts before 2 as text, and 5 exists only inside the pack. Left out are x and 1a for their
  // names, 3 as a link and 7.wav as a file.
  EXPECT_EQ(list_sample_subfolders(f), (std::vector<fs::path>{f, f / "10", f / "2", f / "5"}));
  EXPECT_EQ(list_sample_subfolders(dir / "none"), (std::vector<fs::path>{dir / "none"}));

  for (const char* name : {"S3X_rr2.wav", "s5x.flac", "s0x.wav", "s7x.wav", "s4xa.wav", "060_C4.wav"}) write_file(f / name, "a");
  write_file(dir / "ext/m.wav", "e");
  write_file(f / "10/filemap.json", nlohmann::json{{"S1x", (dir / "ext/m.wav").native()}}.dump());
  // 3 and 5 come from the folder's own files, 6 from the packed sub-folder 5 and 1 from a map key
  // in sub-folder 10. s0x and s7x are out of range, and s4xa does not count as a muted-string
  // stem.
  EXPECT_EQ(filemap_muted_strings(f), (std::vector<std::uint8_t>{1, 3, 5, 6}));
}

}  // namespace
}  // namespace velmora::vfs
