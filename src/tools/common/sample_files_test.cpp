/*
 * Checks the name rules of the sample folder code with tables of names. The paths need not exist,
 * because the functions called here look only at the text of a path.
 */
#include "tools/common/sample_files.hpp"

#include <gtest/gtest.h>


namespace velmora::tools {
namespace {

namespace fs = std::filesystem;

TEST(ToolsSampleFiles, ExtensionRankAndLetter) {
  struct Case {
    const char* name;
    std::optional<int> rank;
    std::optional<char> letter;
  };
  // The last name holds the byte 0xFF, which is never valid UTF-8, and ".wav" and "C4." cover a
  // missing and an empty extension.
  const Case cases[] = {
      {"C4.wav", 0, 'w'},   {"C4.WAV", 0, 'w'},     {"C4.aiff", 1, 'a'},   {"C4.aif", 2, 'a'},
      {"C4.flac", 3, 'f'},  {"song.MP3", 4, 'm'},   {"song.Ogg", 5, 'o'},  {"song.opus", {}, {}},
      {".wav", {}, {}},     {"C4.", {}, {}},        {"notes.txt", {}, {}}, {"a.b.wav", 0, 'w'},
      {"..", {}, {}},       {"C4.w\xffv", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_extensions(fs::path("/x") / c.name), c.rank) << c.name;
    EXPECT_EQ(file_type_code(fs::path("/x") / c.name), c.letter) << c.name;
  }
  EXPECT_EQ(name_stem("C4.wav"), "C4");
  EXPECT_EQ(name_stem(".wav"), ".wav");
  EXPECT_EQ(name_extension("C4."), std::optional<std::string_view>(""));
}

TEST(ToolsSampleFiles, ListingKeepsBestFormatPerStemAndSorts) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> expected;
  };
  // C4.WAV and C4.wav have the same stem and rank, so the first stays, while a.wav and A.wav
  // differ in stem and both stay, upper case sorted first.
  const Case cases[] = {
      {{"C4.ogg", "C4.flac"}, {"C4.flac"}},
      {{"C4.mp3", "C4.aiff", "C4.aif"}, {"C4.aiff"}},
      {{"C4.flac", "C4.wav"}, {"C4.wav"}},
      {{"C4.WAV", "C4.wav"}, {"C4.WAV"}},
      {{"a.wav", "A.wav"}, {"A.wav", "a.wav"}},
      {{"notes.txt", "loops", "D4.wav", "C4.wav", ".wav", "C4."}, {".wav", "C4.", "C4.wav", "D4.wav", "loops", "notes.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> in;
    // One shared parent folder means that the path order comes down to the order of the names.
    for (const auto& e : c.entries) in.push_back(fs::path("/f") / e);
    std::vector<std::string> got;
    for (const auto& p : list_sample_files(in)) got.push_back(p.filename().string());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(ToolsSampleFiles, NoteFromStem) {
  struct Case {
    const char* stem;
    std::optional<int> note;
  };
  // "060\xa9" begins with three good digits, so only the continuation byte check can reject it.
  const Case cases[] = {{"060_C4", 60}, {"+72_x", 72}, {"+12", 12}, {"127", 127}, {"255", 255}, {"256", {}},
                        {"300", {}},    {"6_a", {}},   {"-12", {}}, {"60_C4", {}}, {"C4", {}},   {"06\xc3\xa9", {}},
                        {"060\xa9", {}}};
  for (const auto& c : cases) {
    auto got = note_from_stem(c.stem);
    // The note is widened to int to match the table's type and to print as a number, not a
    // character.
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.note) << c.stem;
  }
}

}  // namespace
}  // namespace velmora::tools
