/*
 * Runs the preset and settings operations against real files in a temp folder and compares the
 * bytes left on disk, the JSON answers and the error texts. Test input is mostly laid down with
 * plain stream writes, so the code under test meets files it did not make. The settings tests come
 * first and build up from single merges to links, two processes and kept writes; names, presets,
 * listings, renames and library metadata follow. Kept writes live in `core::deferred_writes()`,
 * which the whole process shares, so a test that causes some has to drain them before it ends.
 */
#include "presets/preset_files.hpp"

#include "core/deferred_writes.hpp"
#include "core/test_lock_holder.hpp"

#include <atomic>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::presets {
namespace {

// SetUp creates only `dir`; the folders in `f` are just paths. Each test therefore starts with
// missing folders, which is itself a case for loads, listings and first saves.
class PresetFiles : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side apart, and the counter separates the
  // tests within one. Clearing the folder first matters because a process id can come round again
  // after a run that left its files.
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir = fs::temp_directory_path() / ("velmora_presetfiles_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    f.app_data = dir / "data";
    f.fx_user = dir / "data/presets/fx_presets";
    f.fx_factory = dir / "res/fx_presets";
    f.app_user = dir / "data/presets/app_presets/user";
    f.song = dir / "data/presets/song_presets";
    f.app_factory = dir / "res/app_presets";
    f.midi_maps = dir / "data/presets/midi_maps";
  }
  void TearDown() override { fs::remove_all(dir); }
  // Makes the parent folders and replaces any existing file. The temporary stream closes at the
  // end of the statement, so the bytes are on disk before the next call reads them.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, the same as an empty one, so tests that care about
  // the difference ask `fs::exists`.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Success gives an empty string, so comparing with "" asserts that the call worked.
  static std::string error_of(const core::Result<nlohmann::json>& r) { return r ? "" : r.error(); }
  fs::path dir;
  PresetFolders f;
};

