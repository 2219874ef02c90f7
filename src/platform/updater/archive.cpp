/*
 * Unpacks a tar stream in one forward pass, inflating it on the way when it is gzip data.
 * Unpacker::run reads a header block from Source, collects long names from extended headers and
 * hands each real entry to write_entry, which creates it relative to folder descriptors that start
 * at root_. The source cannot go back, so each entry's data and padding must be used up before the
 * next header is read. Symbolic links are checked twice: by their text before they are created,
 * and on disk once all entries are in place.
 */
#include "platform/updater/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"

namespace velmora::platform::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kBlock = 512;

// The archive's bytes, inflated on the fly when they are gzip data.
class Source {
 public:
  // Keeps only a view, so the archive's bytes must outlive this object. The two leading bytes 1f
  // 8b select gzip; other data is passed through unchanged.
  explicit Source(std::string_view bytes) : in_(bytes) {
    gzip_ = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
            static_cast<unsigned char>(bytes[1]) == 0x8b;
    if (gzip_) {
      // Zeroed allocator fields make zlib use its default allocator.
      std::memset(&z_, 0, sizeof z_);
      // 15 is the largest window size, and adding 16 makes zlib accept only the gzip wrapper.
      z_ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data()));
      // zlib counts input in a 32-bit field, so large archives are handed over in pieces of at
      // most 1 GiB. `fed_` is the offset of the first byte not yet handed over.
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size(), 1u << 30));
      fed_ = z_.avail_in;
    }
  }
  ~Source() {
    if (gzip_ && z_ok_) inflateEnd(&z_);
  }
  // zlib's internal state belongs to this one z_stream; a copy would end the same state twice.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  /// Fills `out` with up to `n` bytes; returns how many (fewer only at the end of the data).
  core::Result<std::size_t> read(char* out, std::size_t n) {
    if (!gzip_) {
      std::size_t k = std::min(n, in_.size() - pos_);
      std::memcpy(out, in_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // The constructor cannot return an error, so a failed zlib setup is reported on the first
    // read.
    if (!z_ok_) return core::err("the update archive could not be decompressed");
    std::size_t got = 0;
    while (got < n && !ended_) {
      // New input is given only after zlib has used up the last piece. An archive of 2.5 GiB is
      // fed as 1, 1 and 0.5 GiB.
      if (z_.avail_in == 0 && fed_ < in_.size()) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in_.data() + fed_));
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size() - fed_, 1u << 30));
        fed_ += z_.avail_in;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out + got);
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n - got, 1u << 30));
      const uInt before = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // Counted before the return code is looked at, because the call that ends a member can also
      // deliver bytes.
      got += before - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow.
        if (z_.avail_in == 0 && fed_ >= in_.size()) ended_ = true;
        else if (inflateReset(&z_) != Z_OK) return core::err("the update archive is not valid gzip data");
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && fed_ >= in_.size()) {
        // Z_BUF_ERROR means that no progress was possible. With all input handed over the data is
        // cut short; otherwise the loop goes round again with more input.
        return core::err("the update archive ends in the middle of its compressed data");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return core::err("the update archive is not valid gzip data");
      }
    }
    return got;
  }

  // Tells three cases apart: true for all `n` bytes, false for a clean end before the first byte,
  // and an error for a partial read. `n` must not be zero, since that would look like the end of
  // the data; the callers skip the call then.
  core::Result<bool> read_exact(char* out, std::size_t n) {
    auto got = read(out, n);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return false;
    if (*got != n) return core::err("the update archive ends in the middle of an entry");
    return true;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  bool gzip_ = false;
  z_stream z_{};
  bool z_ok_ = false;
  bool ended_ = false;
  std::size_t fed_ = 0;
};

