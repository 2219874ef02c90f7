/*
 * Checks path rules, quoting, pack opening, caching and member reads, mostly on pack files written
 * into a temporary folder. Helpers build the bytes either from a list of members or from raw index
 * text, so malformed indexes can be written as well. Because packs are cached by path, size and
 * time, tests that rewrite one path control its modification time to decide whether the cache may
 * answer. Error texts are compared exactly or by prefix, so rewording a message in the pack code
 * means changing it here too.
 */
#include "vfs/pack.hpp"

#include <gtest/gtest.h>

#include "vfs/quoted.hpp"
#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using namespace testing_support;

TEST(VfsQuoted, EscapesQuotesControlsAndBadBytes) {
  EXPECT_EQ(quoted_form("/a/b c.velmora"), "\"/a/b c.velmora\"");
  EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_form("t\tr\rn\n"), "\"t\\tr\\rn\\n\"");
  EXPECT_EQ(quoted_form("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quoted_form("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");
  EXPECT_EQ(quoted_form("x\xff"), "\"x\\xff\"");
}

TEST(VfsPackPaths, CanonicalMemberPathsAndDirPrefixes) {
  struct Case {
    std::string_view path;
    bool canonical;
  };
  // Names that merely start with dots, such as "..c" and "...", are ordinary names. The NUL case
  // needs its explicit length of 3: a plain literal would end at "a" and count as canonical.
  const Case cases[] = {
      {"instrument.json", true}, {"hi/060_C4.wav", true}, {"a.b/..c", true}, {"...", true},
      {"", false},  {"a//b", false}, {"./a", false}, {"a/..", false}, {"/a", false}, {"a/", false},
      {"a\\b", false}, {".", false}, {"..", false}, {"a/./b", false}, {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_member_path(c.path), c.canonical) << c.path;
  EXPECT_EQ(member_dir_prefixes("a/b/c.wav"), (std::vector<std::string_view>{"a", "a/b"}));
  EXPECT_TRUE(member_dir_prefixes("c.wav").empty());
}

TEST(VfsPackOpen, GoodPackReadsBackByteForByte) {
  TempFolder dir;
  std::string big(70000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats (3, 10, 17,
  // ...). It therefore covers NUL, line ends and high bytes, and a read shifted by one byte would
  // not match.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  // The two names that differ only in case must stay separate members, and the empty one must read
  // back as an empty string, not as an error.
  const std::vector<Member> members = {
      {"instrument.json", "{\"type\":\"piano\"}"}, {"hi/060_C4.wav", big}, {"x/y/z.wav", "zz"},
      {"Empty.txt", ""}, {"empty.txt", "lower"},
  };
  const auto path = dir / "Grand.velmora";
  write_file(path, build_pack(members));

  auto pack = pack_open(path);
  ASSERT_TRUE(pack) << pack.error();
  EXPECT_EQ((*pack)->path, path);
  EXPECT_EQ((*pack)->size, fs::file_size(path));
  EXPECT_EQ((*pack)->members.size(), members.size());
  for (const auto& m : members) {
    auto bytes = pack_read_member(**pack, m.path);
    ASSERT_TRUE(bytes) << m.path << ": " << bytes.error();
    EXPECT_EQ(*bytes, m.data) << m.path;
  }
  // x/y/z.wav contributes both x and x/y; the members at the top level contribute nothing.
  EXPECT_EQ((*pack)->member_dirs, (std::set<std::string_view, std::less<>>{"hi", "x", "x/y"}));

  struct Missing {
    std::string_view member;
    std::string_view text;
  };
  // Lookup is by exact key: directories are not members, case matters, and a leading "./" is not
  // stripped.
  const Missing missing[] = {{"x", "x not in pack"}, {"x/y", "x/y not in pack"},
                             {"HI/060_C4.wav", "HI/060_C4.wav not in pack"}, {"./instrument.json", "./instrument.json not in pack"}};
  for (const auto& m : missing) {
    auto r = pack_read_member(**pack, m.member);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), m.text);
  }
  auto capped = pack_read_member(**pack, "hi/060_C4.wav", 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), "hi/060_C4.wav is 70000 bytes, more than the read cap of 1000 bytes");

  // Cache hit: same handle while size and time are unchanged.
  auto again = pack_open(path);
  ASSERT_TRUE(again);
  // Compares addresses, since a second read would build an equal pack at another address.
  EXPECT_EQ(again->get(), pack->get());
}

// "a/a/…/a" with `components` components.
std::string deep_path(std::size_t components) {
  std::string out;
  // The first component has no slash before it, so 3 gives "a/a/a" and 0 gives an empty string.
  for (std::size_t i = 0; i < components; ++i) out += i == 0 ? "a" : "/a";
  return out;
}

TEST(VfsPackOpen, MalformedPacksAreRefusedWithTheirText) {
  TempFolder dir;
  const auto path = dir / "p.velmora";
  const std::string q = quoted_form(path);
  // Completes an index whose raw string stops right after the path's closing quote. The zero
  // offset and length always fit the file, so the path is the one thing that can be refused.
  const std::string entry_tail = ",\"o\":0,\"l\":0}]}";
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;  // message after "<quoted path>"
  };
  // Each case reaches one check, having passed those before it. In "past end" the span ends at 110
  // while the file has 58 bytes. "overflow" would wrap to 0 and look valid. "too many components"
  // has a path of 199999 bytes, which breaks both path limits, so its text also fixes that depth
  // is tested before length; "too long" is a single component and reaches the length test.
  const std::vector<Case> cases = {
      {"15 bytes", std::string("VELMORA1") + std::string(7, '\0'), ": too short to be a pack"},
      {"bad magic", "VELMORA2" + le64(2) + "{}", ": bad magic"},
      {"index over cap", "VELMORA1" + le64(kMaxIndexBytes + 1) + "{}", ": index of 67108865 bytes exceeds the cap"},
      {"index past end", "VELMORA1" + le64(3) + "{}", ": index runs past the end of the file"},
      {"empty index", raw_pack(""), ": index is not JSON: EOF while parsing a value"},
      {"index not json", raw_pack("{\"v\":1,"), ": index is not JSON: "},
      {"too deep", raw_pack(std::string(200, '[') + std::string(200, ']')), ": index is not JSON: recursion limit exceeded"},
      {"version 2", raw_pack(R"({"v":2,"files":[]})"), ": unsupported index version"},
      {"version 1.0", raw_pack(R"({"v":1.0,"files":[]})"), ": unsupported index version"},
      {"version text", raw_pack(R"({"v":"1","files":[]})"), ": unsupported index version"},
      {"no version", raw_pack(R"({"files":[]})"), ": unsupported index version"},
      {"array index", raw_pack(R"([1])"), ": unsupported index version"},
      {"files object", raw_pack(R"({"v":1,"files":{}})"), ": index has no `files` array"},
      {"files missing", raw_pack(R"({"v":1})"), ": index has no `files` array"},
      {"p number", raw_pack(R"({"v":1,"files":[{"p":5,"o":0,"l":0}]})"), ": index entry has no `p`"},
      {"entry not object", raw_pack(R"({"v":1,"files":["a"]})"), ": index entry has no `p`"},
      {"o negative", raw_pack(R"({"v":1,"files":[{"p":"a","o":-1,"l":0}]})"), ": index entry a has no `o`"},
      {"o fraction", raw_pack(R"({"v":1,"files":[{"p":"a","o":1.5,"l":0}]})"), ": index entry a has no `o`"},
      {"l missing", raw_pack(R"({"v":1,"files":[{"p":"a","o":0}]})"), ": index entry a has no `l`"},
      {"empty component", raw_pack(R"({"v":1,"files":[{"p":"a//b")" + entry_tail), ": non-canonical member path \"a//b\""},
      {"dot component", raw_pack(R"({"v":1,"files":[{"p":"./a")" + entry_tail), ": non-canonical member path \"./a\""},
      {"parent component", raw_pack(R"({"v":1,"files":[{"p":"a/..")" + entry_tail), ": non-canonical member path \"a/..\""},
      {"traversal", raw_pack(R"({"v":1,"files":[{"p":"../../etc/passwd")" + entry_tail), ": non-canonical member path \"../../etc/passwd\""},
      {"leading slash", raw_pack(R"({"v":1,"files":[{"p":"/a")" + entry_tail), ": non-canonical member path \"/a\""},
      {"trailing slash", raw_pack(R"({"v":1,"files":[{"p":"a/")" + entry_tail), ": non-canonical member path \"a/\""},
      {"backslash", raw_pack(R"({"v":1,"files":[{"p":"a\\b")" + entry_tail), ": non-canonical member path \"a\\\\b\""},
      {"empty path", raw_pack(R"({"v":1,"files":[{"p":"")" + entry_tail), ": non-canonical member path \"\""},
      {"nul byte", raw_pack(R"({"v":1,"files":[{"p":"a\u0000.wav")" + entry_tail), ": non-canonical member path \"a\\u{0}.wav\""},
      {"past end", raw_pack(R"({"v":1,"files":[{"p":"a","o":100,"l":10}]})"), ": member a runs past the end of the file"},
      {"overflow", raw_pack(R"({"v":1,"files":[{"p":"a","o":18446744073709551615,"l":1}]})"), ": member a runs past the end of the file"},
      {"duplicate", raw_pack(R"({"v":1,"files":[{"p":"a","o":0,"l":1},{"p":"a","o":0,"l":2}]})"), ": duplicate member path \"a\""},
      // 100,000 components in 200 KB: refused before any prefix is built.
      {"too many components", raw_pack(R"({"v":1,"files":[{"p":")" + deep_path(100000) + R"(")" + entry_tail),
       ": member path of 100000 components is deeper than 128"},
      {"too long", raw_pack(R"({"v":1,"files":[{"p":")" + std::string(5000, 'x') + R"(")" + entry_tail),
       ": member path of 5000 bytes is longer than 4096"},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    // The position in the table is added to the time, so no two cases share a stamp on this one
    // path.
    set_mtime(path, 1000 + static_cast<long>(&c - cases.data()));
    SCOPED_TRACE(c.name);
    auto r = pack_open(path);
    ASSERT_FALSE(r) << c.name;
    // A prefix is enough because some texts end with the JSON reader's own message, which these
    // cases don't spell out in full.
    EXPECT_TRUE(r.error().starts_with(q + c.text)) << c.name << ": " << r.error();
  }

  auto folder = pack_open(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), quoted_form(dir.path()) + " is not a regular file");
  // The text here comes from the operating system, so the test asks for failure alone.
  EXPECT_FALSE(pack_open(dir / "missing.velmora"));
}

TEST(VfsPackOpen, BoundaryPacksAreAccepted) {
  TempFolder dir;
  const auto path = dir / "p.velmora";
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t members;
  };
  // An index padded to 64 bytes and one data byte: the file is 81 bytes long.
  const auto padded = [](std::string text) {
    // With 16 header bytes, 64 bytes of index put the data byte at offset 80, the `o` used below.
    // The JSON reader allows the trailing spaces. A text longer than 64 bytes would be cut.
    text.resize(64, ' ');
    return text;
  };
  const std::string index = padded(R"({"v":1,"files":[{"p":"a","o":80,"l":1}]})");
  // These sit right on the limits: a member ending at 80 + 1 = 81, the exact file length, and a
  // path of 128 components. The last case shows that spans may cover the header and that an
  // unknown key in the index is ignored.
  const std::vector<Case> cases = {
      {"index ends the file", raw_pack(R"( {"v":1,"files":[]} )"), 0},
      {"member ends at the file end", raw_pack(index, "Z"), 1},
      {"deepest allowed path", raw_pack(R"({"v":1,"files":[{"p":")" + deep_path(128) + R"(","o":0,"l":0}]})"), 1},
      {"members inside the header", raw_pack(R"({"v":1,"files":[{"p":"m","o":0,"l":8},{"p":"M","o":0,"l":0}],"x":[{}]})"), 2},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    // Needed here because these packs open and are cached; a case with the same size and time as
    // the one before would get the earlier pack back.
    set_mtime(path, 2000 + static_cast<long>(&c - cases.data()));
    auto r = pack_open(path);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)->members.size(), c.members) << c.name;
  }
  // The file still holds the last case of the table, so `m` covers the first 8 bytes of the header
  // and reads back as the magic.
  auto pack = pack_open(path);
  ASSERT_TRUE(pack);
  EXPECT_EQ(*pack_read_member(**pack, "m"), "VELMORA1");
  EXPECT_EQ(*pack_read_member(**pack, "M"), "");

  // One byte past the end is refused.
  write_file(path, raw_pack(padded(R"({"v":1,"files":[{"p":"a","o":80,"l":2}]})"), "Z"));
  // No time is set for this rewrite: the length has changed from the cached pack's 86 bytes to 81,
  // which already forces a new read. The span would end at 82.
  auto past = pack_open(path);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), quoted_form(path) + ": member a runs past the end of the file");
}

