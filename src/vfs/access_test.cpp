/*
 * Checks pack-aware access against real temporary folders, with packs made by build_pack and
 * written beside loose files. PackedInstrument is the common setup for the listing and resolving
 * tests; the tests of pack choice and broken packs build their own folders and read the captured
 * log to count warnings. Since the folder cache depends on a folder's modification time, the
 * caching steps set that time explicitly after changing the folder, and the order of write, set
 * time and query matters.
 */
#include "vfs/access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "vfs/posix_io.hpp"
#include "vfs/quoted.hpp"
#include "vfs/test_support.hpp"

namespace velmora::vfs {
namespace {

using namespace testing_support;

// Reports a failed listing and returns an empty one, so the caller's comparison fails too instead
// of dereferencing an error.
std::vector<VfsDirEntry> listing(const fs::path& folder) {
  auto r = vfs_read_dir(folder);
  EXPECT_TRUE(r) << folder << ": " << (r ? "" : r.error());
  return r ? *r : std::vector<VfsDirEntry>{};
}

// The flags follow the member order of VfsDirEntry: is_dir, is_file, is_symlink.
VfsDirEntry file_entry(const fs::path& p) { return {p, false, true, false}; }
VfsDirEntry dir_entry(const fs::path& p) { return {p, true, false, false}; }
VfsDirEntry link_entry(const fs::path& p) { return {p, false, false, true}; }

TEST(VfsAccess, PackFileNames) {
  struct Case {
    std::string_view path;
    bool pack;
  };
  // ".velmora" is a bare name without an extension, and "a.velmoraa" and "a.velmor" miss the
  // required seven letters by one on either side. In "a.b.velmora" only the part after the last
  // dot counts.
  const Case cases[] = {{"a/Grand.velmora", true}, {"X.VelMora", true}, {".velmora", false}, {"a.velmoraa", false},
                        {"a.velmor", false},       {"a/..", false},     {"", false},         {"a.b.velmora", true}};
  for (const auto& c : cases) EXPECT_EQ(is_pack_file_name(c.path), c.pack) << c.path;
}

TEST(VfsAccess, MemberRelPath) {
  EXPECT_EQ(member_rel_path("hi/060_C4.wav"), std::optional<std::string>("hi/060_C4.wav"));
  // Dots are kept as they are, not resolved, so this text cannot match the member "a/b".
  EXPECT_EQ(member_rel_path("a/./b"), std::optional<std::string>("a/./b"));
  EXPECT_EQ(member_rel_path("a/../b"), std::optional<std::string>("a/../b"));
  EXPECT_EQ(member_rel_path(""), std::nullopt);
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(member_rel_path("a/\xff"), std::nullopt);
}

// An instrument folder "Grand" whose pack holds the sidecars and samples, with a loose
// samples.json and a loose link beside it.
struct PackedInstrument {
  TempFolder root;
  // Initialised from `root`, so it has to be declared after it.
  fs::path folder = root / "Grand";
  PackedInstrument() {
    // Named after its folder, so it is picked without a search. The two members under a/b/c lie on
    // either side of the search depth: x.wav in c is reached from four folders, x.wav in d would
    // need a fifth.
    write_file(folder / "Grand.velmora",
               build_pack({{"instrument.json", "{\"packed\":true}"},
                           {"samples.json", "packed"},
                           {"060_C4.wav", "RIFFc4"},
                           {"Zed.wav", "Z"},
                           {"hi/060_C4.wav", "RIFFhi"},
                           {"hi/deep/x.wav", "x"},
                           {"a/b/c/x.wav", "abc"},
                           {"a/b/c/d/x.wav", "abcd"}}));
    // Same name as a packed member but different bytes, which shows which of the two is served.
    write_file(folder / "samples.json", "loose");
    // The target does not exist, so the link shows up only if it is examined without being
    // followed.
    fs::create_symlink("/nonexistent", folder / "link.wav");
  }
};

TEST(VfsAccess, MergedListingHidesThePackAndPrefersLooseFiles) {
  PackedInstrument inst;
  const auto& f = inst.folder;
  // Byte order puts digits before capitals and capitals before small letters, hence "Zed.wav"
  // ahead of "a". Grand.velmora is absent, and samples.json appears once.
  EXPECT_EQ(listing(f), (std::vector<VfsDirEntry>{file_entry(f / "060_C4.wav"), file_entry(f / "Zed.wav"),
                                                  dir_entry(f / "a"), dir_entry(f / "hi"),
                                                  file_entry(f / "instrument.json"), link_entry(f / "link.wav"),
                                                  file_entry(f / "samples.json")}));
  // There is no hi folder on disk: opening it fails, but the pack contributes and the error is
  // dropped.
  EXPECT_EQ(listing(f / "hi"), (std::vector<VfsDirEntry>{file_entry(f / "hi/060_C4.wav"), dir_entry(f / "hi/deep")}));
  EXPECT_EQ(listing(f / "hi/deep"), (std::vector<VfsDirEntry>{file_entry(f / "hi/deep/x.wav")}));

  // The pack in Grand is found, yet it has no such member directory, so the error from opening the
  // folder comes through.
  auto nowhere = vfs_read_dir(f / "nothing");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "No such file or directory");
  // A member file is not a member directory, so it contributes no children and the listing fails.
  auto not_a_dir = vfs_read_dir(f / "060_C4.wav");
  EXPECT_FALSE(not_a_dir);
}

// The listing tells where each entry lies: a member path for what only the pack holds, and it is
// the member that resolving the entry's path finds.
TEST(VfsAccess, ListingNamesThePackMembersItMerged) {
  PackedInstrument inst;
  const auto& f = inst.folder;
  for (const fs::path& folder : {f, f / "hi"}) {
    auto listed = vfs_list_dir(folder);
    ASSERT_TRUE(listed) << folder;
    EXPECT_EQ(listed->entries, listing(folder)) << folder;
    ASSERT_EQ(listed->members.size(), listed->entries.size());
    ASSERT_TRUE(listed->pack);
    EXPECT_EQ(listed->pack->path, f / "Grand.velmora");
    for (std::size_t i = 0; i < listed->entries.size(); ++i) {
      const auto target = vfs_resolve(listed->entries[i].path);
      // Compares two separate routes to the same answer: the listing's merge and a fresh resolve
      // of the entry's path.
      EXPECT_EQ(listed->members[i], target.in_pack() ? target.member : std::string()) << listed->entries[i].path;
    }
  }
  // The two empty strings belong to link.wav and samples.json, which are on disk.
  EXPECT_EQ(vfs_list_dir(f)->members,
            (std::vector<std::string>{"060_C4.wav", "Zed.wav", "a", "hi", "instrument.json", "", ""}));
  // Members carry their full path inside the pack, although the entries were found relative to
  // "hi".
  EXPECT_EQ(vfs_list_dir(f / "hi")->members, (std::vector<std::string>{"hi/060_C4.wav", "hi/deep"}));

  TempFolder plain;
  write_file(plain / "x.wav", "x");
  auto listed = vfs_list_dir(plain.path());
  ASSERT_TRUE(listed);
  // Without a contributing pack the handle stays empty, while `members` still has one empty string
  // per entry.
  EXPECT_FALSE(listed->pack);
  EXPECT_EQ(listed->members, (std::vector<std::string>{""}));
}

// Where the file system does not report an entry's type, the entry itself is asked, without
// following a link; a reported type is taken as it is.
TEST(VfsAccess, ListedEntryKindWithAndWithoutTheListingsType) {
  TempFolder dir;
  write_file(dir / "file.wav", "a");
  fs::create_directory(dir / "folder");
  // Points to a folder, so following it would wrongly give Dir in the DT_UNKNOWN case.
  fs::create_directory_symlink(dir / "folder", dir / "link");
  // listed_entry_kind takes the folder's descriptor along with the entry, so the bare names below
  // can be looked up in it.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    unsigned char type;
    ListedKind kind;
  };
  // Neither gone.wav nor fifo exists. With DT_UNKNOWN the lookup therefore gives Gone, whereas
  // DT_REG gives File for the same name, which shows that a reported type is not checked on disk.
  // The fifo case shows that whatever is neither folder nor link counts as File.
  const Case cases[] = {
      {"file.wav", DT_UNKNOWN, ListedKind::File}, {"folder", DT_UNKNOWN, ListedKind::Dir},
      {"link", DT_UNKNOWN, ListedKind::Symlink},  {"gone.wav", DT_UNKNOWN, ListedKind::Gone},
      {"gone.wav", DT_REG, ListedKind::File},     {"fifo", DT_FIFO, ListedKind::File},
      {"link", DT_LNK, ListedKind::Symlink},      {"folder", DT_DIR, ListedKind::Dir},
  };
  for (const auto& c : cases) {
    dirent entry{};
    entry.d_type = c.type;
    // snprintf limits the copy to the size of d_name and ends it with a zero byte.
    std::snprintf(entry.d_name, sizeof entry.d_name, "%s", c.name);
    EXPECT_EQ(listed_entry_kind(fd, entry), c.kind) << c.name << " type " << int(c.type);
  }
  ::close(fd);
}

