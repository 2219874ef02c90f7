/*
 * Runs the generator on temporary library trees and checks what it leaves on disk. The cases lay
 * out sample files and ready-made sidecars, call ensure_instrument_sidecars and read the results
 * back, covering exact template bytes, code and id allocation, choir backups and the healing of
 * half a pair. Expected codes follow from the walk order and the codes already taken, so adding a
 * folder to a tree can shift the numbers expected for later ones. The allocator and the id
 * fallback are also called directly, to reach their limits without a huge tree.
 */
#include "sample_loader/sidecar_autogen.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"

namespace velmora::sample_loader::sidecar_autogen {
namespace {

using namespace testing_support;
using nlohmann::json;

json read_json(const fs::path& p) { return json::parse(read_file(p)); }

// The common tail of the expected files, down to the closing brace and final newline. The keys are
// in alphabetical order, so voicing comes last and each test only has to put a head in front of
// it.
constexpr const char* kVoicing = R"(  "voicing": {
    "alwaysSustains": false,
    "disableHumanise": false,
    "forceMonophonic": false,
    "layerSplit": null,
    "lowestSampleMidi": null,
    "melodyTone": null,
    "spreadBarZoom": null,
    "spreadDefault": null,
    "spreadHighMin": null,
    "spreadLowMin": null,
    "voiceLead": null
  }
}
)";

