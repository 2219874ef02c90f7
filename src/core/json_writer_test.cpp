/*
 * Pins down the exact text produced for numbers, strings and whole documents. Tables of values
 * check the digit and notation rules, literal documents check layout and key order, and a last
 * test sends written text through the reader and back. Expectations are full strings, so a changed
 * space, sign or exponent form shows up as a failure.
 */
#include "core/json_writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.hpp"

namespace velmora::core::json {
namespace {

struct F64Case {
  double value;
  const char* text;
};

TEST(JsonWriter, DoublesInShortestFormWithDoubleThresholds) {
  // Several rows sit on either side of a notation limit. 9999999999999998.0 is the last double
  // below 1e16, as doubles are 2 apart there, and 9.9e-6 lies just under 0.00001. The extremes are
  // the smallest subnormal and the largest finite double.
  const F64Case cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {8000.0, "8000.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.5, "-2.5"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {9.9e-6, "9.9e-6"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

struct F32Case {
  float value;
  const char* text;
};

TEST(JsonWriter, FloatsUseTheirOwnShortestDigits) {
  // 9999999e6f has seven digits and kk = 13, the highest value still plain under the float style,
  // so six zeros are added. 16777217 is 2^24 + 1, which a float cannot hold; the literal itself
  // rounds to 16777216.
  const F32Case cases[] = {
      {0.1f, "0.1"},
      {0.45f, "0.45"},
      {632.0f, "632.0"},
      {25.0f, "25.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1.5e-7f, "1.5e-7"},
      {1e13f, "1e+13"},
      {1.25e14f, "1.25e+14"},
      {9999999e6f, "9999999000000.0"},
      {16777217.0f, "16777216.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  // The same value written with the double thresholds.
  EXPECT_EQ(format_f32(1e13f, kF64Style), "10000000000000.0");
  // Here kk is -5, which the double style's lower limit of -5 excludes but the float style's -6
  // admits.
  EXPECT_EQ(format_f32(1e-6f, kF64Style), "1e-6");
}

TEST(JsonWriter, DisplayFormHasNoForcedPointAndNoExponent) {
  EXPECT_EQ(display_f32(3.0f), "3");
  EXPECT_EQ(display_f32(-1.5f), "-1.5");
  EXPECT_EQ(display_f32(12.3f), "12.3");
  EXPECT_EQ(display_f32(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(display_f32(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(display_f64(std::nan("")), "NaN");
  // One digit with kk = -6 gives six zeros after the point, a form format_f64 would write as
  // "1e-7".
  EXPECT_EQ(display_f64(1e-7), "0.0000001");
  EXPECT_EQ(display_f64(1e16), "10000000000000000");
  EXPECT_EQ(display_f64(-0.0), "-0");
}

TEST(JsonWriter, PrettyLayoutSortsKeysAtEveryLevel) {
  // Keys are given out of order at three levels, and the empty containers must stay on the line of
  // their key. The integer 1 stays bare while 2.0 keeps its point.
  const auto doc = nlohmann::json::parse(R"({"b":1,"a":{"d":[],"c":{}},"e":[1,"x",null,true,{"z":2.0,"y":-3}]})");
  EXPECT_EQ(write(doc),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"e\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    null,\n"
            "    true,\n"
            "    {\n"
            "      \"y\": -3,\n"
            "      \"z\": 2.0\n"
            "    }\n"
            "  ]\n"
            "}\n");
  WriteOptions no_newline = kPrettyFile;
  no_newline.final_newline = false;
  EXPECT_EQ(write(nlohmann::json::parse(R"({"k":[1]})"), no_newline), "{\n  \"k\": [\n    1\n  ]\n}");
  EXPECT_EQ(write(nlohmann::json::object()), "{}\n");
  EXPECT_EQ(write(nlohmann::json::array()), "[]\n");
}

TEST(JsonWriter, KeysSortInByteOrder) {
  nlohmann::json doc;
  // The bytes order as B (0x42), _ (0x5F), a (0x61), 0xC3. The last goes to the end only because
  // std::string compares characters as unsigned.
  doc["\xC3\xA9"] = 1;  // é
  doc["a"] = 2;
  doc["_"] = 3;
  doc["B"] = 4;
  EXPECT_EQ(write(doc, kCompact), "{\"B\":4,\"_\":3,\"a\":2,\"\xC3\xA9\":1}");
}

TEST(JsonWriter, CompactFormAndInsertionOrderedObjects) {
  const auto doc = nlohmann::json::parse(R"({"b":[1,2,{"c":null}],"a":"x"})");
  EXPECT_EQ(write(doc, kCompact), R"({"a":"x","b":[1,2,{"c":null}]})");
  // These keys are deliberately not alphabetical, so sorting them would change the expected text.
  nlohmann::ordered_json ordered;
  ordered["zeta"] = 1;
  ordered["alpha"] = nlohmann::ordered_json::array();
  ordered["mid"] = 0.5;
  EXPECT_EQ(write(ordered, kCompact), R"({"zeta":1,"alpha":[],"mid":0.5})");
  EXPECT_EQ(write(ordered), "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": 0.5\n}\n");
}

TEST(JsonWriter, NumbersInDocuments) {
  nlohmann::json doc;
  doc["int"] = -7;
  doc["big"] = std::numeric_limits<std::uint64_t>::max();
  doc["whole"] = 2.0;
  // Widened to double, 0.1f is no longer the double nearest 0.1, so double mode shows the long
  // digits. Float mode narrows it back and prints "0.1".
  doc["f32"] = static_cast<double>(0.1f);
  doc["nan"] = std::nan("");
  EXPECT_EQ(write(doc, kCompact),
            R"({"big":18446744073709551615,"f32":0.10000000149011612,"int":-7,"nan":null,"whole":2.0})");
  WriteOptions f32 = kCompact;
  f32.float_width = FloatWidth::F32;
  // Width and notation are independent options. With the width alone changed, 1e13 would still
  // follow the double limits and come out as 10000000000000.0.
  f32.numbers = kF32Style;
  doc["over"] = 1e39;  // beyond the float range: infinite, so null
  doc["tiny"] = 1e-7;
  doc["huge"] = 1e13;
  EXPECT_EQ(write(doc, f32),
            R"({"big":18446744073709551615,"f32":0.1,"huge":1e+13,"int":-7,"nan":null,"over":null,"tiny":1e-7,"whole":2.0})");
}

TEST(JsonWriter, StringEscaping) {
  EXPECT_EQ(quote("plain/\xC3\xA9\x7F"), "\"plain/\xC3\xA9\x7F\"");
  EXPECT_EQ(quote("q\" b\\ \b\t\n\f\r"), R"("q\" b\\ \b\t\n\f\r")");
  EXPECT_EQ(quote(std::string("\x01\x1f\x0b", 3) + std::string(1, '\0')), R"("\u0001\u001f\u000b\u0000")");
  nlohmann::json doc;
  // Keys must be escaped like values, or a line break in one would make the output invalid JSON.
  doc["k\n"] = "v\x02";
  EXPECT_EQ(write(doc, kCompact), R"({"k\n":"v\u0002"})");
}

TEST(JsonWriter, WrittenTextReadsBackEqual) {
  const auto doc = nlohmann::json::parse(
      R"({"a":[0.1,1e16,1.5e-7,-0.0,18446744073709551615,-9223372036854775808],"s":"\u0001\"x\\","o":{"n":null,"t":true}})");
  for (const WriteOptions& options : {kPrettyFile, kCompact}) {
    auto back = parse(write(doc, options));
    // Has to stop the test on failure, since the next lines dereference the result.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, doc);
    // Comparing the text as well catches what value equality misses: -0.0 equals 0.0, and an
    // integer equals a float of the same value.
    EXPECT_EQ(write(*back, options), write(doc, options));
  }
}

}  // namespace
}  // namespace velmora::core::json
