/*
 * Runs relinking on real files in temporary folders, from a filemap.json with dead paths to the
 * rewritten map, the learnt prefix and the healed neighbour, then checks the factory item and
 * manifest helpers. The path map state sits behind free functions and outlives a test, so each
 * relinking test resets its cache first. The deadline test injects its own clock and so never
 * waits.
 */
#include "vfs/relink.hpp"

#include <gtest/gtest.h>

#include "vfs/content_manifest.hpp"
#include "vfs/filemap.hpp"
#include "vfs/path_map.hpp"
#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using testing_support::read_file;
using testing_support::TempFolder;
using testing_support::write_file;

// The instrument folder is its own only sample folder, and the root passed to instrument_folders
// is ignored for the captured one. The iterator throws when chords/pianos is absent, so a test
// without that folder must pass no roots.
RelinkHooks hooks_for(const fs::path& root) {
  RelinkHooks h;
  h.sample_folders = [](const fs::path& i) { return std::vector<fs::path>{i}; };
  h.instrument_folders = [root](const fs::path&) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root / "chords/pianos")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  return h;
}

// Only Piano is relinked directly; Other must be repaired through the learnt prefix. For C4 the
// file under New shares three trailing components with the stored path (Piano, Soft, C4.wav), the
// one under Other two, so New wins. Cutting the shared three from both paths leaves Old and
// search/New, the pair expected in the path map.
TEST(Relink, ChoosesTheCloserCandidateLearnsThePrefixAndHealsOthers) {
  TempFolder dir;
  reset_path_map_cache();
  set_path_map_data_root([d = dir.path()] { return std::optional<fs::path>(d / "data"); });
  const fs::path lib = dir / "lib", piano = lib / "chords/pianos/Piano", other = lib / "chords/pianos/Other";
  const std::string old_root = (dir / "Old").string();
  write_file(piano / "filemap.json",
             nlohmann::json{{"060_C4", old_root + "/Piano/Soft/C4.wav"}, {"064_E4", old_root + "/Piano/Soft/E4.wav"}}.dump());
  write_file(other / "filemap.json", nlohmann::json{{"062_D4", old_root + "/Piano/Soft/D4.wav"}}.dump());
  const fs::path search = dir / "search";
  write_file(search / "New/Piano/Soft/C4.wav", "RIFF");
  write_file(search / "New/Piano/Soft/D4.wav", "RIFF");
  write_file(search / "New/Piano/Soft/E4.wav", "RIFF");
  write_file(search / "Other/Soft/C4.wav", "RIFF");
  // Ties with New at three shared components, so it would be a rival if hidden folders were
  // entered.
  write_file(search / ".hidden/Piano/Soft/C4.wav", "RIFF");

  auto r = relink_samples_under(piano, search, std::vector<fs::path>{lib}, hooks_for(lib));
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.relinked, 2u);
  EXPECT_EQ(r.healed_others, 1u);
  EXPECT_EQ(nlohmann::json::parse(read_file(piano / "filemap.json"))["060_C4"], (search / "New/Piano/Soft/C4.wav").string());
  EXPECT_EQ(nlohmann::json::parse(read_file(other / "filemap.json"))["062_D4"], (search / "New/Piano/Soft/D4.wav").string());
  auto pairs = load_path_map();
  ASSERT_FALSE(pairs.empty());
  EXPECT_EQ(pairs.front(), (PathRebase{old_root, (search / "New").string()}));

  // Nothing missing any more; unknown folders and instruments without maps.
  EXPECT_EQ(relink_samples_under(piano, search, std::nullopt, hooks_for(lib)).error, "nothing to relink");
  EXPECT_EQ(relink_samples_under(piano, dir / "nope", std::nullopt, hooks_for(lib)).error, "search folder not found");
  fs::create_directories(lib / "chords/pianos/Plain");
  EXPECT_EQ(relink_samples_under(lib / "chords/pianos/Plain", search, std::nullopt, hooks_for(lib)).error,
            "no external sample map for this instrument");
  set_path_map_data_root({});
  reset_path_map_cache();
}

