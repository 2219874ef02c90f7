/*
 * Checks the reader, the comma repair, the writer and the entry operations of the sidecar.
 * Parsing, string forms and entry rules are tried on values in memory; the other tests go through
 * a real samples.json in a temporary folder of their own, so no test depends on another. Those
 * write an object and compare the bytes on disk, because key order, indent and number forms are
 * part of what callers rely on. The last two follow a file the reader rejects: a damaged one is
 * copied aside before replacement, an oversized one stays in place.
 */
#include "tools/common/samples_json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/common/test_support.hpp"

namespace velmora::tools {
namespace {

using testing::TempFolder;
using testing::read_text;
using testing::write_text;

TEST(ToolsSamplesJson, ReaderToleratesAndRepairs) {
  struct Case {
    const char* text;
    const char* expected;  // compact form of the result
  };
  // Rows two and three hold ",}" inside a string, the third behind an escaped quote, so the repair
  // has to track strings and escapes. In {"a": 1,,} only the second comma stands before a brace;
  // dropping it leaves {"a": 1,}, which still fails, as the repair runs once. A byte order mark,
  // an array at the top and invalid UTF-8 count as damage, while a repeated key keeps its last
  // value.
  const Case cases[] = {
      {"{\"C4\": {\"loop_start\": 1, \"loop_end\": 2,},\n}", R"({"C4":{"loop_end":2,"loop_start":1}})"},
      {"{\"a\": \"x,}\", \"b\": [1, 2,\n ]}", R"({"a":"x,}","b":[1,2]})"},
      {"{\"a\": \"q\\\",}\",}", R"({"a":"q\",}"})"},
      {"[1, 2]", "{}"},
      {"\xEF\xBB\xBF{\"a\": 1}", "{}"},
      {"{\"a\": 1,,}", "{}"},
      {"not json", "{}"},
      {"{\"a\": 1, \"a\": 2}", R"({"a":2})"},
      {"{\"a\": \"\xff\"}", "{}"},
  };
  for (const auto& c : cases) {
    auto r = parse_samples_text(c.text);
    EXPECT_EQ(r.object.dump(), c.expected) << c.text;
    // Damage is inferred from the expected text, so valid input that gives an empty object cannot
    // be a row of this table.
    EXPECT_EQ(r.damaged, std::string(c.expected) == "{}") << c.text;
  }
}

TEST(ToolsSamplesJson, MissingFileReadsEmptyAndWritesBraces) {
  TempFolder dir;
  SamplesObject o = read_samples_json(dir.path());
  EXPECT_TRUE(o.is_object() && o.empty());
  ASSERT_TRUE(write_samples_json(dir.path(), o));
  EXPECT_EQ(read_text(dir / "samples.json"), "{}\n");
}

