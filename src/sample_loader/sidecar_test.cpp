/*
 * Tests the two directions of sidecar access: parsing text into a struct, and changing one
 * behavior value inside a file. Failures are returned as text, and the tests compare that text,
 * including line and column, so a reworded message or a shifted column breaks them. The parser
 * cases work on strings alone, while the editing cases use a temporary file and compare its full
 * content after each write.
 */
#include "sample_loader/sidecar.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::sidecar {
namespace {

using namespace testing_support;

// rustTone is the one key a sidecar needs; without a behavior key the defaults apply and the type
// stays unset.
TEST(SidecarReader, AcceptedForms) {
  auto only_tone = parse_sidecar(R"({"rustTone": 300})");
  ASSERT_TRUE(only_tone) << only_tone.error();
  EXPECT_EQ(only_tone->tone_code, 300);
  EXPECT_EQ(only_tone->behavior, SidecarBehavior{});
  EXPECT_FALSE(only_tone->type);

  // The array form is positional: tone code, type, behavior.
  auto array = parse_sidecar(R"([300, "harp", {}])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->tone_code, 300);
  EXPECT_EQ(array->type, "harp");

  // Null leaves optional fields such as reverb and pan1 unset. The unknown key x may even appear
  // twice, whereas a repeated known key is an error. The mpe array fills glide, slide and press in
  // that order, and its null leaves slide unset.
  auto nulls = parse_sidecar(
      R"({"rustTone": 1, "type": null, "behavior": {"reverb": null, "pan1": null, "x": 1, "x": 2,
          "mpe": [true, null, false], "releaseReverb": "long", "gain": 2, "layerSplitPartner": 9}})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->behavior.reverb);
  EXPECT_FALSE(nulls->behavior.pan1);
  EXPECT_EQ(nulls->behavior.mpe.glide, true);
  EXPECT_FALSE(nulls->behavior.mpe.slide);
  EXPECT_EQ(nulls->behavior.mpe.press, false);
  EXPECT_EQ(nulls->behavior.gain, 2.0f);
  EXPECT_EQ(nulls->behavior.layer_split_partner, 9);
  EXPECT_EQ(std::get<std::string>(*nulls->behavior.release_reverb), "long");

  // Fractional and whole numbers both end up as float, while the word "long" above stays a string.
  for (const char* rr : {"1.2", "2"}) {
    auto r = parse_sidecar(std::string(R"({"rustTone": 1, "behavior": {"releaseReverb": )") + rr + "}}");
    ASSERT_TRUE(r) << rr << ": " << r.error();
    EXPECT_TRUE(std::holds_alternative<float>(*r->behavior.release_reverb));
  }
  auto reverb = parse_sidecar(R"({"rustTone": 1, "behavior": {"reverb": {"mode": "releaseOnly", "decaySecs": 2}}})");
  ASSERT_TRUE(reverb) << reverb.error();
  EXPECT_EQ(reverb->behavior.reverb->mode, "releaseOnly");
  EXPECT_EQ(reverb->behavior.reverb->decay_secs, 2.0f);
}

// The column usually points at the last character read: in the first row, 17 is the closing brace.
// A value of 70000 is refused because u16 ends at 65535. Null is accepted for type but not for
// behavior, mpe or a boolean. A duplicate key is reported at the end of the second key, before its
// value is read.
TEST(SidecarReader, RejectedWithExactTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type": "piano"})", "missing field `rustTone` at line 1 column 17"},
      {R"({"rustTone": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 18"},
      {R"({"rustTone": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 15"},
      {R"({"rustTone": 3.5})", "invalid type: floating point `3.5`, expected u16 at line 1 column 16"},
      {R"({"rustTone": 1, "behavior": null})", "invalid type: null, expected struct SidecarBehavior at line 1 column 32"},
      {R"({"rustTone": 1, "behavior": {"mpe": null}})",
       "invalid type: null, expected struct MpeConfig at line 1 column 40"},
      {R"({"rustTone": 1, "behavior": {"gain": 1, "gain": 2}})", "duplicate field `gain` at line 1 column 46"},
      {R"({"rustTone": 1, "behavior": {"releaseReverb": true}})",
       "data did not match any variant of untagged enum ReleaseReverbSetting at line 1 column 51"},
      {R"([])", "invalid length 0, expected struct SidecarFile with 3 elements at line 1 column 2"},
      {R"([1, "harp", {}, 4])", "trailing characters at line 1 column 17"},
      {R"([1, "harp", [false, false, false, false, false, null, "loud"]])",
       "invalid type: string \"loud\", expected f32 at line 1 column 60"},
      {R"("x")", "invalid type: string \"x\", expected struct SidecarFile at line 1 column 3"},
      {R"({"rustTone": 1} x)", "trailing characters at line 1 column 17"},
      {R"({"rustTone": 1, "behavior": {"pianoFamily": null}})",
       "invalid type: null, expected a boolean at line 1 column 48"},
  };
  for (const auto& c : cases) {
    auto r = parse_sidecar(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(SidecarEditing, BehaviorValueWritesOneDecimalAndKeepsTheRest) {
  TempFolder t;
  const fs::path file = t / "instrument.json";
  struct Case {
    float value;
    const char* stored;
  };
  const Case cases[] = {{0.26f, "0.3"}, {-1.25f, "-1.3"}, {3.0f, "3.0"}};
  for (const auto& c : cases) {
    // Written afresh for each row, so every row also covers creating a missing behavior object.
    // The expected text below has sorted keys, an indent of two and a final newline, with the
    // unknown zzz key preserved.
    write_file(file, R"({"zzz": {"keep": [1, 2]}, "name": "A", "rustTone": 5})");
    ASSERT_TRUE(write_sidecar_behavior_value(file, "gain", c.value));
    EXPECT_EQ(read_file(file), std::string("{\n  \"behavior\": {\n    \"gain\": ") + c.stored +
                                   "\n  },\n  \"name\": \"A\",\n  \"rustTone\": 5,\n  \"zzz\": {\n    \"keep\": [\n"
                                   "      1,\n      2\n    ]\n  }\n}\n");
  }
  // A behavior of the wrong type is reported rather than replaced, and the file keeps its bytes.
  write_file(file, R"({"behavior": 4})");
  auto not_object = write_sidecar_behavior_value(file, "gain", 1.0f);
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "behavior is not a JSON object");
  EXPECT_EQ(read_file(file), R"({"behavior": 4})");
  write_file(file, "[1]");
  auto array = write_sidecar_behavior_value(file, "gain", 1.0f);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), quoted(file) + " is not a JSON object");
  // A missing file is an error and not a reason to create one. Only the start of the message is
  // compared, so the reason that follows it may vary.
  auto missing = write_sidecar_behavior_value(t / "none.json", "gain", 1.0f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("read " + quoted(t / "none.json") + ": ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace velmora::sample_loader::sidecar
