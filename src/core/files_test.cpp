#include "core/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace velmora::core {
namespace {
namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path p = dir_ / "samples.json";
  ASSERT_TRUE(write_file_atomically(p, "old"));
  ASSERT_TRUE(write_file_atomically(p, "new text"));
  EXPECT_EQ(*read_file_capped(p, 100), "new text");
  EXPECT_FALSE(fs::exists(dir_ / "samples.json.tmp"));
}

TEST_F(Files, FailedAtomicWriteKeepsTheOldFile) {
  fs::path p = dir_ / "instrument.json";
  ASSERT_TRUE(write_file_atomically(p, "keep me"));
  // A folder in the way of the temporary file makes the write fail before the rename.
  fs::create_directory(dir_ / "instrument.json.tmp");
  auto r = write_file_atomically(p, "lost");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("instrument.json.tmp"), std::string::npos);
  EXPECT_EQ(*read_file_capped(p, 100), "keep me");
}

TEST_F(Files, CappedReadRefusesLargeFilesAndFolders) {
  fs::path p = dir_ / "f.bin";
  ASSERT_TRUE(write_file_atomically(p, std::string(10, 'x')));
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
  EXPECT_EQ(*f.seek(-2, SeekFrom::End), 8u);
  EXPECT_EQ(*f.read(buf, 4), 2u);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(*f.read(buf, 4), 0u);
  EXPECT_FALSE(f.seek(-11, SeekFrom::End));
  EXPECT_EQ(*f.seek(3, SeekFrom::Start), 3u);
  EXPECT_EQ(*f.seek(1, SeekFrom::Current), 4u);
  EXPECT_FALSE(FileStream::open(dir_));
}

}  // namespace
}  // namespace velmora::core
