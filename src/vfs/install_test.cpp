/*
 * Checks installing a pack end to end, on real files in temporary folders. Most plan tests write a
 * pack, build a plan against an empty library root, run the transfer and then look at both the
 * library and the place the pack came from. The plan links the steps: the transfer takes its file
 * list from it, and the result takes its folder from it, so two tests fill in a plan by hand to
 * drive the transfer without valid packs. The caller's library refresh is played by writing an
 * instrument.json between transfer and result. The last test covers the sweep at start, which uses
 * file times and locks instead of a plan.
 */
#include "vfs/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>

#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using testing_support::build_pack;
using testing_support::TempFolder;
using testing_support::write_file;

// The sidecar is passed as raw text, so a test can also pack broken JSON such as "{". The audio
// entry is a four-byte placeholder.
std::string pack_with(const std::string& sidecar) {
  return build_pack({{"instrument.json", sidecar}, {"C4.wav", "RIFF"}});
}

// The folder test looks at direct children only and goes by extension. With the error code, a
// folder that does not exist iterates zero times and answers false instead of throwing, which
// matters because a destination usually does not exist yet.
InstallContext context(const fs::path& root) {
  return {root, [](const fs::path& f) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(f, ec))
              if (e.path().extension() == ".wav") return true;
            return false;
          }};
}

TEST(InstallNames, DestinationsAndLibraryPaths) {
  EXPECT_EQ(install_destination(nlohmann::json{{"category", "pianos"}}, "Pianos"), "chords/pianos/Pianos");
  // "bass" and "melody" are top-level folders themselves, so the pack goes under their "imported"
  // folder instead of under chords.
  EXPECT_EQ(install_destination(nlohmann::json{{"category", "bass"}}, "X"), "bass/imported/X");
  // The match is case-sensitive: "Bass" is an ordinary category name and lands under chords with
  // its spelling kept.
  EXPECT_EQ(install_destination(nlohmann::json{{"category", "Bass"}}, "X"), "chords/Bass/X");
  EXPECT_EQ(install_destination(nlohmann::json{{"category", "melody"}}, "X"), "melody/imported/X");
  // A sidecar that is not an object, like one with an empty category, falls back to
  // chords/imported rather than failing.
  EXPECT_EQ(install_destination(nlohmann::json::array(), "X"), "chords/imported/X");
  EXPECT_EQ(install_destination(nlohmann::json{{"category", ""}}, "X"), "chords/imported/X");
  // Backslashes count as separators and a drive prefix as absolute, also on systems where both are
  // legal in file names. A "." component or an empty one is refused too, not normalised away.
  for (const char* bad : {"C:\\x", "..\\x", "\\x", "a/./b", "a//b", "/abs"})
    EXPECT_FALSE(check_library_path(bad, "p.velmora")) << bad;
  EXPECT_EQ(*check_library_path("a\\b\\c", "p.velmora"), "a/b/c");
  // The refusal quotes the path as the sidecar wrote it, backslash included, not the "/" form.
  EXPECT_EQ(check_library_path("..\\x", "p.velmora").error(),
            "p.velmora has a libraryPath that points outside the library (..\\x) — it cannot be installed");
  // The last component is dropped, so a set part's path gives the folder that holds the set.
  EXPECT_EQ(*library_path_set_folder("chords/choir/Set", "p"), "chords/choir");
  // Splitting on both separators turns "chords/a\..\Y" into chords, a, .., Y, and ".." is caught
  // by the rule on a leading dot.
  for (const char* bad : {"chords/_x/Y", "chords/.hidden/Y", "chords/a\\..\\Y", "", "a//b"})
    EXPECT_FALSE(check_install_destination(bad, "p")) << bad;
  EXPECT_EQ(check_install_destination("chords/_x/Y", "p.velmora").error(),
            "p.velmora would install to chords/_x/Y, which is not a usable library folder");
}

