/*
 * Checks the name rules, the folder walks and the walk memo. The name tests run tables through
 * functions that look at text alone, while the walk tests build files, folders and links under a
 * temporary folder and compare what is found with a written-out list. Results are sorted before
 * comparison where the search promises only listing order.
 */
#include "sample_loader/discovery.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::discovery {
namespace {

using namespace testing_support;

TEST(DiscoveryNames, SkippedFolderNames) {
  struct Case {
    const char* name;
    bool skipped;
  };
  // Near pairs pin down which names ignore case: Stac is skipped like stac, but ir, Drums and
  // Scripts are not skipped because those rules are exact.
  const Case cases[] = {{"_x", true},     {"_audio_unused", true}, {"IR", true},     {"ir", false},
                        {"HAR", true},    {"Stac", true},          {"GHOST", true},  {"drums", true},
                        {"Drums", false}, {"Scripts", false},      {"scripts", true}, {"solfege", true},
                        {"", false},      {"pianos", false}};
  for (const auto& c : cases) EXPECT_EQ(is_skipped_folder_name(c.name), c.skipped) << c.name;
}

TEST(DiscoveryNames, AudioKindsAndCategories) {
  struct Kind {
    const char* name;
    std::uint8_t kind;
  };
  // Kind 6 means not audio. A bare .wav has no stem and wav has no dot, so neither counts;
  // is_audio_file has to agree with the kind on every row.
  const Kind kinds[] = {{"a.wav", 0}, {"a.AIFF", 1}, {"a.aif", 2}, {"a.Flac", 3}, {"a.mp3", 4},
                        {"a.ogg", 5}, {"a.ncw", 6},  {".wav", 6},  {"wav", 6},    {"..", 6}};
  for (const auto& k : kinds) {
    EXPECT_EQ(audio_file_kind(k.name), k.kind) << k.name;
    EXPECT_EQ(is_audio_file(k.name), k.kind != 6) << k.name;
  }
  struct Cat {
    const char* rel;
    const char* category;
  };
  const Cat cats[] = {{"chords/pianos/Grand", "pianos"}, {"melody/wind/Flute", "melody"}, {"bass/808/Sub", "bass"},
                      {"chords", "chords"},              {"", ""}};
  for (const auto& c : cats) EXPECT_EQ(instrument_category(c.rel), c.category) << c.rel;
  // The accented letter lies outside ASCII, so its bytes must come through unchanged.
  EXPECT_EQ(ascii_lowercase("AbÄ"), "abÄ");
}

TEST(DiscoveryWalk, InstrumentRulesOrderAndSkips) {
  TempFolder t;
  const fs::path root = t.path();
  // Numbered sample in any letter case.
  sample(root / "chords/pianos/acoustic", "036_C2.WAV");
  sample(root / "chords/pianos/Grand", "060_C4.wav");
  // Only NCW or unnumbered files: not an instrument; the walk looks below it.
  sample(root / "chords/pianos/NcwOnly", "001_C1.ncw");
  sample(root / "chords/pianos/Loose", "C2.wav");
  // Neither name qualifies: the folder is not all digits, and the file stem has two digits where
  // three are needed. Loose therefore fails every rule and the walk goes on to Inner.
  sample(root / "chords/pianos/Loose/36_C2", "36_C2.wav");
  sample(root / "chords/pianos/Loose/Inner", "040_E2.wav");
  // Skipped names, also below a category.
  sample(root / "chords/pianos/GHOST", "060_C4.wav");
  // The skip applies at category level too, so x below it is never reached.
  sample(root / "chords/_staging/x", "060_C4.wav");
  sample(root / "chords/pianos/IR", "060_C4.wav");
  // Differs from the line above only in case, and is expected in the result.
  sample(root / "chords/pianos/ir", "060_C4.wav");
  // Sidecar without audio; its sub-folders are not examined.
  write_file(root / "chords/guitars/Nylon/instrument.json", "{}");
  // A valid sample that must stay out of the result, because the walk stops at Nylon.
  sample(root / "chords/guitars/Nylon/Sub", "060_C4.wav");
  // Numbered sample folders: 12 counts, 12a does not (12a itself is then found by the walk).
  sample(root / "chords/guitars/Frets/12", "012_C0.wav");
  sample(root / "chords/guitars/NotFrets/12a", "012_C0.wav");
  // hi/lo pair, and a pair whose lo has no audio (its hi is found by the walk instead).
  sample(root / "chords/organs/Pair/hi", "060_C4.wav");
  sample(root / "chords/organs/Pair/lo", "040_E2.wav");
  sample(root / "chords/organs/Half/hi", "060_C4.wav");
  // The folder exists but is empty, so the pair fails on audio alone and hi is reported by itself.
  fs::create_directories(root / "chords/organs/Half/lo");
  // Linked hi/lo do not make a pair.
  sample(root / "store/hi", "060_C4.wav");
  sample(root / "store/lo", "060_C4.wav");
  fs::create_directories(root / "chords/organs/Linked");
  // Linked yields nothing at all, as the walk does not enter the links either. The real folders
  // still turn up as store/hi and store/lo, since store is walked like any other folder under the
  // root.
  fs::create_directory_symlink(root / "store/hi", root / "chords/organs/Linked/hi");
  fs::create_directory_symlink(root / "store/lo", root / "chords/organs/Linked/lo");
  // A linked category folder is never walked.
  fs::create_directory_symlink(root / "chords/pianos", root / "chords/linked_pianos");
  // Packed samples only.
  write_file(root / "melody/wind/Packed/Packed.velmora", build_pack({{"060_C4.wav", "RIFF"}}));
  // Folders directly under the root are never instrument folders.
  sample(root / "chords", "060_C4.wav");

  // Each result is flattened to path|category, so one comparison covers the set, the order and the
  // categories.
  std::vector<std::string> found;
  for (const auto& f : for_each_instrument_folder(root)) {
    found.push_back(relative_to(f.path, root)->native() + "|" + f.category);
  }
  // The order is by bytes: capitals sort before small letters, which puts Grand and Loose ahead of
  // acoustic.
  const std::vector<std::string> expected = {
      "chords/guitars/Frets|guitars",     "chords/guitars/NotFrets/12a|guitars", "chords/guitars/Nylon|guitars", "chords/organs/Half/hi|organs",
      "chords/organs/Pair|organs",        "chords/pianos/Grand|pianos",   "chords/pianos/Loose/Inner|pianos",
      "chords/pianos/acoustic|pianos",    "chords/pianos/ir|pianos",      "melody/wind/Packed|melody",
      "store/hi|store",                   "store/lo|store"};
  EXPECT_EQ(found, expected);

  // Limited to the role folders the walk leaves store/ out; paths and categories stay as they were.
  std::vector<std::string> roles_only;
  for (const auto& f : for_each_instrument_folder(root, RootScope::RoleFolders)) {
    roles_only.push_back(relative_to(f.path, root)->native() + "|" + f.category);
  }
  // The two store rows sort last, so cutting two entries off the end leaves exactly the role
  // folders.
  EXPECT_EQ(roles_only, std::vector<std::string>(expected.begin(), expected.end() - 2));
}

TEST(DiscoveryWalk, SidecarSearchDescendsAndReportsRelativePaths) {
  TempFolder t;
  const fs::path root = t.path();
  write_file(root / "chords/pianos/Grand/instrument.json", "{}");
  // Sits below a folder that already has a sidecar; unlike the instrument walk, this search must
  // report both.
  write_file(root / "chords/pianos/Grand/hi/instrument.json", "{}");
  write_file(root / "chords/_hidden/X/instrument.json", "{}");
  fs::create_directories(root / "elsewhere/Y");
  write_file(root / "elsewhere/Y/instrument.json", "{}");
  // If the link were followed, the sidecar of Y would be reported a second time under
  // chords/linked.
  fs::create_directory_symlink(root / "elsewhere", root / "chords/linked");
  auto found = find_instrument_sidecars(root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{"chords/pianos/Grand", "chords/pianos/Grand/hi", "elsewhere/Y"}));
  std::vector<fs::path> self;
  find_instrument_sidecars(root / "chords/pianos/Grand", root / "chords/pianos/Grand", self);
  // The start folder is reported as an empty path. No sort is needed, since a parent is added
  // before its sub-folders are searched.
  EXPECT_EQ(self, (std::vector<fs::path>{"", "hi"}));
}

