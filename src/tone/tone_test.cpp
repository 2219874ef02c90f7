/*
 * Pins the mapping between 16-bit codes and tones in both directions, plus tone equality, hashing
 * and debug text. The first tests go from code to tone, by picked examples and then over the whole
 * 16-bit range. The next ones go back with tone_code and check that the result maps to the same
 * tone again. All share one scheme: codes below 200 give a built-in variant or Off, and codes from
 * 200 up become dynamic tones that carry their own code.
 */
#include "tone/tone.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::tone {
namespace {

// The codes 0..187 that no built-in variant owns.
constexpr std::array<std::uint16_t, 37> kUnassigned{35,  36,  53,  59,  69,  71,  75,  77,  78,  87,
                                                    91,  95,  97,  103, 104, 111, 114, 118, 121, 122,
                                                    129, 131, 140, 144, 158, 162, 163, 164, 165, 166,
                                                    167, 168, 171, 172, 173, 174, 175};

// Takes 32 bits so that the loop counter of EveryCode can be passed without narrowing.
bool is_unassigned(std::uint32_t code) {
  return std::find(kUnassigned.begin(), kUnassigned.end(), code) != kUnassigned.end();
}

TEST(ToneFromCode, ListedCodes) {
  struct Case {
    std::uint16_t code;
    Tone want;
  };
  // The rows sit on the edges of the scheme: both sides of the gap at 35 and 36, the last built-in
  // at 187, the Off range 188 to 199, and the first and last dynamic codes.
  const Case cases[] = {
      {0, ToneVariant::Off},
      {1, ToneVariant::Piano},
      {2, ToneVariant::SynthEngine},
      {34, ToneVariant::CowSynth},
      {35, ToneVariant::Off},
      {36, ToneVariant::Off},
      {37, ToneVariant::HonkyTonkPiano},
      {58, ToneVariant::MicrobrutePiano},
      {60, ToneVariant::MicrobruteSharp},
      {161, ToneVariant::BasicImpulse3},
      {169, ToneVariant::K5005Ep},
      {176, ToneVariant::VirusHyperSaw},
      {187, ToneVariant::ModelledStrings},
      {188, ToneVariant::Off},
      {199, ToneVariant::Off},
      {200, Tone::dynamic(200)},
      {256, Tone::dynamic(256)},
      {65535, Tone::dynamic(65535)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tone_from_code(c.code), c.want) << "code " << c.code << " gave " << tone_debug_name(tone_from_code(c.code));
  }
}

// Walks every 16-bit code. The assigned codes, taken in ascending order, must give the variants
// 1..150 in order; together with the list of unassigned codes this pins the whole table.
TEST(ToneFromCode, EveryCode) {
  std::uint16_t next_variant = 1;
  // The counter must be wider than 16 bits: a 16-bit one would wrap from 65535 to 0 and the loop
  // would never end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const Tone t = tone_from_code(static_cast<std::uint16_t>(code));
    if (code >= 200) {
      ASSERT_TRUE(t.is_dynamic()) << code;
      ASSERT_EQ(t.dynamic_code(), code);
    } else if (code == 0 || code >= 188 || is_unassigned(code)) {
      ASSERT_EQ(t, Tone(ToneVariant::Off)) << code;
    } else {
      // The expected variant advances only on assigned codes, so it falls behind the code at each
      // gap: code 34 gives variant 34, 35 and 36 are skipped, and code 37 gives variant 35.
      ASSERT_EQ(t.variant_index(), next_variant) << "code " << code;
      ++next_variant;
    }
  }
  EXPECT_EQ(next_variant, 151);  // 150 built-in instruments, each reached once
}

TEST(ToneCode, RoundTripsEveryBuiltIn) {
  // Stops at 150 because 151 is the dynamic variant, which has no single code. The dereference
  // relies on from_parts accepting each index in this range.
  for (std::uint16_t v = 0; v <= 150; ++v) {
    const Tone t = *Tone::from_parts(v, 0);
    // The stored code is the smallest code 0..255 that maps back to the tone (0 when none).
    std::uint16_t smallest = 0;
    // The upward search with its break settles ties: Off is reached from 0, 35, 188 and others,
    // and 0 wins.
    for (std::uint16_t c = 0; c <= 255; ++c) {
      if (tone_from_code(c) == t) {
        smallest = c;
        break;
      }
    }
    EXPECT_EQ(tone_code(t), smallest) << tone_debug_name(t);
    EXPECT_EQ(tone_from_code(tone_code(t)), t) << tone_debug_name(t);
  }
}