TEST(ToolsSamplesJson, WriterLayoutOrderAndNumberForms) {
  TempFolder dir;
  SamplesObject o = SamplesObject::object();
  // Inserted out of order to show byte-wise sorting: "B" (0x42) comes before "_x" (0x5F), which
  // comes before "a" (0x61), and "a" before the longer "a1".
  for (const char* key : {"b", "B", "_x", "a1", "a"}) set_entry_integer(o, key, "k", 1);
  // The number type survives writing: the double 8000.0 keeps its ".0", the integer below has
  // none.
  set_entry_number(o, "C4", "loop_lpf_hz", 8000.0);
  set_entry_integer(o, "C4", "loop_end", 8000);
  // Both values are exact in binary, so these are true ties and round away from zero: 2.25 gives
  // 2.3 and 0.125 gives 0.13. The pair with NaN is dropped.
  set_entry_dips(o, "C4", {{2.25, 0.125}, {NAN, 2.0}});
  // An empty list still creates the entry, with "loop_dips" as [].
  set_entry_dips(o, "D4", {});
  o["calc"] = "w";
  ASSERT_TRUE(write_samples_json(dir.path(), o));
  EXPECT_EQ(read_text(dir / "samples.json"),
            "{\n"
            "  \"B\": {\n    \"k\": 1\n  },\n"
            "  \"C4\": {\n    \"loop_dips\": [\n      [\n        2.3,\n        0.13\n      ]\n    ],\n"
            "    \"loop_end\": 8000,\n    \"loop_lpf_hz\": 8000.0\n  },\n"
            "  \"D4\": {\n    \"loop_dips\": []\n  },\n"
            "  \"_x\": {\n    \"k\": 1\n  },\n"
            "  \"a\": {\n    \"k\": 1\n  },\n"
            "  \"a1\": {\n    \"k\": 1\n  },\n"
            "  \"b\": {\n    \"k\": 1\n  },\n"
            "  \"calc\": \"w\"\n"
            "}\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "samples.json.tmp"));
}

TEST(ToolsSamplesJson, WriterStringsAndExponents) {
  SamplesObject o = SamplesObject::object();
  // Control characters are escaped, by the short form where JSON has one, while non-ASCII text
  // stays as UTF-8.
  o["s"] = std::string("q\"b\\\x01\t\u00e9\u2014");
  // Exponent form is used for 1e16 and 1.5e-7, without an added ".0"; 0.00001 and the
  // fifteen-digit value stay in plain decimals.
  o["n"] = {1e16, 1.5e-7, 0.00001, 123456789012345.0, -0.5};
  EXPECT_EQ(samples_json_text(o),
            "{\n  \"n\": [\n    1e16,\n    1.5e-7,\n    0.00001,\n    123456789012345.0,\n    -0.5\n  ],\n"
            "  \"s\": \"q\\\"b\\\\\\u0001\\t\u00e9\u2014\"\n}\n");
}

TEST(ToolsSamplesJson, EntryRules) {
  SamplesObject o = SamplesObject::object();
  set_entry_number(o, "C4", "loop_decay_db", NAN);
  set_entry_number(o, "C4", "loop_decay_db", INFINITY);
  EXPECT_FALSE(o.contains("C4"));

  // A setter replaces an entry that is not an object, whereas the removal of a key further down
  // leaves such an entry as it is.
  o["D4"] = "text";
  set_entry_integer(o, "D4", "loop_end", 5);
  EXPECT_EQ(o["D4"].dump(), R"({"loop_end":5})");

  set_entry_null(o, "E4", "loop_start");
  EXPECT_EQ(o["E4"].dump(), R"({"loop_start":null})");

  remove_entry_key(o, "D4", "loop_end");  // last key: the entry goes
  EXPECT_FALSE(o.contains("D4"));
  o["F4"] = SamplesObject::object();
  remove_entry_key(o, "F4", "absent");  // already empty: removed too
  EXPECT_FALSE(o.contains("F4"));
  o["G4"] = "keep";
  remove_entry_key(o, "G4", "x");
  EXPECT_EQ(o["G4"], "keep");

  // 1000.0 is refused for its floating-point type although it is whole, and -3 for its sign. The
  // literal 70 is stored as a signed integer, so the check must accept signed storage too.
  o["H4"] = {{"loop_start", 1000.0}, {"loop_end", -3}, {"release_point", 70}};
  EXPECT_EQ(entry_u32(o, "H4", "loop_start"), std::nullopt);
  EXPECT_EQ(entry_u32(o, "H4", "loop_end"), std::nullopt);
  EXPECT_EQ(entry_u32(o, "H4", "release_point"), std::optional<std::uint32_t>(70));
}

TEST(ToolsSamplesJson, DamagedFileIsKeptBeforeReplacement) {
  TempFolder dir;
  // A comma and a closing brace are missing here, which dropping trailing commas cannot mend.
  const std::string broken = "{\"C4\": {\"loop_start\": 12 \"oops\"}";
  write_text(dir / "samples.json", broken);
  SamplesRead r = read_samples_json_checked(dir.path());
  EXPECT_TRUE(r.damaged);
  EXPECT_TRUE(r.object.empty());
  ::testing::internal::CaptureStderr();
  // The writer gets only the folder and the object, so it must find the damage on disk by itself.
  ASSERT_TRUE(write_samples_json(dir.path(), r.object));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kept as"), std::string::npos) << err;
  EXPECT_EQ(read_text(dir / "samples.json.bad"), broken);
  EXPECT_EQ(read_text(dir / "samples.json"), "{}\n");

  // A readable file is simply replaced.
  ASSERT_TRUE(write_samples_json(dir.path(), SamplesObject{{"calc", "w"}}));
  EXPECT_EQ(read_text(dir / "samples.json.bad"), broken);
  EXPECT_EQ(read_text(dir / "samples.json"), "{\n  \"calc\": \"w\"\n}\n");

  // Later unreadable files each get the next free name; no earlier copy is overwritten.
  write_text(dir / "samples.json", "second [");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(write_samples_json(dir.path(), SamplesObject::object()));
  write_text(dir / "samples.json", "third {");
  ASSERT_TRUE(write_samples_json(dir.path(), SamplesObject::object()));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(dir / "samples.json.bad"), broken);
  EXPECT_EQ(read_text(dir / "samples.json.bad.1"), "second [");
  EXPECT_EQ(read_text(dir / "samples.json.bad.2"), "third {");
  EXPECT_EQ(free_bad_copy_path(dir.path()), dir / "samples.json.bad.3");
}

TEST(ToolsSamplesJson, FileOverTheCapIsNeverReplaced) {
  TempFolder dir;
  // Valid JSON, only too large: an object followed by white space past the cap.
  {
    std::ofstream f(dir / "samples.json", std::ios::binary);
    f << "{\"C4\": {\"loop_start\": 1}}";
    // The file ends up 25 bytes over the cap, the length of the object before the spaces.
    f << std::string(kMaxSamplesJsonBytes, ' ');
  }
  const auto size = std::filesystem::file_size(dir / "samples.json");
  SamplesRead r = read_samples_json_checked(dir.path());
  EXPECT_TRUE(r.too_large);
  EXPECT_FALSE(r.damaged);
  auto written = write_samples_json(dir.path(), SamplesObject{{"calc", "w"}});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("left untouched"), std::string::npos) << written.error();
  // An equal size is enough to show that the file stayed: the replacement text would be only a few
  // bytes long.
  EXPECT_EQ(std::filesystem::file_size(dir / "samples.json"), size);
  EXPECT_FALSE(std::filesystem::exists(dir / "samples.json.bad"));
}

}  // namespace
}  // namespace velmora::tools
