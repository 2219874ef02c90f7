/*
 * Table-driven checks of the sample-name functions, which work on text alone and need no files or
 * fixture. Each test lists inputs beside the wanted result and runs them through one loop,
 * printing the failing input. The first test covers extensions, ranks and stems, the others the
 * name grammar, from whole names down to single tags and note fields. Many rows sit in pairs on
 * either side of one rule, so a change in the parser shows which rule moved.
 */
#include "sample_names/sample_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::sample_names {
namespace {

TEST(SampleNamesAudioFiles, ExtensionsKindsAndStems) {
  struct Case {
    std::string_view path;
    bool audio;
    std::uint8_t kind;
  };
  // Only the last component and its last dot count: "x.wav.txt" is refused and "x.txt.wav"
  // accepted, "folder.wav/" passes because the trailing slash is ignored, and ".wav" has no
  // extension because its only dot comes first.
  const Case cases[] = {
      {"a/036_C2.wav", true, 0},   {"036_C2.WAV", true, 0},   {"x.AiFf", true, 1},
      {"x.aif", true, 2},          {"x.flac", true, 3},       {"x.Mp3", true, 4},
      {"x.ogg", true, 5},          {"001_C1.ncw", false, 6},  {"C4", false, 6},
      {".wav", false, 6},          {"dir/..", false, 6},      {"", false, 6},
      {"x.wav.txt", false, 6},     {"x.txt.wav", true, 0},    {"folder.wav/", true, 0},
      {"a.b/c", false, 6},         {"x.wavwavwavwavwavwav", false, 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_audio_file(c.path), c.audio) << c.path;
    EXPECT_EQ(audio_file_kind(c.path), c.kind) << c.path;
  }
  EXPECT_TRUE(is_audio_file(std::filesystem::path("/x/y/060_C4.flac")));
  EXPECT_TRUE(is_ncw_file("a/B.NCW"));
  EXPECT_FALSE(is_ncw_file("a/B.wav"));

  EXPECT_EQ(file_stem("060_C4.wav"), "060_C4");
  EXPECT_EQ(file_stem("a.b.c"), "a.b");
  EXPECT_EQ(file_stem(".hidden"), ".hidden");
  EXPECT_EQ(file_stem(".."), "..");
  EXPECT_EQ(file_stem("C4"), "C4");
  EXPECT_TRUE(is_numbered_sample_stem("036_C2"));
  EXPECT_FALSE(is_numbered_sample_stem("36_C2"));
  EXPECT_FALSE(is_numbered_sample_stem("036C"));
}

TEST(SampleNamesGrammar, SampleNamesOfTheExternalMap) {
  // "255_G9" is the highest number allowed. "_rel" may carry digits and then another tag, a tag
  // may repeat, and a single lower-case letter may close the name.
  const std::string_view accepted[] = {
      "060_C4",         "061_Cs4",   "058_Bb3",      "000_C-1",   "127_G9_rr2", "060_C4_dyn3_rel",
      "060_C4_rel12",   "060_C4_a",  "S3X",          "s0x_rr1",   "pedalDown",  "pedalUp_rr2",
      "060_C4_rel2_rr1", "060_C4_rel", "255_G9_stab_pm", "060_C4_rr1_rr1", "pedalDown_z",
  };
  for (auto name : accepted) EXPECT_TRUE(is_valid_sample_name(name)) << name;

  // Near misses of the accepted forms: 256 is over the limit, "_rel_rr1" fails because a bare
  // "_rel" must end the name, and "_a_rr1" fails because a letter tag must come last.
  const std::string_view refused[] = {
      "60_C4",     "256_C4",     "060_c4",       "060_H4",      "060_C",  "060_C4_rel_rr1",
      "060_C4_dyn5", "060_C4_rr", "060_C4_a_rr1", "s7x",         "pedalDown2", "060_C4 x",
      "060_C4.wav", "",           "060_C4_",      "060_C4_stab2", "060_C4_pmx", "060_C4_A",
      "06a_C4",     "060-C4",     "060_C4_\xc3\xa9", "060/C4", "060_C4\\x", "060_C4\t",
      "pedalUpx",
  };
  for (auto name : refused) EXPECT_FALSE(is_valid_sample_name(name)) << name;

  EXPECT_EQ(parse_note_name("Cs4_rr1"), std::optional<std::string_view>("_rr1"));
  EXPECT_EQ(parse_note_name("Bb-1"), std::optional<std::string_view>(""));
  EXPECT_EQ(parse_note_name("C"), std::nullopt);
  EXPECT_TRUE(valid_sample_tags(""));
  EXPECT_FALSE(valid_sample_tags("_"));
}

TEST(SampleNamesGrammar, LayersRoundRobinsAndMutedStrings) {
  struct LayerCase {
    std::string_view stem;
    std::optional<std::uint8_t> layer;
  };
  // Layers count from 0 while tags count from 1, so "_dyn3" gives 2. One letter suffix is skipped,
  // but "dyn1" without its underscore, capitals and "_dyn5" give none.
  const LayerCase layers[] = {
      {"060_C4_dyn3", 2}, {"060_C4_dyn3_b", 2}, {"060_C4_dyn1", 0}, {"_dyn4", 3},
      {"060_C4_dyn5", std::nullopt}, {"060_C4_DYN1", std::nullopt}, {"060_C4_dyn1x", std::nullopt},
      {"_a", std::nullopt}, {"060_C4", std::nullopt}, {"dyn1", std::nullopt},
  };
  for (const auto& c : layers) EXPECT_EQ(sample_dyn_layer(c.stem), c.layer) << c.stem;

  struct RrCase {
    std::string_view stem;
    std::optional<RoundRobinTag> tag;
  };
  // The number is judged by value, not by digit count: "0255" gives 255 while "256" gives none. A
  // stem without a layer tag before "_rr" gives none even when its number is good.
  const RrCase rrs[] = {
      {"060_C4_dyn2_rr3", RoundRobinTag{1, 3}},   {"060_C4_dyn2_b_rr3", RoundRobinTag{1, 3}},
      {"060_C4_dyn4_rr+7", RoundRobinTag{3, 7}},  {"060_C4_dyn1_rr0255", RoundRobinTag{0, 255}},
      {"060_C4_dyn1_rr256", std::nullopt},        {"060_C4_rr3", std::nullopt},
      {"060_C4_dyn2_rr", std::nullopt},           {"060_C4_dyn2_rr+", std::nullopt},
      {"060_C4_dyn2_rr-", std::nullopt},          {"060_C4_dyn2_rr-1", std::nullopt},
      {"060_C4_dyn2_rr3a", std::nullopt},
  };
  for (const auto& c : rrs) EXPECT_EQ(parse_round_robin_tag(c.stem), c.tag) << c.stem;

  struct MutedCase {
    std::string_view stem;
    std::optional<std::uint8_t> digit;
  };
  const MutedCase muted[] = {
      {"S3X", 3}, {"S3X_rr2", 3}, {"s5x", 5}, {"s0x_12", 0}, {"s7x", std::nullopt},
      {"s3xy", std::nullopt}, {"s3", std::nullopt}, {"t3x", std::nullopt},
  };
  for (const auto& c : muted) EXPECT_EQ(muted_string_digit(c.stem), c.digit) << c.stem;
}

TEST(SampleNamesGrammar, NoteFields) {
  struct Case {
    std::string_view stem;
    std::optional<std::uint8_t> leading;
    std::optional<std::uint8_t> primary;
  };
  // The two readers differ on purpose here: for "0060_C4" the leading field takes "006" and gives
  // 6, the primary field takes "0060" and gives 60. For "+99999_x" the leading field stops at
  // "+99", while the primary field sees 99999 and refuses it. "255" has no "_", so only the
  // leading field reads it.
  const Case cases[] = {
      {"060_C4", 60, 60},          {"+12_x", 12, 12},           {"256_C", std::nullopt, std::nullopt},
      {"-05_x", std::nullopt, std::nullopt}, {"7_C4", std::nullopt, 7}, {"0060_C4", 6, 60},
      {"+_x", std::nullopt, std::nullopt},   {"pedalDown", std::nullopt, std::nullopt},
      {"255", 255, std::nullopt},  {"99999999999_x", std::nullopt, std::nullopt}, {"+99999_x", 99, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leading_note_field(c.stem), c.leading) << c.stem;
    EXPECT_EQ(primary_note_field(c.stem), c.primary) << c.stem;
  }
}

}  // namespace
}  // namespace velmora::sample_names