// Compares whole file texts instead of parsed values, because member order, the two-space layout
// and the final newline are part of what a merge promises.
TEST_F(PresetFiles, MergedMembersKeepTheOtherMembersAndTheirOrder) {
  using O = nlohmann::ordered_json;
  const fs::path file = *f.app_data / "menu_settings.json";
  // A missing file (and folder) starts empty; null removes nothing there.
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"b", 1}, {"gone", nullptr}}));
  EXPECT_EQ(read(file), "{\n  \"b\": 1\n}\n");
  write(file, R"({"z": {"deep": [1, 2]}, "modeSetup_audioBufferSize": 128, "a": "x"})");
  // One merge covers the three kinds of change: the buffer size goes from 128 to 512 in its old
  // place, "new" is added last and the null removes "a". The untouched "z" keeps its nested value
  // and its first position.
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings,
                                     O{{"modeSetup_audioBufferSize", 512}, {"new", "y"}, {"a", nullptr}}));
  EXPECT_EQ(read(file), "{\n  \"z\": {\n    \"deep\": [\n      1,\n      2\n    ]\n  },\n"
                        "  \"modeSetup_audioBufferSize\": 512,\n  \"new\": \"y\"\n}\n");
  // A file that is not an object is never replaced, also one nested far past the JSON reader's
  // limit (100,000 levels, under the size cap).
  std::string deep;
  // Each level adds 5 bytes in front and 1 behind, so the text is 600,001 bytes. That is well
  // below 4,194,304, which means the refusal comes from the depth and not from the size.
  for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100'000, '}');
  // The text "null" is valid JSON but no object, so it is refused, unlike the blank files further
  // down.
  for (std::string bad : {std::string("{"), std::string("[1]"), std::string("null"), deep}) {
    write(file, bad);
    auto r = merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"a", 1}});
    // The cut keeps a failure message readable, since the deepest text is some 600 kB.
    ASSERT_FALSE(r) << bad.substr(0, 20);
    EXPECT_EQ(r.error(), file.string() + " is not a JSON object; left as it is");
    EXPECT_EQ(read(file), bad);
  }
  // An empty or blank file counts as an empty object.
  for (std::string empty : {std::string(""), std::string(" \n\t")}) {
    write(file, empty);
    ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"a", 1}}));
    EXPECT_EQ(read(file), "{\n  \"a\": 1\n}\n");
  }
  auto none = merge_settings_members(std::nullopt, SettingsFile::MenuSettings, O{{"a", 1}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no writable data dir");
}

// What cannot hold a choice is answered with an error that names the file, and nothing is
// replaced: a folder, a FIFO (never opened, so never waited on), a file over the 4 MiB cap.
TEST_F(PresetFiles, SettingsThatCannotBeStoredAreErrors) {
  using O = nlohmann::ordered_json;
  const fs::path file = *f.app_data / "menu_settings.json";
  // This also creates the data folder, which `mkfifo` needs because it makes no parents. The loop
  // removes only `file`, so the data folder stays for every case.
  fs::create_directories(file);
  // `save_refused` is false for the large file because the size cap guards merges, which have to
  // keep the old members; a whole save may replace it. The size in the error is 7 bytes of opening
  // text, 5 << 20 = 5,242,880 bytes of x and 2 closing bytes, together 5,242,889.
  const struct {
    std::function<void()> make;
    std::string error;
    bool save_refused;
  } cases[] = {
      {[&] { fs::create_directories(file / "inside"); }, file.string() + " is a folder, not a file; left as it is", true},
      {[&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + " is not a regular file; left as it is", true},
      {[&] { write(file, "{\"a\": \"" + std::string(5u << 20, 'x') + "\"}"); },
       file.string() + " is too large (5242889 bytes, limit 4194304); left as it is", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(file);
    c.make();
    // `symlink_status` looks at the entry without opening it, so it does not block on the FIFO.
    // The type is noted before the calls to show that a refusal leaves the same kind of entry
    // there.
    const auto type = fs::symlink_status(file).type();
    // The merge has to come before the save, because in the large-file case the save succeeds and
    // replaces the file the merge should refuse.
    auto merged = merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"modeSetup_audioBufferSize", 256}});
    ASSERT_FALSE(merged) << c.error;
    EXPECT_EQ(merged.error(), c.error);
    auto saved = save_settings_file(f, SettingsFile::MenuSettings, "{}");
    EXPECT_EQ(error_of(saved), c.save_refused ? c.error : "") << c.error;
    if (c.save_refused) EXPECT_EQ(fs::symlink_status(file).type(), type);
  }
  // Neither a refusal nor a finished save may leave a temporary file in the data folder.
  for (const auto& e : fs::directory_iterator(*f.app_data)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A menu_settings.json that is a link is written through: the file it leads to changes and the
// link stays. A link that leads to no file is refused, and nothing is created.
TEST_F(PresetFiles, SettingsLinkIsWrittenThrough) {
  using O = nlohmann::ordered_json;
  const fs::path file = *f.app_data / "menu_settings.json";
  const fs::path real = dir / "dotfiles" / "velmora.json";
  write(real, R"({"theme": "dark"})");
  // Creating a link makes no parent folders, so the data folder has to exist first.
  fs::create_directories(*f.app_data);
  fs::create_symlink(real, file);
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"modeSetup_audioBufferSize", 256}}));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read(real), "{\n  \"theme\": \"dark\",\n  \"modeSetup_audioBufferSize\": 256\n}\n");
  // "theme" is not one of the back end's members, so it is dropped. The only such member in the
  // old file is named by the new text, so nothing is added and the text is stored byte for byte,
  // without the standard layout.
  ASSERT_TRUE(save_settings_file(f, SettingsFile::MenuSettings, R"({"modeSetup_audioBufferSize": 64})"));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(read(real), R"({"modeSetup_audioBufferSize": 64})");
  EXPECT_EQ(load_settings_file(f, SettingsFile::MenuSettings), R"({"modeSetup_audioBufferSize": 64})");

  // From here the link dangles. Both a merge and a whole save must refuse it, and neither may
  // bring the target back or turn the link into a file.
  fs::remove(real);
  auto merged = merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"a", 1}});
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().starts_with(file.string() + " is a link that leads to no file (")) << merged.error();
  EXPECT_FALSE(save_settings_file(f, SettingsFile::MenuSettings, "{}"));
  EXPECT_FALSE(fs::exists(real));
  EXPECT_TRUE(fs::is_symlink(file));
}