TEST(InstallPlanTest, RefusalsCarryTheirTexts) {
  TempFolder dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  write_file(dir / "solfege.velmora", pack_with("{}"));
  // The sidecar is the same empty object as in the hi half below, so it is the file name that
  // leads to this answer.
  EXPECT_EQ(build_install_plan(dir / "solfege.velmora", context(root)).error(),
            "solfège is built in — there is nothing to install");
  fs::create_directories(dir / "folder.velmora");
  // Only the start of the text is compared, since the read error's own wording follows the colon.
  EXPECT_TRUE(build_install_plan(dir / "folder.velmora", context(root)).error().starts_with(
      "folder.velmora could not be read as a VELMORA pack: "));
  write_file(dir / "empty.velmora", build_pack({{"C4.wav", "x"}}));
  EXPECT_EQ(build_install_plan(dir / "empty.velmora", context(root)).error(),
            "empty.velmora is not a VELMORA instrument pack (no instrument.json inside)");
  write_file(dir / "bad.velmora", pack_with("{"));
  EXPECT_EQ(build_install_plan(dir / "bad.velmora", context(root)).error(),
            "bad.velmora carries an instrument.json that is not readable JSON");
  write_file(dir / "Grand/hi/hi.velmora", pack_with("{}"));
  // Parts sit in folders of their own, so the missing half is looked for in the hi folder's
  // parent, and the message names that parent.
  EXPECT_EQ(build_install_plan(dir / "Grand/hi/hi.velmora", context(root)).error(),
            "hi.velmora is the hi half of a hi/lo pair; lo/lo.velmora was not found in " + (dir / "Grand").string());
  write_file(dir / "Choir/S.velmora", pack_with(R"({"voicing": {"satb": false}})"));
  write_file(dir / "Choir/x.velmora", pack_with(R"({"voicing": {"satb": false}})"));
  // Nothing in the name x.velmora says S, yet the pack is answered as the S voice, and just the
  // other three parts are listed as missing.
  EXPECT_EQ(build_install_plan(dir / "Choir/x.velmora", context(root)).error(),
            "x.velmora is the S voice of an SATB set; A/A.velmora, T/T.velmora, B/B.velmora were not found in " +
                (dir / "Choir").string());
}

TEST(InstallPlanTest, SinglePackIsMovedAndThenFoundInstalled) {
  TempFolder dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  write_file(dir / "Pianos.velmora", pack_with(R"({"id": "grand-1", "category": "pianos"})"));
  auto plan = build_install_plan(dir / "Pianos.velmora", context(root));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->transfer);
  EXPECT_EQ(plan->dest, root / "chords/pianos/Pianos");
  auto moved = transfer_install(*plan);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(moved->files, 1u);
  EXPECT_TRUE(fs::exists(root / "chords/pianos/Pianos/Pianos.velmora"));
  EXPECT_FALSE(fs::exists(dir / "Pianos.velmora"));
  // The root started empty, so chords and chords/pianos were created as well, but new_folders
  // names the instrument's own folder alone.
  EXPECT_EQ(moved->new_folders, std::vector<fs::path>{root / "chords/pianos/Pianos"});

  // The library refresh writes the sidecar beside the pack; the result reads it.
  write_file(root / "chords/pianos/Pianos/instrument.json", R"({"id": "grand-1", "rustTone": 70000, "category": "pianos"})");
  auto result = install_result(*plan, moved->moved);
  ASSERT_TRUE(result) << result.error();
  // The tone is reduced to 16 bits: 70000 - 65536 = 4464. Comparing the dumped text also fixes the
  // order of the keys.
  EXPECT_EQ(result->dump(), R"({"id":"grand-1","tone":4464,"category":"pianos","name":"Pianos","dest":")" +
                                (root / "chords/pianos/Pianos").string() + R"(","moved":true,"alreadyInstalled":false})");

  // The same pack again from outside: already installed, nothing moves.
  write_file(dir / "again/Pianos.velmora", pack_with(R"({"id": "grand-1", "category": "pianos"})"));
  auto again = build_install_plan(dir / "again/Pianos.velmora", context(root));
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->transfer);
  // A different instrument under that name is refused instead.
  write_file(dir / "other/Pianos.velmora", pack_with(R"({"id": "upright-2", "category": "pianos"})"));
  // The ids decide: grand-1 is installed and upright-2 arrives under the same name. The refusal
  // comes from planning, before any file is touched.
  EXPECT_EQ(build_install_plan(dir / "other/Pianos.velmora", context(root)).error(),
            "Pianos.velmora would install to " + (root / "chords/pianos/Pianos").string() +
                ", where a different instrument (grand-1) already is");
  // A pack inside the library is never moved.
  auto inside = build_install_plan(root / "chords/pianos/Pianos/Pianos.velmora", context(root));
  ASSERT_TRUE(inside);
  EXPECT_FALSE(inside->transfer);
  EXPECT_EQ(inside->dest, root / "chords/pianos/Pianos");
}