// The wanted file lies directly in the search folder, so only the clock can keep it from being
// found: the default budget is 10 s, and two steps of 6 s already exceed it.
TEST(Relink, SearchStopsAtItsDeadline) {
  TempFolder dir;
  reset_path_map_cache();
  write_file(dir / "I/filemap.json", nlohmann::json{{"060_C4", (dir / "gone/C4.wav").string()}}.dump());
  write_file(dir / "search/C4.wav", "RIFF");
  RelinkHooks h = hooks_for(dir.path());
  auto t = std::chrono::steady_clock::time_point{};
  h.now = [&t] { return t += std::chrono::seconds(6); };  // every look at the clock costs 6 s
  auto r = relink_samples_under(dir / "I", dir / "search", std::nullopt, h);
  EXPECT_EQ(r.error, "no matching files found there");
  EXPECT_EQ(r.relinked, 0u);
  // Backslash and slash both separate: C4.wav, Soft and Piano match, then Old meets New, which
  // gives 3.
  EXPECT_EQ(shared_trailing_components("C:\\Old\\Piano\\Soft\\C4.wav", "/x/New/Piano/Soft/C4.wav"), 3u);
  EXPECT_EQ(shared_trailing_components("/a/C4.wav", "/b/C5.wav"), 0u);
}

TEST(ContentBookkeeping, FactoryItemsAndTheReportTest) {
  TempFolder dir;
  const fs::path data = dir / "data";
  EXPECT_TRUE(read_factory_items(data).empty());
  write_file(data / "updates/factory-items.json", R"(["b", "a", "a"])");
  const std::string item = R"({"id": "audio/Guitars", "kind": "instrument", "name": "G", "version": 1, "sinceContentVersion": 1, "files": [{"path": "x", "size": 5, "sha256": "00"}], "extra": 1})";
  write_file(data / "updates/history/m1.json", R"({"contentVersion": 2, "published": "x", "items": [)" + item + "]}");
  write_file(data / "updates/history/m2.json", R"({"contentVersion": 1.0, "published": "x", "items": [{"id": "bad"}]})");
  fs::create_directories(data / "updates/history/sub");
  write_file(data / "updates/state.json", R"({"items": {"s1": 1, "s2": null}})");
  // The item in m1 counts despite its extra field, and state.json contributes its keys even where
  // the value is null. The item in m2 that has only an id adds nothing.
  EXPECT_EQ(read_factory_items(data), (std::set<std::string>{"a", "audio/Guitars", "b", "s1", "s2"}));
  // One entry that is not a string discards the list, so x is not taken either.
  write_file(data / "updates/factory-items.json", R"(["x", 5])");
  EXPECT_EQ(read_factory_items(data).count("x"), 0u);
  EXPECT_FALSE(is_valid_manifest(R"({"contentVersion": -1, "published": "x", "items": []})"));
  EXPECT_FALSE(is_valid_manifest(R"({"contentVersion": 1, "contentVersion": 1, "published": "x", "items": []})"));
  EXPECT_TRUE(is_valid_manifest(R"({"contentVersion": 1, "published": "x", "items": []})"));

  EXPECT_EQ(relative_content_path("Guitars\\Electric\\./MyAxe"), "Guitars/Electric/MyAxe");
  for (const char* none : {"/abs", "C:\\x", "a/../b", ".", ""}) EXPECT_FALSE(relative_content_path(none)) << none;
  const std::set<std::string> set = {"audio/Guitars", "audio", "audio/Guitar"};
  EXPECT_TRUE(is_factory_content("Guitars\\Electric\\MyAxe", std::nullopt, set));
  EXPECT_TRUE(is_factory_content("Guitars/Electric/MyAxe", std::nullopt, {"audio/Guitars/Electric/MyAxe"}));
  EXPECT_FALSE(is_factory_content("Pianos/Grand", std::nullopt, set));  // "audio" alone does not count
  // Whole components are compared: audio/Guitar is a text prefix of audio/Guitarsx but not a
  // parent folder of it.
  EXPECT_FALSE(is_factory_content("Guitarsx/A", std::nullopt, {"audio/Guitar"}));
  fs::create_directories(data / "audio/Pianos/Grand");
  EXPECT_TRUE(is_factory_content("Pianos/Grand", data / "audio", {}));
  EXPECT_FALSE(is_factory_content("../Pianos/Grand", data / "audio", {}));
}

}  // namespace
}  // namespace velmora::vfs