// All three kinds of folder share one tree, so the expected codes also prove that the branches
// draw from one allocator: four for the choir, two for the pair and one for the piano make 256 to
// 262.
TEST(SidecarAutogen, GeneratesFlatPairAndChoirWithExactTemplateBytes) {
  TempFolder t;
  const fs::path root = t.path();
  sample(root / "chords/pianos/Grand_Piano", "060_C4.wav");
  sample(root / "chords/organs/Duo/hi", "060_C4.wav");
  sample(root / "chords/organs/Duo/lo", "040_E2.wav");
  const fs::path choir = root / "chords/choir/Chorale";
  sample(choir / "S", "060_C4.wav");
  sample(choir / "S", "072_C5.wav");
  sample(choir / "A", "055_G3.wav");
  sample(choir / "T", "048_C3.wav");
  sample(choir / "B", "036_C2.wav");
  sample(choir / "B", "040_E2.wav");

  auto report = ensure_instrument_sidecars(root, false);
  EXPECT_TRUE(report.warnings.empty());

  // Walk order: choir (B 256, T 257, A 258, S 259), then the pair (lo 260, hi 261), then the piano.
  EXPECT_EQ(read_file(root / "chords/pianos/Grand_Piano/instrument.json"), std::string(R"({
  "behavior": {
    "gain": 0.0,
    "layerSplitPartner": null,
    "minHoldMsHigh": 100,
    "minHoldMsLow": 300,
    "pianoFamily": true,
    "supportsPedalDown": false,
    "suppressReleaseOnChordChange": false,
    "tailNotSmooth": false,
    "usesPhraseStartDyn1": false,
    "varyTuneCents": 2.0
  },
  "category": "pianos",
  "id": "Grand_Piano",
  "menuHidden": false,
  "name": "Grand Piano",
  "rustTone": 262,
  "type": "piano",
)") + kVoicing);

  // Unlike the piano above, these files have no hold times, no varyTuneCents and no type. PARTNER
  // stands in for the partner code, or for null in the choir parts.
  const std::string pair_behavior = R"({
  "behavior": {
    "gain": 0.0,
    "layerSplitPartner": PARTNER,
    "pianoFamily": false,
    "supportsPedalDown": false,
    "suppressReleaseOnChordChange": false,
    "tailNotSmooth": false,
    "usesPhraseStartDyn1": false
  },
  "category": "organs",
)";
  auto with_partner = [&](const char* partner) {
    std::string s = pair_behavior;
    s.replace(s.find("PARTNER"), 7, partner);
    return s;
  };
  std::string hi_voicing = kVoicing;
  // 18 is the length of the text being replaced, from the opening quote through null. Only the hi
  // half gets the split block, as it is the visible one.
  hi_voicing.replace(hi_voicing.find("\"layerSplit\": null"), 18,
                     "\"layerSplit\": {\n      \"hiRustTone\": 261,\n      \"loRustTone\": 260,\n      \"lowestNCount\": 2\n    }");
  EXPECT_EQ(read_file(root / "chords/organs/Duo/hi/instrument.json"),
            with_partner("260") + "  \"id\": \"Duo\",\n  \"menuHidden\": false,\n  \"name\": \"Duo\",\n  \"rustTone\": 261,\n" +
                hi_voicing);
  EXPECT_EQ(read_file(root / "chords/organs/Duo/lo/instrument.json"),
            with_partner("261") +
                "  \"id\": \"Duo-lo\",\n  \"menuHidden\": true,\n  \"name\": \"Duo lo\",\n  \"rustTone\": 260,\n" + kVoicing);

  std::string s_voicing = kVoicing;
  // A length of 0 inserts without removing, and the spot before spreadBarZoom keeps the keys
  // sorted. A part with one sample has equal bounds, as with 55 for A, while the overall low 36
  // comes from B and the high 72 from S.
  s_voicing.replace(s_voicing.find("    \"spreadBarZoom\""), 0,
                    "    \"satb\": {\n      \"a\": 258,\n      \"aHigh\": 55,\n      \"aLow\": 55,\n      \"b\": 256,\n"
                    "      \"bHigh\": 40,\n      \"bLow\": 36,\n      \"high\": 72,\n      \"low\": 36,\n      \"s\": 259,\n"
                    "      \"sHigh\": 72,\n      \"sLow\": 60,\n      \"t\": 257,\n      \"tHigh\": 48,\n      \"tLow\": 48\n    },\n");
  std::string choir_head = with_partner("null");
  choir_head.replace(choir_head.find("organs"), 6, "choir");
  EXPECT_EQ(read_file(choir / "S/instrument.json"),
            choir_head + "  \"id\": \"Chorale\",\n  \"menuHidden\": false,\n  \"name\": \"Chorale\",\n  \"rustTone\": 259,\n" +
                s_voicing);
  struct Part {
    const char* letter;
    const char* id;
    const char* name;
    int tone;
  };
  // The hidden parts are compared field by field, since the S file has already fixed the byte
  // layout.
  for (const Part& p : {Part{"A", "Chorale-A", "Chorale alto", 258}, Part{"T", "Chorale-T", "Chorale tenor", 257},
                        Part{"B", "Chorale-B", "Chorale bass", 256}}) {
    const json doc = read_json(choir / p.letter / "instrument.json");
    EXPECT_EQ(doc["id"], p.id);
    EXPECT_EQ(doc["name"], p.name);
    EXPECT_EQ(doc["rustTone"], p.tone);
    EXPECT_EQ(doc["menuHidden"], true);
    EXPECT_TRUE(doc["voicing"]["satb"].is_null());
    EXPECT_EQ(read_file(choir / p.letter / "samples.json"), "{}\n");
  }
  EXPECT_EQ(read_file(root / "chords/pianos/Grand_Piano/samples.json"), "{}\n");
  EXPECT_EQ(read_file(root / "chords/organs/Duo/lo/samples.json"), "{}\n");
  // For a pair, samples.json belongs in each half and not in the folder that holds them.
  EXPECT_FALSE(fs::exists(root / "chords/organs/Duo/samples.json"));

  // A second run finds everything in place and writes nothing.
  const Snapshot before = snapshot(root);
  // The report alone would miss a write it failed to list, so the tree is compared as well.
  EXPECT_TRUE(ensure_instrument_sidecars(root, false).changed.empty());
  EXPECT_EQ(snapshot(root), before);
}

