/*
 * Checks the kind names from three sides: the sixteen pairs convert both ways, near-miss texts
 * give Unknown, and bytes beyond the table give no name. The expected pairs are written out again
 * here, so reordering the name table fails a test.
 */
#include "tone/instrument_type.hpp"

#include <gtest/gtest.h>

namespace velmora::tone {
namespace {

struct Named {
  const char* name;
  std::uint8_t value;
};

constexpr Named kKinds[] = {
    {"piano", 0},       {"epiano", 1},           {"organ", 2},         {"guitar", 3},
    {"harp", 4},        {"mallet", 5},           {"synth", 6},         {"strings", 7},
    {"wind", 8},        {"bassguitar", 9},       {"strings_section", 10}, {"wind_section", 11},
    {"voice", 12},      {"choir", 13},           {"doublebass", 14},   {"harmonica", 15},
};

TEST(InstrumentType, NamesBothWays) {
  for (const auto& k : kKinds) {
    // The byte is cast instead of naming an enumerator, which ties the stored number to its text:
    // 9 must give "bassguitar" and come back as 9.
    const auto type = static_cast<InstrumentType>(k.value);
    EXPECT_EQ(parse_instrument_type(k.name), type) << k.name;
    EXPECT_EQ(instrument_type_name(type), std::optional<std::string_view>(k.name)) << int(k.value);
  }
  EXPECT_EQ(sizeof(InstrumentType), 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(InstrumentType::Unknown), 0xFF);
}

TEST(InstrumentType, OtherTextsAreUnknown) {
  const char* texts[] = {"", "Piano", "PIANO", " piano", "piano ", "e-piano", "strings section",
                         "bass guitar", "doubleBass", "unknown", "pianos"};
  for (const char* t : texts) EXPECT_EQ(parse_instrument_type(t), InstrumentType::Unknown) << '"' << t << '"';
}

TEST(InstrumentType, BytesWithoutAKindHaveNoName) {
  // 16 is the first byte past the table and 255 is Unknown itself.
  for (int v : {16, 100, 254, 255}) {
    EXPECT_EQ(instrument_type_name(static_cast<InstrumentType>(v)), std::nullopt) << v;
  }
}

}  // namespace
}  // namespace velmora::tone