// Sole owner of a file descriptor, with -1 for none. The move operations rule out copying, so a
// descriptor is not closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A tar field that fills its whole width has no closing NUL, so the scan is bounded by `n` as
// well.
std::string field(const char* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// Reads a header number in octal or base-256 form, and returns nothing when it is malformed or too
// large. The octal text "0000644" gives 6*64 + 4*8 + 4 = 420.
std::optional<std::uint64_t> parse_numeric(const char* p, std::size_t n) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {
    // Base-256: big-endian, the first byte's top bit marks the form.
    std::uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (std::size_t i = 1; i < n; ++i) {
      // The next shift by 8 would push set bits out of the 64-bit value.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Below this bound there is room for the three bits of another octal digit.
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
    any = true;
  }
  // Only spaces and NULs may follow the digits, so "12x" and "8" are refused.
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
  // A blank field counts as zero, not as an error.
  if (!any) return std::uint64_t{0};
  return v;
}

// The sum runs over all 512 bytes as unsigned values, with the eight checksum bytes counted as
// spaces (8*32 = 256). A block holding nothing else but the name "a" sums to 97 + 256 = 353,
// stored as octal 541.
bool checksum_ok(const std::array<char, kBlock>& h) {
  auto stored = parse_numeric(h.data() + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(h[i]);
  return sum == *stored;
}

/// Splits an entry name into its components, refusing the unsafe ones. "./" prefixes and empty
/// components are dropped; an empty result means the folder itself.
core::Result<std::vector<std::string>> safe_components(const std::string& name) {
  // A name from a pax record is cut by length and can contain a NUL, at which the C calls further
  // on would end it early.
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
    return core::err(fmt::format("the update archive has an entry with a forbidden character: {}", name));
  if (name.starts_with('/')) return core::err(fmt::format("the update archive has an absolute entry: {}", name));
  std::vector<std::string> out;
  std::size_t i = 0;
  // The bound includes size() so that a trailing slash yields one last empty part, which is
  // dropped. "./a//b/" becomes {a, b}, while "a/../b" is refused although it would stay inside.
  while (i <= name.size()) {
    auto slash = name.find('/', i);
    std::string part = name.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (part == "..") return core::err(fmt::format("the update archive has an entry outside its folder: {}", name));
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return out;
}

/// True when a relative link target, seen from the link's folder `base`, stays inside the root.
bool link_stays_inside(const std::vector<std::string>& base, const std::string& target) {
  if (target.empty() || target.starts_with('/')) return false;
  // Walks the target by its text alone, starting with the link's own folder. From {a, b} the
  // target "../../c" ends at {c}, but one more ".." finds the stack empty and is refused. Links
  // along the way are not seen here; check_links covers them.
  std::vector<std::string> stack = base;
  std::size_t i = 0;
  while (i <= target.size()) {
    auto slash = target.find('/', i);
    std::string part = target.substr(i, slash == std::string::npos ? std::string::npos : slash - i);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.push_back(std::move(part));
    }
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "/") + p;
  return s;
}

std::string errno_text() { return core::os_error_text(errno); }

/// Opens the folder made of the first `count` components below `root`, never through a link,
/// creating missing folders when `create` is set.
core::Result<Fd> open_folder(int root, const std::vector<std::string>& parts, std::size_t count, bool create) {
  // A duplicate, so that replacing `current` does not close the caller's root. With a count of
  // zero this duplicate is the result.
  Fd current(::dup(root));
  if (current.get() < 0) return core::err(fmt::format("could not open the staging folder: {}", errno_text()));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    if (create && ::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST)
      return core::err(fmt::format("could not create {}: {}", joined({parts.begin(), parts.begin() + i + 1}), errno_text()));
    // O_NOFOLLOW guards only the last component of a path, which is why each component is opened
    // on its own. An EEXIST from mkdirat may also stem from a link or file, and this call then
    // fails on it.
    int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return core::err(fmt::format("the update archive writes through a link or file: {}",
                                     joined({parts.begin(), parts.begin() + i + 1})));
      return core::err(fmt::format("could not open {}: {}", joined({parts.begin(), parts.begin() + i + 1}), errno_text()));
    }
    // The assignment closes the parent folder.
    current = Fd(fd);
  }
  return current;
}

// Removes whatever non-folder entry sits at `name` so a later entry of the same name replaces it.
void remove_existing(int dir, const char* name) {
  struct stat st{};
  // Looks at a link itself, not at its target. A failed unlink is not reported here, because
  // creating the new entry then fails on the name still in use.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) ::unlinkat(dir, name, 0);
}

struct Entry {
  char type = '0';
  std::string name;
  std::string link;
  std::uint64_t size = 0;
  std::uint32_t mode = 0644;
};