TEST(VfsAccess, ResolveReadMeasureAndDirTests) {
  PackedInstrument inst;
  const auto& f = inst.folder;

  struct ReadCase {
    fs::path path;
    std::string bytes;
  };
  // Covers a loose file hiding a packed one, a top-level member, nested members, the deepest
  // folder still within reach and a doubled slash, which is trimmed while the path is split.
  const ReadCase reads[] = {
      {f / "samples.json", "loose"},      {f / "instrument.json", "{\"packed\":true}"},
      {f / "hi/060_C4.wav", "RIFFhi"},    {f / "a/b/c/x.wav", "abc"},
      {f / "hi//060_C4.wav", "RIFFhi"},
  };
  for (const auto& c : reads) {
    auto bytes = vfs_read(c.path);
    ASSERT_TRUE(bytes) << c.path << ": " << bytes.error();
    EXPECT_EQ(*bytes, c.bytes) << c.path;
    auto len = vfs_file_len(c.path);
    ASSERT_TRUE(len) << c.path;
    // Length and content come from separate calls and must agree, for loose files as for members.
    EXPECT_EQ(*len, c.bytes.size()) << c.path;
  }

  struct Failing {
    fs::path path;
    std::string text;
  };
  // In order: a member directory, which resolves but has no bytes; a file one folder too deep; a
  // path with ".." that is matched literally; a wrong letter case; and a file beside Grand, since
  // the search goes up through parents and never down into a neighbouring folder.
  const Failing failing[] = {
      {f / "hi", "hi not in pack"},
      {f / "a/b/c/d/x.wav", quoted_form(f / "a/b/c/d/x.wav") + " not found"},
      {f / "hi/../instrument.json", quoted_form(f / "hi/../instrument.json") + " not found"},
      {f / "HI/060_C4.wav", quoted_form(f / "HI/060_C4.wav") + " not found"},
      {inst.root / "loose.wav", quoted_form(inst.root / "loose.wav") + " not found"},
  };
  for (const auto& c : failing) {
    auto r = vfs_read(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.text);
    auto len = vfs_file_len(c.path);
    ASSERT_FALSE(len) << c.path;
    EXPECT_EQ(len.error(), c.text);
  }
  // The loose file has 5 bytes, more than the limit of 2, so it is refused rather than cut short.
  auto capped = vfs_read(f / "samples.json", 2);
  EXPECT_FALSE(capped);

  EXPECT_TRUE(vfs_resolve(f / "samples.json").on_disk());
  auto packed = vfs_resolve(f / "hi/deep/x.wav");
  ASSERT_TRUE(packed.in_pack());
  EXPECT_EQ(packed.member, "hi/deep/x.wav");
  EXPECT_EQ(packed.pack->path, f / "Grand.velmora");
  // The folders tried are d, c, b and a; Grand, which holds the pack, would be the fifth.
  EXPECT_TRUE(vfs_resolve(f / "a/b/c/d/x.wav").not_found());

  struct DirCase {
    fs::path path;
    bool is_dir;
  };
  // a/b/c/d is still found although its file is not: the search for it starts in its parent c,
  // which makes Grand the fourth folder.
  const DirCase dirs[] = {{f, true},           {f / "hi", true},          {f / "hi/deep", true}, {f / "a/b/c", true},
                          {f / "a/b/c/d", true}, {f / "hi/060_C4.wav", false}, {f / "link.wav", false},
                          {f / "nothing", false}};
  for (const auto& c : dirs) EXPECT_EQ(vfs_is_dir(c.path), c.is_dir) << c.path;

  // The link leads to a folder with a working pack, yet both calls look at the link itself and
  // turn it down.
  fs::create_directory_symlink(f, inst.root / "alias");
  EXPECT_FALSE(vfs_is_dir(inst.root / "alias"));
  EXPECT_EQ(pack_for_folder(inst.root / "alias"), nullptr);
}

