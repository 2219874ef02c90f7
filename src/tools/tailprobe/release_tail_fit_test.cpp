#include "tools/tailprobe/release_tail_fit.hpp"

#include <gtest/gtest.h>

namespace velmora::tools::tailprobe {
namespace {

ReleaseAnalysis record(std::uint32_t length, std::uint32_t release, std::optional<std::uint8_t> note) {
  ReleaseAnalysis r;
  r.length = length;
  r.release_point = release;
  r.note = note;
  return r;
}

std::string captured_fit(std::map<std::string, ReleaseAnalysis>& records, std::size_t& corrected) {
  ::testing::internal::CaptureStdout();
  corrected = fit_release_tails(records, "F");
  return ::testing::internal::GetCapturedStdout();
}

TEST(TailprobeTailFit, ThreePointsAreLeftAlone) {
  std::map<std::string, ReleaseAnalysis> r = {
      {"a", record(100000, 10000, 60)}, {"b", record(100000, 20000, 62)}, {"c", record(100000, 30000, 64)}};
  std::size_t corrected = 0;
  EXPECT_EQ(captured_fit(r, corrected), "");
  EXPECT_EQ(corrected, 0u);
  EXPECT_EQ(r["a"].release_point, std::optional<std::uint32_t>(10000));
}

TEST(TailprobeTailFit, OneNoteGivesAFlatLineAndOutliersComeOntoIt) {
  // Tails 5000, 5000, 5000, 5000 and one of 60000 on the same note: the outlier stays out of the
  // fit (line at 5000) and is then moved onto it.
  std::map<std::string, ReleaseAnalysis> r;
  for (int i = 0; i < 4; ++i) r["s" + std::to_string(i)] = record(100000, 95000, 60);
  r["z"] = record(100000, 40000, 60);
  r["no_note"] = record(100000, 1000, std::nullopt);
  std::size_t corrected = 0;
  const std::string out = captured_fit(r, corrected);
  EXPECT_EQ(corrected, 1u);
  EXPECT_EQ(out, "  [FIT] F: corrected 1 sample(s) (line: tail=5000 + 0.0·midi, fit_n=4)\n");
  EXPECT_EQ(r["z"].release_point, std::optional<std::uint32_t>(95000));
  EXPECT_EQ(r["no_note"].release_point, std::optional<std::uint32_t>(1000));
}

TEST(TailprobeTailFit, ShortTailsAreNeverCorrected) {
  std::map<std::string, ReleaseAnalysis> r;
  const std::uint32_t tails[] = {100, 400, 900, 1500, 2200};
  for (int i = 0; i < 5; ++i) r["s" + std::to_string(i)] = record(50000, 50000 - tails[i], static_cast<std::uint8_t>(40 + i));
  std::size_t corrected = 0;
  EXPECT_EQ(captured_fit(r, corrected), "");
  EXPECT_EQ(corrected, 0u);
}

}  // namespace
}  // namespace velmora::tools::tailprobe