TEST(ToneCode, OddCodes) {
  EXPECT_EQ(tone_code(tone_from_code(35)), 0);  // unassigned → Off → 0, not 35
  EXPECT_EQ(tone_code(tone_from_code(199)), 0);
  EXPECT_EQ(tone_code(ToneVariant::HonkyTonkPiano), 37);
  EXPECT_EQ(tone_code(ToneVariant::ModelledStrings), 187);
  // A dynamic tone hands back the code it was built with, up to the 16-bit maximum.
  EXPECT_EQ(tone_code(Tone::dynamic(203)), 203);
  EXPECT_EQ(tone_code(Tone::dynamic(65535)), 65535);
}

TEST(ToneKey, EqualityAndHashFollowTheKeyRule) {
  // The code half is ignored for every variant but Dynamic.
  EXPECT_EQ(Tone::from_parts(1, 77), Tone(ToneVariant::Piano));
  // The ignored code is also dropped from what the tone reports: 77 went in, 0 comes out.
  EXPECT_EQ(Tone::from_parts(1, 77)->dynamic_code(), 0);
  EXPECT_EQ(Tone::from_parts(151, 300), Tone::dynamic(300));
  EXPECT_NE(Tone::dynamic(300), Tone::dynamic(301));
  // Tone::dynamic does not translate low codes, so dynamic 1 stays distinct from Piano even though
  // tone_from_code(1) gives Piano.
  EXPECT_NE(Tone::dynamic(1), Tone(ToneVariant::Piano));
  EXPECT_EQ(Tone::from_parts(152, 0), std::nullopt);
  EXPECT_EQ(Tone::from_parts(0xFFFF, 0), std::nullopt);

  std::unordered_map<Tone, int> map;
  map[*Tone::from_parts(1, 5)] = 1;
  map[*Tone::from_parts(1, 9)] = 2;  // same key as above
  map[Tone::dynamic(300)] = 3;
  map[Tone::dynamic(301)] = 4;
  // Four assignments leave three entries, since the second found the Piano entry and replaced its
  // 1 with 2. This needs equal tones to hash equally.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(ToneVariant::Piano), 2);
  EXPECT_EQ(map.at(Tone::dynamic(301)), 4);
}

TEST(ToneDebugName, Texts) {
  struct Case {
    Tone tone;
    const char* want;
  };
  const Case cases[] = {
      {ToneVariant::Off, "Off"},
      {ToneVariant::Piano, "Piano"},
      {ToneVariant::Cp80, "Cp80"},
      {ToneVariant::KorgMPAlleyCat, "KorgMPAlleyCat"},
      {ToneVariant::ModelledStrings, "ModelledStrings"},
      {Tone::dynamic(203), "Dynamic(203)"},
      {Tone::dynamic(0), "Dynamic(0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tone_debug_name(c.tone), c.want);

  // Every variant has a distinct, non-empty name.
  std::set<std::string_view> names;
  for (std::uint16_t v = 0; v < kToneVariantCount; ++v) names.insert(tone_variant_name(static_cast<ToneVariant>(v)));
  // The set merges equal names, so a repeated name would lower the count below 152: Off, the 150
  // instruments and Dynamic.
  EXPECT_EQ(names.size(), 152u);
  EXPECT_FALSE(names.contains(""));
}

TEST(ToneDebugName, Lists) {
  EXPECT_EQ(tone_list_debug_name({}), "[]");
  const std::vector<Tone> one{ToneVariant::Piano};
  EXPECT_EQ(tone_list_debug_name(one), "[Piano]");
  const std::vector<Tone> three{ToneVariant::Piano, Tone::dynamic(203), ToneVariant::Off};
  EXPECT_EQ(tone_list_debug_name(three), "[Piano, Dynamic(203), Off]");
}

}  // namespace
}  // namespace velmora::tone
