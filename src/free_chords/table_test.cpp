/*
 * Checks the chord table through its public functions, on the real table data. The cases cover
 * tokens outside the table, one known triad, the high transform, the scrambling, note names and
 * both JSON forms of a token. The last test walks the whole token range and counts the entries
 * found.
 */
#include "free_chords/table.hpp"

#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "free_chords/table_data.hpp"

namespace velmora::free_chords {
namespace {

// Narrows each number to a byte, so arguments must lie in 0..255.
std::uint32_t tok(int key, int chord, int form, int range) {
  return pack_token({std::uint8_t(key), std::uint8_t(chord), std::uint8_t(form), std::uint8_t(range)});
}

// Each token here is one past the limit in a single field, with the other fields valid.
TEST(ChordTable, OutsideTheTableGivesNone) {
  for (auto t : {tok(24, 0, 0, 0), tok(0, 10, 0, 0), tok(0, 0, 3, 0), tok(0, 0, 0, 4)})
    EXPECT_FALSE(chord_table_lookup(t, false).has_value());
  // Major keys have no minor substitutes and minor keys no "s7": empty directory records.
  EXPECT_FALSE(chord_table_lookup(tok(0, 7, 0, 0), false));
  EXPECT_FALSE(chord_table_lookup(tok(12, 9, 0, 0), false));
  EXPECT_EQ(free_chord_view({24, 0, 0, 0}, false), nullptr);
}

TEST(ChordTable, CMajorTriadInEveryRange) {
  auto v = chord_table_lookup(tok(0, 0, 0, 0), false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->bass, (std::vector<std::uint8_t>{24, 36}));
  EXPECT_EQ(concat_four(*v), (std::vector<std::uint8_t>{24, 36, 48, 52, 55}));
  // Spelling 2 is C, 12 is E and 22 is G, all natural: the letter's index times 5, plus 2 for no
  // accidental.
  EXPECT_EQ(v->spelling, (std::vector<std::uint8_t>{2, 2, 2, 12, 22}));
  // Index 2879 (Bm, chord 9) is an empty record: minor keys have no "s7"; B major's is present.
  EXPECT_TRUE(chord_table_lookup(tok(11, 9, 2, 3), false));
  EXPECT_FALSE(chord_table_lookup(tok(23, 9, 2, 3), false));
  for (int r = 0; r < 4; ++r) {
    auto e = chord_table_lookup(tok(0, 0, 0, r), false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->spelling.size(), concat_four(*e).size());
  }
}

TEST(ChordTable, HighTransform) {
  // These ranges rise by 24 throughout; range 2 follows a different rule and is checked separately
  // below.
  for (int range : {0, 1, 3}) {
    auto plain = chord_table_lookup(tok(7, 4, 1, range), false);
    auto high = chord_table_lookup(tok(7, 4, 1, range), true);
    ASSERT_TRUE(plain && high);
    auto a = concat_four(*plain), b = concat_four(*high);
    // Comparing by position works because the transform changes pitches but neither group sizes
    // nor order.
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int raised = a[i] + 24;
      // A note of 88 would be raised to 112 and expected at (112 - 109) % 12 + 97 = 100.
      EXPECT_EQ(b[i], raised > 108 ? (raised - 109) % 12 + 97 : raised);
    }
    EXPECT_EQ(plain->spelling, high->spelling);
  }
  auto plain = chord_table_lookup(tok(0, 0, 0, 2), false);
  auto high = chord_table_lookup(tok(0, 0, 0, 2), true);
  ASSERT_TRUE(plain && high);
  EXPECT_EQ(high->bass[0], plain->bass[0] + 12);
  // The lowest upper note goes up a further octave; the others only by 12.
  EXPECT_EQ(high->low[0], plain->low[0] + 24);
  EXPECT_EQ(high->mid[0], plain->mid[0] + 12);
  EXPECT_EQ(high->high[0], plain->high[0] + 12);
}

// Thirteen bytes take one full keystream word and five bytes of a second, so the partial tail is
// tested as well. Both calls need the same seed, tweak and index, or the second would not restore
// the input.
TEST(ChordTable, ScramblingIsItsOwnInverse) {
  std::uint8_t bytes[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  unscramble_chord_bytes(chord_table_seed(), 7, 42, bytes, sizeof bytes);
  EXPECT_NE(bytes[0], 1);
  unscramble_chord_bytes(chord_table_seed(), 7, 42, bytes, sizeof bytes);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(bytes[i], i + 1);
}

TEST(ChordTable, NoteNames) {
  // Includes names whose octave differs from the sounding pitch: note 59 as "Cb4" and note 60 as
  // "B#3". Note 0 as "B#-2" exercises the rounding of negative values.
  struct Case {
    int note, spelling;
    const char* name;
  } cases[] = {{0, 2, "C-1"}, {0, 33, "B#-2"}, {11, 1, "Cb0"}, {60, 2, "C4"},
               {61, 6, "Db4"}, {60, 33, "B#3"}, {59, 1, "Cb4"}, {66, 18, "F#4"}};
  for (auto c : cases) EXPECT_EQ(note_name(c.note, c.spelling), c.name) << c.note << " " << c.spelling;
}

TEST(ChordTable, ChordViewGroupsNamesAndReadsBothTokenForms) {
  auto view = free_chord_view({0, 0, 0, 0}, false);
  EXPECT_EQ(view.dump(), R"([["C1","C2"],["C3"],["E3"],["G3"]])");
  // The extra key "x" must be ignored, not refused.
  auto obj = core::json::read_text<ChordToken>(R"({"key":1,"chord":2,"form":1,"range":3,"x":9})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (ChordToken{1, 2, 1, 3}));
  auto arr = core::json::read_text<ChordToken>("[1,2,1,3]");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (ChordToken{1, 2, 1, 3}));
  // A missing key and arrays of three or five numbers must all fail; no default fills the gap.
  EXPECT_FALSE(core::json::read_text<ChordToken>(R"({"key":1,"chord":2,"form":1})"));
  EXPECT_FALSE(core::json::read_text<ChordToken>("[1,2,1]"));
  EXPECT_FALSE(core::json::read_text<ChordToken>("[1,2,1,3,4]"));
}

TEST(ChordTable, EveryPresentEntryIsWellFormed) {
  int present = 0;
  for (int k = 0; k < 24; ++k)
    for (int c = 0; c < 10; ++c)
      for (int f = 0; f < 3; ++f)
        for (int r = 0; r < 4; ++r)
          if (auto v = chord_table_lookup(tok(k, c, f, r), false)) {
            ++present;
            // Each chord has three notes above the bass, however they are spread over the groups.
            EXPECT_EQ(v->low.size() + v->mid.size() + v->high.size(), 3u);
            EXPECT_GE(v->bass.size(), 1u);
          }
  // Twelve keys have 8 chords and twelve have 9, each in 3 forms and 4 ranges: 1152 + 1296 = 2448
  // of the 2880 directory entries.
  EXPECT_EQ(present, 12 * 8 * 12 + 12 * 9 * 12);
}

}  // namespace
}  // namespace velmora::free_chords
