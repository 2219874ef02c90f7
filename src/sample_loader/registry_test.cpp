/*
 * Checks the reverb rules and the building of the registry. The first test feeds small behavior
 * snippets through the real sidecar parser into resolve_reverb and compares whole results. The
 * second writes a temporary library to disk, builds the map from it, then changes one folder's
 * samples.json and builds again, so its later steps depend on the files written earlier.
 */
#include "sample_loader/registry.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::registry {
namespace {

using namespace testing_support;
using tone::InstrumentType;
using tone::MelodyReverb;
using tone::ReleaseTailSize;
using tone::tone_from_code;

// Wraps the behavior text in a minimal sidecar. The tone code is there because the parser rejects
// a sidecar without rustTone; its value plays no part in the reverb result.
ResolvedReverb resolve(const std::string& behavior, const std::string& category) {
  auto parsed = sidecar::parse_sidecar(R"({"rustTone": 1, "behavior": )" + behavior + "}");
  EXPECT_TRUE(parsed) << parsed.error();
  return resolve_reverb(parsed->behavior, category);
}

TEST(RegistryReverb, ResolutionTable) {
  const ResolvedReverb off{};
  const ResolvedReverb short_on{true, ReleaseTailSize::Short, std::nullopt};
  const ResolvedReverb medium_on{true, ReleaseTailSize::Medium, std::nullopt};
  const ResolvedReverb large_on{true, ReleaseTailSize::Large, std::nullopt};
  // These are the defaults used when the block gives only a mode. Damping is written as the same
  // subtraction the code performs, because the comparison is exact and a literal 0.58f could
  // differ in the last bit.
  const ResolvedReverb melody{false, ReleaseTailSize::Short, MelodyReverb{1.8f, 0.25f, 1.0f - 0.42f}};
  struct Case {
    const char* behavior;
    const char* category;
    ResolvedReverb expected;
  };
  // The rows cover the order of the sources and the edges of the size limits. A decaySecs of 2.0
  // overrides size "short", 0.7 and 0.71 fall on either side of the Short limit, 1.5 and 1.51 on
  // either side of the Medium one, and an unknown mode falls back to the category rule.
  const Case cases[] = {
      {R"({"reverb": {"mode": "Normal"}})", "melody", melody},
      {R"({"reverb": {"mode": "Normal"}})", "pianos", off},
      {R"({"reverb": {"mode": "releaseOnly", "decaySecs": 0}})", "pianos", off},
      {R"({"reverb": {"mode": "releaseOnly", "size": "large"}})", "pianos", large_on},
      {R"({"reverb": {"mode": "releaseOnly"}})", "pianos", short_on},
      {R"({"reverb": {"mode": "releaseOnly", "decaySecs": 2.0, "size": "short"}})", "pianos", large_on},
      {R"({"reverb": {"mode": " NONE "}})", "pianos", off},
      {R"({"reverb": {"mode": "weird"}})", "synth_pads", off},
      {R"({"releaseReverb": "large"})", "pianos", short_on},
      {R"({"releaseReverb": "long"})", "pianos", large_on},
      {R"({"releaseReverb": 0.7})", "pianos", short_on},
      {R"({"releaseReverb": 0.71})", "pianos", medium_on},
      {R"({"releaseReverb": 1.5})", "pianos", medium_on},
      {R"({"releaseReverb": 1.51})", "pianos", large_on},
      {R"({"releaseReverb": 0})", "pianos", off},
      {"{}", "synth_custom", off},
      {"{}", "synths", off},
      {"{}", "guitars", short_on},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.behavior, c.category), c.expected) << c.behavior << " " << c.category;
}