TEST(InstallPlanTest, PairHalvesInstallTogetherAndExistingFilesAreLeftAlone) {
  TempFolder dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  write_file(dir / "Grand/hi/hi.velmora", pack_with(R"({"category": "pianos"})"));
  write_file(dir / "Grand/lo/lo.velmora", pack_with(R"({"category": "pianos"})"));
  write_file(dir / "Grand/_credit.txt", "NAME: Grand");
  auto plan = build_install_plan(dir / "Grand/hi/hi.velmora", context(root));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->primary, "hi");
  // Both halves and the credit file beside their folders. The destination is named after the set
  // folder, Grand, not after hi.
  ASSERT_EQ(plan->files.size(), 3u);
  // Written after the plan was built, so the plan still lists this file and the transfer itself
  // has to notice that the destination is taken.
  write_file(root / "chords/pianos/Grand/lo/lo.velmora", "already here");
  auto moved = transfer_install(*plan);
  ASSERT_TRUE(moved) << moved.error();
  // A skipped file is not an error, but it makes moved false: of three planned files, two are
  // placed and one is left alone.
  EXPECT_FALSE(moved->moved);
  EXPECT_EQ(moved->skipped, 1u);
  EXPECT_EQ(moved->files, 2u);
  EXPECT_EQ(testing_support::read_file(root / "chords/pianos/Grand/lo/lo.velmora"), "already here");
  EXPECT_TRUE(fs::exists(root / "chords/pianos/Grand/hi/hi.velmora"));
  EXPECT_TRUE(fs::exists(root / "chords/pianos/Grand/_credit.txt"));
  EXPECT_EQ(install_result_folder(*plan), root / "chords/pianos/Grand/hi");
}

// A pack given through a symbolic link: the file the link leads to is installed (named after
// itself), and the link is left where it was, now dangling.
TEST(InstallPlanTest, PackThroughALinkInstallsItsTarget) {
  TempFolder dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  write_file(dir / "store/Organ.velmora", pack_with(R"({"id": "organ-1", "category": "keys"})"));
  fs::create_directories(dir / "desk");
  fs::create_symlink("../store/Organ.velmora", dir / "desk/Organ.velmora");
  auto plan = build_install_plan(dir / "desk/Organ.velmora", context(root));
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->files.size(), 1u);
  // The source must be the resolved path. Moving the link itself would put a relative link into
  // the library, where "../store" leads nowhere.
  EXPECT_EQ(plan->files[0].first, fs::canonical(dir / "store/Organ.velmora"));
  auto moved = transfer_install(*plan);
  ASSERT_TRUE(moved) << moved.error();
  const fs::path installed = root / "chords/keys/Organ/Organ.velmora";
  EXPECT_FALSE(fs::is_symlink(installed));
  // Comparing with a freshly built pack relies on build_pack giving the same bytes for the same
  // entries.
  EXPECT_EQ(testing_support::read_file(installed), pack_with(R"({"id": "organ-1", "category": "keys"})"));
  EXPECT_FALSE(fs::exists(dir / "store/Organ.velmora"));
  // is_symlink looks at the link itself; exists would follow it and answer false now that its
  // target has moved.
  EXPECT_TRUE(fs::is_symlink(dir / "desk/Organ.velmora"));

  // Set parts reached through links are their targets too.
  write_file(dir / "store/Duo-hi.velmora", pack_with(R"({"category": "keys"})"));
  write_file(dir / "Duo/lo/lo.velmora", pack_with(R"({"category": "keys"})"));
  fs::create_directories(dir / "Duo/hi");
  fs::create_symlink(dir / "store/Duo-hi.velmora", dir / "Duo/hi/hi.velmora");
  auto pair = build_install_plan(dir / "Duo/lo/lo.velmora", context(root));
  ASSERT_TRUE(pair) << pair.error();
  ASSERT_EQ(pair->files.size(), 2u);
  // Planning started from the lo half, yet hi comes first in the list.
  EXPECT_EQ(pair->files[0].first, fs::canonical(dir / "store/Duo-hi.velmora"));
}

