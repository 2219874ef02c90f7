#include <gtest/gtest.h>

#include "voice_manager/source/fret_choice.hpp"
#include "voice_manager/source/source_test_support.hpp"

namespace velmora::voice_manager {
namespace {

using test_support::strings;
using Choice = std::optional<StringChoice>;

TEST(FretChoice, ParseDigits) {
  EXPECT_EQ(parse_digits_u16("0"), 0);
  EXPECT_EQ(parse_digits_u16("007"), 7);
  EXPECT_EQ(parse_digits_u16("65535"), 65535);
  for (const char* bad : {"", "65536", "+1", "-1", "1 ", " 1", "1a", "\xd9\xa3", "99999999999999999999"}) {
    EXPECT_FALSE(parse_digits_u16(bad)) << bad;
  }
}

TEST(FretChoice, OfferedNotesAndNearest) {
  auto records = strings({{1, {50, 45}}, {2, {}}});
  records[0].layers[3][47] = test_support::named("x", 47);
  records[0].round_robins[{52, 1}].push_back(test_support::named("rr", 52));
  EXPECT_EQ(string_offered_notes(records), (std::vector<std::vector<std::uint8_t>>{{45, 47, 50}, {}}));
  EXPECT_EQ(nearest_offered({45, 47}, 46), 45);  // tie: lower note
  EXPECT_FALSE(nearest_offered({}, 46));
}

TEST(FretChoice, FirstCloseStringTakesTheFirstWithinThree) {
  const std::vector<std::vector<std::uint8_t>> offered{{}, {57}, {60}};
  EXPECT_EQ(first_close_string(offered, 60), (Choice{{1, 57}}));  // before the exact note on string 2
  EXPECT_EQ(first_close_string({{40}, {70}, {48}}, 60), (Choice{{1, 70}}));  // none within 3: the nearest string
  EXPECT_FALSE(first_close_string({{}, {}}, 60));
}

TEST(FretChoice, HandCostRules) {
  const std::vector<std::vector<std::uint8_t>> c{{60}, {}, {}};
  EXPECT_EQ(hand_cost(c, 0, 1, {60, 63, 64, 65}), 0u + 3u + 5u + 105u);
  EXPECT_EQ(hand_cost(c, 1, 2, {60}), 200u);
  EXPECT_EQ(hand_cost(c, 0, 1, {}), 0u);
}

TEST(FretChoice, ChooseInHandPrefersNearerThenLowerIndex) {
  const std::vector<std::vector<std::uint8_t>> c{{58}, {62}, {}};
  EXPECT_EQ(choose_in_hand(c, {1, 0}, 60), (Choice{{0, 58}}));  // equal distance: lower index
  EXPECT_EQ(choose_in_hand(c, {0, 1}, 61), (Choice{{1, 62}}));
  EXPECT_EQ(choose_in_hand(c, {2}, 61), Choice{});
}

TEST(ChordFretMap, BassLayerPasses) {
  // Layers at positions 0, 3 and 7: a bass recorded 1 below in layer 0 and exactly in layer 1
  // takes layer 0 (the first layer within the window wins, not the exact one).
  const auto records = strings({{0, {44, 47}}, {3, {45, 49}}, {7, {52}}});
  auto map = compute_chord_fret_map(records, 45, {45}, 0);
  EXPECT_EQ(map, (ChordFretMap{{45, {0, 44}}}));
  // Recorded 2 below, the refinement then moves the bass entry to the exact note of layer 1.
  map = compute_chord_fret_map(strings({{0, {43, 47}}, {3, {45, 49}}}), 45, {45}, 0);
  EXPECT_EQ(map, (ChordFretMap{{45, {1, 45}}}));
  // A bass below every recorded note falls to the nearest note above it.
  map = compute_chord_fret_map(records, 30, {30}, 0);
  EXPECT_EQ(map, (ChordFretMap{{30, {0, 44}}}));
  // No candidates at all: an empty map.
  EXPECT_TRUE(compute_chord_fret_map(strings({{1, {}}, {2, {}}}), 40, {40, 44}, 0).empty());
}

TEST(ChordFretMap, HandPairChoice) {
  // Bass 50 on layer 1; note 55 costs the same with the down and the up pair: the down pair stays.
  auto map = compute_chord_fret_map(strings({{1, {56}}, {2, {50}}, {3, {54}}}), 50, {50, 55}, 0);
  EXPECT_EQ(map.at(55), (StringChoice{0, 56}));
  // The up pair cheaper by 4 (cost 1 against 5) wins.
  map = compute_chord_fret_map(strings({{1, {51}}, {2, {50}}, {3, {56}}}), 50, {50, 55}, 0);
  EXPECT_EQ(map.at(55), (StringChoice{2, 56}));
  EXPECT_EQ(map.at(50), (StringChoice{1, 50}));
}

TEST(ChordFretMap, CapoSpace) {
  const auto records = strings({{1, {48, 52}}});
  EXPECT_EQ(compute_chord_fret_map(records, 50, {50, 54}, 2), (ChordFretMap{{50, {0, 48}}, {54, {0, 52}}}));
  // A played note below the capo is 0 in capo space; its key is the capo itself.
  EXPECT_EQ(compute_chord_fret_map(records, 50, {3}, 5).count(5), 1u);
}

TEST(ChordFretMap, MoveUpTheNeckAndRefinement) {
  // Single layer: every note from it.
  auto map = compute_chord_fret_map(strings({{1, {40, 45, 50}}}), 40, {40, 47, 52}, 0);
  for (const auto& [_, c] : map) EXPECT_EQ(c.first, 0u);
  // Hand (0, 1) holds 57 at most; note 60 lies 3 above it: it moves to the first layer reaching 58.
  const auto records = strings({{1, {45, 52}}, {2, {50, 57}}, {3, {55, 62}}, {4, {64, 66}}});
  map = compute_chord_fret_map(records, 45, {45, 60}, 0);
  EXPECT_EQ(map.at(60), (StringChoice{2, 62}));
  // Note 59 lies 2 above 57: it stays in the hand unless a neighbour is strictly nearer.
  map = compute_chord_fret_map(strings({{1, {45, 52}}, {2, {50, 57}}, {3, {63}}}), 45, {45, 59}, 0);
  EXPECT_EQ(map.at(59), (StringChoice{1, 57}));
  map = compute_chord_fret_map(strings({{1, {45, 52}}, {2, {50, 57}}, {3, {60}}}), 45, {45, 59}, 0);
  EXPECT_EQ(map.at(59), (StringChoice{2, 60}));
}

TEST(StringChoice, ChordContextAndChordStrings) {
  const auto records = strings({{1, {40, 45}}, {2, {45, 50}}, {3, {50, 55}}});
  const ChordFretMap context{{45, {0, 45}}, {55, {2, 55}}};
  // The exact entry wins without tracking.
  EXPECT_EQ(choose_string(records, &context, 45, false, false, nullptr), (Choice{{0, 45}}));
  // A note without entry: nearest over the chord strings 0 and 2 (50 on string 2 before 45 on 0).
  EXPECT_EQ(choose_string(records, &context, 49, false, false, nullptr), (Choice{{2, 50}}));
  // Tracking with prefer-chord-strings empties the memory and records nothing.
  std::vector<std::uint64_t> memory{1};
  EXPECT_EQ(choose_string(records, &context, 45, true, true, &memory), (Choice{{0, 45}}));
  EXPECT_TRUE(memory.empty());
}

TEST(StringChoice, MemoryRules) {
  // Six strings, empty memory: only positions 2 and 3 are evaluated first.
  const auto six = strings({{1, {60}}, {2, {61}}, {3, {50}}, {4, {52}}, {5, {64}}, {6, {66}}});
  std::vector<std::uint64_t> memory;
  EXPECT_EQ(choose_string(six, nullptr, 60, false, true, &memory), (Choice{{3, 52}}));
  EXPECT_EQ(memory, (std::vector<std::uint64_t>{3}));

  // Memory [3]: string 3 at distance 2, neighbour 4 at distance 0 switches; at distance 1 stays.
  auto records = strings({{1, {}}, {2, {}}, {3, {}}, {4, {58}}, {5, {60}}, {6, {}}});
  memory = {3};
  EXPECT_EQ(choose_string(records, nullptr, 60, false, true, &memory), (Choice{{4, 60}}));
  EXPECT_EQ(memory, (std::vector<std::uint64_t>{3, 4}));
  records = strings({{1, {}}, {2, {}}, {3, {}}, {4, {59}}, {5, {60}}, {6, {}}});
  memory = {3};
  EXPECT_EQ(choose_string(records, nullptr, 60, false, true, &memory), (Choice{{3, 59}}));
  EXPECT_EQ(memory, (std::vector<std::uint64_t>{3}));

  // Memory [2, 3]: a choice of 4 leaves [3, 4]; a choice of 2 leaves [3, 2].
  records = strings({{1, {}}, {2, {}}, {3, {40}}, {4, {41}}, {5, {60}}, {6, {}}});
  memory = {2, 3};
  EXPECT_EQ(choose_string(records, nullptr, 60, false, true, &memory), (Choice{{4, 60}}));
  EXPECT_EQ(memory, (std::vector<std::uint64_t>{3, 4}));
  memory = {2, 3};
  EXPECT_EQ(choose_string(records, nullptr, 40, false, true, &memory), (Choice{{2, 40}}));
  EXPECT_EQ(memory, (std::vector<std::uint64_t>{3, 2}));
}

TEST(StringChoice, EvaluateStringDirectionRules) {
  const std::vector<std::vector<std::uint8_t>> offered{{40}, {58, 62}, {50}, {55, 65}};
  // Position 1 of three or more strings never offers a note above the wanted one.
  EXPECT_EQ(evaluate_string(offered, 1, 61), (std::optional<std::pair<std::uint8_t, int>>{{58, 3}}));
  EXPECT_FALSE(evaluate_string(offered, 1, 50));
  // The last string never offers a note below, unless the wanted note is above every offered note.
  EXPECT_EQ(evaluate_string(offered, 3, 57), (std::optional<std::pair<std::uint8_t, int>>{{65, 8}}));
  EXPECT_EQ(evaluate_string(offered, 3, 70), (std::optional<std::pair<std::uint8_t, int>>{{65, 5}}));
  EXPECT_FALSE(evaluate_string(offered, 9, 60));
}

}  // namespace
}  // namespace velmora::voice_manager