TEST(RegistryBuild, FillsToneInfoFromSidecars) {
  TempFolder t;
  const fs::path root = t.path();
  write_file(root / "chords/guitars/Harp/instrument.json",
             R"({"rustTone": 300, "type": "harp", "behavior": {"gain": 2.5, "pan2": -0.5, "layerSplitPartner": 301,
                 "minHoldMsLow": 150, "mpe": {"press": true}, "slideStyle": "hop", "suppressReleaseOnChordChange": false}})");
  write_file(root / "chords/guitars/Other/instrument.json", R"({"rustTone": 302, "type": "Harp"})");
  write_file(root / "chords/guitars/Bad/instrument.json", R"({"type": "piano"})");
  // Two unassigned codes below 200 both give Off; the later folder wins.
  write_file(root / "chords/pianos/A/instrument.json", R"({"rustTone": 198})");
  write_file(root / "chords/pianos/B/instrument.json", R"({"rustTone": 199})");
  // Patchy release coverage.
  const fs::path patchy = root / "melody/lead/Patchy";
  write_file(patchy / "instrument.json", R"({"rustTone": 400})");
  // Of these three files only two are counted: 060_C4 has a release point and 062_D4 has none,
  // which makes the folder patchy. The _rel file is left out of the count.
  sample(patchy, "060_C4.wav");
  sample(patchy, "062_D4.wav");
  sample(patchy, "060_C4_rel.wav");
  write_file(patchy / "samples.json", R"({"060_C4": {"release_point": 10}})");

  const std::vector<fs::path> folders = {"chords/guitars/Harp", "chords/guitars/Other", "chords/guitars/Bad",
                                         "chords/pianos/A",     "chords/pianos/B",      "melody/lead/Patchy",
                                         "chords/guitars/Missing"};
  // Cleared so that the message count further down covers this build alone.
  CapturedLog::get().clear();
  sidecar::PassReport report;
  const auto map = build_registry_from_disk(root, folders, false, &report);
  ASSERT_EQ(report.warnings.size(), 1u);
  // Column 17 is the closing brace of the Bad sidecar, where the parser finds that the field is
  // absent. The Missing folder adds no second warning.
  EXPECT_EQ(report.warnings[0], "[discovery] bad instrument.json at " + sidecar::quoted(root / "chords/guitars/Bad/instrument.json") +
                                    ": missing field `rustTone` at line 1 column 17");
  // Seven folders give four records: Bad and Missing drop out, and A and B share one tone.
  EXPECT_EQ(map.size(), 4u);
  const auto& harp = map.at(tone_from_code(300));
  EXPECT_EQ(harp.kind, InstrumentType::Harp);
  EXPECT_EQ(harp.folder, "chords/guitars/Harp");
  EXPECT_EQ(harp.category, "guitars");
  EXPECT_EQ(harp.gain_db, 2.5f);
  EXPECT_EQ(harp.layer_pan[1], -0.5f);
  EXPECT_EQ(harp.layer_split_partner, tone_from_code(301));
  EXPECT_EQ(harp.min_hold_ms_low, 150u);
  EXPECT_EQ(harp.mpe_press, true);
  EXPECT_EQ(harp.slide_style, "hop");
  EXPECT_TRUE(harp.release_reverb_on);
  EXPECT_FALSE(harp.suppress_release_on_chord_change);
  EXPECT_EQ(map.at(tone_from_code(302)).kind, InstrumentType::Guitar);  // "Harp" is no kind name
  EXPECT_EQ(map.at(tone_from_code(198)).folder, "chords/pianos/B");
  EXPECT_TRUE(map.at(tone_from_code(400)).suppress_release_on_chord_change);
  EXPECT_EQ(CapturedLog::get().matching("auto-suppressing chord-change release").size(), 1u);

  // Recorded release samples in the folder, or an explicit false, keep chord-change releases.
  write_file(patchy / "samples.json", R"({"skip_folder": "has_rel_samples", "060_C4": {"release_point": 10}})");
  // The new text is longer than the old one, so the stamp of samples.json differs and the metadata
  // cached by the first build is not used again.
  EXPECT_FALSE(build_registry_from_disk(root, {"melody/lead/Patchy"}, false).at(tone_from_code(400))
                   .suppress_release_on_chord_change);
  const auto second = build_registry_from_disk(root, {"chords/guitars/Harp"}, true);
  EXPECT_EQ(second.at(tone_from_code(300)).folder, root / "chords/guitars/Harp");
}

}  // namespace
}  // namespace velmora::sample_loader::registry
