/*
 * Checks parsing and ranking together through the public functions. One table pairs versions with
 * the expected sign and tries each pair both ways round; the other lists texts that must be
 * refused with the parser's message.
 */
#include "platform/updater/version.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::updater {
namespace {

TEST(UpdaterVersion, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"0.999.20", "0.999.20", 0},
      {"0.999.21", "0.999.20", 1},
      {"0.999.100", "0.999.20", 1},  // numeric, not text, order
      {"1.0.0", "0.999.999", 1},
      {"0.1000.0", "0.999.0", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.5", "1.0.0+build.9", 0},
      {"v1.2.3", "1.2.3", 0},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    // Must be an assertion that stops the test, because both results are dereferenced next.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_versions(*a, *b);
    // Only the sign is promised by compare_versions, so the result is reduced to -1, 0 or 1 first.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which catches a rule applied to one side only.
    int back = compare_versions(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdaterVersion, MalformedVersionsAreRefused) {
  // 18446744073709551616 is one above the 64-bit maximum, while the precedence table uses the
  // maximum itself as a valid number.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                           "1.2.3-a..b", "1.2.x", "-1.2.3", "1.2.3 ", "18446744073709551616.0.0", "1.2.3-a_b"}) {
    auto v = parse_version(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_NE(v.error().find("is not a semantic version"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora::platform::updater