TEST(SidecarAutogen, CodesFillGapsAndIdsStayUnique) {
  TempFolder t;
  const fs::path root = t.path();
  // The three ids block each step of the fallback in turn: the plain name, the name with its
  // category, and the name with code 260. What remains for nylon_guitar is "nylon_guitar-260-2".
  // Codes 256 and 257 are taken, so generation starts at 258, and 300 lies beyond what this run
  // reaches.
  write_file(root / "chords/guitars/A/instrument.json", R"({"rustTone": 256, "id": "nylon_guitar"})");
  write_file(root / "chords/guitars/B/instrument.json", R"({"rustTone": 257, "id": "nylon_guitar-guitars"})");
  write_file(root / "chords/guitars/C/instrument.json", R"({"rustTone": 300, "id": "nylon_guitar-260"})");
  sample(root / "chords/guitars/nylon_guitar", "060_C4.wav");
  sample(root / "chords/guitars/zz", "060_C4.wav");
  // Without a three-digit prefix the file does not count as a numbered sample, so its folder must
  // stay without a sidecar.
  sample(root / "chords/guitars/NoPrefix", "C4.wav");
  sample(root / "chords/guitars/Below/Inner", "060_C4.wav");
  // This empty object reserves neither a code nor an id, but it is still a sidecar below Below,
  // which must not get one of its own.
  write_file(root / "chords/guitars/Below/Other/instrument.json", "{}");
  sample(root / "chords/guitars/Kept", "060_C4.wav");
  write_file(root / "chords/guitars/Kept/samples.json", "not json");
  sample(root / "extras/guitars/Outside", "060_C4.wav");
  ensure_instrument_sidecars(root, true);
  // Sorted walk: Below/Inner 258, Kept 259, nylon_guitar 260, zz 261.
  EXPECT_EQ(read_json(root / "chords/guitars/Below/Inner/instrument.json")["rustTone"], 258);
  const json nylon = read_json(root / "chords/guitars/nylon_guitar/instrument.json");
  EXPECT_EQ(nylon["rustTone"], 260);
  EXPECT_EQ(nylon["id"], "nylon_guitar-260-2");
  EXPECT_EQ(nylon["name"], "nylon guitar");
  EXPECT_EQ(nylon["type"], "guitar");
  EXPECT_EQ(read_json(root / "chords/guitars/zz/instrument.json")["rustTone"], 261);
  EXPECT_FALSE(fs::exists(root / "chords/guitars/NoPrefix/instrument.json"));
  EXPECT_FALSE(fs::exists(root / "chords/guitars/Below/instrument.json"));
  EXPECT_EQ(read_file(root / "chords/guitars/Kept/samples.json"), "not json");
  EXPECT_FALSE(fs::exists(root / "extras/guitars/Outside/instrument.json"));  // roles only
}

TEST(SidecarAutogen, AllocatorStopsAt16BitsAndIdFallbackLoops) {
  AllocState state;
  // The first call takes 65533 and moves next_code to 65534. The second finds both remaining codes
  // used, returns nothing and must leave next_code at 65534.
  state.used_tones = {65534, 65535};
  state.next_code = 65533;
  EXPECT_EQ(allocate_tone_code(state), 65533u);
  EXPECT_EQ(allocate_tone_code(state), std::nullopt);
  EXPECT_EQ(state.next_code, 65534u);

  // Every form up to "x-7-2" is taken, so the counter has to go on to 3. The free name "y" comes
  // back unchanged, and both results must end up in the set.
  std::set<std::string> ids{"x", "x-cat", "x-7", "x-7-2"};
  EXPECT_EQ(unique_instrument_id(ids, "x", "cat", 7), "x-7-3");
  EXPECT_EQ(unique_instrument_id(ids, "y", "cat", 7), "y");
  EXPECT_TRUE(ids.count("x-7-3") && ids.count("y"));

  TempFolder t;
  sample(t / "chords/pianos/Full", "060_C4.wav");
  std::set<std::uint64_t> all;
  // Blocks every code a run could hand out, through the extra set, so the tree itself needs no
  // sidecars.
  for (std::uint64_t c = 256; c <= 65535; ++c) all.insert(c);
  CapturedLog::get().clear();
  auto report = ensure_instrument_sidecars(t.path(), false, all);
  EXPECT_FALSE(fs::exists(t / "chords/pianos/Full/instrument.json"));
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_NE(report.warnings[0].find("no free tone code up to 65535"), std::string::npos) << report.warnings[0];
}

