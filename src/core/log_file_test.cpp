#include "core/log_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velmora::core {
namespace {

namespace fs = std::filesystem;

const std::string kEllipsis = "\xE2\x80\xA6";

class SanitizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("velmora_sanitize_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST(Sanitize, CleansOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"C0 controls, CR and ESC go", std::string("a\x01\rb\x1b[0m\x1f", 9), "ab[0m"},
      {"NUL goes", std::string("a\0b", 3), "ab"},
      {"DEL and C1 controls go", "x\x7fy\xc2\x80z\xc2\x9f", "xyz"},
      {"U+00A0 stays", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"ill-formed bytes become U+FFFD", "a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"4000 characters stay whole", std::string(4000, 'x'), std::string(4000, 'x')},
      {"4001 are cut with an ellipsis", std::string(4001, 'x'), std::string(4000, 'x') + kEllipsis},
      {"5000 are cut with an ellipsis", std::string(5000, 'y'), std::string(4000, 'y') + kEllipsis},
      {"dropped controls do not count", std::string(4000, 'x') + "\x01\x02", std::string(4000, 'x')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_log_line(c.in), c.want) << c.name;
  }
  // The cut counts characters, not bytes: 4001 two-byte characters keep 4000 of them.
  std::string wide;
  for (int i = 0; i < 4001; ++i) wide += "\xc3\xa9";
  std::string want;
  for (int i = 0; i < 4000; ++i) want += "\xc3\xa9";
  EXPECT_EQ(sanitize_log_line(wide), want + kEllipsis);
}

TEST_F(SanitizeTest, AppendsAtMost200LinesCreatingTheFolder) {
  const fs::path log = dir_ / "a" / "b" / "app.log";
  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i) lines.push_back("l" + std::to_string(i));
  ASSERT_TRUE(sanitize_log_lines(log, lines).has_value());
  ASSERT_TRUE(sanitize_log_lines(log, std::vector<std::string>{"more\x07"}).has_value());

  std::string want;
  for (int i = 0; i < 200; ++i) want += "l" + std::to_string(i) + "\n";
  want += "more\n";
  EXPECT_EQ(read(log), want);
}

TEST_F(SanitizeTest, RotatesAFileThatWouldGrowPast1MiB) {
  const fs::path log = dir_ / "app.log";
  const fs::path old = dir_ / "app.log.1";
  write(old, "older generation");
  write(log, std::string(1'048'000, 'a'));
  const std::vector<std::string> chunk{std::string(999, 'b')};  // 1000 bytes with its line feed

  ASSERT_TRUE(sanitize_log_lines(log, chunk).has_value());
  EXPECT_EQ(fs::file_size(old), 1'048'000u);
  EXPECT_EQ(read(log), std::string(999, 'b') + "\n");
}

TEST_F(SanitizeTest, DoesNotRotateAtExactly1MiBOrAnEmptyFile) {
  const fs::path log = dir_ / "app.log";
  write(log, std::string(1'048'576 - 10, 'a'));
  ASSERT_TRUE(sanitize_log_lines(log, std::vector<std::string>{std::string(9, 'b')}).has_value());
  EXPECT_EQ(fs::file_size(log), 1'048'576u);
  EXPECT_FALSE(fs::exists(dir_ / "app.log.1"));

  // A single chunk larger than the limit goes into an empty file as it is.
  const fs::path fresh = dir_ / "fresh.log";
  std::vector<std::string> big(200, std::string(3999, 'c') + "\xc3\xa9");
  ASSERT_TRUE(sanitize_log_lines(fresh, big).has_value());
  EXPECT_EQ(fs::file_size(fresh), 200u * 4002u);
  EXPECT_FALSE(fs::exists(dir_ / "fresh.log.1"));
}

// Two writers of one log (two programs of one user; here two threads, each with its own lock
// descriptor as a second program has) rotating it about every other batch: every batch is
// written, and each line whole.
TEST_F(SanitizeTest, TwoWritersRotatingOneLogLoseNoBatch) {
  const fs::path log = dir_ / "app.log";
  constexpr int kRounds = 120;
  const auto writer = [&](char mark, int& failures) {
    const std::vector<std::string> batch(200, std::string(1999, mark));
    for (int i = 0; i < kRounds; ++i) failures += !sanitize_log_lines(log, batch).has_value();
  };
  int failures_a = 0, failures_b = 0;
  std::thread a(writer, 'a', std::ref(failures_a));
  std::thread b(writer, 'b', std::ref(failures_b));
  a.join();
  b.join();
  EXPECT_EQ(failures_a, 0);
  EXPECT_EQ(failures_b, 0);
  for (const fs::path& file : {log, fs::path(log.string() + ".1")}) {
    const std::string text = read(file);
    // Whole batches only: 200 lines of 2000 bytes each, never a batch cut by a rotation.
    EXPECT_EQ(text.size() % (200 * 2000), 0u) << file;
    EXPECT_LE(text.size(), kLogRotateBytes) << file;
    for (std::size_t at = 0; at + 2000 <= text.size(); at += 2000) {
      const std::string line = text.substr(at, 2000);
      ASSERT_TRUE(line == std::string(1999, 'a') + "\n" || line == std::string(1999, 'b') + "\n") << file << " at " << at;
    }
  }
}

TEST_F(SanitizeTest, ReportsFailuresAndWritesNothing) {
  // The folder cannot be made: a regular file stands where it should be.
  write(dir_ / "blocker", "x");
  auto r = sanitize_log_lines(dir_ / "blocker" / "app.log", std::vector<std::string>{"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("blocker"), std::string::npos);

  // The file cannot be moved aside: "<name>.1" is a non-empty folder.
  const fs::path log = dir_ / "app.log";
  write(log, std::string(1'048'576, 'a'));
  write(dir_ / "app.log.1" / "keep", "x");
  EXPECT_FALSE(sanitize_log_lines(log, std::vector<std::string>{"x"}).has_value());
  EXPECT_EQ(fs::file_size(log), 1'048'576u);
}

}  // namespace
}  // namespace velmora::core