// A transfer that fails part way takes back what it did: the files already moved return and the
// folders it made are gone, so no half-installed instrument stays in the library.
TEST(InstallPlanTest, FailedTransferLeavesNothingBehind) {
  TempFolder dir;
  const fs::path root = dir / "lib";
  // chords exists before the transfer, so it must survive both the failed transfer and the later
  // undo.
  fs::create_directories(root / "chords");
  write_file(dir / "Set/hi/hi.velmora", "hi pack");
  write_file(dir / "Set/lo/lo.velmora", "lo pack");
  InstallPlan plan;
  plan.transfer = true;
  plan.dest = root / "chords/keys/Set";
  plan.primary = "hi";
  plan.files = {{dir / "Set/hi/hi.velmora", root / "chords/keys/Set/hi/hi.velmora"},
                {dir / "Set/lo/lo.velmora", root / "chords/keys/Set/lo/lo.velmora"}};
  // A file where the second part's folder must go makes its creation fail.
  write_file(root / "chords/keys/Set/lo", "in the way");
  // The hi part is placed first and the lo folder then fails, so there is a moved file and a
  // created folder to take back.
  auto moved = transfer_install(plan);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("could not create"), std::string::npos) << moved.error();
  EXPECT_EQ(testing_support::read_file(dir / "Set/hi/hi.velmora"), "hi pack");
  EXPECT_EQ(testing_support::read_file(dir / "Set/lo/lo.velmora"), "lo pack");
  EXPECT_FALSE(fs::exists(root / "chords/keys/Set/hi"));
  EXPECT_EQ(testing_support::read_file(root / "chords/keys/Set/lo"), "in the way");  // not the install's

  // A completed transfer taken back afterwards (the installed files did not make an instrument):
  // the folders it made go, with what the library passes wrote into them.
  fs::remove(root / "chords/keys/Set/lo");
  // fs::remove deletes a folder only when it is empty, hence innermost first. With keys gone too,
  // the next transfer creates it and so undo has to remove it.
  fs::remove(root / "chords/keys/Set");
  fs::remove(root / "chords/keys");
  auto done = transfer_install(plan);
  ASSERT_TRUE(done) << done.error();
  // The transfer did not place this file, so undo must delete its folders with their contents, not
  // just when they are empty.
  write_file(root / "chords/keys/Set/hi/instrument.json", "{}");
  undo_transfer(*done);
  EXPECT_FALSE(fs::exists(root / "chords/keys"));
  EXPECT_TRUE(fs::is_directory(root / "chords"));
  EXPECT_EQ(testing_support::read_file(dir / "Set/hi/hi.velmora"), "hi pack");
  EXPECT_EQ(testing_support::read_file(dir / "Set/lo/lo.velmora"), "lo pack");
}