TEST(VfsAccess, BackingPackChoice) {
  TempFolder root;
  auto& logs = CapturedLogs::get();

  const auto single = root / "Single";
  // The name differs from the folder's and the extension is in capitals, so this pack is found by
  // the search for a single candidate.
  write_file(single / "other.VELMORA", build_pack({{"a.wav", "A"}}));
  auto pack = pack_for_folder(single);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->path, single / "other.VELMORA");

  const auto ambiguous = root / "Amb";
  write_file(ambiguous / "x.velmora", build_pack({{"x.wav", "X"}}));
  write_file(ambiguous / "y.velmora", build_pack({{"y.wav", "Y"}}));
  // A folder with a pack's extension is not counted; the warning below still speaks of 2 files.
  fs::create_directory(ambiguous / "dir.velmora");
  // Fixes the cache key after the last change to the folder, so that the same time can be restored
  // further down.
  set_mtime(ambiguous, 7000);
  // The first call searches and warns; later ones take the remembered "none" from the cache.
  // Together they may leave only one log line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pack_for_folder(ambiguous), nullptr);
    EXPECT_TRUE(vfs_resolve(ambiguous / "x.wav").not_found());
  }
  const std::string expected = quoted_form(ambiguous) +
                               " holds 2 .velmora files and none is named Amb.velmora \u2014 none of them is used";
  auto lines = logs.matching(quoted_form(ambiguous) + " holds");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[pack] " + expected);
  EXPECT_EQ(lines[0].target, "velmora::vfs");
  EXPECT_EQ(lines[0].level, core::log::Level::Warn);

  // A pack named after the folder counts at once, although the folder search is cached.
  write_file(ambiguous / "Amb.velmora", build_pack({{"named.wav", "N"}}));
  // With the old time restored the cached "none" still matches, so the pack can only be found by
  // the check that precedes the cache.
  set_mtime(ambiguous, 7000);
  pack = pack_for_folder(ambiguous);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->path, ambiguous / "Amb.velmora");

  // The search is cached per last-write time and redone when it changes.
  const auto cached = root / "Cached";
  write_file(cached / "one.velmora", build_pack({{"one.wav", "1"}}));
  set_mtime(cached, 8000);
  ASSERT_NE(pack_for_folder(cached), nullptr);
  fs::rename(cached / "one.velmora", cached / "two.velmora");
  // Hides the rename from the cache: the time is again 8000, so the entry pointing to one.velmora
  // is used.
  set_mtime(cached, 8000);
  EXPECT_EQ(pack_for_folder(cached), nullptr);  // the remembered path is gone
  // One step in time is enough to outdate the entry; the new search finds two.velmora.
  set_mtime(cached, 8001);
  pack = pack_for_folder(cached);
  ASSERT_NE(pack, nullptr);
  EXPECT_EQ(pack->path, cached / "two.velmora");

  // The counter belongs to the whole process, so the test compares with its earlier value and not
  // with a fixed number.
  const auto before = pack_generation();
  clear_pack_folder_cache();
  EXPECT_EQ(pack_generation(), before + 1);
}

TEST(VfsAccess, BrokenPackWarnsOnceAndFolderActsUnpacked) {
  TempFolder root;
  auto& logs = CapturedLogs::get();
  const auto folder = root / "Broken";
  // Eight bytes only, which pack_open refuses as too short.
  write_file(folder / "Broken.velmora", "VELMORA1");
  write_file(folder / "060_C4.wav", "loose");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pack_for_folder(folder), nullptr);
    // The broken pack file stays hidden from the listing, and the loose sample is still there.
    EXPECT_EQ(listing(folder), (std::vector<VfsDirEntry>{file_entry(folder / "060_C4.wav")}));
    EXPECT_TRUE(vfs_resolve(folder / "x.wav").not_found());
  }
  const auto pack_path = folder / "Broken.velmora";
  auto lines = logs.matching(quoted_form(pack_path) + " is not a readable pack");
  // Each round tries the pack through three different calls, yet the warning is keyed by the
  // pack's path and appears once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "[pack] " + quoted_form(pack_path) + " is not a readable pack (" + quoted_form(pack_path) +
                                  ": too short to be a pack) \u2014 ignoring it");
}

}  // namespace
}  // namespace velmora::vfs