TEST(SidecarAutogen, IncompleteChoirIsRegeneratedKeepingBackups) {
  TempFolder t;
  const fs::path choir = t / "chords/choir/Set";
  for (const char* p : {"S", "A", "T", "B"}) sample(choir / p, "060_C4.wav");
  // A null satb marks the set as incomplete even though the S sidecar exists. The A sidecar has a
  // field of its own, which shows that the copy holds the original bytes and not a rewritten
  // document.
  write_file(choir / "S/instrument.json", R"({"rustTone": 400, "id": "old", "voicing": {"satb": null}})");
  write_file(choir / "A/instrument.json", R"({"rustTone": 401, "id": "old-A", "custom": 1})");
  // The captured log is shared, so it is emptied before the run whose messages are counted below.
  CapturedLog::get().clear();
  ensure_instrument_sidecars(t.path(), false);
  EXPECT_EQ(read_file(choir / "A/instrument.json.bak"), R"({"rustTone": 401, "id": "old-A", "custom": 1})");
  EXPECT_EQ(read_file(choir / "S/instrument.json.bak"), R"({"rustTone": 400, "id": "old", "voicing": {"satb": null}})");
  // T had no sidecar, so there is nothing to copy. Together with B that leaves two copies, for S
  // and A.
  EXPECT_FALSE(fs::exists(choir / "T/instrument.json.bak"));
  EXPECT_EQ(CapturedLog::get().matching("[auto-sidecar] kept a copy of").size(), 2u);
  // The old codes stay reserved for this run, so the new set takes the lowest free ones.
  EXPECT_EQ(read_json(choir / "B/instrument.json")["rustTone"], 256);
  EXPECT_EQ(read_json(choir / "S/instrument.json")["rustTone"], 259);
  EXPECT_FALSE(read_json(choir / "S/instrument.json")["voicing"]["satb"].is_null());

  // A part sidecar that cannot be kept leaves the whole set as it is.
  TempFolder u;
  const fs::path stuck = u / "chords/choir/Set";
  for (const char* p : {"S", "A", "T", "B"}) sample(stuck / p, "060_C4.wav");
  // A directory under the sidecar's name can be found but not read as a file. The set therefore
  // counts as incomplete, and the backup of S, the first part tried, fails and ends the branch
  // before any part is written.
  fs::create_directories(stuck / "S/instrument.json");  // unreadable as a file
  write_file(stuck / "A/instrument.json", "mine");
  auto report = ensure_instrument_sidecars(u.path(), false);
  // One warning only, because the branch returns at the first part it cannot keep.
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_NE(report.warnings[0].find("the choir set is left as it is"), std::string::npos);
  EXPECT_EQ(read_file(stuck / "A/instrument.json"), "mine");
  EXPECT_FALSE(fs::exists(stuck / "B/instrument.json"));
}

TEST(SidecarAutogen, PairHalfIsHealedFromItsPartner) {
  struct Case {
    const char* lo_sidecar;
    bool healed_hidden;
    bool healed_split;
  };
  // In the second case menuHidden is absent, which reads as visible, so the healed hi half has to
  // be hidden and go without the split.
  const Case cases[] = {{R"({"rustTone": 500, "id": "P-lo", "menuHidden": true})", false, true},
                        {R"({"rustTone": 500, "id": "P-lo"})", true, false}};
  for (const auto& c : cases) {
    TempFolder t;
    const fs::path pair = t / "chords/organs/P";
    sample(pair / "hi", "060_C4.wav");
    sample(pair / "lo", "040_E2.wav");
    write_file(pair / "lo/instrument.json", c.lo_sidecar);
    ensure_instrument_sidecars(t.path(), false);
    const json hi = read_json(pair / "hi/instrument.json");
    // The partner's 500 is reserved, but the search starts at 256 and that code is free.
    EXPECT_EQ(hi["rustTone"], 256);
    EXPECT_EQ(hi["id"], "P");
    EXPECT_EQ(hi["behavior"]["layerSplitPartner"], 500);
    EXPECT_EQ(hi["menuHidden"], c.healed_hidden);
    EXPECT_EQ(hi["voicing"]["layerSplit"].is_object(), c.healed_split);
    EXPECT_EQ(read_file(pair / "lo/instrument.json"), c.lo_sidecar);
  }
  // A partner whose code does not fit 16 bits names no tone: the pair is left unrepaired.
  TempFolder t;
  const fs::path pair = t / "chords/organs/P";
  sample(pair / "hi", "060_C4.wav");
  sample(pair / "lo", "040_E2.wav");
  // 65836 is 65536 + 300, so cutting it down to 16 bits would give the plausible code 300. No hi
  // sidecar may appear, which shows that the value is rejected and not shortened.
  write_file(pair / "lo/instrument.json", R"({"rustTone": 65836, "id": "P-lo", "menuHidden": true})");
  ensure_instrument_sidecars(t.path(), false);
  EXPECT_FALSE(fs::exists(pair / "hi/instrument.json"));
}

}  // namespace
}  // namespace velmora::sample_loader::sidecar_autogen
