/*
 * Runs whole seedings on temporary factory and user trees and checks the summary, the files on
 * disk and the log. The cases cover what is copied or held back, a library locked by someone else,
 * the swap of loose piano noises for their pack, and the removal of staging copies. Instruments
 * are told apart by the code and id in small sidecars, so most files need no real audio.
 */
#include "sample_loader/bundle_seed.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/test_lock_holder.hpp"
#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::bundle_seed {
namespace {

using namespace testing_support;

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

TEST(LibrarySeed, CopiesWhatIsMissingAndNothingElse) {
  TempFolder t;
  const fs::path f = t / "factory", u = t / "user";
  write_file(f / "chords/pianos/Grand/instrument.json", R"({"rustTone": 10, "id": "grand"})");
  sample(f / "chords/pianos/Grand", "060_C4.wav");
  // The user has code 11 under another folder, so the code alone holds this one back. Renamed, on
  // the next line, has a new code but shares its id, which is enough too.
  write_file(f / "chords/pianos/Moved/instrument.json", R"({"rustTone": 11, "id": "moved"})");
  write_file(f / "chords/pianos/Renamed/instrument.json", R"({"rustTone": 12, "id": "renamed"})");
  // Both twins carry code 13 and neither is in the user's library. Twin1 sorts first and is
  // copied, which makes 13 known by the time Twin2 is looked at.
  write_file(f / "chords/pianos/Twin1/instrument.json", R"({"rustTone": 13, "id": "t1"})");
  write_file(f / "chords/pianos/Twin2/instrument.json", R"({"rustTone": 13, "id": "t2"})");
  write_file(f / "chords/pianos/Present/instrument.json", R"({"rustTone": 14})");
  // The summary lists "drums" and not "drums/kit", which shows that the folder is copied as one
  // unit.
  write_file(f / "drums/kit/instrument.json", R"({"rustTone": 15})");
  write_file(f / "chords/guitars/Nylon/instrument.json", R"({"rustTone": 16})");
  write_file(f / "readme.txt", "hello");
  write_file(f / ".DS_Store", "x");
  write_file(f / "chords/_velmora_seeding_Old/instrument.json", R"({"rustTone": 17})");

  write_file(u / "chords/other/MyCopy/instrument.json", R"({"rustTone": 11})");
  write_file(u / "chords/other/Named/instrument.json", R"({"rustTone": 99, "id": "renamed"})");
  fs::create_directories(u / "chords/pianos/Present");
  // A file stands where the guitars folder would go, so Nylon is not reached: it appears neither
  // among the copied nor among the failed.
  write_file(u / "chords/guitars", "a file where a folder would be");

  CapturedLog::get().clear();
  const SeedSummary s = seed_user_library(f, u);
  EXPECT_EQ(texts(s.copied), (std::vector<std::string>{"chords/pianos/Grand", "chords/pianos/Twin1", "drums", "readme.txt"}));
  EXPECT_EQ(texts(s.already_elsewhere),
            (std::vector<std::string>{"chords/pianos/Moved", "chords/pianos/Renamed", "chords/pianos/Twin2"}));
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(read_file(u / "chords/pianos/Grand/060_C4.wav"), "RIFF");
  EXPECT_TRUE(fs::exists(u / "drums/kit/instrument.json"));
  // The user's empty folder stays empty, although the factory has a sidecar for it.
  EXPECT_TRUE(fs::is_empty(u / "chords/pianos/Present"));
  EXPECT_FALSE(fs::exists(u / ".DS_Store"));
  EXPECT_FALSE(fs::exists(u / "chords/_velmora_seeding_Old"));
  EXPECT_FALSE(fs::exists(u / "chords/pianos/_velmora_seeding_Grand"));
  EXPECT_EQ(CapturedLog::get().matching("[bundle-seed] copied 4 missing bundled item(s) into").size(), 1u);

  // Nested roots are never seeded.
  EXPECT_TRUE(seed_user_library(f, f / "chords").copied.empty());
  // Here both roots are the same folder, the limit case of nesting.
  EXPECT_TRUE(seed_user_library(u, u).copied.empty());
}

// Another program holds the user's library: the start waits only its bound, copies nothing, says
// so, and a later seeding copies what is missing.
TEST(LibrarySeed, AHeldLibraryIsSkippedAfterTheWaitAndSeededLater) {
  TempFolder t;
  const fs::path f = t / "factory", u = t / "user";
  write_file(f / "chords/pianos/Grand/instrument.json", R"({"rustTone": 10, "id": "grand"})");
  fs::create_directories(u);
  {
    // The holder lives in its own block, so that the library is free again for the second seeding.
    core::testing::FolderLockHolder holder(u);
    ASSERT_TRUE(holder.held());
    CapturedLog::get().clear();
    // A wait of 20 ms keeps the test short; the default would block it for 5 seconds.
    const SeedSummary s = seed_user_library(f, u, std::chrono::milliseconds(20));
    EXPECT_TRUE(s.skipped_busy);
    EXPECT_TRUE(s.copied.empty());
    // The missing folder shows that the lock is tested before anything is created.
    EXPECT_FALSE(fs::exists(u / "chords"));
    EXPECT_EQ(CapturedLog::get().matching("is locked by another program: bundled items are not copied at this start").size(), 1u);
  }
  const SeedSummary later = seed_user_library(f, u, std::chrono::milliseconds(20));
  EXPECT_FALSE(later.skipped_busy);
  EXPECT_FALSE(later.copied.empty());
  EXPECT_TRUE(fs::exists(u / "chords/pianos/Grand/instrument.json"));
}

TEST(LibrarySeed, PackedPianoNoisesReplaceLooseCopies) {
  TempFolder t;
  // The user's library lies one level down, in lib/user, so the trash beside it falls inside the
  // temporary folder.
  const fs::path f = t / "factory", u = t / "lib/user";
  const std::string pack = build_pack({{"a.wav", "AAAA"}, {"b.wav", "BBBB"}});
  write_file(f / kPianoNoiseFolder / "_acoustic-piano-noises.velmora", pack);
  write_file(u / kPianoNoiseFolder / "a.wav", "AAAA");
  // Same length as the packed BBBB but with another last byte: the size check passes and the byte
  // comparison has to tell them apart.
  write_file(u / kPianoNoiseFolder / "b.wav", "BBBX");
  const fs::path trash = t / "lib/.deleted/audio" / kPianoNoiseFolder;
  // Two older files occupy the first two names the trash would use, so the moved a.wav must end up
  // as "a (3).wav".
  write_file(trash / "a.wav", "older");
  write_file(trash / "a (2).wav", "older");

  const SeedSummary s = seed_user_library(f, u);
  EXPECT_EQ(texts(s.copied), (std::vector<std::string>{std::string(kPianoNoiseFolder) + "/_acoustic-piano-noises.velmora"}));
  // One match, a.wav, is enough to install the pack, yet only that file is moved.
  EXPECT_EQ(texts(s.moved), (std::vector<std::string>{std::string(kPianoNoiseFolder) + "/a.wav"}));
  EXPECT_EQ(read_file(u / kPianoNoiseFolder / "_acoustic-piano-noises.velmora"), pack);
  EXPECT_EQ(read_file(trash / "a (3).wav"), "AAAA");
  EXPECT_FALSE(fs::exists(u / kPianoNoiseFolder / "a.wav"));
  EXPECT_EQ(read_file(u / kPianoNoiseFolder / "b.wav"), "BBBX");
}

// A seeding that failed part way leaves no staging copy: the failing copy removes its own, and one
// left by an earlier run (the program ended mid-copy) is removed by the next seeding, which then
// copies the instrument.
TEST(LibrarySeed, FailedCopiesLeaveNoStagingFolder) {
  TempFolder t;
  const fs::path f = t / "factory", u = t / "user";
  write_file(f / "chords/pianos/Grand/instrument.json", R"({"rustTone": 10})");
  sample(f / "chords/pianos/Grand", "060_C4.wav");
  write_file(f / "chords/pianos/Broken/instrument.json", R"({"rustTone": 11})");
  // The FIFO makes copy_file fail inside an otherwise good folder, so the staging copy has to be
  // taken back.
  ASSERT_EQ(::mkfifo((f / "chords/pianos/Broken/z.fifo").c_str(), 0600), 0);  // cannot be copied
  // This leftover lacks the sample. The later check for 060_C4.wav would fail if it were renamed
  // into place instead of being replaced by a full copy.
  write_file(u / "chords/pianos/_velmora_seeding_Grand/instrument.json", R"({"rustTone": 10})");
  // Placed one level above the other leftover, so the test also shows that the sweep runs at each
  // level the seeding enters.
  write_file(u / "chords/_velmora_seeding_readme.txt", "half");
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", u / "chords/_velmora_seeding_link");

  const SeedSummary s = seed_user_library(f, u);
  EXPECT_EQ(texts(s.copied), std::vector<std::string>{"chords/pianos/Grand"});
  // Broken sorts before Grand, so Grand being copied shows that a failure does not end the run.
  EXPECT_EQ(texts(s.failed), std::vector<std::string>{"chords/pianos/Broken"});
  EXPECT_EQ(read_file(u / "chords/pianos/Grand/060_C4.wav"), "RIFF");
  EXPECT_FALSE(fs::exists(u / "chords/pianos/Broken"));
  EXPECT_FALSE(fs::exists(u / "chords/pianos/_velmora_seeding_Broken"));
  EXPECT_FALSE(fs::exists(u / "chords/pianos/_velmora_seeding_Grand"));
  EXPECT_FALSE(fs::exists(u / "chords/_velmora_seeding_readme.txt"));
  EXPECT_TRUE(fs::is_symlink(u / "chords/_velmora_seeding_link"));  // a link is never removed
  // The link's target must survive as well, since the sweep may not follow the link and empty the
  // folder behind it.
  EXPECT_TRUE(fs::is_directory(t / "elsewhere"));
}

}  // namespace
}  // namespace velmora::sample_loader::bundle_seed