// A whole save from the page keeps the members the back end writes unless it names them; the
// page's other members are its own.
TEST_F(PresetFiles, WholeSaveKeepsTheBackEndsMembers) {
  using O = nlohmann::ordered_json;
  const fs::path file = *f.app_data / "menu_settings.json";
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings,
                                     O{{"theme", "dark"}, {"modeSetup_audioOutputDevice", "USB DAC"},
                                       {"modeSetup_audioBufferSize", 256}, {"audioSecondLocation", "/lib2"}}));
  // The page names the buffer size, so its 64 beats the stored 256. The device and the second
  // location are not named and are appended in their old order, while "theme" belongs to the page
  // and goes away. Adding members is what causes the rewrite in the standard layout.
  ASSERT_TRUE(save_settings_file(f, SettingsFile::MenuSettings, R"({"zoom": 2, "modeSetup_audioBufferSize": 64})"));
  EXPECT_EQ(read(file), "{\n  \"zoom\": 2,\n  \"modeSetup_audioBufferSize\": 64,\n"
                        "  \"modeSetup_audioOutputDevice\": \"USB DAC\",\n  \"audioSecondLocation\": \"/lib2\"\n}\n");
  // Naming a member, even as null, is the page's choice; a text that names them all is kept as it is.
  const std::string all = R"({"modeSetup_audioOutputDevice": null, "modeSetup_audioBufferSize": 64, "audioSecondLocation": ""})";
  ASSERT_TRUE(save_settings_file(f, SettingsFile::MenuSettings, all));
  EXPECT_EQ(read(file), all);
  // A text that is not an object is stored as the page gives it; the other files keep no members.
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"audioSecondLocation", "/lib2"}}));
  ASSERT_TRUE(save_settings_file(f, SettingsFile::MenuSettings, "[1]"));
  EXPECT_EQ(read(file), "[1]");
  // The same member name in fx_session.json is lost on a whole save, since keeping members applies
  // to menu_settings.json alone.
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::FxSession, O{{"audioSecondLocation", "/lib2"}}));
  ASSERT_TRUE(save_settings_file(f, SettingsFile::FxSession, "{}"));
  EXPECT_EQ(read(*f.app_data / "fx_session.json"), "{}");
}

// Two programs of one user merging their choices into the same file at once lose none of them:
// the merges of both processes are serialised by the folder's lock. A merge that meets the other
// process's lock for longer than the main loop waits is answered busy and kept; each process
// writes what it kept before it ends.
TEST_F(PresetFiles, TwoProcessesMergingKeepEachOthersMembers) {
  using O = nlohmann::ordered_json;
  constexpr int kRounds = 60;
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"start", true}}));
  // Returns the real failures plus the writes still kept, so 0 means that every merge reached the
  // file. A busy answer is no failure here, because its change is kept and written by the loop
  // below.
  const auto merge_all = [&](const char* prefix) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto r = merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{fmt::format("{}{}", prefix, i), i}});
      if (!r && r.error().rfind("busy: ", 0) != 0) ++failures;
    }
    // The try limit stops a stuck lock from hanging the test: the sleeps add up to at most 6000 *
    // 5 ms = 30 s.
    for (int tries = 0; core::deferred_writes().kept() > 0 && tries < 6000; ++tries) {
      if (core::deferred_writes().retry() > 0) ::usleep(5000);
    }
    return failures + static_cast<int>(core::deferred_writes().kept());
  };
  // Forking after the first merge gives both processes the same starting file. Each then has its
  // own copy of the kept writes in memory, so each has to drain its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // `_exit` leaves without running TearDown, which would delete the folder while the parent still
  // works in it, and without a second test report.
  if (child == 0) ::_exit(merge_all("child") == 0 ? 0 : 1);
  const int parent_failures = merge_all("parent");
  int status = 0;
  // The file is read only after the child has ended, because the child may write its kept changes
  // up to that point.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(parent_failures, 0);
  auto doc = nlohmann::json::parse(read(*f.app_data / "menu_settings.json"));
  int lost = 0;
  for (int i = 0; i < kRounds; ++i)
    for (const char* prefix : {"child", "parent"}) lost += !doc.contains(fmt::format("{}{}", prefix, i));
  EXPECT_EQ(lost, 0);
  // 60 members from each process and "start" make 121; the exact size also rules out stray
  // members.
  EXPECT_EQ(doc.size(), 2u * kRounds + 1);
}

