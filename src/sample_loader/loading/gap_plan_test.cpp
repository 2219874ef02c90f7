/*
 * Checks the planner at three levels: the targets of a single layer, the merging of equal renders
 * across layers, and the planning of a whole tone from a library table and folders on disk. The
 * first two call the pure functions with note lists, so their expected values can be worked out by
 * hand. The last builds a note table and temporary folders, then inspects the stored plan and the
 * log.
 */
#include "sample_loader/loading/gap_plan.hpp"

#include <gtest/gtest.h>

#include "sample_loader/loading/loading_test_support.hpp"

namespace velmora::sample_loader::loading {
namespace {

using namespace testing_support;

// Keeps the planner's order, so the comparisons below check the sequence as well as the set of
// targets.
std::vector<int> targets(const std::vector<GapNote>& notes) {
  std::vector<int> out;
  for (const auto& n : notes) out.push_back(n.target);
  return out;
}

TEST(GapFillPlanning, LayerGapTables) {
  struct Case {
    std::vector<std::uint8_t> notes;
    bool interior;
    std::vector<int> expected;
  };
  // Expected targets run interior, then below, then above. For 24 and 90 that is 27 to 36 and 78
  // to 87 between them, 21 below, and 93 and 96 above.
  const Case cases[] = {
      {{60}, true, {57, 54, 51, 48, 63, 66, 69, 72}},
      {{24, 90}, true, {27, 30, 33, 36, 78, 81, 84, 87, 21, 93, 96}},
      {{60, 64}, true, {63, 57, 54, 51, 48, 67, 70, 73, 76}},
      {{60, 66}, true, {63, 57, 54, 51, 48, 69, 72, 75, 78}},
      {{60, 63}, true, {57, 54, 51, 48, 66, 69, 72, 75}},
      {{95}, true, {92, 89, 86, 83}},
      {{22}, true, {25, 28, 31, 34}},
      {{24}, true, {21, 27, 30, 33, 36}},
      {{60, 60, 60}, true, {57, 54, 51, 48, 63, 66, 69, 72}},
      {{40, 80}, false, {37, 34, 31, 28, 83, 86, 89, 92}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    auto got = plan_layer_gaps(c.notes, 2, c.interior);
    EXPECT_EQ(targets(got), c.expected);
    for (const auto& g : got) {
      EXPECT_EQ(g.layer, 2u);
      EXPECT_EQ(g.shift, g.target - g.source);
    }
  }
  const auto mid = plan_layer_gaps({60, 64}, 0, true);
  // 63 is 1 away from 64 but 3 away from 60.
  EXPECT_EQ(mid[0].source, 64);
  // 63 is 3 away from both notes, and the tie goes to the lower one.
  EXPECT_EQ(plan_layer_gaps({60, 66}, 0, true)[0].source, 60);
}

TEST(GapFillPlanning, DistinctRendersShareSources) {
  // The same sample (identity 0) at note 60 in all four layers: one render per target.
  std::array<std::vector<std::pair<std::uint8_t, std::size_t>>, 4> same;
  for (auto& l : same) l = {{60, 0}};
  // A lone 60 has four targets below (57 to 48) and four above (63 to 72); sharing one sample
  // keeps the total at 8.
  EXPECT_EQ(plan_gap_fill(same, true).size(), 8u);
  std::array<std::vector<std::pair<std::uint8_t, std::size_t>>, 4> apart;
  for (std::size_t i = 0; i < 4; ++i) apart[i] = {{60, i}};
  // Four separate samples share nothing, so the count is 4 times 8.
  EXPECT_EQ(plan_gap_fill(apart, true).size(), 32u);
}

// Makes a minimal sample: planning looks only at the name, the object's identity and whether
// `loop_start` is set, so the audio content does not matter.
SampleHandle sample_named(const std::string& name, bool looped = false) {
  auto s = std::make_shared<DecodedSample>();
  s->name = name;
  s->left = SampleData::from_f32(std::vector<float>(10, 0.1f));
  if (looped) s->loop_start = 1, s->loop_end = 5;
  return s;
}

TEST(GapFillPlanning, PlanToneFromItsTable) {
  TempDir dir;
  const fs::path folder = dir.path() / "Piano";
  fs::create_directories(folder);
  SampleLibrary lib;
  const Tone t = Tone::dynamic(77);
  auto shared = sample_named("Piano/060.wav");
  for (auto& row : lib.tone_tables[t].layers) row[60] = shared;
  lib.tone_tables[t].layers[0][72] = sample_named("Piano/072.wav", true);  // looped: its targets are dropped
  lib.tone_tables[t].layers[1][63] = sample_named("Piano/060.wav_gen+3");  // a render is not a real note
  // A mark left from an earlier plan, which planning again must clear.
  lib.gap_plans[t].requested.insert({1, 63});
  capture().take();
  plan_gap_notes(lib, t, folder);
  const auto& plan = lib.gap_plans.at(t);
  EXPECT_TRUE(plan.requested.empty());
  // 60 is the layer's only real note because the render at 63 is ignored, so all eight targets
  // appear and 63 is planned anew.
  EXPECT_EQ(plan.layers[1].size(), 8u);
  EXPECT_TRUE(plan.layers[1].count(63));
  // 75 is nearest to the looped 72, so it gets no entry.
  EXPECT_FALSE(plan.layers[0].count(75));
  EXPECT_TRUE(plan.layers[0].count(66));  // 6 from 60 and from 72: the lower source, not looped
  EXPECT_EQ(lines_with(capture().take(), "[gap-fill] Dynamic(77):").size(), 1u);

  // SATB folders get no plan.
  for (const char* part : {"S", "A", "T", "B"}) write_wav(dir.path() / "Choir" / part / "060_C4.wav", 10);
  plan_gap_notes(lib, Tone::dynamic(78), dir.path() / "Choir");
  EXPECT_EQ(lines_with(capture().take(), "[gap-fill] Dynamic(78) is SATB — skipping range extension").size(), 1u);
  // This tone has no note table either, but the log line above shows that the folder test is what
  // ended the planning.
  EXPECT_FALSE(lib.gap_plans.count(Tone::dynamic(78)));

  // Fret-layer folders: only notes below and above.
  write_wav(dir.path() / "Guitar" / "1" / "060_C4.wav", 10);
  // The sub-folder "1" has a numeric name and holds a numbered sample, and both are needed; the
  // Piano folder is empty and fails the test.
  EXPECT_TRUE(has_fret_layer_folders(dir.path() / "Guitar"));
  EXPECT_FALSE(has_fret_layer_folders(folder));
  // Only numbered sample files make a string folder: an unnumbered take does not.
  write_wav(dir.path() / "Loose" / "1" / "take.wav", 10);
  EXPECT_FALSE(has_fret_layer_folders(dir.path() / "Loose"));
}

}  // namespace
}  // namespace velmora::sample_loader::loading