TEST(DiscoveryWalk, SidecarFileKindsFromTheListing) {
  TempFolder t;
  const fs::path root = t.path();
  write_file(root / "store/real.json", "{}");
  fs::create_directories(root / "Linked");
  fs::create_symlink(root / "store/real.json", root / "Linked/instrument.json");  // a file through a link
  fs::create_directories(root / "Broken");
  // The link's target does not exist, so Broken must be missing from the result although an entry
  // of the right name is listed.
  fs::create_symlink(root / "store/missing.json", root / "Broken/instrument.json");
  fs::create_directories(root / "Folder/instrument.json");  // a directory of that name is walked, not counted
  // Inner is reached only by walking through the directory called instrument.json, while Folder
  // itself is not reported.
  write_file(root / "Folder/instrument.json/Inner/instrument.json", "{}");
  auto found = find_instrument_sidecars(root);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{"Folder/instrument.json/Inner", "Linked"}));
  // A folder that cannot be listed is asked about its sidecar directly.
  EXPECT_TRUE(find_instrument_sidecars(root / "no-such-folder").empty());
}

TEST(DiscoveryWalk, EntryTypesMatchTheirUnfollowedStatus) {
  TempFolder t;
  const fs::path root = t.path();
  write_file(root / "file.wav", "RIFF");
  fs::create_directories(root / "dir");
  fs::create_symlink(root / "file.wav", root / "file_link");
  fs::create_directory_symlink(root / "dir", root / "dir_link");
  // Without following, this is still a link, so both checks must say false rather than fail.
  fs::create_symlink(root / "missing", root / "broken_link");
  std::size_t seen = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    const auto type = fs::symlink_status(e.path()).type();
    EXPECT_EQ(is_real_dir_entry(e), type == fs::file_type::directory) << e.path();
    EXPECT_EQ(is_regular_entry(e), type == fs::file_type::regular) << e.path();
    ++seen;
  }
  // One file, one directory and three links. The count proves the loop saw them all and did not
  // pass on an empty listing.
  EXPECT_EQ(seen, 5u);
}

