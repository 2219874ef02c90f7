/*
 * Tests install_release and install_root_of on a real folder tree, and unpack_archive on tar
 * archives built in memory. The InstallTest fixture sets up a root whose current release is a
 * small shell script; its helpers then read the link, the program behind it and the list of names
 * in the root. Install tests compare that whole list, so a stray staging folder or link shows up
 * as a failure. The UpdaterArchive tests need no install root and unpack straight into a temporary
 * folder.
 */
#include "platform/updater/install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/updater/archive.hpp"
#include "platform/updater/updater_test_support.hpp"

namespace velmora::platform::updater {
namespace {
using namespace testing;

// An install root with release 0.999.20 current.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "velmora";
    write_file(root_ / "velmora-0.999.20" / "velmora", "#!/bin/sh\necho old\n");
    fs::permissions(root_ / "velmora-0.999.20" / "velmora", fs::perms(0755));
    // A relative target, the same form install_release writes.
    fs::create_directory_symlink("velmora-0.999.20", root_ / "current");
  }
  // Gives the link's text unresolved, so tests can compare it with a bare folder name.
  std::string current_target() const { return fs::read_symlink(root_ / "current").string(); }
  std::string current_program() const { return read_file(root_ / "current" / "velmora"); }
  // Sorted because directory order is unspecified. Names starting with a dot are included, which
  // is how leftovers such as ".current.new" would be noticed.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // stat follows "current", so this holds only when the link resolves to an executable regular
  // file with exactly the old script's text.
  bool old_release_runnable() const {
    struct stat st{};
    const fs::path p = root_ / "current" / "velmora";
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100) &&
           current_program() == "#!/bin/sh\necho old\n";
  }

  TempDir dir_;
  fs::path root_;
  InstallLayout layout() const { return {root_, "velmora"}; }
};

