/*
 * Exercises the file helpers against a real temporary folder, with real processes, signals, file
 * modes and size limits instead of mocks. Atomic writes are judged by three things: the text read
 * back, the mode of the file, and the full folder listing, which would betray a leftover
 * temporary. The lock tests use a second process as the rival, and the racing test kills its
 * writers mid-work. The tests share no state, because the fixture gives each one a folder of its
 * own.
 */
#include "core/files.hpp"

#include "core/test_lock_holder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

namespace velmora::core {
namespace {
namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  // The process id and the test name together keep parallel test runs out of each other's folder.
  // Removing the folder first clears what an aborted run with the same id may have left.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Directory iteration has no specified order, so the names are sorted to compare equal to a
// literal list. Subfolders are listed by name but not entered.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path p = dir_ / "samples.json";
  ASSERT_TRUE(write_file_atomically(p, "old"));
  ASSERT_TRUE(write_file_atomically(p, "new text"));
  EXPECT_EQ(*read_file_capped(p, 100), "new text");
  // Comparing the whole listing, not just the target, is what shows that no temporary stayed
  // behind.
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"samples.json"});
}

TEST_F(Files, FailedAtomicWriteKeepsTheOldFileAndNoTemporary) {
  fs::path p = dir_ / "instrument.json";
  ASSERT_TRUE(write_file_atomically(p, "keep me"));
  // A file-size limit below the new text makes the write itself fail.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the signal
  // ignored, the write call returns an error that the helper can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process may raise that one again up to
  // the hard limit.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The text has 35 bytes against a limit of 4. The result is kept and checked after the limit and
  // handler are restored, since a failing ASSERT returns at once and would leave both changed for
  // later tests.
  auto r = write_file_atomically(p, "this text is longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("write "), std::string::npos) << r.error();
  EXPECT_EQ(*read_file_capped(p, 100), "keep me");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"instrument.json"});
}

TEST_F(Files, AtomicWriteKeepsTheModeAndLeavesPlantedLinksAlone) {
  fs::path p = dir_ / "menu_settings.json";
  ASSERT_TRUE(write_file_atomically(p, "one"));
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // Links planted where a temporary file could be named: neither they nor their target change.
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "precious"; }
  fs::create_symlink(victim, dir_ / "menu_settings.json.tmp");
  fs::create_symlink(victim, dir_ / "menu_settings.json.00000000abcd.tmp");
  ASSERT_TRUE(write_file_atomically(p, "two"));
  EXPECT_EQ(*read_file_capped(p, 100), "two");
  struct stat st {};
  // The mask 07777 keeps the permission, set-id and sticky bits and drops the file type bits,
  // which st_mode also carries.
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*read_file_capped(victim, 100), "precious");
  EXPECT_TRUE(fs::is_symlink(dir_ / "menu_settings.json.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "menu_settings.json.00000000abcd.tmp"));
}

TEST_F(Files, PrivateAtomicWriteIsTheOwnersAloneOverAnOpenFile) {
  fs::path p = dir_ / "page_storage.json";
  ASSERT_TRUE(write_file_atomically(p, "one"));
  // Starting from 0644 makes the check meaningful: the 0600 expected below can't come from
  // carrying over the old mode.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file_atomically(p, "two"));
  EXPECT_EQ(*read_file_capped(p, 100), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Files, AtomicWriteRemovesStaleTemporariesOfThatFileOnly) {
  fs::path p = dir_ / "samples.json";
  // An old file is backdated by ten minutes, which the writer must count as stale. A file with the
  // current time stands for one still in use.
  auto plant = [&](const std::string& name, bool old) {
    { std::ofstream(dir_ / name) << "partial"; }
    if (old) fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  };
  plant("samples.json.0123456789ab.tmp", true);   // a crashed writer's: removed
  plant("samples.json.fedcba987654.tmp", false);  // fresh: a writer may be at work, kept
  plant("other.json.0123456789ab.tmp", true);     // another file's: kept
  plant("samples.json.notours.tmp", true);        // not our name pattern: kept
  ASSERT_TRUE(write_file_atomically(p, "x"));
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"other.json.0123456789ab.tmp", "samples.json",
                                                     "samples.json.fedcba987654.tmp",
                                                     "samples.json.notours.tmp"}));
}

// Several processes rewrite one file while they are killed at random moments: every read sees one
// complete version, never an empty or partial file.
TEST_F(Files, RacingWritersKilledAtRandomLeaveOnlyCompleteFiles) {
  fs::path p = dir_ / "samples.json";
  // The versions differ in both letter and length, so a truncated file or a mix of two versions
  // equals none of them.
  const std::vector<std::string> versions = {std::string(20000, 'a'), std::string(35000, 'b'),
                                             std::string(5000, 'c')};
  ASSERT_TRUE(write_file_atomically(p, versions[0]));
  // The child loops until it is killed and so never returns into the test framework. Writer 1
  // starts with version 1 and goes on with 2, 0, 1 and so on, which keeps the writers putting
  // different texts in place.
  auto spawn_writer = [&](int which) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0;; ++i) (void)write_file_atomically(p, versions[(which + i) % versions.size()]);
    }
    return pid;
  };
  // A fixed seed repeats the choice of victims and delays from run to run, though process
  // scheduling still varies.
  std::mt19937 rng(12345);
  std::vector<pid_t> writers = {spawn_writer(0), spawn_writer(1), spawn_writer(2)};
  int reads = 0;
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 20; ++i, ++reads) {
      // The cap of 1048576 bytes is far above the longest version, 35000 bytes, so a failed read
      // here can't be due to size.
      auto text = read_file_capped(p, 1 << 20);
      ASSERT_TRUE(text) << text.error();
      ASSERT_TRUE(std::find(versions.begin(), versions.end(), *text) != versions.end())
          << "read " << text->size() << " bytes";
    }
    std::size_t victim = rng() % writers.size();
    ::usleep(rng() % 2000);
    ::kill(writers[victim], SIGKILL);
    ::waitpid(writers[victim], nullptr, 0);
    // The replacement takes the same slot, so three writers are running again before the next
    // round of reads.
    writers[victim] = spawn_writer(static_cast<int>(victim));
  }
  // Killing and reaping the writers first means nobody can change the folder during the final
  // checks.
  for (pid_t w : writers) {
    ::kill(w, SIGKILL);
    ::waitpid(w, nullptr, 0);
  }
  auto last = read_file_capped(p, 1 << 20);
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::find(versions.begin(), versions.end(), *last) != versions.end());
  // What the killed writers left behind is swept by the next write once it is stale.
  for (const auto& e : fs::directory_iterator(dir_))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::minutes(10));
  ASSERT_TRUE(write_file_atomically(p, versions[1]));
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"samples.json"});
}

