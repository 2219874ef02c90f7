/*
 * Checks the sample map from end to end: sorting entries against real files, the status given for
 * each kind of bad input, the exact text written, healing, and the refusal to replace a read-only
 * map. Each test that touches the disk builds its own temporary folder, apart from the last, which
 * reads stored seed files whose name prefix states the expected outcome.
 */
#include "vfs/filemap.hpp"

#include <gtest/gtest.h>

#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using namespace testing_support;

TEST(VfsFilemap, EntriesSortIntoKeptMissingAndInvalid) {
  TempFolder dir;
  const std::string wav = (dir / "lib/a.wav").native();
  const std::string ncw = (dir / "lib/B.NCW").native();
  const std::string txt = (dir / "lib/notes.txt").native();
  write_file(wav, "RIFF");
  write_file(ncw, "ncw");
  write_file(txt, "text");
  // A directory with an audio extension passes the name check and fails only the regular-file
  // check, so 066_Fs4 belongs in missing.
  fs::create_directories(dir / "lib/folder.wav");

  // Each entry isolates one rule. "60_C4" points at an existing file, so only its name can make it
  // invalid; "068_Gs4" keeps its NUL through the explicit length of 7 and still ends in ".wav", so
  // it gets past the extension check and fails at the disk.
  nlohmann::json object = {
      {"_comment", "free text"},
      {"_060_C4", 5},
      {"060_C4", wav},
      {"065_F4", ncw},
      {"061_Cs4", (dir / "lib/gone.wav").native()},
      {"062_D4", "lib/a.wav"},
      {"063_Ds4", 5},
      {"064_E4", txt},
      {"60_C4", wav},
      {"066_Fs4", (dir / "lib/folder.wav").native()},
      {"067_G4", "C:\\Samples\\a.wav"},
      {"068_Gs4", wav + std::string("\0/x.wav", 7)},
      {"S3X", wav},
      {"pedalUp_rr2", "/nowhere/p.FLAC"},
  };
  // Lists are in name order, and the two keys beginning with "_" appear in none of them.
  const FilemapParse expected{
      {{"060_C4", wav}, {"065_F4", ncw}, {"S3X", wav}},
      {"061_Cs4", "062_D4", "066_Fs4", "067_G4", "068_Gs4", "pedalUp_rr2"},
      {"063_Ds4", "064_E4", "60_C4"},
  };
  const auto parsed = parse_filemap(object);
  EXPECT_EQ(parsed.kept, expected.kept);
  EXPECT_EQ(parsed.missing, expected.missing);
  EXPECT_EQ(parsed.invalid, expected.invalid);
  EXPECT_EQ(parse_filemap(nlohmann::json::array({1, 2})), FilemapParse{});
}

TEST(VfsFilemap, ReadingGivesNoneForEveryProblem) {
  TempFolder dir;
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    FilemapFile::Status status;
  };
  // Case names double as folder names. The 300 nested arrays are well formed, so only the reader's
  // nesting limit can refuse them.
  const Case cases[] = {
      {"no file", std::nullopt, FilemapFile::Status::Unreadable},
      {"not json", "{\"060_C4\": ", FilemapFile::Status::NotJson},
      {"too deep", std::string(300, '[') + std::string(300, ']'), FilemapFile::Status::NotJson},
      {"array", "[]", FilemapFile::Status::NotObject},
      {"object", " {\"060_C4\": \"/x.wav\"} \n", FilemapFile::Status::Ok},
  };
  for (const auto& c : cases) {
    const auto folder = dir / c.name;
    fs::create_directories(folder);
    if (c.text) write_file(folder / "filemap.json", *c.text);
    EXPECT_EQ(read_filemap_file(folder).status, c.status) << c.name;
    EXPECT_EQ(read_filemap_text(folder).has_value(), c.status == FilemapFile::Status::Ok) << c.name;
  }
  EXPECT_EQ(*read_filemap_text(dir / "object"), (nlohmann::json{{"060_C4", "/x.wav"}}));
  // Text after a complete object is refused, not ignored.
  EXPECT_EQ(parse_filemap_text("{\"a\": 1} x").status, FilemapFile::Status::NotJson);
}

TEST(VfsFilemap, WriteLayoutAtomicReplaceAndHealing) {
  TempFolder dir;
  nlohmann::json object = nlohmann::json::object();
  object["b"] = "C:\\S\\b.wav";
  object["a"] = "/x/\"a\".wav";
  // "b" was added first, yet "a" is written first; quotes and backslashes inside the values come
  // out escaped.
  EXPECT_EQ(filemap_text(object), "{\n  \"a\": \"/x/\\\"a\\\".wav\",\n  \"b\": \"C:\\\\S\\\\b.wav\"\n}\n");
  EXPECT_EQ(filemap_text(nlohmann::json::object()), "{}\n");

  ASSERT_TRUE(write_filemap(dir.path(), object));
  EXPECT_EQ(read_file(dir / "filemap.json"), filemap_text(object));
  EXPECT_FALSE(fs::exists(dir / "filemap.json.tmp"));

  // "b" covers replacing a member and "c" adding one. The byte 0xFF cannot occur in UTF-8, so it
  // is expected back as EF BF BD, the encoding of U+FFFD.
  HealedMap healed = {{"b", "/new/b.wav"}, {"c", std::string("/new/\xff.wav")}};
  apply_healed_paths(object, healed);
  EXPECT_EQ(object["b"], "/new/b.wav");
  EXPECT_EQ(object["c"], "/new/\xef\xbf\xbd.wav");
  nlohmann::json not_object = 5;
  apply_healed_paths(not_object, healed);
  EXPECT_EQ(not_object, 5);

  // A map without write permission is left as it was.
  const std::string before = read_file(dir / "filemap.json");
  // The refusal rests on the mode bit, not on a trial write, so it also holds for a user who could
  // write regardless.
  fs::permissions(dir / "filemap.json", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The object was healed since the last write and differs from the file, so unchanged contents
  // below prove that nothing was written.
  auto refused = write_filemap(dir.path(), object);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied");
  EXPECT_EQ(read_file(dir / "filemap.json"), before);
}

// The fuzz corpus seeds: maps named ok_* are objects, bad_* are refused.
TEST(VfsFilemap, FuzzSeedsReadAsNamed) {
  int seen = 0;
  for (const auto& seed : fs::directory_iterator(fs::path(VELMORA_TESTDATA_DIR) / "fuzz/filemap")) {
    const bool ok = seed.path().filename().native().starts_with("ok_");
    EXPECT_EQ(parse_filemap_text(read_file(seed.path())).status == FilemapFile::Status::Ok, ok) << seed.path();
    ++seen;
  }
  // The loop would pass without checking anything in an empty folder, so a minimum count is
  // required.
  EXPECT_GE(seen, 2);
}

}  // namespace
}  // namespace velmora::vfs
