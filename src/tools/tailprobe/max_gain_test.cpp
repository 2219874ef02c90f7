/*
 * Follows the maxGain edit from the inside out: peak to decibel text, line edits on a text in
 * memory, the fallback to the parsed document, and last the file on disk. The two middle tests
 * hand a gain of 6 dB straight to max_gain_new_text, so their expected texts do not depend on the
 * peak conversion. The file test starts from a peak and also covers input that must leave
 * instrument.json untouched.
 */
#include "tools/tailprobe/max_gain.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/common/test_support.hpp"

namespace velmora::tools::tailprobe {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(TailprobeMaxGain, ValueTexts) {
  struct Case {
    float peak;
    const char* text;
  };
  // A peak of 0.3 gives -20 log10(0.3) = 10.458, which rounds to 10.5; 0.5 gives 6.02, which
  // rounds to a whole 6. Full scale gives a negative zero in floats, which must still print as 0.
  const Case cases[] = {{1.0f, "0"}, {0.5f, "6"}, {0.3f, "10.5"}, {2.0f, "-6"}, {0.25f, "12"}, {0.1f, "20"}, {0.24f, "12.4"}};
  for (const auto& c : cases) EXPECT_EQ(max_gain_value_text(max_gain_for_peak(c.peak)), c.text) << c.peak;
}

TEST(TailprobeMaxGain, LineEdits) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;  // nullptr: unchanged
  };
  // Whole texts are compared, so indentation and commas count too. An inserted line goes directly
  // below its anchor: beside gain, but inside the behavior object as its first member.
  const Case cases[] = {
      {"replace, comma kept", "{\n  \"maxGain\": 1.5,\n  \"name\": \"x\"\n}\n", "{\n  \"maxGain\": 6,\n  \"name\": \"x\"\n}\n"},
      {"replace, last member", "{\n  \"name\": \"x\",\n  \"maxGain\": 3\n}", "{\n  \"name\": \"x\",\n  \"maxGain\": 6\n}"},
      {"two lines", "{\n  \"maxGain\": 1,\n  \"behavior\": {\n    \"maxGain\": 2\n  }\n}\n",
       "{\n  \"maxGain\": 6,\n  \"behavior\": {\n    \"maxGain\": 6\n  }\n}\n"},
      {"after gain", "{\n  \"gain\": 0.5,\n  \"name\": \"x\"\n}\n", "{\n  \"gain\": 0.5,\n  \"maxGain\": 6,\n  \"name\": \"x\"\n}\n"},
      {"after behavior", "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n",
       "{\n  \"behavior\": {\n    \"maxGain\": 6,\n    \"a\": 1\n  }\n}\n"},
      {"CR LF", "{\r\n  \"maxGain\": 1,\r\n  \"a\": 1\r\n}\r\n", "{\n  \"maxGain\": 6,\n  \"a\": 1\n}\n"},
      {"no key line", "{\n  \"name\": \"x\"\n}\n", nullptr},
      {"same value", "{\n  \"maxGain\": 6\n}\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto got = max_gain_new_text(c.before, 6.0f, problem);
    if (c.after == nullptr) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << problem;
      EXPECT_EQ(*got, c.after) << c.name;
    }
  }
}

TEST(TailprobeMaxGain, BrokenLineEditFallsBackToTheDocument) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
  };
  // The parsed document comes back with two-space indentation, sorted keys and a final newline, so
  // behavior moves ahead of name, and maxGain lands after a instead of first.
  const Case cases[] = {
      // The behavior object opens and closes on its line: inserting after it would break the file.
      {"one-line behavior", "{\n  \"name\": \"x\",\n  \"behavior\": {}\n}\n",
       "{\n  \"behavior\": {\n    \"maxGain\": 6\n  },\n  \"name\": \"x\"\n}\n"},
      // The "gain" line is the last member: the inserted line's comma would be a trailing comma.
      {"gain last", "{\n  \"name\": \"x\",\n  \"gain\": 1\n}\n", "{\n  \"gain\": 1,\n  \"maxGain\": 6,\n  \"name\": \"x\"\n}\n"},
      // One compact line has no key line to edit at all.
      {"compact behavior", "{\"behavior\":{\"a\":1}}", "{\n  \"behavior\": {\n    \"a\": 1,\n    \"maxGain\": 6\n  }\n}\n"},
      {"compact gain", "{\"name\":\"x\",\"gain\":1}\n", "{\n  \"gain\": 1,\n  \"maxGain\": 6,\n  \"name\": \"x\"\n}\n"},
      {"compact replace", "{\"maxGain\":1,\"b\":{\"maxGain\":2}}", "{\n  \"b\": {\n    \"maxGain\": 6\n  },\n  \"maxGain\": 6\n}\n"},
  };
  for (const auto& c : cases) {
    std::string problem;
    auto got = max_gain_new_text(c.before, 6.0f, problem);
    ASSERT_TRUE(got) << c.name << ": " << problem;
    EXPECT_EQ(*got, c.after) << c.name;
  }
  std::string problem;
  // The doubled comma defeats both ways: neither the text with a line added nor the original
  // parses, so problem must carry a message.
  EXPECT_FALSE(max_gain_new_text("{\n  \"gain\": 1,,\n}\n", 6.0f, problem));
  EXPECT_NE(problem, "");
  problem.clear();
  EXPECT_FALSE(max_gain_new_text("{\"maxGain\":6}", 6.0f, problem));  // same value: not rewritten
  EXPECT_EQ(problem, "");
}

TEST(TailprobeMaxGain, FileHandling) {
  TempFolder dir;
  write_max_gain(dir.path(), 0.5f, false);  // no instrument.json: nothing created
  EXPECT_FALSE(std::filesystem::exists(dir / "instrument.json"));

  const std::string text = "{\n  \"behavior\": {\n    \"a\": 1\n  }\n}\n";
  write_text(dir / "instrument.json", text);
  // Zero and infinity have infinite logarithms and a negative peak has none, so no gain that JSON
  // can hold as a number would come out.
  for (float bad : {0.0f, -1.0f, NAN, INFINITY}) write_max_gain(dir.path(), bad, false);
  EXPECT_EQ(read_text(dir / "instrument.json"), text);

  ::testing::internal::CaptureStdout();
  write_max_gain(dir.path(), 0.3f, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "    " + dir.path().string() + " -> maxGain=10.5 (peak 0.300)\n");
  EXPECT_EQ(read_text(dir / "instrument.json"), text);

  write_max_gain(dir.path(), 0.3f, false);
  const std::string once = read_text(dir / "instrument.json");
  EXPECT_EQ(once, "{\n  \"behavior\": {\n    \"maxGain\": 10.5,\n    \"a\": 1\n  }\n}\n");
  ::testing::internal::CaptureStdout();
  write_max_gain(dir.path(), 0.3f, true);  // unchanged text: nothing to say
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // The byte 0xff occurs in no valid UTF-8 text, so the file must stay byte for byte as it was.
  write_text(dir / "instrument.json", "{\"behavior\": \"\xff\"\n}");
  write_max_gain(dir.path(), 0.3f, false);
  EXPECT_EQ(read_text(dir / "instrument.json"), "{\"behavior\": \"\xff\"\n}");
}

}  // namespace
}  // namespace velmora::tools::tailprobe