// While another program holds the data folder, a file's kept writes collapse into its latest whole
// save with the later member changes (and the back end's members the earlier ones set); what is
// still kept when the program ends is done at the next start.
TEST_F(PresetFiles, KeptSettingsWritesCollapsePerFileAndOutliveAnExit) {
  using O = nlohmann::ordered_json;
  const fs::path menu = *f.app_data / "menu_settings.json", fx = *f.app_data / "fx_session.json";
  ASSERT_TRUE(merge_settings_members(f.app_data, SettingsFile::MenuSettings,
                                     O{{"theme", "dark"}, {"modeSetup_audioOutputDevice", "USB DAC"},
                                       {"audioSecondLocation", "/lib1"}}));
  const std::string before = read(menu);
  // The index goes into the test's own folder, so `resume` below finds just the writes kept here.
  core::deferred_writes().set_index_file(dir / "kept_writes.txt");
  {
    // The holder lives only in this block: every call inside meets a locked folder, and `resume`
    // after it finds the folder free.
    core::testing::FolderLockHolder holder(*f.app_data);
    ASSERT_TRUE(holder.held());
    // Every call in this block answers an error although its change is kept, hence EXPECT_FALSE.
    // This first save also sets the device to "Speakers", which has to survive the later saves
    // that do not name it.
    EXPECT_FALSE(save_settings_file(f, SettingsFile::MenuSettings, R"({"v":0,"modeSetup_audioOutputDevice":"Speakers"})"));
    EXPECT_FALSE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"audioSecondLocation", "/lib2"}}));
    for (int i = 1; i < 10; ++i)
      EXPECT_FALSE(save_settings_file(f, SettingsFile::MenuSettings, fmt::format(R"({{"v":{}}})", i)));
    EXPECT_FALSE(merge_settings_members(f.app_data, SettingsFile::MenuSettings, O{{"extra", true}}));
    for (const char* text : {R"({"fx":1})", R"({"fx":2})"}) EXPECT_FALSE(save_settings_file(f, SettingsFile::FxSession, text));
    EXPECT_EQ(core::deferred_writes().kept(), 2u);  // one per file
    // Stands for the program's end. The lock is still held, so the short wait runs out, both
    // writes stay kept and the files remain as they were.
    EXPECT_EQ(core::deferred_writes().finish(std::chrono::milliseconds(5)), 2u);
    EXPECT_EQ(read(menu), before);
    EXPECT_FALSE(fs::exists(fx));
  }
  // Stands for the next start, within the same process.
  EXPECT_EQ(core::deferred_writes().resume(std::chrono::milliseconds(5)), 2u);
  // "v" is 9 from the last whole save and "theme" is gone with it. The device comes from the first
  // kept save instead of the file's "USB DAC", the location from the merge instead of "/lib1", and
  // "extra" is last because it was merged after the final save.
  EXPECT_EQ(read(menu), "{\n  \"v\": 9,\n  \"modeSetup_audioOutputDevice\": \"Speakers\",\n"
                        "  \"audioSecondLocation\": \"/lib2\",\n  \"extra\": true\n}\n");
  EXPECT_EQ(read(fx), R"({"fx":2})");
  // Once the writes are done, neither the kept copy nor the index may remain, or a later start
  // could apply old changes again.
  EXPECT_FALSE(fs::exists(core::kept_file_of(menu)));
  EXPECT_FALSE(fs::exists(dir / "kept_writes.txt"));
}

