#include "tools/tailprobe/release_tail_fit.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace velmora::tools::tailprobe {
namespace {

ReleaseAnalysis record(std::uint32_t length, std::uint32_t release, std::optional<std::uint8_t> note,
                       std::uint32_t rate = 50000, std::uint32_t sound_end = 0) {
  ReleaseAnalysis r;
  r.length = length;
  r.sample_rate = rate;
  r.sound_end = sound_end;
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
  EXPECT_EQ(out, "  [FIT] F: corrected 1 sample(s) (line: tail=0.100s + 0.0000s·midi, fit_n=4)\n");
  EXPECT_EQ(r["z"].release_point, std::optional<std::uint32_t>(95000));
  EXPECT_EQ(r["no_note"].release_point, std::optional<std::uint32_t>(1000));

  // A point found where its sustain ends moves no further than the sound still holds: a long
  // release is not skipped to bring its tail onto the line.
  r["z"].release_point = 40000;
  r["z"].held_until = 42000;
  captured_fit(r, corrected);
  EXPECT_EQ(corrected, 1u);
  EXPECT_EQ(r["z"].release_point, std::optional<std::uint32_t>(42000));
}

TEST(TailprobeTailFit, ShortTailsAreNeverCorrected) {
  std::map<std::string, ReleaseAnalysis> r;
  const std::uint32_t tails[] = {100, 400, 900, 1500, 2200};
  for (int i = 0; i < 5; ++i) r["s" + std::to_string(i)] = record(50000, 50000 - tails[i], static_cast<std::uint8_t>(40 + i));
  std::size_t corrected = 0;
  EXPECT_EQ(captured_fit(r, corrected), "");
  EXPECT_EQ(corrected, 0u);
}

TEST(TailprobeTailFit, WorksInTimeAndNeverPassesTheSoundOrTheEndTrim) {
  // Four files with 0.5 s tails: at 48 kHz and 96 kHz, some with 2 s of trailing silence, one with
  // an end trim; a fifth with a 1.5 s tail is brought onto the line.
  std::map<std::string, ReleaseAnalysis> r;
  r["a"] = record(48000 * 5, 48000 * 2, 60, 48000, 48000 * 5 / 2);                  // sound ends at 2.5 s, 2.5 s silence
  r["b"] = record(96000 * 3, 96000 * 2, 61, 96000, 96000 * 5 / 2);                  // 96 kHz, 0.5 s silence
  r["c"] = record(48000 * 3, 48000 * 1, 62, 48000, 48000 * 3 / 2);
  r["d"] = record(48000 * 4, 48000 * 1, 63, 48000, 0);
  r["d"].end_trim = 48000 * 3 / 2;
  r["e"] = record(96000 * 6, 96000 * 1, 64, 96000, 96000 * 5 / 2);                  // tail 1.5 s, then silence
  std::size_t corrected = 0;
  const std::string out = captured_fit(r, corrected);
  EXPECT_EQ(corrected, 1u) << out;
  EXPECT_EQ(r["a"].release_point, std::optional<std::uint32_t>(48000 * 2));
  EXPECT_EQ(r["d"].release_point, std::optional<std::uint32_t>(48000));
  // 0.5 s before the end of e's sound at 96 kHz, well before the end of its file.
  EXPECT_EQ(r["e"].release_point, std::optional<std::uint32_t>(96000 * 2));
}

TEST(TailprobeTailFit, EachVelocityLayerGetsItsOwnLine) {
  // Loud notes with 0.2 s tails, soft ones with 1.2 s tails (round-robin takes count with their
  // layer): no point is moved onto the other layer's line; an early point inside the loud layer
  // is still brought onto that layer's line.
  std::map<std::string, ReleaseAnalysis> r;
  for (int i = 0; i < 5; ++i) {
    const auto note = static_cast<std::uint8_t>(48 + 3 * i);
    r[fmt::format("{:03}_C_dyn1", note)] = record(100000, 100000 - 10000, note);
    r[fmt::format("{:03}_C_dyn4_rr1", note)] = record(200000, 200000 - 60000, note);
  }
  r["051_C_dyn1"].release_point = 40000;
  std::size_t corrected = 0;
  const std::string out = captured_fit(r, corrected);
  EXPECT_EQ(corrected, 1u) << out;
  EXPECT_EQ(r["051_C_dyn1"].release_point, std::optional<std::uint32_t>(90000));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(r[fmt::format("{:03}_C_dyn4_rr1", 48 + 3 * i)].release_point, std::optional<std::uint32_t>(140000));
  EXPECT_EQ(velocity_layer_of("060_C4_dyn3_a"), std::optional<std::uint8_t>(2));
  EXPECT_EQ(velocity_layer_of("060_C4_dyn2_rr3"), std::optional<std::uint8_t>(1));
  EXPECT_EQ(velocity_layer_of("060_C4"), std::nullopt);
}

}  // namespace
}  // namespace velmora::tools::tailprobe
