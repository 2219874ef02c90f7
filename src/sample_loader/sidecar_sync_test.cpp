/*
 * Runs the sidecar passes over small libraries built in temporary folders and checks what they
 * leave on disk. Most tests are tables: each row builds a fresh library with one instrument, runs
 * one or two passes over its root and compares the result with the row. A null expectation stands
 * for an unchanged file or an absent key, as noted on the field. Where a file must stay untouched
 * its raw text is compared, since comparing parsed JSON would miss a rewrite that only changes the
 * layout.
 */
#include "sample_loader/sidecar_sync.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::sidecar_sync {
namespace {

using namespace testing_support;
using nlohmann::json;

/// A library holding one instrument folder `rel` with a sample and the given sidecar text.
struct OneInstrument {
  // Must stay declared before `folder`: members are initialised in declaration order, and the
  // constructor builds `folder` from `t`.
  TempFolder t;
  fs::path folder;
  OneInstrument(const std::string& rel, const std::string& sidecar) : folder(t / rel) {
    sample(folder, "060_C4.wav");
    write_file(folder / "instrument.json", sidecar);
  }
  // Reads the file again on each call, so it shows the state after the latest pass. json::parse
  // throws on broken text, so tests with unusable sidecars compare text() instead.
  json doc() const { return json::parse(read_file(folder / "instrument.json")); }
  std::string text() const { return read_file(folder / "instrument.json"); }
};

// Covers a folder with one misnamed pack, which is renamed, and a folder with two packs of which
// neither has the folder's name, which only produces a warning.
TEST(SelfHealIdentity, PackNamesFollowTheFolder) {
  TempFolder t;
  const fs::path one = t / "chords/guitars/Lute", two = t / "chords/guitars/Two";
  sample(one, "060_C4.wav");
  write_file(one / "old name.VELMORA", "pack");
  sample(two, "060_C4.wav");
  write_file(two / "a.velmora", "a");
  write_file(two / "b.velmora", "b");
  CapturedLog::get().clear();
  auto first = sync_pack_names(t.path());
  // `changed` lists the new path, not the old one. The upper-case extension still counts as a pack
  // and comes out in lower case.
  EXPECT_EQ(first.changed, std::vector<fs::path>{one / "Lute.velmora"});
  EXPECT_EQ(read_file(one / "Lute.velmora"), "pack");
  EXPECT_EQ(first.warnings.size(), 1u);
  EXPECT_NE(first.warnings[0].find("holds 2 .velmora files and none is named Two.velmora — leave one and delete the rest"),
            std::string::npos);
  // The second run finds Lute.velmora in place and changes nothing, but the folder with two packs
  // is still ambiguous and is reported again.
  auto second = sync_pack_names(t.path());
  EXPECT_TRUE(second.changed.empty());
  EXPECT_EQ(second.warnings.size(), 1u);
}

// The folder corrects a stored type only in some cases: "wind" under Harmonica becomes "harmonica"
// while "strings" there is kept. A null or a number counts as no type and is replaced by the one
// the folder gives. A folder that gives no type leaves the key out.
TEST(SelfHealIdentity, TypeStamping) {
  struct Case {
    const char* rel;
    const char* sidecar;
    std::optional<std::string> type;  // none: no "type" member
  };
  const Case cases[] = {
      {"melody/wind/Harmonica", R"({"type": "wind"})", "harmonica"},
      {"melody/wind/Harmonica", R"({"type": "strings"})", "strings"},
      {"chords/guitars/Nylon", R"({"type": null})", "guitar"},
      {"chords/guitars/Nylon", R"({"type": 3})", "guitar"},
      {"chords/orch/Thing", R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    OneInstrument lib(c.rel, c.sidecar);
    sync_instrument_type(lib.t.path());
    const json doc = lib.doc();
    // value() falls back to a null json when the key is missing, so an absent type fails the
    // comparison instead of throwing.
    if (c.type) EXPECT_EQ(doc.value("type", json()), *c.type) << c.rel << " " << c.sidecar;
    else EXPECT_FALSE(doc.contains("type")) << c.rel;
  }
}

// The seed creates "behavior" when it is missing, and a stored false wins over the default of
// true.
TEST(SelfHealIdentity, MonoSectionSeed) {
  OneInstrument seeded("chords/orch/Horns", R"({"id": "horns"})");
  sync_mono_section(seeded.t.path());
  EXPECT_EQ(seeded.doc()["behavior"], (json{{"monoSection", true}}));
  const std::string kept = R"({"id": "horns", "behavior": {"monoSection": false}})";
  OneInstrument untouched("chords/orch/Horns", kept);
  sync_mono_section(untouched.t.path());
  EXPECT_EQ(untouched.text(), kept);
}

// Checks how the parts of a choir and of a hi/lo pair are named after the folder that holds them.
// The S and hi parts take the bare folder name and the others add a suffix, replacing a name
// already stored. Underscores become spaces in the name but stay in libraryPath.
TEST(SelfHealIdentity, NamesAndLibraryPathsOfSetsAndPairs) {
  TempFolder t;
  const fs::path choir = t / "chords/choir/Big_Choir";
  for (const char* p : {"S", "A", "T", "B"}) {
    sample(choir / p, "060_C4.wav");
    write_file(choir / p / "instrument.json", R"({"name": "edited"})");
  }
  write_file(choir / "instrument.json", R"({"name": "own"})");
  const fs::path pair = t / "chords/organs/Duo";
  sample(pair / "hi", "060_C4.wav");
  sample(pair / "lo", "060_C4.wav");
  write_file(pair / "hi/instrument.json", "{}");
  write_file(pair / "lo/instrument.json", "{}");
  sync_instrument_names(t.path());
  sync_library_paths(t.path());
  auto doc = [](const fs::path& p) { return json::parse(read_file(p / "instrument.json")); };
  // The set folder has a sidecar but no samples of its own. Comparing the whole document shows
  // that its name survives and that no libraryPath was added.
  EXPECT_EQ(doc(choir), (json{{"name", "own"}}));
  const std::pair<const char*, const char*> parts[] = {
      {"S", "Big Choir"}, {"A", "Big Choir alto"}, {"T", "Big Choir tenor"}, {"B", "Big Choir bass"}};
  for (const auto& [letter, name] : parts) {
    EXPECT_EQ(doc(choir / letter)["name"], name);
    // The path is relative to the library root, with forward slashes and the folder's own
    // spelling, and ends in the part folder.
    EXPECT_EQ(doc(choir / letter)["libraryPath"], std::string("chords/choir/Big_Choir/") + letter);
  }
  EXPECT_EQ(doc(pair / "hi")["name"], "Duo");
  EXPECT_EQ(doc(pair / "lo")["name"], "Duo lo");
  EXPECT_EQ(doc(pair / "lo")["libraryPath"], "chords/organs/Duo/lo");
}

// Runs the hold pass and the tuning pass on the same file, so each expected object is the merged
// result of both.
TEST(SelfHealBehaviour, PianoHoldsAndTuning) {
  struct Case {
    const char* rel;
    const char* sidecar;
    json behavior;  // null: file unchanged
  };
  // Valid stored values win over defaults: a hold of 250 and a tuning of 0 are kept. pianoFamily
  // is the exception and is forced to true for the pianos category. A hold written as 250.0 is not
  // taken as an integer, so it falls back to 300. Old-Rhodes gets the shorter low hold of 150 from
  // its name, yet stays in the piano family because of its category.
  const Case cases[] = {
      {"chords/pianos/Grand", "{}",
       {{"pianoFamily", true}, {"minHoldMsLow", 300}, {"minHoldMsHigh", 100}, {"varyTuneCents", 2.0}}},
      {"chords/pianos/Old-Rhodes", "{}",
       {{"pianoFamily", true}, {"minHoldMsLow", 150}, {"minHoldMsHigh", 100}, {"varyTuneCents", 2.0}}},
      {"chords/e-piano/Wurli", "{}", {{"minHoldMsLow", 150}, {"minHoldMsHigh", 100}, {"varyTuneCents", 2.0}}},
      {"chords/pianos/Grand", R"({"behavior": {"minHoldMsLow": 250, "pianoFamily": false, "varyTuneCents": 0}})",
       {{"pianoFamily", true}, {"minHoldMsLow", 250}, {"minHoldMsHigh", 100}, {"varyTuneCents", 0}}},
      {"chords/pianos/Grand", R"({"behavior": {"minHoldMsLow": 250.0}})",
       {{"pianoFamily", true}, {"minHoldMsLow", 300}, {"minHoldMsHigh", 100}, {"varyTuneCents", 2.0}}},
      {"chords/guitars/Nylon", "{}", {{"varyTuneCents", 8.0}}},
      {"chords/orch/Thing", "{}", {{"varyTuneCents", 8.0}}},
      {"chords/synth_pads/Pad", "{}", {{"varyTuneCents", 3.0}}},
      {"chords/organs/B3", "{}", nullptr},
  };
  for (const auto& c : cases) {
    OneInstrument lib(c.rel, c.sidecar);
    sync_piano_behavior(lib.t.path());
    sync_tuning_variation(lib.t.path());
    if (c.behavior.is_null()) {
      EXPECT_EQ(lib.text(), c.sidecar) << c.rel;
    } else {
      EXPECT_EQ(lib.doc()["behavior"], c.behavior) << c.rel << " " << c.sidecar;
      // The input rows have no trailing newline, so finding one also shows that the file was
      // rewritten.
      EXPECT_EQ(lib.text().back(), '\n');
    }
  }
}

TEST(SelfHealBehaviour, ReverbMigration) {
  struct Case {
    const char* old_value;
    json reverb;
  };
  const Case cases[] = {{"0", {{"mode", "off"}}},
                        {"0.7", {{"mode", "releaseOnly"}, {"size", "short"}}},
                        {"0.71", {{"mode", "releaseOnly"}, {"size", "medium"}}},
                        {"1.5", {{"mode", "releaseOnly"}, {"size", "medium"}}},
                        {"1.6", {{"mode", "releaseOnly"}, {"size", "large"}}},
                        {"3", {{"mode", "releaseOnly"}, {"size", "large"}}},
                        {R"("Long")", {{"mode", "releaseOnly"}, {"size", "large"}}},
                        {R"(" MED ")", {{"mode", "releaseOnly"}, {"size", "medium"}}},
                        {R"("hall")", {{"mode", "releaseOnly"}, {"size", "short"}}},
                        {R"("")", {{"mode", "off"}}},
                        {R"("none")", {{"mode", "off"}}},
                        {"null", {{"mode", "off"}}},
                        {"true", {{"mode", "off"}}}};
  for (const auto& c : cases) {
    // `old_value` is pasted in as raw JSON, which is why the string rows carry their own quotes.
    OneInstrument lib("chords/organs/B3", std::string(R"({"behavior": {"releaseReverb": )") + c.old_value + "}}");
    sync_reverb_schema(lib.t.path());
    // The whole behavior object is compared, so the old key has to be gone as well.
    EXPECT_EQ(lib.doc()["behavior"], (json{{"reverb", c.reverb}})) << c.old_value;
  }
  // When a reverb key already exists, even an empty one, nothing is migrated and the old key stays
  // too.
  const std::string both = R"({"behavior": {"releaseReverb": 1, "reverb": {}}})";
  OneInstrument kept("chords/organs/B3", both);
  sync_reverb_schema(kept.t.path());
  EXPECT_EQ(kept.text(), both);
}

// The choice rests on loop_start in samples.json. One numeric value, 0 included, gives
// forceMonophonic even if other notes hold null. When the key is present but null, the result is
// alwaysSustains, and when no note has the key nothing is written. A stored alwaysSustains of true
// blocks the change, but a stored forceMonophonic of false is overwritten.
TEST(SelfHealBehaviour, MelodyArchetypeFromLoopAnalysis) {
  struct Case {
    const char* sidecar;
    const char* samples;  // null: no samples.json
    json voicing;         // null: file unchanged
  };
  const Case cases[] = {
      {"{}", nullptr, nullptr},
      {"{}", "{}", nullptr},
      {"{}", R"({"060_C4": {"end_trim": 5}})", nullptr},
      {"{}", R"({"060_C4": {"loop_start": 0}, "062_D4": {"loop_start": null}})", {{"forceMonophonic", true}}},
      {"{}", R"({"060_C4": {"loop_start": null}})", {{"alwaysSustains", true}}},
      {R"({"voicing": {"alwaysSustains": true}})", R"({"060_C4": {"loop_start": 1}})", nullptr},
      {R"({"voicing": {"forceMonophonic": false}})", R"({"060_C4": {"loop_start": 1}})", {{"forceMonophonic", true}}},
  };
  for (const auto& c : cases) {
    OneInstrument lib("melody/lead/Saw", c.sidecar);
    // A missing samples.json and one holding an empty object are separate cases, so the file is
    // written only when the row supplies text.
    if (c.samples) write_file(lib.folder / "samples.json", c.samples);
    sync_melody_archetype(lib.t.path());
    if (c.voicing.is_null()) EXPECT_EQ(lib.text(), c.sidecar) << c.samples;
    else EXPECT_EQ(lib.doc()["voicing"], c.voicing) << c.samples;
  }
}

// The orch rows show that the stored type picks the styles when the folder gives none: harp gets
// both a strum and a slide style, bassguitar and strings only a slide style. Existing values are
// kept whatever their JSON type, as the slideStyle of 1 shows.
TEST(SelfHealBehaviour, StrumAndSlideStyles) {
  struct Case {
    const char* rel;
    const char* sidecar;
    json strum;  // null: absent
    json slide;  // null: absent
  };
  const Case cases[] = {
      {"chords/orch/Thing", R"({"type": "harp"})", "guitar", "hop"},
      {"chords/orch/Thing", R"({"type": "bassguitar"})", nullptr, "hop"},
      {"chords/orch/Thing", R"({"type": "strings"})", nullptr, "bend"},
      {"melody/wind/Flute", R"({"type": "kazoo"})", nullptr, "off"},
      {"chords/guitars/Nylon", R"({"voicing": {"strumStyle": "x"}, "behavior": {"slideStyle": 1}})", "x", 1},
      {"chords/orch/Thing", "{}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    OneInstrument lib(c.rel, c.sidecar);
    sync_strum_style(lib.t.path());
    sync_slide_style(lib.t.path());
    const json doc = lib.doc();
    // A missing section and a missing key both become a null json here, which is what null means
    // in the table.
    EXPECT_EQ(doc.contains("voicing") ? doc["voicing"].value("strumStyle", json()) : json(), c.strum) << c.sidecar;
    EXPECT_EQ(doc.contains("behavior") ? doc["behavior"].value("slideStyle", json()) : json(), c.slide) << c.sidecar;
  }
  // A "voicing" that is a string is skipped by the strum pass; "behavior" passes still run.
  OneInstrument odd("chords/guitars/Nylon", R"({"voicing": "x"})");
  sync_strum_style(odd.t.path());
  sync_slide_style(odd.t.path());
  // The string voicing survives, and the slide pass creates the behavior object next to it.
  EXPECT_EQ(odd.doc(), (json{{"voicing", "x"}, {"behavior", {{"slideStyle", "hop"}}}}));
}

// The three texts are a syntax error, valid JSON that is not an object, and bytes that are not
// valid UTF-8. The piano pass would add holds to a usable sidecar in this folder, so unchanged
// text shows that the file was skipped.
TEST(SelfHealBehaviour, UnusableSidecarsAreLeftAlone) {
  for (const char* text : {"{broken", "[1]", "\xff\xfe"}) {
    OneInstrument lib("chords/pianos/Grand", text);
    // The log is shared between tests, so lines left by an earlier one would fail the emptiness
    // check below.
    CapturedLog::get().clear();
    sync_piano_behavior(lib.t.path());
    sync_instrument_names(lib.t.path());
    EXPECT_EQ(lib.text(), text);
    EXPECT_TRUE(CapturedLog::get().lines().empty());
  }
}

}  // namespace
}  // namespace velmora::sample_loader::sidecar_sync
