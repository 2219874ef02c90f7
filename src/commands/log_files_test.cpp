/*
 * Checks the log helpers against real files in a temporary folder: how lines are cleaned and cut,
 * how many are appended, when a log rotates, and which part of a long log a report shows. The
 * cases sit on both sides of each limit, so a change by one byte or character fails. Each test
 * that writes files makes its own folder and removes it at the end.
 */
#include "commands/log_files.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;

fs::path fresh_dir() {
  // Seeded once per process, so that every call draws another folder name and separate runs do not
  // meet in the same folder.
  static std::mt19937_64 rng{std::random_device{}()};
  auto d = fs::temp_directory_path() / ("velmora-logs-" + std::to_string(rng()));
  fs::create_directories(d);
  return d;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(CommandsLogLines, CleaningAndCutting) {
  struct Case {
    std::string in, out;
  };
  const std::string a4000(4000, 'a');
  const Case cases[] = {
      {"a\tb\r\n", "a\tb\n"},
      {std::string("x\x01\x1f\x7fy", 5), "xy"},
      {"\xc2\x85z", "z"},                     // U+0085 is in the dropped range
      {"\xc2\xa0z", "\xc2\xa0z"},             // U+00A0 stays
      {a4000, a4000},
      {std::string(5000, 'b'), std::string(4000, 'b') + "…"},
      {a4000 + "\x01", a4000},                 // dropped characters do not count
      {std::string(4001, 'c'), std::string(4000, 'c') + "…"},
      {std::string("\x01\x02", 2), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_line(c.in), c.out);
  // 4000 two-byte characters are 4000 characters, not bytes.
  std::string e;
  // This makes 8000 bytes, which a limit counted in bytes would cut in half.
  for (int i = 0; i < 4000; ++i) e += "é";
  EXPECT_EQ(clean_log_line(e), e);
}

TEST(CommandsLogLines, AppendsBoundedBatches) {
  auto dir = fresh_dir();
  auto log = dir / "sub" / "frontend.log";
  // Has to come before the real append, which creates the "sub" folder that must still be missing
  // here.
  EXPECT_TRUE(append_log_lines(log, {}));
  EXPECT_FALSE(fs::exists(log.parent_path()));

  std::vector<std::string> lines;
  for (int i = 0; i < 250; ++i) lines.push_back("l" + std::to_string(i));
  ASSERT_TRUE(append_log_lines(log, lines));
  std::string text = read(log);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_TRUE(text.starts_with("l0\nl1\n"));
  EXPECT_TRUE(text.ends_with("\nl199\n"));
  fs::remove_all(dir);
}

TEST(CommandsLogLines, RotatesPastOneMebibyte) {
  auto dir = fresh_dir();
  auto log = dir / "app.log";
  write(log, std::string(1'048'000, 'x'));
  // 1,048,000 bytes plus these 1000 make 1,049,000, which is past the limit of 1,048,576, so the
  // old content moves to app.log.1.
  std::vector<std::string> batch(1, std::string(999, 'y'));  // 1000 bytes with its line feed
  ASSERT_TRUE(append_log_lines(log, batch));
  EXPECT_EQ(fs::file_size(dir / "app.log.1"), 1'048'000u);
  EXPECT_EQ(read(log), std::string(999, 'y') + "\n");

  // Exactly at the limit stays; an empty file is never rotated.
  auto at = dir / "at.log";
  // Four bytes are left free for "abc" and its line feed, so the file ends at exactly 1,048,576.
  write(at, std::string(1'048'576 - 4, 'x'));
  ASSERT_TRUE(append_log_lines(at, std::vector<std::string>{"abc"}));
  EXPECT_FALSE(fs::exists(dir / "at.log.1"));
  auto empty = dir / "empty.log";
  write(empty, "");
  ASSERT_TRUE(append_log_lines(empty, std::vector<std::string>{std::string(3000, 'z')}));
  EXPECT_FALSE(fs::exists(dir / "empty.log.1"));
  fs::remove_all(dir);
}

TEST(CommandsLogTail, WindowAndMarker) {
  auto dir = fresh_dir();
  EXPECT_EQ(tail_log_text(dir / "missing.log"), std::nullopt);
  // A folder exists but is no regular file, so it gives no text either.
  EXPECT_EQ(tail_log_text(dir), std::nullopt);

  std::string small(100, 's');
  write(dir / "a.log", small);
  EXPECT_EQ(tail_log_text(dir / "a.log"), small);

  std::string exact(262'144, 'e');
  write(dir / "b.log", exact);
  EXPECT_EQ(tail_log_text(dir / "b.log"), exact);

  // 262,145 bytes: the first byte falls out; the rest is cut after its first line feed.
  std::string longer = "X" + std::string(10, 'a') + "\n" + std::string(262'133, 'b');
  // 1 + 10 + 1 + 262,133 bytes. The window begins at the first "a", and the cut after the line
  // feed leaves just the 262,133 "b".
  ASSERT_EQ(longer.size(), 262'145u);
  write(dir / "c.log", longer);
  EXPECT_EQ(tail_log_text(dir / "c.log"), "[… earlier lines cut …]\n" + std::string(262'133, 'b'));

  // No line feed in the window: kept whole after the marker.
  write(dir / "d.log", std::string(262'145, 'n'));
  EXPECT_EQ(tail_log_text(dir / "d.log"), "[… earlier lines cut …]\n" + std::string(262'144, 'n'));

  // Ill-formed UTF-8 is replaced.
  write(dir / "e.log", "ok\xff");
  // The single byte FF comes back as the three bytes of U+FFFD.
  EXPECT_EQ(tail_log_text(dir / "e.log"), "ok\xef\xbf\xbd");
  fs::remove_all(dir);
}

TEST(CommandsLogSection, Texts) {
  std::string report;
  session_log_section(report, "app.log", std::nullopt);
  EXPECT_EQ(report, "=== app.log === (not found)\n\n");
  report.clear();
  session_log_section(report, "frontend.log", std::string("a\nb"));
  // The text lacks a final line feed, so one is added before the blank line. The next case already
  // has it and gets only the blank line.
  EXPECT_EQ(report, "=== frontend.log ===\na\nb\n\n");
  report.clear();
  session_log_section(report, "t", std::string("x\n"));
  EXPECT_EQ(report, "=== t ===\nx\n\n");
  report.clear();
  session_log_section(report, "t", std::string());
  // An empty log is not a missing one: it keeps the normal title and gets an empty line as its
  // body.
  EXPECT_EQ(report, "=== t ===\n\n\n");
}

}  // namespace
}  // namespace velmora::commands