// The folder lock is seen from another process, ends with its holder, and tells when the folder
// it holds was moved away.
TEST_F(Files, FolderLockIsSeenByOtherProcessesAndFollowsTheFolder) {
  const fs::path folder = dir_ / "take";
  fs::create_directories(folder);
  // The lock stays with this process during the fork below, so the child must find the folder
  // taken.
  auto held = FolderLock::acquire(folder);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->still_at(folder));
  const pid_t child = ::fork();
  if (child == 0) {
    // Two levels are told apart here: the outer result says whether the attempt worked, the inner
    // value whether the lock was obtained. A busy folder is a success with an empty value,
    // reported as exit code 0. Using _exit keeps the child from running the parent's test
    // teardown.
    auto other = FolderLock::try_acquire(folder);
    ::_exit(other && !*other ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process got the lock";

  // The lock belongs to the folder itself, not to its path, so after the rename it is found under
  // the new name only.
  fs::rename(folder, dir_ / "moved");
  EXPECT_FALSE(held->still_at(folder));
  fs::create_directories(folder);
  EXPECT_FALSE(held->still_at(folder));  // a new folder of the old name is another folder
  EXPECT_TRUE(held->still_at(dir_ / "moved"));
  { FolderLock gone = std::move(*held); }
  // Moving the lock into a local that has just gone out of scope released it, so a new attempt
  // succeeds.
  auto again = FolderLock::try_acquire(dir_ / "moved");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  // A missing folder is an error, unlike a busy one.
  auto missing = FolderLock::try_acquire(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open the folder to lock it: No such file or directory");
}

// A lock another process keeps: the bounded wait gives up after its bound instead of waiting for
// the holder, and takes the lock once the holder let go.
TEST_F(Files, BoundedFolderLockWaitGivesUpOnAnotherProcessesHold) {
  const fs::path folder = dir_ / "data";
  fs::create_directories(folder);
  testing::FolderLockHolder holder(folder);
  ASSERT_TRUE(holder.held());
  auto busy = FolderLock::acquire_within(folder, std::chrono::milliseconds(30));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  // A bound of zero still makes an attempt, so it reports busy here and takes the lock once the
  // holder lets go.
  auto now = FolderLock::acquire_within(folder, std::chrono::milliseconds(0));
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  EXPECT_EQ(folder_busy_text(folder), "busy: the folder " + folder.string() + " is locked by another program");
  holder.let_go();
  auto free = FolderLock::acquire_within(folder, std::chrono::milliseconds(0));
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
  auto missing = FolderLock::acquire_within(dir_ / "nope", std::chrono::milliseconds(0));
  EXPECT_FALSE(missing);
}

TEST_F(Files, CappedReadRefusesLargeFilesAndFolders) {
  fs::path p = dir_ / "f.bin";
  ASSERT_TRUE(write_file_atomically(p, std::string(10, 'x')));
  // The cap is inclusive: ten bytes pass a cap of 10 and fail a cap of 9. Too large a file is
  // refused, not cut short.
  EXPECT_TRUE(read_file_capped(p, 10));
  EXPECT_FALSE(read_file_capped(p, 9));
  EXPECT_FALSE(read_file_capped(dir_, 1000));
  // A FIFO with no writer would block a plain open; it is refused instead.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_file_capped(dir_ / "fifo", 1000));
  EXPECT_FALSE(FileStream::open(dir_ / "fifo"));
  auto missing = read_file_capped(dir_ / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(Files, FileStreamReadsAndSeeks) {
  fs::path p = dir_ / "s.bin";
  ASSERT_TRUE(write_file_atomically(p, "0123456789"));
  auto s = FileStream::open(p);
  ASSERT_TRUE(s);
  auto& f = **s;
  EXPECT_EQ(f.length(), 10u);
  char buf[4] = {};
  EXPECT_EQ(*f.read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Two before the end of ten bytes is offset 8, so the next read asks for four bytes and gets
  // two. The read after that returns 0, which marks the end and is not an error.
  EXPECT_EQ(*f.seek(-2, SeekFrom::End), 8u);
  EXPECT_EQ(*f.read(buf, 4), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*f.read(buf, 4), 0u);
  // Eleven before the end would be offset -1, which is refused. The seeks after it are from the
  // start and then relative to it: 3, then 3 + 1 = 4.
  EXPECT_FALSE(f.seek(-11, SeekFrom::End));
  EXPECT_EQ(*f.seek(3, SeekFrom::Start), 3u);
  EXPECT_EQ(*f.seek(1, SeekFrom::Current), 4u);
  EXPECT_FALSE(FileStream::open(dir_));
}

}  // namespace
}  // namespace velmora::core
