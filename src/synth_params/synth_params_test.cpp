/*
 * Checks the preset record through its public functions: JSON text is parsed, read into a record,
 * compared, and written back as text. Two helpers carry most cases, one expecting a record and the
 * other an error text, and both print the input when the expectation fails. Most tests are tables
 * of small inputs with their expected results, which covers defaults, rounding, enumeration words,
 * error wording, array forms, number formatting, layout and command wrapping. No state is shared
 * between tests.
 */
#include "synth_params/synth_params.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_reader.hpp"

namespace velmora::synth_params {
namespace {

// EXPECT does not stop a test, so a refused read returns a default record and the caller's
// remaining checks still run.
SynthParams read_ok(std::string_view text) {
  auto doc = core::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto r = read_synth_params(*doc);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : SynthParams{};
}

// If the read succeeds against expectation, the empty string returned also fails the caller's
// comparison, since every expected text is non-empty.
std::string read_err(std::string_view text) {
  auto doc = core::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto r = read_synth_params(*doc);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

TEST(PresetsSynthParams, EmptyObjectIsTheDefaultRecord) {
  SynthParams p = read_ok("{}");
  // This compares all fields at once but would pass after any change of a default, because both
  // sides would change together. The literal values below are what pins a few defaults down.
  EXPECT_EQ(p, SynthParams{});
  EXPECT_EQ(p.schema_version, 0u);
  EXPECT_EQ(p.osc1_waveform, OscWaveform::Saw);
  EXPECT_EQ(p.osc2_waveform, OscWaveform::Triangle);
  EXPECT_EQ(p.filter_type, FilterType::Lp24);
  EXPECT_EQ(p.filter_cutoff, 632.0f);
  EXPECT_TRUE(p.eq_bands.empty());
}

TEST(PresetsSynthParams, DefaultTextHasEveryKeyInOrder) {
  std::string text = write_synth_params(SynthParams{}, WriteStyle::Compact);
  // Searching backwards from position 0 can match only at position 0, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\"schema_version\":0,\"osc1_enabled\":true,", 0), 0u) << text;
  EXPECT_NE(text.find("\"filter_cutoff\":632.0,"), std::string::npos);
  EXPECT_NE(text.find("\"eq_bands\":[],"), std::string::npos);
  EXPECT_NE(text.find("\"osc2_waveform\":\"triangle\""), std::string::npos);
  EXPECT_NE(text.find("\"sub_octave\":-1,"), std::string::npos);
  // The text must end right at the closing brace, which also rules out a final line end.
  EXPECT_TRUE(text.ends_with(",\"analog\":0.25,\"auto_gain_db\":0.0}")) << text;
  auto doc = nlohmann::json::parse(text);
  // Parsing merges equal keys, so this size proves 163 different names and not just 163 entries.
  EXPECT_EQ(doc.size(), kSynthParamsFieldCount);
}

TEST(PresetsSynthParams, ScalarConversions) {
  struct Case {
    const char* text;
    std::function<bool(const SynthParams&)> check;
  };
  // The first two cases show halves going away from zero: 1.5 to 2 and -1.5 to -2. Values outside
  // the type are clamped, so 300 becomes 255 in an 8-bit field. The last two show unknown keys
  // being skipped: "is_factory" does not disturb its neighbour, and "Osc1_level" with a capital
  // letter leaves osc1_level at 1.0.
  const Case cases[] = {
      {R"({"osc1_oct": 1.5})", [](auto& p) { return p.osc1_oct == 2; }},
      {R"({"osc1_oct": -1.5})", [](auto& p) { return p.osc1_oct == -2; }},
      {R"({"unison_voices": 300})", [](auto& p) { return p.unison_voices == 255; }},
      {R"({"unison_voices": -3})", [](auto& p) { return p.unison_voices == 0; }},
      {R"({"schema_version": 2.6})", [](auto& p) { return p.schema_version == 3u; }},
      {R"({"osc1_semi": 1e300})", [](auto& p) { return p.osc1_semi == 2147483647; }},
      {R"({"osc1_level": 1})", [](auto& p) { return p.osc1_level == 1.0f; }},
      {R"({"is_factory": true, "osc2_level": 0.25})", [](auto& p) { return p.osc2_level == 0.25f; }},
      {R"({"Osc1_level": 0.25})", [](auto& p) { return p.osc1_level == 1.0f; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read_ok(c.text))) << c.text;
}

TEST(PresetsSynthParams, EnumerationWords) {
  struct Case {
    const char* text;
    std::function<bool(const SynthParams&)> check;
  };
  // The fallback cases differ in kind: wrong case ("LP12"), a word of another enumeration ("sine"
  // for a filter), and near misses ("chorus", "hardfold"). None of them is an error. The object
  // form {"sine": null} must give the same value as the plain string.
  const Case cases[] = {
      {R"({"filter_type": "LP12"})", [](auto& p) { return p.filter_type == FilterType::Lp24; }},
      {R"({"filter_type": "sine"})", [](auto& p) { return p.filter_type == FilterType::Lp24; }},
      {R"({"filter_type": "hp48"})", [](auto& p) { return p.filter_type == FilterType::Hp48; }},
      {R"({"lfo1_shape": "saw"})", [](auto& p) { return p.lfo1_shape == LfoShape::RampUp; }},
      {R"({"lfo2_shape": "sh"})", [](auto& p) { return p.lfo2_shape == LfoShape::Sh; }},
      {R"({"modfx_mode": "chorus"})", [](auto& p) { return p.modfx_mode == ModFxMode::Chorus1; }},
      {R"({"modfx_mode": "phaser"})", [](auto& p) { return p.modfx_mode == ModFxMode::Phaser; }},
      {R"({"distortion_style": "hardfold"})", [](auto& p) { return p.distortion_style == DistortionStyle::Soft; }},
      {R"({"distortion_style": "down"})", [](auto& p) { return p.distortion_style == DistortionStyle::Down; }},
      {R"({"osc1_waveform": {"sine": null}})", [](auto& p) { return p.osc1_waveform == OscWaveform::Sine; }},
      {R"({"sub_waveform": "square"})", [](auto& p) { return p.sub_waveform == SubWaveform::Square; }},
      {R"({"noise_type": "pink"})", [](auto& p) { return p.noise_type == NoiseType::Pink; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read_ok(c.text))) << c.text;

  SynthParams p;
  // RampUp can be read from "saw" too, so this fixes which of the two spellings is written.
  p.lfo1_shape = LfoShape::RampUp;
  EXPECT_NE(write_synth_params(p, WriteStyle::Compact).find("\"lfo1_shape\":\"ramp_up\""), std::string::npos);
  // An out-of-range code held in memory writes the fallback word.
  p.filter_type = static_cast<FilterType>(77);
  EXPECT_NE(write_synth_params(p, WriteStyle::Compact).find("\"filter_type\":\"lp24\""), std::string::npos);
}

TEST(PresetsSynthParams, EveryEnumerationWordRoundTrips) {
  struct Case {
    const char* key;
    int variants;
    std::function<void(SynthParams&, int)> set;
  };
  // The variant counts add up to 30 (4+2+2+7+6+5+4), the length of the words list below. A variant
  // added to an enumeration needs its count raised here and its word inserted there at the
  // matching place.
  const Case cases[] = {
      {"osc2_waveform", 4, [](SynthParams& p, int i) { p.osc2_waveform = static_cast<OscWaveform>(i); }},
      {"sub_waveform", 2, [](SynthParams& p, int i) { p.sub_waveform = static_cast<SubWaveform>(i); }},
      {"noise_type", 2, [](SynthParams& p, int i) { p.noise_type = static_cast<NoiseType>(i); }},
      {"lfo2_shape", 7, [](SynthParams& p, int i) { p.lfo2_shape = static_cast<LfoShape>(i); }},
      {"filter_type", 6, [](SynthParams& p, int i) { p.filter_type = static_cast<FilterType>(i); }},
      {"distortion_style", 5, [](SynthParams& p, int i) { p.distortion_style = static_cast<DistortionStyle>(i); }},
      {"modfx_mode", 4, [](SynthParams& p, int i) { p.modfx_mode = static_cast<ModFxMode>(i); }},
  };
  const char* words[] = {"square", "triangle", "sine", "saw", "square", "sine", "pink", "white", "triangle",
                         "ramp_up", "ramp_down", "square", "sh", "random", "sine", "lp12", "lp48", "hp12", "hp24",
                         "hp48", "lp24", "hard", "fold", "crush", "down", "soft", "chorus2", "flanger", "phaser",
                         "chorus1"};
  // Runs on across all cases and is not reset for each one. The filter words start at 4+2+2+7 =
  // 15, so filter variant 5 is checked against words[20], "lp24".
  int w = 0;
  for (const auto& c : cases) {
    for (int i = 0; i < c.variants; ++i, ++w) {
      // A fresh record for each variant keeps the other fields at their defaults, so the
      // comparison below also shows that nothing else changed.
      SynthParams p;
      c.set(p, i);
      const std::string text = write_synth_params(p, WriteStyle::Compact);
      EXPECT_NE(text.find(std::string("\"") + c.key + "\":\"" + words[w] + "\""), std::string::npos)
          << c.key << " " << i;
      EXPECT_EQ(read_ok(text), p) << c.key << " " << i;
    }
  }
}

TEST(PresetsSynthParams, ConversionErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The expected type in each text comes from the conversion used: float fields say f32, while
  // integer fields say f64 because they are read as doubles and then rounded. An explicit null is
  // an error and not the same as a missing key. Errors inside a band come out with no mention of
  // the band or key.
  const Case cases[] = {
      {R"({"osc1_level": "1"})", "invalid type: string \"1\", expected f32"},
      {R"({"osc1_enabled": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"noise_sample": null})", "invalid type: null, expected a string"},
      {R"({"osc1_oct": "2"})", "invalid type: string \"2\", expected f64"},
      {R"({"osc1_waveform": {"sine": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"osc1_waveform": {}})", "invalid value: map, expected map with a single key"},
      {R"({"osc1_waveform": {"sine": null, "saw": null}})", "invalid value: map, expected map with a single key"},
      {R"({"osc1_waveform": 2})", "invalid type: integer `2`, expected string or map"},
      {R"({"eq_bands": {}})", "invalid type: map, expected a sequence"},
      {R"({"eq_bands": [{"freq": "x"}]})", "invalid type: string \"x\", expected f32"},
      {R"({"eq_bands": [7]})", "invalid type: integer `7`, expected struct SynthEqBand"},
      {R"("x")", "invalid type: string \"x\", expected struct SynthParams"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(c.text), c.error) << c.text;

  // Every default value in order, then one more.
  auto defaults = nlohmann::ordered_json::parse(write_synth_params(SynthParams{}, WriteStyle::Compact));
  // An ordered document keeps the values in declaration order, so each one has the right type for
  // its position. The extra 0 makes 164 elements, and the length is then the only thing left to
  // refuse.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (auto& [key, value] : defaults.items()) values.push_back(value);
  values.push_back(0);
  EXPECT_EQ(read_err(values.dump()), "invalid length 164, expected fewer elements in array");
}

TEST(PresetsSynthParams, ArrayFormsAndBands) {
  SynthParams p = read_ok("[3, true]");
  SynthParams expect;
  // The second element, true, equals the default of osc1_enabled, so schema_version is the only
  // difference from a default record.
  expect.schema_version = 3;
  EXPECT_EQ(p, expect);

  // Object and array forms may be mixed within one list. The empty object gives a default band,
  // and the two-element array leaves q and the members after it at their defaults.
  p = read_ok(R"({"eq_bands": [{}, ["hpf", 80]]})");
  ASSERT_EQ(p.eq_bands.size(), 2u);
  EXPECT_EQ(p.eq_bands[0], SynthEqBand{});
  EXPECT_EQ(p.eq_bands[1].type, "hpf");
  EXPECT_EQ(p.eq_bands[1].freq, 80.0f);
  EXPECT_EQ(p.eq_bands[1].q, 1.0f);
  // The inner array has nine elements for eight members, and its first one is a number where a
  // text belongs. Only the start of the message is checked, so the test does not depend on which
  // problem is reported first.
  EXPECT_EQ(read_err(R"({"eq_bands": [[1,1,1,1,1,1,1,1,1]]})").rfind("invalid", 0), 0u);
}

TEST(PresetsSynthParams, NumberForms) {
  struct Case {
    float value;
    const char* text;
  };
  // The pairs around 1e-6 and 1e-7 show the switch from plain to scientific digits, and 1e13 the
  // switch at the upper end. 16777217 is 2 to the power 24 plus 1, which a float can't hold, so it
  // becomes 16777216 before anything is written. Negative zero keeps its sign.
  const Case cases[] = {
      {0.45f, "0.45"},     {1e-6f, "0.000001"}, {1e-7f, "1e-7"},   {1.5e-7f, "1.5e-7"},
      {1e13f, "1e+13"},    {1.25e14f, "1.25e+14"}, {0.0f, "0.0"},  {-0.0f, "-0.0"},
      {632.0f, "632.0"},   {0.1f, "0.1"},       {16777217.0f, "16777216.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    SynthParams p;
    p.osc1_detune = c.value;
    std::string text = write_synth_params(p, WriteStyle::Compact);
    // The colon before and the comma after the number make the search match the whole value;
    // without the comma, "0.1" would also be found in "0.15".
    EXPECT_NE(text.find(std::string("\"osc1_detune\":") + c.text + ","), std::string::npos) << c.text;
  }
}

TEST(PresetsSynthParams, RoundTripAndPrettyLayout) {
  SynthParams p;
  p.schema_version = 3;
  // Floats with many digits show whether the written text gives back exactly the same float, since
  // the comparison below allows no tolerance.
  p.osc1_detune = -8.243075f;
  p.filter_drive = 0.000015315138f;
  p.osc2_semi = -5;
  p.noise_sample = "a\"b\\c\n\x01";
  p.lfo2_shape = LfoShape::Random;
  p.eq_bands.push_back(SynthEqBand{"hpf", 270.35895f, -3.5721703f, 0.707f, "shelf", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{});
  // Both styles must carry the same data, so each is parsed and compared in full; the layout
  // itself is checked separately below.
  for (auto style : {WriteStyle::Compact, WriteStyle::Pretty}) {
    std::string text = write_synth_params(p, style);
    auto doc = core::json::parse(text);
    ASSERT_TRUE(doc.has_value());
    auto back = read_synth_params(*doc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, p);
  }
  std::string pretty = write_synth_params(p, WriteStyle::Pretty);
  EXPECT_EQ(pretty.rfind("{\n  \"schema_version\": 3,\n  \"osc1_enabled\": true,\n", 0), 0u);
  EXPECT_NE(pretty.find("  \"noise_sample\": \"a\\\"b\\\\c\\n\\u0001\",\n"), std::string::npos);
  // Each level adds two spaces: the key stands at 2, the band's brace at 4 and the band's own keys
  // at 6.
  EXPECT_NE(pretty.find("  \"eq_bands\": [\n    {\n      \"type\": \"hpf\",\n      \"freq\": 270.35895,\n"),
            std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
  EXPECT_EQ(pretty.find('\r'), std::string::npos);

  SynthParams copy = clone_synth_params(p);
  // Changing a text inside a band of the copy must leave the original alone, which would fail if
  // the two shared their bands.
  copy.eq_bands[0].type = "lpf";
  EXPECT_EQ(p.eq_bands[0].type, "hpf");
}

TEST(PresetsSynthParams, CommandArguments) {
  // An empty object has no "params" key, so the error names the command twice: once in the outer
  // wording and once in the detail.
  auto missing = deserialize_synth_params("set_synth_params", nlohmann::json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `params` for command `set_synth_params`: command set_synth_params missing required key params");
  // Nested braces whose inner pairs start with a string become JSON objects here, so this is
  // {"params": {"osc1_enabled": 1}}. The detail after the colon is the reader's own message.
  auto bad = deserialize_synth_params("synth_autotrim_db", nlohmann::json{{"params", {{"osc1_enabled", 1}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            "invalid args `params` for command `synth_autotrim_db`: invalid type: integer `1`, expected a boolean");
  auto good = deserialize_synth_params("set_synth_params", nlohmann::json{{"params", {{"osc1_level", 0.5}}}});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->osc1_level, 0.5f);

  auto answer = synth_params_response(*good);
  ASSERT_TRUE(answer.has_value());
  // No default value contains a space, so finding none in the answer shows that it is in the
  // compact style.
  EXPECT_EQ(answer->find(' '), std::string::npos);
  // The error text must come through bare, without the "invalid args" wording that
  // deserialize_synth_params adds.
  auto failed = synth_params_response(core::Result<SynthParams>(core::err("nope")));
  EXPECT_EQ(failed.error(), "nope");
}

}  // namespace
}  // namespace velmora::synth_params
