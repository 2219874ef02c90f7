/*
 * Turns a pack file into an immutable, shared PackFile and reads members from it on request.
 * Opening takes the file's metadata first, tries a process-wide cache, and on a miss reads and
 * checks the header, then the index, before the result is cached. A PackFile holds no descriptor:
 * a member read opens the file again by path and relies on the spans checked at open. Handles are
 * shared, so replacing a cache entry leaves holders of the old pack undisturbed.
 */
#include "vfs/pack.hpp"

#include <algorithm>

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/files.hpp"
#include "vfs/json_text.hpp"
#include "vfs/pack_index.hpp"
#include "vfs/posix_io.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;
namespace {

// Keyed by the path as given, so a relative and an absolute name for one file are cached
// separately. Nothing evicts entries; one is replaced when its path is read again.
struct PackCache {
  std::shared_mutex mutex;
  std::map<fs::path, PackHandle> entries;
};

PackCache& pack_cache() {
  static PackCache cache;
  return cache;
}

// Folds from the highest byte down, so the result doesn't depend on the host's byte order: 02 00
// 00 00 00 00 00 00 gives 2. Needs 8 readable bytes at `p`.
std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Checks the parsed index and fills the member collections.
core::Result<void> check_index(const nlohmann::json& index, const std::string& shown, std::uint64_t file_size,
                               PackFile& pack) {
  const nlohmann::json* version = nullptr;
  if (index.is_object()) {
    auto it = index.find("v");
    if (it != index.end()) version = &*it;
  }
  // The type test comes before the conversion, so 1.0 and "1" are refused. It also ends the check
  // for a non-object index, which the lookup of `files` relies on.
  if (version == nullptr || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
    return core::err(fmt::format("{}: unsupported index version", shown));
  }
  auto files = index.find("files");
  if (files == index.end() || !files->is_array()) {
    return core::err(fmt::format("{}: index has no `files` array", shown));
  }
  for (const auto& entry : *files) {
    const nlohmann::json* p = nullptr;
    if (entry.is_object()) {
      auto it = entry.find("p");
      if (it != entry.end() && it->is_string()) p = &*it;
    }
    if (p == nullptr) return core::err(fmt::format("{}: index entry has no `p`", shown));
    const std::string& member = p->get_ref<const std::string&>();
    auto o = entry.find("o");
    if (o == entry.end() || !o->is_number_unsigned()) {
      return core::err(fmt::format("{}: index entry {} has no `o`", shown, member));
    }
    auto l = entry.find("l");
    if (l == entry.end() || !l->is_number_unsigned()) {
      return core::err(fmt::format("{}: index entry {} has no `l`", shown, member));
    }
    // Components are slashes plus one: a/b/c.wav has 2 slashes and depth 3. Both limits must
    // precede the prefix step below, which makes one view per slash and would be costly for a very
    // deep path.
    if (const auto depth = static_cast<std::size_t>(std::count(member.begin(), member.end(), '/')) + 1;
        depth > kMaxMemberPathDepth) {
      return core::err(fmt::format("{}: member path of {} components is deeper than {}", shown, depth,
                                   kMaxMemberPathDepth));
    }
    if (member.size() > kMaxMemberPathBytes) {
      return core::err(fmt::format("{}: member path of {} bytes is longer than {}", shown, member.size(),
                                   kMaxMemberPathBytes));
    }
    if (!is_canonical_member_path(member)) {
      return core::err(fmt::format("{}: non-canonical member path {}", shown, quoted_form(member)));
    }
    const auto offset = o->get<std::uint64_t>();
    const auto length = l->get<std::uint64_t>();
    std::uint64_t end = 0;
    // Without the overflow test, offset 18446744073709551615 with length 1 would wrap to 0 and
    // pass. An end equal to the file size is accepted. Spans may overlap one another or the
    // header.
    if (__builtin_add_overflow(offset, length, &end) || end > file_size) {
      return core::err(fmt::format("{}: member {} runs past the end of the file", shown, member));
    }
    auto [slot, fresh] = pack.members.emplace(member, MemberSpan{offset, length});
    if (!fresh) return core::err(fmt::format("{}: duplicate member path {}", shown, quoted_form(member)));
    // The prefixes must view the map's key, not `member`: that string dies with the JSON document,
    // while map nodes stay in place as long as the pack lives.
    for (std::string_view dir : member_dir_prefixes(slot->first)) pack.member_dirs.insert(dir);
  }
  return {};
}

// Reads and checks the pack file; `st` is the metadata taken before the cache lookup.
core::Result<PackHandle> read_pack(const fs::path& path, const struct stat& st) {
  const std::string shown = quoted_form(path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kPackHeaderSize) return core::err(fmt::format("{}: too short to be a pack", shown));

  auto file = PosixFile::open_read(path);
  if (!file) return tl::unexpected(file.error());

  char header[kPackHeaderSize];
  if (auto r = file->read_exact_at(header, sizeof header, 0); !r) return tl::unexpected(r.error());
  auto index_len = check_pack_header(std::string_view(header, sizeof header), size, shown);
  if (!index_len) return tl::unexpected(index_len.error());

  std::string text;
  try {
    // The header check has already bounded this length by the cap and by the file size.
    text.resize(static_cast<std::size_t>(*index_len));
  } catch (const std::bad_alloc&) {
    return core::err(fmt::format("{}: cannot allocate {} bytes for the index", shown, *index_len));
  }
  if (auto r = file->read_exact_at(text.data(), text.size(), kPackHeaderSize); !r) {
    return tl::unexpected(r.error());
  }

  auto pack = std::make_shared<PackFile>();
  pack->path = path;
  // Time and size come from the metadata taken before the read. If the file changes in between,
  // the pack carries the old stamp, so the next open sees a mismatch and reads again.
  pack->modified = file_time_of(st);
  pack->size = size;
  if (auto r = check_pack_index(text, size, shown, *pack); !r) return tl::unexpected(r.error());
  return PackHandle(std::move(pack));
}

}  // namespace