// Each record is "length key=value" and a newline, where the length covers the whole record
// including its own digits. "12 path=a/b\n" is 12 bytes long and sets `path` to "a/b". A malformed
// record ends the parsing, and values found before it stay.
void parse_pax(const std::string& data, std::optional<std::string>& path, std::optional<std::string>& link) {
  std::size_t i = 0;
  while (i < data.size()) {
    auto space = data.find(' ', i);
    if (space == std::string::npos) return;
    std::uint64_t len = 0;
    for (std::size_t k = i; k < space; ++k) {
      if (data[k] < '0' || data[k] > '9') return;
      len = len * 10 + static_cast<std::uint64_t>(data[k] - '0');
      // Stopping inside the loop keeps `len` small enough that it cannot overflow.
      if (len > data.size()) return;
    }
    // Everything before the space is a digit, so a newline at the record's end must lie behind the
    // space, and the length computed next cannot wrap.
    if (len == 0 || i + len > data.size() || data[i + len - 1] != '\n') return;
    std::string record = data.substr(space + 1, i + len - 1 - (space + 1));
    auto eq = record.find('=');
    if (eq != std::string::npos) {
      std::string key = record.substr(0, eq);
      if (key == "path") path = record.substr(eq + 1);
      else if (key == "linkpath") link = record.substr(eq + 1);
    }
    i += len;
  }
}

// Works for a single run, as the source is used up and the totals are not reset.
class Unpacker {
 public:
  Unpacker(std::string_view archive, const fs::path& folder, const ArchiveLimits& limits)
      : source_(archive), folder_(folder), limits_(limits) {}

  // Long names are held across loop turns until the entry they describe arrives. Extended headers
  // count towards the entry limit but do not set `any`, so an archive made only of them is
  // reported as empty.
  core::Result<void> run() {
    root_ = Fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root_.get() < 0) return core::err(fmt::format("could not open the staging folder {}: {}", folder_.string(), errno_text()));
    std::optional<std::string> long_name, long_link, pax_path, pax_link;
    std::uint64_t entries = 0;
    bool any = false;
    while (true) {
      std::array<char, kBlock> h{};
      auto got = source_.read_exact(h.data(), kBlock);
      if (!got) return tl::unexpected(got.error());
      if (!*got) break;  // end of data without the closing blocks: accepted, as tar does
      // One zero block is enough to end the archive; what follows is not read.
      if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) break;
      if (!checksum_ok(h)) return core::err("the update archive is not a tar archive (bad header checksum)");
      if (++entries > limits_.max_entries) return core::err("the update archive has too many entries");
      Entry e;
      // Old tar archives mark a regular file with NUL instead of '0'.
      e.type = h[156] == '\0' ? '0' : h[156];
      auto size = parse_numeric(h.data() + 124, 12);
      auto mode = parse_numeric(h.data() + 100, 8);
      if (!size || !mode) return core::err("the update archive has a malformed header");
      e.size = *size;
      e.mode = static_cast<std::uint32_t>(*mode);
      e.name = field(h.data(), 100);
      // The ustar format splits long names: prefix "usr/share" and name "doc" give
      // "usr/share/doc".
      if (std::memcmp(h.data() + 257, "ustar", 5) == 0) {
        std::string prefix = field(h.data() + 345, 155);
        if (!prefix.empty()) e.name = prefix + "/" + e.name;
      }
      e.link = field(h.data() + 157, 100);

      if (e.type == 'L' || e.type == 'K' || e.type == 'x' || e.type == 'g') {
        // read_data allocates as much as the header states, so the size is capped at 1 MiB first.
        if (e.size > (1u << 20)) return core::err("the update archive has an oversized extended header");
        auto data = read_data(e.size);
        if (!data) return tl::unexpected(data.error());
        if (e.type == 'L') long_name = field(data->data(), data->size());
        else if (e.type == 'K') long_link = field(data->data(), data->size());
        else if (e.type == 'x') parse_pax(*data, pax_path, pax_link);
        continue;
      }
      // A pax path wins over a long name from an 'L' entry, and both win over the header's own
      // field.
      if (pax_path) e.name = *pax_path;
      else if (long_name) e.name = *long_name;
      if (pax_link) e.link = *pax_link;
      else if (long_link) e.link = *long_link;
      // These names hold for one entry only; kept longer, they would rename the next one too.
      long_name.reset(), long_link.reset(), pax_path.reset(), pax_link.reset();

