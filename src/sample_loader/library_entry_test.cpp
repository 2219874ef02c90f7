/*
 * Tests the library scan end to end on small trees built in temporary folders, using fake audio
 * files and hand-written sidecars. Each scan test builds a tree, calls `scan_library` and then
 * compares two things: the returned scan and the files left on disk, since the passes repair
 * sidecars and pack names in place. The expected tone codes, ids and names are exact, so a change
 * in the numbering order or in a naming rule shows up here. Listing and folder lookup are tested
 * on the result of a second-location scan, because they depend on how its entries combine with the
 * main library's.
 */
#include "sample_loader/library_entry.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::library_entry {
namespace {

using namespace testing_support;
using tone::InstrumentType;
using nlohmann::json;

/// A small library needing every kind of repair.
void build_messy_library(const fs::path& root) {
  sample(root / "chords/pianos/Grand_Piano", "060_C4.wav");
  sample(root / "chords/guitars/Nylon", "060_C4.wav");
  // The pack's name differs from its folder's, which gives the pack-name pass something to rename;
  // the scan test looks for `Nylon.velmora` afterwards.
  write_file(root / "chords/guitars/Nylon/Nylon old.velmora", build_pack({{"x.txt", "x"}}));
  sample(root / "chords/organs/Duo/hi", "060_C4.wav");
  sample(root / "chords/organs/Duo/lo", "040_E2.wav");
  // Four voice folders under one choir: each becomes an instrument with its own code, and
  // `Chorale` itself does not.
  for (const char* p : {"S", "A", "T", "B"}) sample(root / "chords/choir/Chorale" / p, "060_C4.wav");
  sample(root / "melody/wind/Flute", "072_C5.wav");
  write_file(root / "melody/wind/Flute/samples.json", R"({"072_C5": {"loop_start": 10}})");
  // This sidecar already has a code and an id but carries the reverb as a bare number. Code 900
  // must survive the scan while the number 1.2 is turned into a mode and a size.
  write_file(root / "melody/wind/Flute/instrument.json",
             R"({"rustTone": 900, "id": "flute", "behavior": {"releaseReverb": 1.2}})");
  // Unparsable on purpose: the folder must yield one warning and no instrument, without stopping
  // the scan of the others.
  write_file(root / "bass/808/Sub/instrument.json", "{broken");
}

TEST(LibraryEntry, ScanRunsEveryPassAndASecondRunChangesNothing) {
  TempFolder t;
  const fs::path root = t.path();
  build_messy_library(root);
  TempFolder factory;
  write_file(factory / "chords/pianos/Shipped/instrument.json", R"({"rustTone": 950, "id": "shipped"})");
  std::vector<std::string> steps;
  LibraryScanOptions options;
  options.factory_library = factory.path();
  options.on_step = [&](std::string_view label) { steps.emplace_back(label); };
  const LibraryScan scan = scan_library(root, options);

  // The factory instrument is copied before generation but reports no step, so the first label is
  // still the generation pass.
  ASSERT_EQ(steps.size(), 13u);
  EXPECT_EQ(steps.front(), kGenerationLabel);
  EXPECT_EQ(steps[1], "sync_pack_names (<folder>.velmora self-heal)");
  EXPECT_EQ(steps.back(), kRegistryLabel);

  std::vector<std::tuple<std::string, std::uint16_t, InstrumentType>> found;
  for (const auto& i : scan.instruments) found.emplace_back(i.folder.native(), i.tone_code, i.kind);
  // The list is sorted by folder, so the codes do not simply ascend. Fresh codes start at 256 and
  // go to the choir as B, T, A, S (256 to 259), then Nylon 260, the organ's lo 261 before hi 262,
  // and the piano 263. Codes already written in a sidecar, 900 and 950, are kept.
  const std::vector<std::tuple<std::string, std::uint16_t, InstrumentType>> expected = {
      {"chords/choir/Chorale/A", 258, InstrumentType::Choir}, {"chords/choir/Chorale/B", 256, InstrumentType::Choir},
      {"chords/choir/Chorale/S", 259, InstrumentType::Choir}, {"chords/choir/Chorale/T", 257, InstrumentType::Choir},
      {"chords/guitars/Nylon", 260, InstrumentType::Guitar},  {"chords/organs/Duo/hi", 262, InstrumentType::Organ},
      {"chords/organs/Duo/lo", 261, InstrumentType::Organ},   {"chords/pianos/Grand_Piano", 263, InstrumentType::Piano},
      {"chords/pianos/Shipped", 950, InstrumentType::Piano}, {"melody/wind/Flute", 900, InstrumentType::Wind}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(scan.seeded, std::vector<fs::path>{"chords/pianos/Shipped"});
  ASSERT_EQ(scan.warnings.size(), 1u);
  EXPECT_NE(scan.warnings[0].find("[discovery] bad instrument.json at"), std::string::npos);

  EXPECT_TRUE(fs::exists(root / "chords/guitars/Nylon/Nylon.velmora"));
  // The healed file is read back from disk, so these checks cover what was written and not just
  // what the scan holds in memory.
  const json flute = json::parse(read_file(root / "melody/wind/Flute/instrument.json"));
  EXPECT_EQ(flute["behavior"]["reverb"], (json{{"mode", "releaseOnly"}, {"size", "medium"}}));
  EXPECT_EQ(flute["behavior"]["slideStyle"], "off");
  EXPECT_EQ(flute["voicing"]["forceMonophonic"], true);
  EXPECT_EQ(flute["type"], "wind");
  EXPECT_EQ(flute["name"], "Flute");
  EXPECT_EQ(flute["libraryPath"], "melody/wind/Flute");
  const json nylon = json::parse(read_file(root / "chords/guitars/Nylon/instrument.json"));
  EXPECT_EQ(nylon["voicing"]["strumStyle"], "guitar");
  // The size comes from the converted reverb block, which shows that the registry is built after
  // the heal passes.
  EXPECT_EQ(scan.registry.at(tone::tone_from_code(900)).release_reverb_size, tone::ReleaseTailSize::Medium);

  // The snapshot holds modification times as well as bytes, so a pass that rewrites a file with
  // identical content can fail the comparison too. The second scan gets the same factory library,
  // and `Shipped`, now present, must not be seeded again.
  const Snapshot healed = snapshot(root);
  const LibraryScan again = scan_library(root, options);
  EXPECT_TRUE(again.seeded.empty());
  EXPECT_TRUE(again.changed.empty());
  EXPECT_EQ(snapshot(root), healed);
  EXPECT_EQ(again.instruments, scan.instruments);
}

// One tree scanned as the main library and as a second location: the heal passes visit every
// folder either way; the second location generates sidecars and registers instruments only in its
// role folders.
TEST(LibraryEntry, SecondLocationHealsEveryFolderButGeneratesAndRegistersOnlyRoleFolders) {
  // The tree has one stale instrument inside a role folder and one outside, a sample folder
  // without a sidecar, and a wrongly named pack in a folder that has no sidecar at all. Each run
  // of the loop builds it anew, because a scan changes it.
  auto build = [](const fs::path& root) {
    sample(root / "chords/pianos/Grand_Piano", "060_C4.wav");
    write_file(root / "chords/pianos/Grand_Piano/instrument.json",
               R"({"rustTone": 920, "id": "grand", "name": "Old", "libraryPath": "Grand_Piano"})");
    write_file(root / "chords/pianos/Grand_Piano/old.velmora", build_pack({{"x.txt", "x"}}));
    sample(root / "extras/misc/Harmonica", "060_C4.wav");
    write_file(root / "extras/misc/Harmonica/instrument.json",
               R"({"rustTone": 921, "id": "thing", "name": "Old", "behavior": {"releaseReverb": 1.2}})");
    write_file(root / "extras/misc/Harmonica/other.velmora", build_pack({{"x.txt", "x"}}));
    sample(root / "extras/misc/Bare", "060_C4.wav");
    write_file(root / "solfege/Old.velmora", build_pack({{"x.txt", "x"}}));
  };
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second location" : "main library");
    TempFolder t;
    const fs::path root = t.path();
    build(root);
    std::vector<discovery::RootScope> order_scopes;
    LibraryScanOptions options;
    options.second_location = second;
    // Stands in for the order-file pass: it records the scope it was given and reports no changes.
    // The vector also counts the calls, so the comparison below fails if the pass is skipped or
    // run twice.
    options.order_files_pass = [&](const fs::path& r, discovery::RootScope scope) {
      EXPECT_EQ(r, root);
      order_scopes.push_back(scope);
      return PassReport{};
    };
    const LibraryScan scan = scan_library(root, options);

    const json grand = json::parse(read_file(root / "chords/pianos/Grand_Piano/instrument.json"));
    EXPECT_EQ(grand["libraryPath"], "chords/pianos/Grand_Piano");
    EXPECT_EQ(grand["name"], "Grand Piano");
    EXPECT_EQ(grand["type"], "piano");
    EXPECT_TRUE(fs::exists(root / "chords/pianos/Grand_Piano/Grand_Piano.velmora"));
    // One call with `AllFolders` is expected in both runs: the second location narrows generation
    // and registration, not this pass.
    EXPECT_EQ(order_scopes, std::vector<discovery::RootScope>{discovery::RootScope::AllFolders});
    const json thing = json::parse(read_file(root / "extras/misc/Harmonica/instrument.json"));
    EXPECT_EQ(thing["libraryPath"], "extras/misc/Harmonica");
    EXPECT_EQ(thing["name"], "Harmonica");
    EXPECT_EQ(thing["type"], "harmonica");
    EXPECT_EQ(thing["behavior"]["reverb"], (json{{"mode", "releaseOnly"}, {"size", "medium"}}));
    EXPECT_TRUE(fs::exists(root / "extras/misc/Harmonica/Harmonica.velmora"));
    EXPECT_TRUE(fs::exists(root / "solfege/solfege.velmora"));
    // `Bare` lies outside the role folders, so it gets a sidecar in the main library and none in
    // the second location.
    EXPECT_EQ(fs::exists(root / "extras/misc/Bare/instrument.json"), !second);
    // Code 921 was healed on disk in both runs but is registered just for the main library; 920,
    // in a role folder, is registered in both.
    EXPECT_EQ(scan.registry.count(tone::tone_from_code(921)), second ? 0u : 1u);
    EXPECT_EQ(scan.registry.count(tone::tone_from_code(920)), 1u);
  }
}

TEST(LibraryEntry, CheckpointLines) {
  // The total is padded to five characters, so 1246 gets one extra space in front.
  EXPECT_EQ(library_checkpoint_line(1246, 12, "x"), "[boot]   library:  1246ms (+12ms) x");
  // A total wider than the padding is printed in full, and a negative step shows as 0.
  EXPECT_EQ(library_checkpoint_line(123456, -3, "y"), "[boot]   library: 123456ms (+0ms) y");
}

TEST(LibraryEntry, SecondLocationAndListing) {
  TempFolder main_lib, second_lib;
  write_file(main_lib / "chords/pianos/Grand/instrument.json", R"({"rustTone": 300, "id": "grand"})");
  write_file(main_lib / "chords/pianos/Upright/instrument.json", R"({"rustTone": 301, "id": "upright"})");
  write_file(main_lib / "chords/pianos/NoTone/instrument.json", R"({"id": "none"})");
  // 65836 is 65536 + 300. Cut down to 16 bits it would become 300 and be hidden by the second
  // location's entry, so this value tells a range check from a plain cast.
  write_file(main_lib / "chords/pianos/Huge/instrument.json", R"({"rustTone": 65836})");
  write_file(second_lib / "chords/pianos/Other/instrument.json", R"({"rustTone": 300, "id": "grand2"})");
  sample(second_lib / "chords/pianos/New", "060_C4.wav");
  sample(second_lib / "extras/x/Outside", "060_C4.wav");

  LibraryScanOptions options;
  options.second_location = true;
  // Codes and ids taken by the main library steer the generated sidecar alone: `New` gets the free
  // code 256 and, as its plain id is taken, the id `New-pianos`. `Other` keeps the 300 that its
  // own file states.
  options.extra_used_tones = {300, 301};
  options.extra_used_ids = {"New"};
  const LibraryScan scan = scan_library(second_lib.path(), options);
  EXPECT_FALSE(fs::exists(second_lib / "extras/x/Outside/instrument.json"));
  ASSERT_EQ(scan.instruments.size(), 2u);
  const json fresh = json::parse(read_file(second_lib / "chords/pianos/New/instrument.json"));
  EXPECT_EQ(fresh["rustTone"], 256);
  EXPECT_EQ(fresh["id"], "New-pianos");
  // The folder is absolute here, unlike in a main-library scan, so it can be found without knowing
  // which root it came from.
  EXPECT_EQ(scan.registry.at(tone::tone_from_code(300)).folder, second_lib / "chords/pianos/Other");

  const auto listed = list_library_instruments(main_lib.path(), second_lib.path());
  std::vector<std::pair<std::string, std::uint16_t>> got;
  for (const auto& e : listed) got.emplace_back(e.sidecar.value("id", std::string("?")), e.tone);
  // Tone 0 of the huge code and of the sidecar without a code; code 300 hidden by the second location.
  const std::vector<std::pair<std::string, std::uint16_t>> expected = {
      {"?", 0}, {"none", 0}, {"upright", 301}, {"grand2", 300}, {"New-pianos", 256}};
  // Within each library the order is the platform's listing order.
  auto sorted = [](auto v) {
    // The first three entries are the main library's and the last two the second location's.
    // Sorting the groups separately ignores the listing order inside each but still checks that
    // the main entries come first.
    std::sort(v.begin(), v.begin() + 3);
    std::sort(v.begin() + 3, v.end());
    return v;
  };
  EXPECT_EQ(sorted(got), sorted(expected));

  // A local table keeps the process-wide one out of the test; the scan did not install anything
  // either, as `install` is left false.
  tone::ToneInfoTable table;
  table.replace_all(scan.registry);
  // The main root is passed on purpose: joining it with an absolute folder yields that folder, so
  // the result lies in the second library.
  EXPECT_EQ(tone_folder_path(main_lib.path(), tone::tone_from_code(300), table), second_lib / "chords/pianos/Other");
  EXPECT_EQ(tone_folder_path(main_lib.path(), tone::tone_from_code(999), table), std::nullopt);
}

}  // namespace
}  // namespace velmora::sample_loader::library_entry
