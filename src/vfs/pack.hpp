#pragma once
// Pack files: one file `<folder>.velmora` that holds the files of an instrument folder as members.
//
// Layout (little-endian): the 8 bytes "VELMORA1", the index length h (u64, at most 64 MiB), h bytes
// of UTF-8 JSON index {"v": 1, "files": [{"p": path, "o": offset, "l": length}, ...]}, then raw
// member data anywhere in the file, located only by the index. Nothing in the program writes packs.
//
// `pack_open` checks the whole index and keeps the opened pack in a process-wide cache keyed by
// path, reused while the file's size and last-write time are unchanged. A `PackFile` never changes
// once built and is shared by every holder. All functions may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::vfs {

/// The first 8 bytes of every pack.
inline constexpr std::string_view kPackMagic = "VELMORA1";
/// Header: magic and index length.
inline constexpr std::uint64_t kPackHeaderSize = 16;
/// Largest index accepted, in bytes.
inline constexpr std::uint64_t kMaxIndexBytes = 67108864;
/// Default cap of whole-file and whole-member reads (sidecars, credits and the like). Audio is
/// read through streams, never whole.
inline constexpr std::uint64_t kDefaultReadCap = std::uint64_t{256} << 20;

/// Last-write time as the file system reports it, in nanoseconds since the Unix epoch.
using FileTime = std::chrono::nanoseconds;

struct MemberSpan {
  std::uint64_t offset = 0;  ///< absolute byte offset in the pack file
  std::uint64_t length = 0;  ///< bytes
  bool operator==(const MemberSpan&) const = default;
};

struct PackFile {
  std::filesystem::path path;  ///< exactly as passed to `pack_open`
  FileTime modified{0};        ///< last-write time when opened
  std::uint64_t size = 0;      ///< file length when opened
  std::map<std::string, MemberSpan> members;  ///< member path → span, byte order of the path
  /// Every directory prefix of a member path, as views into the keys of `members` (so the set
  /// takes memory linear in the index, however deep the paths).
  std::set<std::string_view, std::less<>> member_dirs;

  PackFile() = default;
  PackFile(const PackFile&) = delete;  // `member_dirs` points into `members`
  PackFile& operator=(const PackFile&) = delete;
};

using PackHandle = std::shared_ptr<const PackFile>;

/// Opens and checks a pack, or returns the cached one while the file's size and last-write time are
/// unchanged. Errors name the pack in quoted form ("\"/x/a.velmora\": bad magic"); operating-system
/// failures of the metadata query, open and read pass through as their text.
core::Result<PackHandle> pack_open(const std::filesystem::path& path);

/// Reads one member (exact key of `members`) into memory. "{member} not in pack" when absent
/// (member directories are not members). A member longer than `max_bytes` is refused before any
/// allocation; a pack that became shorter gives "unexpected end of file".
core::Result<std::string> pack_read_member(const PackFile& pack, std::string_view member,
                                           std::uint64_t max_bytes = kDefaultReadCap);

/// Longest member path, and most components in one, that an index may hold.
inline constexpr std::size_t kMaxMemberPathBytes = 4096;
inline constexpr std::size_t kMaxMemberPathDepth = 128;

/// Non-empty, no backslash and no NUL byte, no leading or trailing "/", and every "/"-separated
/// component is non-empty and neither "." nor "..".
bool is_canonical_member_path(std::string_view text);

/// The directory prefixes of a member path, shortest first: a/b/c.wav → {a, a/b}; views into
/// `member`.
std::vector<std::string_view> member_dir_prefixes(std::string_view member);

}  // namespace velmora::vfs