core::Result<std::uint64_t> check_pack_header(std::string_view header, std::uint64_t file_size, const std::string& shown) {
  if (file_size < kPackHeaderSize || header.size() < kPackHeaderSize) {
    return core::err(fmt::format("{}: too short to be a pack", shown));
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  if (read_le64(bytes) != read_le64(reinterpret_cast<const unsigned char*>(kPackMagic.data()))) {
    return core::err(fmt::format("{}: bad magic", shown));
  }
  const std::uint64_t index_len = read_le64(bytes + 8);
  // Must come before the sum below, which a length near the 64-bit limit would wrap to a small
  // number.
  if (index_len > kMaxIndexBytes) {
    return core::err(fmt::format("{}: index of {} bytes exceeds the cap", shown, index_len));
  }
  if (kPackHeaderSize + index_len > file_size) {
    return core::err(fmt::format("{}: index runs past the end of the file", shown));
  }
  return index_len;
}

// On failure `pack` may already hold the entries that came before the bad one, so the caller must
// discard it, as read_pack does.
core::Result<void> check_pack_index(std::string_view index_text, std::uint64_t file_size, const std::string& shown,
                                    PackFile& pack) {
  auto index = parse_json_text(index_text, kMaxIndexBytes);
  if (!index) return core::err(fmt::format("{}: index is not JSON: {}", shown, index.error()));
  return check_index(*index, shown, file_size, pack);
}

core::Result<PackHandle> pack_open(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::err(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::err(fmt::format("{} is not a regular file", quoted_form(path)));

  auto& cache = pack_cache();
  {
    // Held for the lookup alone, so a slow pack read doesn't block other opens.
    std::shared_lock lock(cache.mutex);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second->modified == file_time_of(st) &&
        it->second->size == static_cast<std::uint64_t>(st.st_size)) {
      return it->second;
    }
  }
  auto pack = read_pack(path, st);
  // A failed read leaves any older entry in place; it stays unused while its time or size differs
  // from the file's.
  if (!pack) return pack;
  std::unique_lock lock(cache.mutex);
  // Two threads may miss together and both read the file. The later insert wins, and both handles
  // stay valid.
  cache.entries.insert_or_assign(path, *pack);
  return pack;
}

core::Result<std::string> pack_read_member(const PackFile& pack, std::string_view member, std::uint64_t max_bytes) {
  auto it = pack.members.find(std::string(member));
  if (it == pack.members.end()) return core::err(fmt::format("{} not in pack", member));
  const MemberSpan span = it->second;
  if (span.length > max_bytes) {
    return core::err(fmt::format("{} is {} bytes, more than the read cap of {} bytes", member, span.length, max_bytes));
  }
  auto file = PosixFile::open_read(pack.path);
  if (!file) return tl::unexpected(file.error());
  std::string bytes;
  try {
    bytes.resize(static_cast<std::size_t>(span.length));
  } catch (const std::bad_alloc&) {
    return core::err(fmt::format("cannot allocate {} bytes for {}", span.length, member));
  }
  if (auto r = file->read_exact_at(bytes.data(), bytes.size(), span.offset); !r) return tl::unexpected(r.error());
  return bytes;
}

bool is_canonical_member_path(std::string_view text) {
  // A NUL byte would cut the path short wherever it is handed to the system, so it is refused too.
  if (text.empty() || text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos ||
      text.front() == '/' || text.back() == '/') {
    return false;
  }
  // Examines one component per turn. For a//b the second search finds a slash right at `start`, so
  // the part is empty and refused. Names such as "..." pass because dots are compared whole.
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    const auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::vector<std::string_view> member_dir_prefixes(std::string_view member) {
  std::vector<std::string_view> out;
  // In a/b/c.wav the slashes at 1 and 3 give "a" and "a/b"; a path without a slash gives nothing.
  for (auto slash = member.find('/'); slash != std::string_view::npos; slash = member.find('/', slash + 1)) {
    out.push_back(member.substr(0, slash));
  }
  return out;
}

}  // namespace velmora::vfs
