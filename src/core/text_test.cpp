/*
 * Checks the text helpers by example: UTF-8 validation with lossy decoding, lower-casing,
 * trimming, path ordering and the path-component test. Non-ASCII input is spelled as byte escapes,
 * so the tested bytes do not depend on the encoding of the source. Many cases sit where a plain
 * ASCII or raw byte comparison would give another answer.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

TEST(Text, Utf8ValidationAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  // Split literals such as "a\xFF" "b" are needed because a hex escape takes in all hex digits
  // that follow it, so the b would become part of the escape.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB8", true, "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\xB8"},
      {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong: each byte replaced
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x80", false, "\xEF\xBF\xBD"},                           // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Text, LowerCasingIsFullUnicode) {
  EXPECT_EQ(to_lower("Grand PIANO"), "grand piano");
  EXPECT_EQ(to_lower("\xC3\x89TUDE"), "\xC3\xA9tude");          // É
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα (no final-sigma context)
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
  EXPECT_EQ(to_ascii_lower("\xC3\x89Tude"), "\xC3\x89tude");
}

TEST(Text, TrimUsesWhiteSpaceProperty) {
  EXPECT_EQ(trim("  \t\n name \r\n"), "name");
  EXPECT_EQ(trim("\xC2\xA0" "name" "\xE3\x80\x80"), "name");  // NBSP, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");     // zero-width space is not White_Space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

TEST(Text, PathsCompareByComponentBytes) {
  EXPECT_EQ(compare_paths("a/b", "a/b/c"), std::strong_ordering::less);
  EXPECT_EQ(compare_paths("a/B", "a/b"), std::strong_ordering::less);
  EXPECT_EQ(compare_paths("a//b/", "a/./b"), std::strong_ordering::equal);
  // Component-wise, "a/b" sorts before "a-b" although '/' > '-' as bytes.
  EXPECT_EQ(compare_paths("a/b", "a-b"), std::strong_ordering::less);
  // Bytes count as unsigned: 0xC3 is above 'z' (0x7A), whereas as a signed char it would be
  // negative and sort first.
  EXPECT_EQ(compare_paths("\xC3\xA9", "z"), std::strong_ordering::greater);
}

TEST(Text, SafeComponents) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(is_safe_component(bad)) << bad;
  // The explicit length keeps the NUL inside the string; built from the bare literal it would end
  // at "a", which is an acceptable name.
  EXPECT_FALSE(is_safe_component(std::string("a\0b", 3)));
  EXPECT_TRUE(is_safe_component("Grand Piano..v2"));
}

}  // namespace
}  // namespace velmora::core
