/*
 * Checks the load planner on small entry lists built in memory, with no audio files read. The
 * helpers note and with build entries whose paths show note and layer, and the tests compare whole
 * plans as note or path lists, so both the selection and its order are pinned. The cases go from
 * the pitch-class helpers through sparse depths to layers, releases and inputs with little to
 * plan.
 */
#include "sample_loader/loading/load_plan.hpp"

#include <gtest/gtest.h>

namespace velmora::sample_loader::loading {
namespace {

// Layers count from 0 but the names from 1: note(60, 2) gets the path "/i/60_dyn3.wav".
SampleFileEntry note(std::uint8_t n, std::optional<std::uint64_t> layer = std::nullopt, std::string tag = "") {
  SampleFileEntry e;
  e.note = n;
  e.layer = layer;
  e.path = "/i/" + std::to_string(n) + (layer ? "_dyn" + std::to_string(*layer + 1) : "") + tag + ".wav";
  return e;
}
// The suffix is the same for every flag, so a release and a round robin of the same note and layer
// share one path and are told apart only by their place in the plan.
SampleFileEntry with(SampleFileEntry e, bool SampleFileEntry::*flag) {
  e.*flag = true;
  e.path.replace_filename(e.path.stem().string() + "_x.wav");
  return e;
}

std::vector<int> notes_of(const std::vector<SampleFileEntry>& plan) {
  std::vector<int> out;
  for (const auto& e : plan) out.push_back(e.note);
  return out;
}

TEST(LoaderPlanning, PitchClassTargetsAndOrder) {
  EXPECT_EQ(pitch_class_targets(0), (std::vector<std::uint8_t>{60, 48, 72, 36, 84, 24, 96, 12, 108, 0, 120}));
  EXPECT_EQ(pitch_class_targets(8), (std::vector<std::uint8_t>{56, 44, 68, 32, 80, 20, 92, 8, 104, 116}));
  EXPECT_EQ(pitch_class_order(), (std::vector<unsigned>{0, 8, 4, 10, 2, 6, 9, 11, 1, 3, 5, 7}));
  EXPECT_EQ(load_depth_from_int(7), LoadDepth::COnly);
  EXPECT_EQ(load_depth_from_int(1), LoadDepth::CAndGs);
  EXPECT_EQ(load_depth_from_int(0), LoadDepth::Full);
}

TEST(LoaderPlanning, SparseDepthsPickNearestNotes) {
  std::vector<SampleFileEntry> every3;
  // Thirty notes without a layer, so the planner finds no primary layer and takes all main files
  // as one group.
  for (int n = 21; n <= 108; n += 3) every3.push_back(note(static_cast<std::uint8_t>(n)));
  std::vector<SampleFileEntry> chords;
  for (int n : {36, 40, 43, 48, 52, 55, 60, 64, 67, 72}) chords.push_back(note(static_cast<std::uint8_t>(n)));
  struct Case {
    std::vector<SampleFileEntry>* files;
    LoadDepth depth;
    std::vector<int> expected;
  };
  // Targets outside the instrument fall back to the nearest free note: for the first list 12 takes
  // 21, 0 takes 27 and 120 takes 105. In the chord list 84 takes 67 because 72 is gone, and the
  // tenth target uses up the last note, so 120 adds nothing.
  const Case cases[] = {
      {&every3, LoadDepth::COnly, {60, 48, 72, 36, 84, 24, 96, 21, 108, 27, 105}},
      {&every3,
       LoadDepth::CAndGs,
       {60, 48, 72, 36, 84, 24, 96, 21, 108, 27, 105, 57, 45, 69, 33, 81, 30, 93, 39, 102, 99}},
      {&chords, LoadDepth::COnly, {60, 48, 72, 36, 67, 40, 64, 43, 55, 52}},
  };
  for (const auto& c : cases) EXPECT_EQ(notes_of(plan_load_groups(*c.files, c.depth, true)), c.expected);
  // A full load holds every primary note once.
  EXPECT_EQ(plan_load_groups(every3, LoadDepth::Full, true).size(), every3.size());
}

TEST(LoaderPlanning, LayersReleasesVariantsAndPedals) {
  // There is no layer 1 among the main files, so layer 0 becomes primary and note 61, which has no
  // layer, is not picked.
  std::vector<SampleFileEntry> files{
      note(60, 0), note(60, 2), note(72, 0), note(72, 2), with(note(60, 0), &SampleFileEntry::release),
      with(note(60), &SampleFileEntry::release), with(note(72), &SampleFileEntry::numbered_release),
      with(note(60, 0), &SampleFileEntry::round_robin), with(note(72), &SampleFileEntry::stab),
      with(note(60, 2), &SampleFileEntry::letter_variant), note(61),  // unlayered main: never planned
      with(note(0), &SampleFileEntry::pedal),
  };
  // Must come before the push below, while the first pedal is still the last entry. The paths are
  // given in reverse order to show that the planner sorts them.
  files.back().path = "/i/b/pedalDown.wav";
  auto p2 = with(note(0), &SampleFileEntry::pedal);
  p2.path = "/i/a/pedalDown.wav";
  files.push_back(p2);

  auto full = plan_load_groups(files, LoadDepth::Full, true);
  std::vector<std::string> names;
  for (const auto& e : full) names.push_back(e.path.string());
  // Repeated paths are different entries: the first "/i/60_dyn1_x.wav" is the release and the
  // second the round robin, while "/i/72_x.wav" is first the numbered release and then the stab.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "/i/60_dyn1.wav", "/i/60_dyn1_x.wav", "/i/60_x.wav", "/i/72_dyn1.wav", "/i/72_x.wav",
                       "/i/60_dyn3.wav", "/i/72_dyn3.wav", "/i/60_dyn3_x.wav", "/i/60_dyn1_x.wav",
                       "/i/72_x.wav", "/i/a/pedalDown.wav", "/i/b/pedalDown.wav"}));
  // Without interleaving the releases come after the stabs, in selected-note order.
  auto flat = plan_load_groups(files, LoadDepth::Full, false);
  names.clear();
  for (const auto& e : flat) names.push_back(e.path.string());
  EXPECT_EQ(names, (std::vector<std::string>{"/i/60_dyn1.wav", "/i/72_dyn1.wav", "/i/60_dyn3.wav", "/i/72_dyn3.wav",
                                             "/i/60_dyn3_x.wav", "/i/60_dyn1_x.wav", "/i/72_x.wav",
                                             "/i/60_dyn1_x.wav", "/i/60_x.wav", "/i/72_x.wav",
                                             "/i/a/pedalDown.wav", "/i/b/pedalDown.wav"}));
  // Sparse depths: only the primary layer and its interleaved releases.
  EXPECT_EQ(plan_load_groups(files, LoadDepth::COnly, false).size(), 2u);
}

TEST(LoaderPlanning, EdgeCases) {
  // Only pedals and releases: the full plan holds the pedals, the other depths nothing.
  std::vector<SampleFileEntry> pr{with(note(0), &SampleFileEntry::pedal), with(note(60), &SampleFileEntry::release)};
  // The release is dropped because note 60 has no main file to pick it.
  EXPECT_EQ(plan_load_groups(pr, LoadDepth::Full, true).size(), 1u);
  EXPECT_TRUE(plan_load_groups(pr, LoadDepth::CAndGs, true).empty());
  // Two layer-1 files of one note: the first in scan order only.
  auto a = note(60, 1), b = note(60, 1);
  // A different folder lets the path check below tell which of the two entries was kept.
  b.path = "/j/60_dyn2.wav";
  auto plan = plan_load_groups({a, b}, LoadDepth::Full, true);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].path, a.path);
  // Layers 0 and 2 only: primary 0, then 2.
  auto layered = plan_load_groups({note(60, 2), note(60, 0)}, LoadDepth::Full, true);
  ASSERT_EQ(layered.size(), 2u);
  // Layer 2 comes first in the input, so this shows that the layer preference decides and not the
  // file order.
  EXPECT_EQ(layered[0].layer, 0u);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