TEST(DiscoveryWalk, WalkMemoRepeatsAWalkUntilForgotten) {
  TempFolder t;
  const fs::path root = t.path();
  write_file(root / "chords/pianos/Grand/instrument.json", "{}");
  // Inside this lambda fs is the parameter and hides the namespace alias.
  const auto names = [](const std::vector<InstrumentFolder>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.path.filename().string());
    return out;
  };
  {
    FolderWalkMemo memo;
    EXPECT_EQ(names(for_each_instrument_folder(root)), std::vector<std::string>{"Grand"});
    // Written behind the memo's back: the next walk must still return the old list, which shows
    // that it came from memory.
    write_file(root / "chords/pianos/Upright/instrument.json", "{}");
    EXPECT_EQ(names(for_each_instrument_folder(root)), std::vector<std::string>{"Grand"});
    // Another scope is a walk of its own.
    EXPECT_EQ(names(for_each_instrument_folder(root, RootScope::RoleFolders)),
              (std::vector<std::string>{"Grand", "Upright"}));
    memo.forget();
    EXPECT_EQ(names(for_each_instrument_folder(root)), (std::vector<std::string>{"Grand", "Upright"}));
  }
  // The memo ended with the block above, so this walk reads the disk again and sees the new
  // folder.
  write_file(root / "chords/pianos/Baby/instrument.json", "{}");
  EXPECT_EQ(names(for_each_instrument_folder(root)), (std::vector<std::string>{"Baby", "Grand", "Upright"}));
}

TEST(DiscoveryWalk, ChoirSetNeedsAllFourPartsWithAudio) {
  TempFolder t;
  for (const char* p : {"S", "A", "T", "B"}) sample(t / "Choir" / p, "060_C4.wav");
  EXPECT_TRUE(is_satb_set(t / "Choir"));
  // Swaps the numbered sample for an unnumbered one. The T folder still exists and holds a wav
  // file, so only the audio rule can turn the result to false.
  fs::remove(t / "Choir/T/060_C4.wav");
  sample(t / "Choir/T", "C4.wav");
  EXPECT_FALSE(is_satb_set(t / "Choir"));
}

}  // namespace
}  // namespace velmora::sample_loader::discovery