// Saves do not check that the text is JSON. An empty file loads as an empty string and a missing
// one as null, so a caller can tell them apart.
TEST_F(PresetFiles, SettingsFilesRoundTripTheirTextExactly) {
  for (auto file : {SettingsFile::MenuSettings, SettingsFile::FxSession, SettingsFile::MidiCalibration}) {
    EXPECT_TRUE(load_settings_file(f, file).is_null());
    for (std::string text : {std::string("not json {"), std::string(""), std::string("{\n  \"a\": 1\n}")}) {
      ASSERT_TRUE(save_settings_file(f, file, text));
      EXPECT_EQ(load_settings_file(f, file), nlohmann::json(text));
    }
  }
  // These bytes are not valid UTF-8 and cannot go into a JSON string, so the load answers null.
  write(*f.app_data / "menu_settings.json", "\xff\xfe");
  EXPECT_TRUE(load_settings_file(f, SettingsFile::MenuSettings).is_null());
  PresetFolders none = f;
  none.app_data.reset();
  EXPECT_EQ(error_of(save_settings_file(none, SettingsFile::FxSession, "x")), "no writable data dir");
  EXPECT_TRUE(load_settings_file(none, SettingsFile::FxSession).is_null());
  // A failed save keeps the previous file.
  ASSERT_TRUE(save_settings_file(f, SettingsFile::FxSession, "kept"));
  fs::create_directories(*f.app_data / "fx_session.json.blocked");
  PresetFolders blocked = f;
  blocked.app_data = *f.app_data / "fx_session.json" / "sub";  // a file where a folder must be
  EXPECT_TRUE(error_of(save_settings_file(blocked, SettingsFile::FxSession, "x")).starts_with("mkdir failed: "));
  EXPECT_EQ(load_settings_file(f, SettingsFile::FxSession), "kept");
}

// A load looks in up to three places: the snapshot when asked for, then the user folder unless
// `is_factory` is set, then the factory folder. "Warm" exists in all of them with different texts,
// so the answer shows which place won.
TEST_F(PresetFiles, EffectPresetsSnapshotsAndTheirLookupOrder) {
  auto saved = save_fx_preset(f, "Warm", "user warm");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (f.fx_user / "Warm.json").string());
  // "Warm" and "Warm.json" name the same file, so this call replaces the first text.
  EXPECT_EQ(*save_fx_preset(f, "Warm.json", "user warm 2"), *saved);
  // The check for an existing ending is case-sensitive, so "Odd.JSON" still gets ".json" added.
  EXPECT_TRUE(save_fx_preset(f, "Odd.JSON", "x"));
  EXPECT_TRUE(fs::exists(f.fx_user / "Odd.JSON.json"));
  write(*f.fx_factory / "Warm.json", "factory warm");
  write(*f.fx_factory / "Only.json", "factory only");
  EXPECT_EQ(*load_fx_preset(f, "Warm", false, false), "user warm 2");
  EXPECT_EQ(*load_fx_preset(f, "Warm", true, false), "factory warm");
  EXPECT_EQ(*load_fx_preset(f, "Only", false, false), "factory only");
  ASSERT_TRUE(save_fx_app_preset(f, "Warm", "snapshot"));
  EXPECT_EQ(*load_fx_preset(f, "Warm", true, true), "snapshot");
  EXPECT_EQ(*load_fx_preset(f, "Only", false, true), "factory only");
  EXPECT_TRUE(error_of(load_fx_preset(f, "Nope", false, false)).starts_with("Failed to read fx preset 'Nope.json': "));
  for (const char* bad : {"../evil", "a\\b", "x/y"}) {
    EXPECT_FALSE(save_fx_preset(f, bad, "x")) << bad;
    EXPECT_FALSE(load_fx_preset(f, bad, true, true)) << bad;
  }
  // This is where "../evil" would land if it were joined to the user effect folder.
  EXPECT_FALSE(fs::exists(dir / "data/presets/evil.json"));
}

