/*
 * Drives the writer in two ways: through a real channel and the full loop, or by handing batches
 * straight to a LogWriter. The files go into a temporary directory for each test, except where a
 * fake append function records the chunks instead. The loop runs on the test's own thread, so its
 * senders must be gone before it starts.
 */
#include "app/log_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/log_file.hpp"

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("velmora_log_writer_" + std::to_string(::getpid()) + "_" + info->name());
    // Clears what an earlier process with the same id may have left, since old lines in a file
    // would upset the counts.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::vector<std::string> read_lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
};

std::string numbered(int i) { return "line " + std::to_string(i); }

TEST_F(LogWriterTest, KeepsFirst500LinesUntilOpenLogThenWritesThemAfterTheStartLine) {
  auto [tx, rx] = core::bounded<LogWriterMsg>(kLogChannelCapacity);
  // The channel holds 1024 messages, so these 600 and the two after them fit before anything reads
  // from it.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(tx.try_send(LogWriterMsg::line(numbered(i))), core::SendStatus::Ok);
  ASSERT_EQ(tx.try_send(LogWriterMsg::open_log(dir_ / "logs" / "app.log", "session start")), core::SendStatus::Ok);
  ASSERT_EQ(tx.try_send(LogWriterMsg::line("after open")), core::SendStatus::Ok);
  // Replacing the last sender closes the channel; otherwise recv() would wait forever after the
  // last message.
  tx = core::Sender<LogWriterMsg>();  // the loop ends once the queue is drained

  LogWriterProgress progress;
  run_log_writer(rx, core::sanitize_log_lines, &progress);
  // 600 early lines and one late line. The 100 lines dropped at the limit count as handled too.
  EXPECT_EQ(progress.lines_handled(), 601u);

  std::vector<std::string> lines = read_lines(dir_ / "logs" / "app.log");
  // The start line, 500 kept lines and the one after the opening.
  ASSERT_EQ(lines.size(), 502u);
  EXPECT_EQ(lines.front(), "session start");
  for (int i = 0; i < 500; ++i) ASSERT_EQ(lines[static_cast<std::size_t>(i) + 1], numbered(i));
  EXPECT_EQ(lines.back(), "after open");
}

TEST_F(LogWriterTest, SecondOpenLogIsIgnored) {
  LogWriter writer(core::sanitize_log_lines);
  std::vector<LogWriterMsg> first;
  first.push_back(LogWriterMsg::line("early"));
  writer.handle_batch(first);
  EXPECT_FALSE(writer.has_target());
  EXPECT_EQ(writer.pending_count(), 1u);

  std::vector<LogWriterMsg> second;
  // The second path comes in the same batch as the first and a third in a later batch, so both
  // ways of arriving late are covered.
  second.push_back(LogWriterMsg::open_log(dir_ / "a.log", "start a"));
  second.push_back(LogWriterMsg::open_log(dir_ / "b.log", "start b"));
  second.push_back(LogWriterMsg::line("late"));
  writer.handle_batch(second);
  std::vector<LogWriterMsg> third;
  third.push_back(LogWriterMsg::open_log(dir_ / "c.log", "start c"));
  third.push_back(LogWriterMsg::line("later"));
  writer.handle_batch(third);

  EXPECT_EQ(writer.target(), dir_ / "a.log");
  EXPECT_EQ(writer.pending_count(), 0u);
  EXPECT_EQ(read_lines(dir_ / "a.log"), (std::vector<std::string>{"start a", "early", "late", "later"}));
  EXPECT_FALSE(fs::exists(dir_ / "b.log"));
  EXPECT_FALSE(fs::exists(dir_ / "c.log"));
}

TEST_F(LogWriterTest, WritesInChunksOf200AndGoesOnAfterAFailedChunk) {
  std::vector<std::size_t> chunk_sizes;
  std::vector<std::string> written;
  LogWriter writer([&](const fs::path&, std::span<const std::string> lines) -> core::Result<void> {
    chunk_sizes.push_back(lines.size());
    // Only the first call fails, so what reaches `written` comes from the chunks after it.
    if (chunk_sizes.size() == 1) return core::err("disk full");
    written.insert(written.end(), lines.begin(), lines.end());
    return {};
  });
  std::vector<LogWriterMsg> batch;
  batch.push_back(LogWriterMsg::open_log(dir_ / "app.log", "start"));
  // With the start line this makes 450 lines, hence chunks of 200, 200 and 50.
  for (int i = 0; i < 449; ++i) batch.push_back(LogWriterMsg::line(numbered(i)));
  writer.handle_batch(batch);

  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{200, 200, 50}));
  ASSERT_EQ(written.size(), 250u);  // the first chunk (start line and lines 0..198) was lost
  EXPECT_EQ(written.front(), numbered(199));
  EXPECT_EQ(written.back(), numbered(448));
}

TEST_F(LogWriterTest, EndsWhenEverySenderIsGoneAndDiscardsPendingLines) {
  auto [tx, rx] = core::bounded<LogWriterMsg>(8);
  ASSERT_EQ(tx.try_send(LogWriterMsg::line("never written")), core::SendStatus::Ok);
  tx = core::Sender<LogWriterMsg>();
  LogWriterProgress progress;
  run_log_writer(rx, core::sanitize_log_lines, &progress);
  // One line was handled, far below 100, so only the ended flag can make this true without
  // waiting.
  EXPECT_TRUE(progress.wait_for_lines(100, std::chrono::milliseconds(0)));  // ended
  // The line stayed pending without a path, so nothing was appended and not even the directory
  // exists.
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace velmora::app
