/*
 * Checks path rebasing, the healing of sample maps and the stored pair list, with temporary
 * folders where the disk is involved. The rebasing cases are pure text and run from a table. The
 * pair list is process-wide, so tests that use it set the data folder source first, then clear the
 * cache, and clear it again at the end. Clearing the cache is also how a test makes the next load
 * go back to the file.
 */
#include "vfs/path_map.hpp"

#include <gtest/gtest.h>

#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using namespace testing_support;

TEST(VfsPathMap, PrefixMatchingAndRebase) {
  struct Case {
    std::string_view path, old_prefix, new_prefix;
    std::optional<std::string> result;
  };
  // Each row holds the stored path, both prefixes and the expected result, with no value where the
  // path must not be rebased. The rows cover drive letter case, whole-component matching ("D:\Sam"
  // is no prefix of "D:\Samples"), repeated and trailing separators, and ".." that leaves the old
  // prefix. For example, "/old/lib/../etc/passwd" reduces to old, etc, passwd, which no longer
  // starts with old, lib.
  const Case cases[] = {
      {R"(D:\Samples\Piano\C4.wav)", R"(D:\Samples)", R"(E:\Library)", R"(E:\Library\Piano\C4.wav)"},
      {R"(D:\Samples\Piano\C4.wav)", R"(d:\Samples)", R"(E:\Library)", R"(E:\Library\Piano\C4.wav)"},
      {R"(D:\Samples\Piano\C4.wav)", R"(D:\samples)", R"(E:\Library)", std::nullopt},
      {R"(D:\Samples\a.wav)", R"(D:\Sam)", R"(E:\Library)", std::nullopt},
      {R"(D:/Samples//Piano/./C4.wav)", R"(D:\Samples\)", R"(E:\Library\)", R"(E:\Library\Piano\C4.wav)"},
      {R"(D:\Samples\Piano\..\C4.wav)", R"(D:\Samples)", R"(E:\Library)", R"(E:\Library\C4.wav)"},
      {R"(D:\Samples\..\Other\x.wav)", R"(D:\Samples)", R"(E:\Library)", std::nullopt},
      {R"(D:\Samples\Piano\..\..\..\Windows\x.wav)", R"(D:\Samples)", R"(E:\Library)", std::nullopt},
      {R"(\\server\share\Piano\C4.wav)", R"(\\server\share)", R"(E:\Library)", R"(E:\Library\Piano\C4.wav)"},
      {R"(\server\share\C4.wav)", R"(\\server\share)", R"(E:\Library)", std::nullopt},
      {"/old/lib/a/b.wav", "/old/lib", "/new/lib", "/new/lib/a/b.wav"},
      {"/old/lib/a/b.wav", "/old/lib/", "/new/lib/", "/new/lib/a/b.wav"},
      {"/old/lib/../etc/passwd", "/old/lib", "/new/lib", std::nullopt},
      {"/old/lib/x/../../../etc/passwd", "/old/lib", "/new/lib", std::nullopt},
      {"../../etc/passwd", "", "/new/lib", std::nullopt},
      {"old/lib/a.wav", "/old/lib", "/new/lib", std::nullopt},
      {"/old/lib/a.wav", "/old/lib", "/", "/a.wav"},
      {"/old/lib", "/old/lib", "/new", "/new"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rebase_path(c.path, c.old_prefix, c.new_prefix), c.result) << c.path << " | " << c.old_prefix;
  }
  EXPECT_TRUE(path_has_prefix(R"(D:\Samples\a.wav)", "d:/Samples"));
  // The ".." removes Samples before the comparison, leaving "D:" and "a.wav".
  EXPECT_FALSE(path_has_prefix(R"(D:\Samples\..\a.wav)", "D:/Samples"));
  EXPECT_TRUE(paths_equal(R"(D:\A\b)", "d:/A//b/"));
  EXPECT_FALSE(paths_equal(R"(D:\A\b)", R"(D:\a\b)"));
  EXPECT_FALSE(paths_equal("/a/b", "/a"));
}

TEST(VfsPathMap, HealingTriesPairsNewestFirst) {
  TempFolder dir;
  const std::string old_root = (dir / "old").native();
  const std::string gone_root = (dir / "gone").native();
  const std::string new_root = (dir / "new").native();
  write_file(dir / "new/Piano/C4.wav", "RIFF");
  write_file(dir / "new/Piano/D4.wav", "RIFF");
  // A folder named like a sample: the candidate exists but is not a regular file, so 064_E4 must
  // stay unhealed.
  fs::create_directories(dir / "new/Piano/E4.wav");

  // No file is made for 065_F4, 067_G4 holds a number instead of a path, and 069_A4, asked for
  // below, is not in the map at all. None of them may appear in the result.
  const nlohmann::json object = {
      {"060_C4", old_root + "/Piano/C4.wav"}, {"062_D4", old_root + "/Piano/D4.wav"},
      {"064_E4", old_root + "/Piano/E4.wav"}, {"065_F4", old_root + "/Piano/F4.wav"},
      {"067_G4", 7},
  };
  // The first pair matches by prefix too, but nothing exists under gone_root, so healing has to go
  // on to the second.
  const std::vector<PathRebase> pairs = {{old_root, gone_root}, {old_root, new_root}};
  const HealedMap expected = {{"060_C4", new_root + "/Piano/C4.wav"}, {"062_D4", new_root + "/Piano/D4.wav"}};
  EXPECT_EQ(mapped_filemap_entries(object, {"060_C4", "062_D4", "064_E4", "065_F4", "067_G4", "069_A4"}, pairs),
            expected);
  EXPECT_TRUE(mapped_filemap_entries(object, {"060_C4"}, {}).empty());
}

class VfsPathMapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is not created here, so saving the first pair also exercises its creation.
    const fs::path root = data_.path() / "data";
    // The path is captured by value because the source is kept after SetUp returns.
    set_path_map_data_root([root] { return std::optional<fs::path>(root); });
    reset_path_map_cache();
  }
  void TearDown() override {
    // An empty source and a cleared cache keep this test's folder and pairs out of later tests.
    set_path_map_data_root(nullptr);
    reset_path_map_cache();
  }
  fs::path file() const { return data_.path() / "data" / "sample_path_map.json"; }
  TempFolder data_;
};

TEST_F(VfsPathMapFile, RememberMovesToFrontCapsAndWritesTheFile) {
  EXPECT_TRUE(load_path_map().empty());
  const PathRebase a{"D:\\Samples", "E:\\Library"};
  const PathRebase b{"/old", "/new"};
  remember_path_rebase(a);
  remember_path_rebase(b);
  auto list = remember_path_rebase({"d:/Samples/", "E:\\Library"});  // equal to a by components
  // The entry takes the spelling of the latest call, and b drops to second place.
  EXPECT_EQ(list, (std::vector<PathRebase>{{"d:/Samples/", "E:\\Library"}, b}));
  EXPECT_EQ(read_file(file()),
            "{\n  \"mappings\": [\n    {\n      \"oldPrefix\": \"d:/Samples/\",\n      \"newPrefix\": \"E:\\\\Library\"\n"
            "    },\n    {\n      \"oldPrefix\": \"/old\",\n      \"newPrefix\": \"/new\"\n    }\n  ]\n}\n");
  // Same old prefix, other new prefix: both stay.
  list = remember_path_rebase({"/old", "/newer"});
  EXPECT_EQ(list.size(), 3u);

  // Seventeen new pairs on top of three make twenty, so four fall off the end: the three older
  // ones and /p0. That leaves /p16 down to /p1.
  for (int i = 0; i < 17; ++i) list = remember_path_rebase({"/p" + std::to_string(i), "/q"});
  ASSERT_EQ(list.size(), kMaxPathRebases);
  EXPECT_EQ(list.front(), (PathRebase{"/p16", "/q"}));
  EXPECT_EQ(list.back(), (PathRebase{"/p1", "/q"}));
  // The next load comes from the file, so both the order and the cap must have been saved.
  reset_path_map_cache();
  EXPECT_EQ(load_path_map(), list);

  // The cache outlives the file.
  fs::remove(file());
  EXPECT_EQ(load_path_map(), list);

  // A prefix that is not UTF-8 is held in memory only.
  write_file(file(), "{\"mappings\": []}\n");
  list = remember_path_rebase({"/bad\xff", "/q"});
  EXPECT_EQ(list.front().old_prefix, "/bad\xff");
  EXPECT_EQ(read_file(file()), "{\"mappings\": []}\n");
}

TEST_F(VfsPathMapFile, FileVariants) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<PathRebase> pairs;
  };
  // A refused file gives no pairs at all: in "lacking newPrefix" the complete first pair is lost
  // with the second. A record may also be an array, read in field order.
  const std::vector<Case> cases = {
      {"empty list", R"({"mappings": []})", {}},
      {"other members only", R"({"other": [1, {"x": 2}]})", {}},
      {"empty object", "{}", {}},
      {"lacking newPrefix", R"({"mappings": [{"oldPrefix": "/a", "newPrefix": "/b"}, {"oldPrefix": "/c"}]})", {}},
      {"given twice", R"({"mappings": [], "mappings": []})", {}},
      {"not json", R"({"mappings": [)", {}},
      {"any order and extras", R"({"x": 1, "mappings": [{"newPrefix": "/b", "note": 0, "oldPrefix": "/a"}]})", {{"/a", "/b"}}},
      {"positional record", R"({"mappings": [["/a", "/b"]]})", {{"/a", "/b"}}},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    // Without this, the list cached in the previous round would be returned and the new text would
    // not be read.
    reset_path_map_cache();
    EXPECT_EQ(load_path_map(), c.pairs) << c.name;
  }
}

TEST(VfsPathMap, WithoutDataFolderPairsLiveInMemory) {
  set_path_map_data_root(nullptr);
  reset_path_map_cache();
  EXPECT_TRUE(load_path_map().empty());
  auto list = remember_path_rebase({"/a", "/b"});
  EXPECT_EQ(load_path_map(), list);
  reset_path_map_cache();
}

}  // namespace
}  // namespace velmora::vfs