// Two updates in a row are needed to see the removal rule. Installing 21 keeps 20, which was
// current; installing 22 keeps 21 and removes 20.
TEST_F(InstallTest, NewReleaseBecomesCurrentAndTheRunningOneIsKept) {
  auto r = install_release(layout(), "0.999.21", program_archive("new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(current_target(), "velmora-0.999.21");
  EXPECT_EQ(current_program(), "#!/bin/sh\necho new\n");
  EXPECT_EQ(read_file(root_ / "current" / "audio" / "readme.txt"), "new");
  EXPECT_EQ(fs::status(root_ / "current" / "velmora").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(names(), (std::vector<std::string>{"current", "velmora-0.999.20", "velmora-0.999.21"}));
  // The next one removes the release that is neither new nor the one that was running.
  ASSERT_TRUE(install_release(layout(), "0.999.22", program_archive("newer")));
  EXPECT_EQ(names(), (std::vector<std::string>{"current", "velmora-0.999.21", "velmora-0.999.22"}));
  // Runs the installed script through the link, which needs both the execute bit and the contents
  // to have survived unpacking.
  EXPECT_EQ(run({(root_ / "current" / "velmora").string()}), 0);
}

TEST_F(InstallTest, FailureAtEveryStepLeavesTheOldProgramAndNoLeftovers) {
  // Switched is left out because an error from that hook comes after the link has changed:
  // install_release only logs it and still succeeds.
  for (InstallStep failing : {InstallStep::Unpacked, InstallStep::Flushed, InstallStep::ReleaseInPlace, InstallStep::LinkMade}) {
    bool runnable_throughout = true;
    InstallHooks hooks;
    // The hook checks the old release at each step it reaches, not just the failing one. When
    // LinkMade is to fail, it runs four times and returns the error on the last.
    hooks.after_step = [&](InstallStep step) -> core::Result<void> {
      // What a crash here would leave: "current" still names the old, complete release.
      runnable_throughout = runnable_throughout && old_release_runnable();
      if (step == failing) return core::err("disk full");
      return {};
    };
    auto r = install_release(layout(), "0.999.21", program_archive("new"), {}, hooks);
    ASSERT_FALSE(r) << static_cast<int>(failing);
    // The hook's error text must come back unchanged.
    EXPECT_EQ(r.error(), "disk full");
    EXPECT_TRUE(runnable_throughout) << static_cast<int>(failing);
    EXPECT_TRUE(old_release_runnable());
    EXPECT_EQ(names(), (std::vector<std::string>{"current", "velmora-0.999.20"})) << static_cast<int>(failing);
  }
}

TEST_F(InstallTest, LeftoversOfACrashedInstallAreClearedByTheNext) {
  // Sets up all three kinds of leftover at once. The staging folder and the link are cleared at
  // the start of the install. The unused release folder has to be removed before the rename, which
  // cannot replace a folder that is not empty.
  write_file(root_ / ".staging-0.999.21-deadbeef" / "velmora", "half");
  write_file(root_ / "velmora-0.999.21" / "velmora", "half");  // moved into place, never switched to
  fs::create_symlink("velmora-0.999.21", root_ / ".current.new");
  EXPECT_TRUE(old_release_runnable());
  auto r = install_release(layout(), "0.999.21", program_archive("new"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(current_program(), "#!/bin/sh\necho new\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"current", "velmora-0.999.20", "velmora-0.999.21"}));
}

TEST_F(InstallTest, RefusedArchivesAndLayoutsChangeNothing) {
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  };
  // Each error is a fragment to look for in the message. In the link case "bin" is a proper
  // executable, yet the install is refused because the program itself must be a regular file.
  const Case cases[] = {
      {"no program", gzip(make_tar({{"other", '0', "x", "", 0755}})), "has no velmora program"},
      {"program not executable", gzip(make_tar({{"velmora", '0', "x", "", 0644}})), "has no velmora program"},
      {"program is a link", gzip(make_tar({{"bin", '0', "x", "", 0755}, {"velmora", '2', "", "bin"}})), "has no velmora program"},
      {"not an archive", std::string(4096, 'x'), "not a tar archive"},
      {"truncated gzip", program_archive("new").substr(0, 40), "ends in the middle"},
  };
  for (const auto& c : cases) {
    auto r = install_release(layout(), "0.999.21", c.archive);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(names(), (std::vector<std::string>{"current", "velmora-0.999.20"})) << c.what;
    EXPECT_TRUE(old_release_runnable());
  }
  // Refused because that release is already current; the next call is refused because a version
  // with a slash cannot be a folder name.
  EXPECT_FALSE(install_release(layout(), "0.999.20", program_archive("same")));
  EXPECT_FALSE(install_release(layout(), "../x", program_archive("new")));
  EXPECT_TRUE(old_release_runnable());
  // "current" as a plain folder cannot be switched atomically: refused before anything is made.
  fs::remove(root_ / "current");
  fs::create_directory(root_ / "current");
  auto r = install_release(layout(), "0.999.21", program_archive("new"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not a link"), std::string::npos) << r.error();
}

TEST_F(InstallTest, RootOfTheRunningProgramIsFoundThroughCurrent) {
  // install_root_of returns a canonical path, so this comparison needs the temporary folder's own
  // path to be free of links.
  EXPECT_EQ(install_root_of(root_ / "velmora-0.999.20"), root_);
  EXPECT_EQ(install_root_of(root_ / "current"), root_);
  // A release folder in the same root that "current" does not name must not be taken for the
  // installed program.
  write_file(root_ / "velmora-0.999.19" / "velmora", "x");
  EXPECT_EQ(install_root_of(root_ / "velmora-0.999.19"), std::nullopt);
  EXPECT_EQ(install_root_of(dir_.path()), std::nullopt);
}

// Unsafe entries: each is refused and nothing appears outside the folder.
TEST(UpdaterArchive, UnsafeEntriesAreRefused) {
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  };
  // The link chain is the subtle case. From a/b/c, "../../.." leads to the top of the stage, so
  // "l" alone stays inside. "m" then names a/b/c/l/.., which reads like a/b/c as plain text but,
  // followed through "l", is the folder above the stage. A check on the text alone would miss it.
  const Case cases[] = {
      {"absolute path", {{"/tmp/evil", '0', "x"}}},
      {"parent folder", {{"../evil", '0', "x"}}},
      {"parent folder inside", {{"a/../../evil", '0', "x"}}},
      {"backslash", {{"a\\b", '0', "x"}}},
      {"absolute link", {{"l", '2', "", "/etc"}}},
      {"link upward", {{"l", '2', "", "../outside"}}},
      {"link upward from a folder", {{"a/", '5'}, {"a/l", '2', "", "../../outside"}}},
      {"link chain upward", {{"a/b/c/", '5'}, {"a/b/c/l", '2', "", "../../.."}, {"m", '2', "", "a/b/c/l/.."}}},
      {"write through a link", {{"d/", '5'}, {"l", '2', "", "d"}, {"l/x", '0', "x"}}},
      {"hard link outside", {{"h", '1', "", "../outside/secret"}}},
      {"hard link to nothing", {{"h", '1', "", "missing"}}},
      {"device", {{"dev", '3'}}},
      {"fifo", {{"fifo", '6'}}},
  };
  // Each case gets its own folders, so one case cannot affect the next. "outside" is a sibling of
  // the stage, which is where "../outside" leads from its top.
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    write_file(outside / "secret", "secret");
    const fs::path stage = dir.path() / "stage";
    fs::create_directory(stage);
    auto r = unpack_archive(make_tar(c.entries), stage);
    EXPECT_FALSE(r) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/evil")) << c.what;
    EXPECT_EQ(read_file(outside / "secret"), "secret");
    // Counts the entries, so a file written beside "secret" is caught even if "secret" itself is
    // unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << c.what;
  }
}

TEST(UpdaterArchive, LinksInsideAndRealTarArchivesUnpack) {
  TempDir dir;
  const fs::path stage = dir.path() / "stage";
  fs::create_directory(stage);
  // A link may contain ".." as long as it stays inside: bin/x leads to lib/libx.so and on to
  // lib/libx.so.1. The hard link's target is given from the archive's top, not from the entry's
  // own folder. The "./" entry stands for the top folder, which already exists.
  auto r = unpack_archive(gzip(make_tar({{"lib/", '5'},
                                         {"lib/libx.so.1", '0', "elf", "", 0755},
                                         {"lib/libx.so", '2', "", "libx.so.1"},
                                         {"bin/", '5'},
                                         {"bin/x", '2', "", "../lib/libx.so"},
                                         {"copy", '1', "", "lib/libx.so.1"},
                                         {"./", '5'}})),
                          stage);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(stage / "bin" / "x"), "elf");
  EXPECT_EQ(read_file(stage / "copy"), "elf");

#ifdef VELMORA_TAR
  const std::string tar = VELMORA_TAR;
  // Skipping here ends the test and reports it as skipped, although the checks above have already
  // run.
  if (tar.empty() || tar.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "tar is not installed";
  // GNU tar's own output: long names and pax headers.
  const fs::path src = dir.path() / "src";
  // 150 characters do not fit tar's 100-byte name field, so each format has to use its own
  // extension for long names.
  const std::string long_name(150, 'n');
  write_file(src / "velmora", "#!/bin/sh\n");
  write_file(src / "deep" / long_name / (long_name + ".txt"), "long");
  fs::create_symlink("deep", src / "shortcut");
  for (const char* format : {"gnu", "pax"}) {
    const fs::path archive = dir.path() / (std::string(format) + ".tar.gz");
    // Archiving "." makes the entry names start with "./".
    ASSERT_EQ(run({tar, "--format", format, "-czf", archive.string(), "-C", src.string(), "."}), 0);
    const fs::path out = dir.path() / format;
    fs::create_directory(out);
    auto got = unpack_archive(read_file(archive), out);
    ASSERT_TRUE(got) << format << ": " << got.error();
    // Read through the "shortcut" link, so this checks the link and the long names together.
    EXPECT_EQ(read_file(out / "shortcut" / long_name / (long_name + ".txt")), "long") << format;
  }
#endif
}

TEST(UpdaterArchive, SizeAndEntryCapsHold) {
  TempDir dir;
  const fs::path stage = dir.path() / "stage";
  fs::create_directory(stage);
  // 100 caps the bytes and 10 the entries. Each case goes over by one: a file of 101 bytes, then
  // 11 files. Those hold one byte each, so only the entry cap can stop them.
  ArchiveLimits limits{100, 10};
  EXPECT_FALSE(unpack_archive(make_tar({{"big", '0', std::string(101, 'x')}}), stage, limits));
  std::vector<TarEntry> many;
  for (int i = 0; i < 11; ++i) many.push_back({"f" + std::to_string(i), '0', "x"});
  // The stage is emptied so that nothing from the first attempt affects the second.
  fs::remove_all(stage);
  fs::create_directory(stage);
  auto r = unpack_archive(make_tar(many), stage, limits);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too many entries"), std::string::npos);
}

}  // namespace
}  // namespace velmora::platform::updater