TEST(PresetNames, Validation) {
  struct Case {
    const char* in;
    const char* out;  // cleaned name, or the error
    bool ok;
  };
  // "  My Song.txt.txt " loses its outer blanks and then both endings; ".txt" loses everything and
  // counts as empty. Control characters are refused, also U+0085 in its two-byte form, but other
  // non-ASCII letters pass. The literal is split before "1" because the hex escape would otherwise
  // take that digit in.
  const Case cases[] = {
      {"  My Song.txt.txt ", "My Song", true},  {"", "preset name is empty", false},
      {"   ", "preset name is empty", false},   {".txt", "preset name is empty", false},
      {".hidden", "invalid preset name '.hidden'", false}, {"a:b", "invalid preset name 'a:b'", false},
      {"tab\there", "invalid preset name 'tab\there'", false},
      {"c\xC2\x85" "1", "invalid preset name 'c\xC2\x85" "1'", false}, {"caf\xC3\xA9", "caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    auto r = validate_preset_name(c.in);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.in;
    EXPECT_EQ(r ? *r : r.error(), c.out) << c.in;
  }
  // The explicit length carries the NUL into the call; as a plain C string the name would end at
  // "a" and be valid.
  auto nul = validate_preset_name(std::string_view("a\0b", 3));
  EXPECT_FALSE(nul);
}

// User presets are looked up in the app folder first and then in the song folder, so "one" gives
// "first" and the song file of that name stays hidden.
TEST_F(PresetFiles, UserPresetsFactoryPresetsAndMidiMaps) {
  ASSERT_TRUE(save_user_preset(f, "one", "first"));
  write(f.song / "_verse.txt", "song text");
  write(f.song / "one.txt", "shadowed");
  EXPECT_EQ(*load_user_preset(f, "one.txt"), "first");
  EXPECT_EQ(*load_user_preset(f, "_verse"), "song text");
  EXPECT_TRUE(error_of(load_user_preset(f, "gone")).starts_with("Failed to read preset file 'gone.txt': "));
  for (const char* bad : {"../x", "a\\b", "..", "."})
    EXPECT_EQ(error_of(load_user_preset(f, bad)), fmt::format("invalid preset name '{}'", bad));

  EXPECT_EQ(*get_next_preset_filename(f, 123), "user01.txt");
  // The lowest free number is taken, not the one after the highest: with 01, 02, 03 and 05 present
  // the answer is user04.
  for (const char* n : {"user01.txt", "user02.txt", "user03.txt", "user05.txt"}) write(f.app_user / n, "");
  EXPECT_EQ(*get_next_preset_filename(f, 123), "user04.txt");
  for (int n = 1; n <= 99; ++n) write(f.app_user / fmt::format("user{:02}.txt", n), "");
  // With 01 to 99 all taken, the name falls back to the given time.
  EXPECT_EQ(*get_next_preset_filename(f, 1700000000), "user_1700000000.txt");

  // The name is cleaned to "one" before the delete, and only the app folder is touched. Deleting a
  // preset that does not exist also succeeds.
  EXPECT_TRUE(delete_user_preset(f, "  one.txt.txt ")->is_null());
  EXPECT_FALSE(fs::exists(f.app_user / "one.txt"));
  EXPECT_TRUE(fs::exists(f.song / "one.txt"));
  EXPECT_TRUE(delete_user_preset(f, "never")->is_null());
  // A blank name is reported as invalid here, while `validate_preset_name` calls it empty.
  EXPECT_EQ(error_of(delete_user_preset(f, "   ")), "invalid preset name '   '");

  write(*f.app_factory / "Jazz/b.txt", "jazz b");
  EXPECT_EQ(*load_factory_preset(f, "Jazz/b"), "jazz b");
  EXPECT_EQ(*load_factory_preset(f, "Jazz/b.txt"), "jazz b");
  // A ".json" ending is exchanged for ".txt", so all three spellings read Jazz/b.txt.
  EXPECT_EQ(*load_factory_preset(f, "Jazz/b.json"), "jazz b");
  // Factory paths may contain "/", but each part has to be a real name: empty parts, "." and ".."
  // are refused.
  for (const char* bad : {"Jazz//b", "/Jazz/b", "Jazz/b/", "../b", "Jazz/./b", "", "a\\b"})
    EXPECT_EQ(error_of(load_factory_preset(f, bad)), fmt::format("invalid preset path '{}'", bad));
  PresetFolders no_res = f;
  no_res.app_factory.reset();
  EXPECT_EQ(error_of(load_factory_preset(no_res, "x")), "app presets directory unavailable");

  // MIDI map names are used as given, with no ending added.
  ASSERT_TRUE(save_midi_map(f, "lumi map", "{}"));
  EXPECT_TRUE(fs::exists(f.midi_maps / "lumi map"));
  EXPECT_EQ(*load_midi_map(f, "lumi map"), "{}");
  EXPECT_FALSE(save_midi_map(f, "../x", "{}"));
  EXPECT_TRUE(error_of(load_midi_map(f, "none")).starts_with("Failed to read MIDI map file: "));
}

TEST_F(PresetFiles, ListingsFollowTheirOrderFiles) {
  for (const char* n : {"a.json", "B.JSON", "_draft.json", "notes.txt"}) write(*f.fx_factory / n, "{}");
  write(f.fx_user / "mine.json", "{}");
  // Without an order file the factory presets come before the user's and case is ignored in
  // sorting, since byte order would put "B" before "a". "_draft" and the .txt file are left out.
  EXPECT_EQ(list_fx_presets(f).dump(),
            R"([{"name":"a","is_factory":true},{"name":"B","is_factory":true},{"name":"mine","is_factory":false}])");
  write(*f.fx_factory / "_order.txt", "B\n");
  EXPECT_EQ(list_fx_presets(f)[0]["name"], "B");
  PresetFolders same = f;
  same.fx_user = *f.fx_factory;
  // When both folders are the same one, its presets are listed once: 2 entries and not 4.
  EXPECT_EQ(list_fx_presets(same).size(), 2u);

  EXPECT_EQ(list_user_presets(f).dump(), "[]");
  // Unlike the effect listing, this one wants a lower-case ending, so "Y.TXT" is skipped, as are
  // the order file, the dot file and the folder named z.txt.
  for (const char* n : {"x.txt", "Y.TXT", "__order.txt", ".hidden.txt"}) write(f.app_user / n, "");
  fs::create_directories(f.app_user / "z.txt");
  write(f.song / "_s.txt", "");
  EXPECT_EQ(list_user_presets(f).dump(), R"([{"name":"x","folder":"app_presets"},{"name":"_s","folder":"song_presets"}])");

  const fs::path root = *f.app_factory;
  write(root / "a.txt", "");
  write(root / "Jazz/b.txt", "");
  write(root / "Pop/c.txt", "");
  write(root / "user/u.txt", "");
  write(root / ".git/g.txt", "");
  write(root / "__old/o.txt", "");
  write(root / "__order.txt", "Pop\n");
  fs::create_directory_symlink(root / "Jazz", root / "Linked");
  std::vector<std::string> rels;
  for (const auto& e : list_app_presets(f)) rels.push_back(e["rel"]);
  // The order file names the folder "Pop", which brings its presets to the front; the rest follow.
  // The "user", dot and "__" folders are skipped, and "Linked" is not followed, so Jazz/b appears
  // once.
  EXPECT_EQ(rels, (std::vector<std::string>{"Pop/c", "a", "Jazz/b"}));
}

// The file moves first and the order file is edited after it, so a failed move cannot leave an
// order line for a preset that does not exist.
TEST_F(PresetFiles, RenameMovesTheFileThenTheOrderLine) {
  write(f.app_user / "Old.txt", "x");
  write(f.app_user / "__order.txt", "  Old.txt   // keep this\nOld\nOther");
  EXPECT_EQ(*rename_user_preset(f, "Old", "New", false), "New");
  EXPECT_TRUE(fs::exists(f.app_user / "New.txt"));
  // Only the first matching line changes. It keeps its indent and its note, drops the ending, and
  // the blanks before the note shrink to one; the second "Old" and the missing final newline stay.
  EXPECT_EQ(read(f.app_user / "__order.txt"), "  New // keep this\nOld\nOther");
  EXPECT_EQ(error_of(rename_user_preset(f, "Gone", "X", false)), "preset 'Gone' not found");
  write(f.app_user / "Taken.txt", "");
  EXPECT_EQ(error_of(rename_user_preset(f, "New", "Taken", false)), "a preset called 'Taken' already exists");
  // No "Same.txt" exists, so an unchanged name is answered before the file is looked for.
  EXPECT_EQ(*rename_user_preset(f, "Same", "Same", false), "Same");
  write(f.song / "_a.txt", "");
  // Song presets carry a leading "_": it is added to "Verse" but not doubled for "_Chorus", whose
  // ending is removed whatever its case.
  EXPECT_EQ(*rename_user_preset(f, "_a", "Verse", true), "_Verse");
  EXPECT_TRUE(fs::exists(f.song / "_Verse.txt"));
  EXPECT_EQ(*rename_user_preset(f, "_Verse", "_Chorus.TXT", true), "_Chorus");
  // A rename that fails leaves the order file alone.
  write(f.app_user / "__order.txt", "Keep\n");
  write(f.app_user / "Keep.txt", "");
  // A folder holding the target's file name makes the rename fail.
  fs::create_directories(f.app_user / "Blocked.txt");
  EXPECT_FALSE(rename_user_preset(f, "Keep", "Blocked", false));
  EXPECT_EQ(read(f.app_user / "__order.txt"), "Keep\n");
}

TEST_F(PresetFiles, MenuMetadataOfBothLocations) {
  const fs::path lib = dir / "lib", second = dir / "second";
  fs::create_directories(lib);
  EXPECT_EQ(menu_metadata(lib, std::nullopt).dump(), R"({"instrumentJsons":{},"orderFiles":{}})");
  write(lib / "_order.txt", "top");
  write(lib / "chords/_order.txt", "root chords");
  // "menuHidden" is text instead of a boolean, so it becomes null while the other members are
  // kept. The numeric id further down is treated the same way.
  write(lib / "chords/pianos/Grand/instrument.json", R"({"id": "grand", "menuHidden": "no", "type": "piano"})");
  write(lib / "chords/pianos/Broken/instrument.json", "{");
  write(lib / "chords/pianos/Case/Instrument.json", R"({"id": "x"})");
  // Ten folders below "chords" show that the search goes deep.
  write(lib / "chords/a/b/c/d/e/f/g/h/i/j/instrument.json", R"({"id": 5, "menuHidden": true})");
  write(second / "chords/_order.txt", "second chords");
  write(second / "other/_order.txt", "ignored");
  const auto m = menu_metadata(lib, second);
  // The second location replaces the text for the shared path, and the library's own "_order.txt"
  // stays. "other" is not a role folder, so its order file is ignored.
  EXPECT_EQ(m["orderFiles"].dump(), R"({"_order.txt":"top","chords/_order.txt":"second chords"})");
  EXPECT_EQ(m["instrumentJsons"]["chords/pianos/Grand/instrument.json"].dump(),
            R"({"id":"grand","menuHidden":null,"type":"piano"})");
  EXPECT_EQ(m["instrumentJsons"]["chords/a/b/c/d/e/f/g/h/i/j/instrument.json"].dump(),
            R"({"id":null,"menuHidden":true,"type":null})");
  // Only Grand and the deep one count: broken JSON gives no entry, and "Instrument.json" with a
  // capital does not match.
  EXPECT_EQ(m["instrumentJsons"].size(), 2u);
}

}  // namespace
}  // namespace velmora::presets