TEST(VfsPackOpen, IndexOfExactlyTheCapIsAccepted) {
  TempFolder dir;
  const auto path = dir / "big.velmora";
  std::string index = R"({"v":1,"files":[]})";
  // Pads with spaces to exactly the cap. Both the header check and the JSON reader apply the same
  // limit, so a strict comparison in either would fail this test.
  index.resize(kMaxIndexBytes, ' ');
  write_file(path, raw_pack(index));
  auto r = pack_open(path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE((*r)->members.empty());
}

// Follows one path through successive rewrites while holding on to the earlier handles. The steps
// depend on each other: `reread` must stay alive, as the later member reads use its index against
// a file that no longer matches.
TEST(VfsPackOpen, ChangedPackIsReadAgainAndShortenedPackFailsReads) {
  TempFolder dir;
  const auto path = dir / "p.velmora";
  write_file(path, build_pack({{"a.wav", "AAAA"}}));
  set_mtime(path, 5000);
  auto first = pack_open(path);
  ASSERT_TRUE(first);

  // Same size and time: still served from the cache although the bytes differ.
  auto same_size = build_pack({{"b.wav", "BBBB"}});
  // The premise of the next step: with another length the cache would miss and the test would
  // prove nothing about equal stamps.
  ASSERT_EQ(same_size.size(), fs::file_size(path));
  write_file(path, same_size);
  set_mtime(path, 5000);
  auto cached = pack_open(path);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), first->get());

  // A new time makes the next open read it again.
  set_mtime(path, 5001);
  auto reread = pack_open(path);
  ASSERT_TRUE(reread);
  EXPECT_NE(reread->get(), first->get());
  EXPECT_EQ((*reread)->members.count("b.wav"), 1u);

  // Became invalid: fails although a valid entry is cached.
  write_file(path, "VELMORA1" + le64(1) + "x");
  set_mtime(path, 5002);
  auto broken = pack_open(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(quoted_form(path) + ": index is not JSON: ")) << broken.error();

  // Reads trust the old index; a shortened file ends early.
  auto shortened = pack_read_member(**reread, "b.wav");
  ASSERT_FALSE(shortened);
  EXPECT_EQ(shortened.error(), "unexpected end of file");

  // Replaced by a FIFO: the read fails at once instead of waiting for a writer.
  fs::remove(path);
  // The old pack is read by path, so it meets whatever now stands there. The refusal comes from
  // opening the file, as pack_read_member makes no check of its own on the file type.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = pack_read_member(**reread, "b.wav");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), quoted_form(path) + " is not a regular file");
}

// The fuzz corpus seeds: packs named good_* open, bad_* are refused.
TEST(VfsPackOpen, FuzzSeedsOpenAsNamed) {
  TempFolder dir;
  int seen = 0;
  for (const auto& seed : fs::directory_iterator(fs::path(VELMORA_TESTDATA_DIR) / "fuzz/pack_index")) {
    // The copies have distinct names, so no seed can be answered from another's cache entry.
    const auto copy = dir / (seed.path().filename().native() + ".velmora");
    fs::copy_file(seed.path(), copy);
    const bool good = seed.path().filename().native().starts_with("good_");
    // A seed whose name lacks the good_ prefix is expected to fail, whatever else it is called.
    EXPECT_EQ(pack_open(copy).has_value(), good) << seed.path();
    ++seen;
  }
  // Keeps the test from passing on an empty seed folder, where the loop would check nothing.
  EXPECT_GE(seen, 4);
}

}  // namespace
}  // namespace velmora::vfs