      if (auto r = write_entry(e); !r) return r;
      any = true;
    }
    if (!any) return core::err("the update archive is empty");
    // Has to wait for the last entry, since a link may point to something unpacked after it.
    return check_links();
  }

 private:
  core::Result<std::string> read_data(std::uint64_t size) {
    std::string data(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
      auto got = source_.read_exact(data.data(), data.size());
      if (!got) return tl::unexpected(got.error());
      if (!*got) return core::err("the update archive ends in the middle of an entry");
    }
    if (auto r = skip_padding(size); !r) return tl::unexpected(r.error());
    return data;
  }

  // Data is padded to full blocks: 700 bytes leave 188 in the last block, so 324 are skipped. The
  // outer modulo turns 512 into 0 when the size is an exact multiple.
  core::Result<void> skip_padding(std::uint64_t size) {
    std::size_t pad = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
    if (pad == 0) return {};
    std::array<char, kBlock> sink{};
    auto got = source_.read_exact(sink.data(), pad);
    if (!got) return tl::unexpected(got.error());
    // A missing final padding is tolerated like a missing end block.
    return {};
  }

  core::Result<void> skip_data(std::uint64_t size) {
    std::array<char, 64 * 1024> buf{};
    std::uint64_t left = size;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto got = source_.read_exact(buf.data(), n);
      if (!got) return tl::unexpected(got.error());
      if (!*got) return core::err("the update archive ends in the middle of an entry");
      left -= n;
    }
    return skip_padding(size);
  }

  // Every branch that succeeds must leave the source at the next header, so entries without file
  // content also skip their stated size.
  core::Result<void> write_entry(const Entry& e) {
    auto parts = safe_components(e.name);
    if (!parts) return tl::unexpected(parts.error());
    const std::string shown = joined(*parts);
    switch (e.type) {
      case '5': {
        // Comes before the test for an empty name, because an entry for the root folder ("./")
        // succeeds without creating anything.
        if (auto r = skip_data(e.size); !r) return r;
        if (parts->empty()) return {};
        auto dir = open_folder(root_.get(), *parts, parts->size(), true);
        if (!dir) return tl::unexpected(dir.error());
        return {};
      }
      case '0':
      case '7':
        if (parts->empty()) return core::err("the update archive has a file entry without a name");
        return write_file(e, *parts, shown);
      case '2': {
        if (auto r = skip_data(e.size); !r) return r;
        if (parts->empty()) return core::err("the update archive has a link entry without a name");
        // A symbolic link is resolved from the folder it lies in: for "lib/x" that is {lib}.
        std::vector<std::string> base(parts->begin(), parts->end() - 1);
        if (e.link.find('\0') != std::string::npos || !link_stays_inside(base, e.link))
          return core::err(fmt::format("the update archive has a link pointing outside its folder: {} -> {}", shown, e.link));
        auto dir = open_folder(root_.get(), *parts, parts->size() - 1, true);
        if (!dir) return tl::unexpected(dir.error());
        remove_existing(dir->get(), parts->back().c_str());
        if (::symlinkat(e.link.c_str(), dir->get(), parts->back().c_str()) != 0)
          return core::err(fmt::format("could not create the link {}: {}", shown, errno_text()));
        // Remembered for check_links.
        symlinks_.push_back(shown);
        return {};
      }
      case '1': {
        if (auto r = skip_data(e.size); !r) return r;
        if (parts->empty()) return core::err("the update archive has a link entry without a name");
        // Unlike a symbolic link, a hard link names its target from the archive's root, so it is
        // split like an entry name.
        auto target = safe_components(e.link);
        if (!target || target->empty())
          return core::err(fmt::format("the update archive has a link pointing outside its folder: {} -> {}", shown, e.link));
        // Nothing is created on this path, as the target must have been unpacked earlier.
        auto tdir = open_folder(root_.get(), *target, target->size() - 1, false);
        if (!tdir) return tl::unexpected(tdir.error());
        struct stat st{};
        if (::fstatat(tdir->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
          return core::err(fmt::format("the update archive has a hard link to no unpacked file: {} -> {}", shown, e.link));
        auto dir = open_folder(root_.get(), *parts, parts->size() - 1, true);
        if (!dir) return tl::unexpected(dir.error());
        remove_existing(dir->get(), parts->back().c_str());
        if (::linkat(tdir->get(), target->back().c_str(), dir->get(), parts->back().c_str(), 0) != 0)
          return core::err(fmt::format("could not create the link {}: {}", shown, errno_text()));
        return {};
      }
      default:
        return core::err(fmt::format("the update archive has an entry of a kind that is not allowed: {}", shown));
    }
  }

  core::Result<void> write_file(const Entry& e, const std::vector<std::string>& parts, const std::string& shown) {
    // `total_` never exceeds the limit, so this subtraction cannot wrap, whereas adding a huge
    // size to `total_` could. With a limit of 100 and 70 used, a file of 40 is refused because 40
    // > 30.
    if (e.size > limits_.max_total_bytes - total_)
      return core::err(fmt::format("the update archive unpacks to more than {} bytes", limits_.max_total_bytes));
    total_ += e.size;
    auto dir = open_folder(root_.get(), parts, parts.size() - 1, true);
    if (!dir) return tl::unexpected(dir.error());
    const char* leaf = parts.back().c_str();
    remove_existing(dir->get(), leaf);
    // One executable bit is enough for 0755, so 0700 becomes 0755 and 0600 becomes 0644.
    // Set-user-ID and similar bits are dropped.
    const mode_t mode = (e.mode & 0111) ? 0755 : 0644;
    // O_EXCL insists on a new file, so whatever still has this name is not opened or overwritten.
    Fd out(::openat(dir->get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return core::err(fmt::format("could not create {}: {}", shown, errno_text()));
    std::vector<char> buf(64 * 1024);
    std::uint64_t left = e.size;
    while (left > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      auto got = source_.read_exact(buf.data(), n);
      if (!got) return tl::unexpected(got.error());
      if (!*got) return core::err("the update archive ends in the middle of an entry");
      std::size_t off = 0;
      // write() may take fewer bytes than asked or be interrupted by a signal, so it is repeated
      // until the chunk is out.
      while (off < n) {
        ssize_t w = ::write(out.get(), buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return core::err(fmt::format("could not write {}: {}", shown, errno_text()));
        }
        off += static_cast<std::size_t>(w);
      }
      left -= n;
    }
    // The umask may have narrowed the mode.
    if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
      return core::err(fmt::format("could not write {}: {}", shown, errno_text()));
    return skip_padding(e.size);
  }

  // Every link, followed through any other links, must end inside the folder.
  core::Result<void> check_links() {
    std::error_code ec;
    const fs::path root = fs::canonical(folder_, ec);
    if (ec) return core::err(fmt::format("could not resolve the staging folder: {}", ec.message()));
    for (const auto& link : symlinks_) {
      // Resolves the part of the path that exists on disk and treats the rest as text, so a
      // dangling link can pass. This catches what the text check misses: with "sub/d" -> "..", a
      // link to "sub/d/.." reads as "sub" but leads to the root's parent.
      fs::path resolved = fs::weakly_canonical(folder_ / link, ec);
      if (ec) return core::err(fmt::format("the update archive has a link that cannot be resolved: {}", link));
      // A path inside gives "a/b" or, for the root itself, "."; a path outside starts with "..".
      auto rel = resolved.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..")
        return core::err(fmt::format("the update archive has a link pointing outside its folder: {}", link));
    }
    return {};
  }

  Source source_;
  fs::path folder_;
  ArchiveLimits limits_;
  Fd root_;
  // Sum of the file sizes stated in the headers, raised before each file is written.
  std::uint64_t total_ = 0;
  std::vector<std::string> symlinks_;
};

}  // namespace

core::Result<void> unpack_archive(std::string_view archive, const fs::path& folder, const ArchiveLimits& limits) {
  Unpacker unpacker(archive, folder, limits);
  return unpacker.run();
}

}  // namespace velmora::platform::updater
