/*
 * Runs ensure_instrument_sidecars on small temporary libraries whose packs hold an
 * instrument.json, then checks the files on disk and the captured log. The cases cover a plain
 * copy, a clash that forces a new tone or id, a set that is refused as a whole, and packed text
 * that cannot be used. The captured log is shared between runs, so it is cleared before a run
 * whose messages are counted.
 */
#include "sample_loader/sidecar_restore.hpp"

#include <gtest/gtest.h>

#include "sample_loader/library_test_support.hpp"
#include "sample_loader/sidecar_autogen.hpp"

namespace velmora::sample_loader::sidecar_restore {
namespace {

using namespace testing_support;
using nlohmann::json;
using sidecar_autogen::ensure_instrument_sidecars;

// The pack takes its folder's name, as in Lute/Lute.velmora, and gets one sample besides the
// members passed in.
void pack_folder(const fs::path& folder, std::vector<Member> members) {
  members.push_back({"060_C4.wav", "RIFF"});
  write_file(folder / (folder.filename().native() + ".velmora"), build_pack(members));
}

TEST(SidecarRestore, PackedSidecarIsRestoredOrReallocated) {
  struct Case {
    const char* name;
    const char* packed;
    const char* existing;  // another instrument of the library, or null
    // True when the restored file must match the packed text byte for byte; false when it is
    // written from the changed document.
    bool verbatim;
    int tone;
    const char* id;  // expected id, or null for none
  };
  // The double space in the first case would be lost if the text were parsed and serialized again.
  // In the last case 65836 is 65536 + 300, so a code cut to 16 bits would come out as 300 instead
  // of the expected 256.
  const Case cases[] = {
      {"free", R"({"rustTone":300,"id":"lute",  "zeta":1})", nullptr, true, 300, "lute"},
      {"tone taken", R"({"rustTone":300,"id":"lute","zeta":1})", R"({"rustTone":300,"id":"other"})", false, 256, "lute"},
      {"id taken", R"({"rustTone":300,"id":"lute"})", R"({"rustTone":5,"id":"lute"})", false, 300, "lute-guitars"},
      {"no tone no id", R"({"zeta":1})", nullptr, false, 256, "Lute"},
      {"free tone no id", R"({"rustTone":301})", nullptr, true, 301, nullptr},
      {"tone beyond 16 bits", R"({"rustTone":65836,"id":"lute"})", nullptr, false, 256, "lute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder t;
    const fs::path folder = t / "chords/guitars/Lute";
    pack_folder(folder, {{"instrument.json", c.packed}});
    if (c.existing) write_file(t / "chords/guitars/Other/instrument.json", c.existing);
    CapturedLog::get().clear();
    ensure_instrument_sidecars(t.path(), false);
    const std::string restored = read_file(folder / "instrument.json");
    if (c.verbatim) {
      EXPECT_EQ(restored, c.packed);
      EXPECT_EQ(CapturedLog::get().matching(fmt::format("from the pack (tone {})", c.tone)).size(), 1u);
    } else {
      // The packed texts do not end in a newline, so this shows that the file was serialized from
      // the document.
      EXPECT_EQ(restored.back(), '\n');
      EXPECT_EQ(CapturedLog::get().matching(fmt::format("reallocated to tone {} (the pack itself is unchanged)", c.tone),
                                            core::log::Level::Warn)
                    .size(),
                1u);
    }
    const json doc = json::parse(restored);
    EXPECT_EQ(doc["rustTone"], c.tone);
    if (c.id) EXPECT_EQ(doc["id"], c.id);
    else EXPECT_FALSE(doc.contains("id"));
    EXPECT_FALSE(fs::exists(folder / "samples.json"));  // restored, not generated
  }
}

// Tone 301 of the lo half belongs to Other, so the hi half is not restored either, although its
// own tone 300 is free.
TEST(SidecarRestore, SetWithATakenMemberIsGeneratedAfresh) {
  TempFolder t;
  const fs::path pair = t / "chords/organs/Duo";
  write_file(t / "chords/organs/Other/instrument.json", R"({"rustTone":301,"id":"x"})");
  pack_folder(pair / "hi", {{"instrument.json", R"({"rustTone":300,"id":"Duo","behavior":{"layerSplitPartner":301}})"}});
  pack_folder(pair / "lo", {{"instrument.json", R"({"rustTone":301,"id":"Duo-lo","behavior":{"layerSplitPartner":300}})"},
                            {"_credit.txt", "credits"}});
  CapturedLog::get().clear();
  ensure_instrument_sidecars(t.path(), false);
  EXPECT_EQ(CapturedLog::get().matching("none of the set is restored").size(), 1u);
  EXPECT_EQ(read_file(pair / "_credit.txt"), "credits");  // into the instrument folder
  EXPECT_FALSE(fs::exists(pair / "lo/_credit.txt"));
  const json hi = json::parse(read_file(pair / "hi/instrument.json"));
  const json lo = json::parse(read_file(pair / "lo/instrument.json"));
  // The fresh codes are 256 for lo and 257 for hi, and the partner code in hi follows the new lo
  // code, not the packed 301.
  EXPECT_EQ(lo["rustTone"], 256);
  EXPECT_EQ(hi["rustTone"], 257);
  EXPECT_EQ(hi["behavior"]["layerSplitPartner"], 256);
}

TEST(SidecarRestore, UnusablePackedSidecarsLeaveTheFolderToTheGenerator) {
  struct Case {
    const char* packed;
    const char* warning;
  };
  const Case cases[] = {{"{oops", "packed instrument.json does not parse"},
                        {"[1, 2]", "packed instrument.json is not a JSON object"}};
  for (const auto& c : cases) {
    TempFolder t;
    const fs::path folder = t / "chords/guitars/Lute";
    pack_folder(folder, {{"instrument.json", c.packed}});
    CapturedLog::get().clear();
    ensure_instrument_sidecars(t.path(), false);
    EXPECT_EQ(CapturedLog::get().matching(c.warning, core::log::Level::Warn).size(), 1u) << c.packed;
    // The id now comes from the folder name, which shows that the generator filled the gap.
    EXPECT_EQ(json::parse(read_file(folder / "instrument.json"))["id"], "Lute");
  }
  // An existing sidecar is never overwritten by the restore.
  TempFolder t;
  const fs::path folder = t / "chords/guitars/Lute";
  pack_folder(folder, {{"instrument.json", R"({"rustTone":300})"}});
  // The text is not even JSON: being there is enough to keep the packed copy out.
  write_file(folder / "instrument.json", "mine");
  ensure_instrument_sidecars(t.path(), false);
  EXPECT_EQ(read_file(folder / "instrument.json"), "mine");
}

}  // namespace
}  // namespace velmora::sample_loader::sidecar_restore
