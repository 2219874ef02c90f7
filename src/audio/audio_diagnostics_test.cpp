/*
 * Checks the switch, the line formats, the rate limit and the drop count without starting the
 * worker thread. Times are handed to DiagWindow as made-up instants, so nothing sleeps. The queue
 * slot and the drop counter are shared by the whole process, so installing succeeds only if no
 * earlier code in the same run did it.
 */
#include "audio/audio_diagnostics.hpp"

#include <gtest/gtest.h>

namespace velmora::audio {
namespace {

using std::chrono::milliseconds;

DiagRecord block(std::uint64_t gap, std::uint64_t budget) {
  DiagRecord r;
  r.stream_us = 1234567;
  r.frames = 256;
  r.rate = 48000;
  r.budget_us = budget;
  r.gap_us = gap;
  r.total_us = 100;
  return r;
}

TEST(AudioDiagnostics, OnlyTheValueOneSwitchesThemOn) {
  EXPECT_TRUE(diagnostics_requested("1"));
  for (const char* v : {"true", "yes", "01", "", " 1"}) EXPECT_FALSE(diagnostics_requested(v)) << v;
  EXPECT_FALSE(diagnostics_requested(nullptr));
}

TEST(AudioDiagnostics, LinesCarryTheRecordAndTheLateFlags) {
  // The limit is 5333 + 2666 = 7999: 8000 is the first late gap, 7999 the last one on time.
  const std::string late = format_block_line(block(8000, 5333));
  EXPECT_NE(late.find("stream_ms=1234 "), std::string::npos);
  EXPECT_NE(late.find("late_gap=true"), std::string::npos);
  EXPECT_NE(late.find("over_budget=false"), std::string::npos);
  EXPECT_NE(format_block_line(block(7999, 5333)).find("late_gap=false"), std::string::npos);
  DiagRecord e;
  e.kind = DiagRecord::Kind::SampleEnd;
  e.midi = 60;
  e.group = 1;
  e.discarded_l = 0.25f;
  e.discarded_r = -0.5f;
  EXPECT_EQ(format_sample_end_line(e),
            "[AUDIO-DIAG] SAMPLE_END midi=60 group=1 discarded_l=0.250000 discarded_r=-0.500000 fade_done=false "
            "(unfaded sample-end suspect; discarded value is not actual output)");
}

TEST(AudioDiagnostics, EightFullLinesPerKindThenASummary) {
  core::Instant t{0};
  DiagWindow w(t);
  std::size_t full = 0;
  // The times run from 0 to 190 ms, inside one window: eight blocks give a line each and twelve
  // are only counted.
  for (int i = 0; i < 20; ++i) full += w.wake(t + milliseconds(i * 10), block(100, 5333)).size();
  EXPECT_EQ(full, 8u);
  auto lines = w.wake(t + milliseconds(1000), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[AUDIO-DIAG] additional_blocks=12 additional_sample_ends=0 queue_dropped=0 in last second");
  // The window restarted at 1000 ms, so this wake closes another one with every count at zero.
  EXPECT_TRUE(w.wake(t + milliseconds(2100), std::nullopt).empty()) << "a quiet second logs nothing";
}

TEST(AudioDiagnostics, ABurstBeyondTheQueueIsReportedAsDropped) {
  auto q = std::make_shared<DiagQueue>(kDiagCapacity);
  ASSERT_TRUE(install_diag_sender(q));
  EXPECT_TRUE(diagnostics_on());
  diag_dropped().store(0);
  // Nothing pops the queue, so the five records beyond its capacity are the ones dropped.
  for (std::size_t i = 0; i < kDiagCapacity + 5; ++i) send_diag_record(block(1, 1));
  EXPECT_EQ(diag_dropped().load(), 5u);
  DiagWindow w(core::Instant{0});
  auto lines = w.wake(core::Instant{0} + milliseconds(1001), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("queue_dropped=5"), std::string::npos);
}

}  // namespace
}  // namespace velmora::audio