// A move across file systems that fills the disk answers the copy's own error, and takes back
// what it had placed: nothing of the install, no temporary copy, stays on the full disk.
TEST(InstallPlanTest, CopyOntoAFullDiskNamesTheCopysError) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  TempFolder dir;
  const fs::path root = dir / "lib";
  fs::create_directories(root);
  // The library becomes a mount of its own, so a rename into it fails and the transfer has to
  // copy.
  if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "tmpfs could not be mounted";
  // Declared after the temporary folder, so it is destroyed first and the mount is gone before
  // that folder is deleted. It also runs when an ASSERT returns early.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root};
  write_file(dir / "Big/credits.txt", "credits");
  write_file(dir / "Big/Big.velmora", std::string(1 << 20, 'x'));
  InstallPlan plan;
  plan.transfer = true;
  plan.dest = root / "chords/keys/Big";
  // The order matters: the 7-byte file fits and is placed, then 1 MiB cannot fit in 256 KiB, so
  // the failure comes with something to take back.
  plan.files = {{dir / "Big/credits.txt", plan.dest / "credits.txt"}, {dir / "Big/Big.velmora", plan.dest / "Big.velmora"}};
  auto moved = transfer_install(plan);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), fmt::format("could not install {} into {}: No space left on device",
                                       (dir / "Big/Big.velmora").string(), (plan.dest / "Big.velmora").string()));
  EXPECT_EQ(testing_support::read_file(dir / "Big/credits.txt"), "credits");  // copied across, and back
  EXPECT_EQ(fs::file_size(dir / "Big/Big.velmora"), std::size_t{1} << 20);
  // The mount started empty, so this covers the created folders and a partial temporary copy
  // alike.
  EXPECT_TRUE(fs::is_empty(root));
}

// At start the copies that killed installs left are removed with the folders made for them; a
// copy an install still holds, one changed within the last minute, and other files stay.
TEST(InstallSweep, StaleCopiesGoAndLiveOnesStay) {
  TempFolder dir;
  const fs::path root = dir / "lib";
  // Taken once and used for both the file ages and the sweep, so the limit is tested exactly
  // however long the test runs.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    const char* path;
    std::chrono::seconds age;
    bool locked, removed;
  };
  // 61 seconds is just past the one-minute limit and 30 is within it. The last two rows are old
  // enough but do not fit the name pattern: one has no tag, the other has capital letters in it.
  const Case cases[] = {
      {"chords/keys/Felt/.Felt.velmora.0123456789ab.part", std::chrono::seconds(120), false, true},
      {"chords/keys/Felt/hi/.hi.velmora.a1b2c3d4e5f6.part", std::chrono::seconds(61), false, true},
      {"chords/strings/Live/.Live.velmora.00ff00ff00ff.part", std::chrono::seconds(120), true, false},
      {"chords/strings/Young/.Young.velmora.0a0a0a0a0a0a.part", std::chrono::seconds(30), false, false},
      {"bass/imported/Kept/.Kept.velmora.bbbbbbbbbbbb.part", std::chrono::seconds(120), false, true},
      {"bass/imported/Kept/C4.wav", std::chrono::seconds(120), false, false},
      {"chords/keys/Other/.notes.part", std::chrono::seconds(120), false, false},
      {"chords/keys/Other/.x.velmora.0123456789AB.part", std::chrono::seconds(120), false, false},
  };
  std::vector<int> locks;
  for (const auto& c : cases) {
    write_file(root / c.path, "partial");
    // Set after the write, which would otherwise leave the file with the current time.
    fs::last_write_time(root / c.path, now - c.age);
    if (c.locked) {
      // flock belongs to the open file, not to the process, so this lock also holds against a
      // descriptor the sweep opens itself. It lasts until the descriptor is closed, hence the list
      // kept until the end.
      locks.push_back(::open((root / c.path).c_str(), O_RDONLY));
      ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
    }
  }
  EXPECT_EQ(sweep_install_leftovers(root, now), 3u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.path), !c.removed) << c.path;
  EXPECT_FALSE(fs::exists(root / "chords/keys/Felt"));  // made for the install, now empty
  EXPECT_TRUE(fs::is_directory(root / "chords/keys"));  // still holds another folder
  // Its stale copy was removed, but C4.wav remains, so the folder is not empty and stays.
  EXPECT_TRUE(fs::is_directory(root / "bass/imported/Kept"));
  for (int fd : locks) ::close(fd);
}

}  // namespace
}  // namespace velmora::vfs
