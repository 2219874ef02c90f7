/*
 * Turns a path into a byte stream, whether its bytes lie in a file on disk or inside a pack, and
 * drains such streams by exact count or up to a cap. The disk is tried first; failing that, the
 * pack's member table gives the offset and length that bound a `PackMemberReader`. That reader
 * keeps a position relative to its member: seeking changes only this number, and reading adds the
 * member's offset to it. The two draining functions use nothing but the `ByteStream` interface, so
 * both kinds of stream behave alike under them.
 */
#include "vfs/stream.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "core/files.hpp"
#include "vfs/access.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {
namespace fs = std::filesystem;

core::Result<std::size_t> PackMemberReader::read(void* buffer, std::size_t size) {
  // Also keeps the unsigned `len_ - pos_` below from wrapping after a seek beyond the end.
  if (pos_ >= len_) return std::size_t{0};
  const std::uint64_t want = std::min<std::uint64_t>(size, len_ - pos_);
  auto got = file_.read_at(buffer, static_cast<std::size_t>(want), base_ + pos_);
  if (!got) return got;
  // Advances by what arrived, not by what was asked for; a failed read leaves the position alone.
  pos_ += *got;
  return got;
}

core::Result<std::uint64_t> PackMemberReader::seek(std::int64_t offset, core::SeekFrom whence) {
  std::int64_t base = 0;
  switch (whence) {
    case core::SeekFrom::Start: base = 0; break;
    case core::SeekFrom::Current: base = static_cast<std::int64_t>(pos_); break;
    case core::SeekFrom::End: base = static_cast<std::int64_t>(len_); break;
  }
  std::int64_t target = 0;
  // The sum goes to a local, so a refused seek leaves `pos_` untouched.
  if (__builtin_add_overflow(base, offset, &target)) return core::err("seek position out of range");
  if (target < 0) return core::err("seek before the start of the pack member");
  pos_ = static_cast<std::uint64_t>(target);
  return pos_;
}

core::Result<std::unique_ptr<core::ByteStream>> open_vfs_reader(const fs::path& path) {
  // A regular file on disk is the common case and the one that opens: a successful open proves the
  // path is on disk, which is all that resolving would have found out, so the status query of
  // resolving is made only when the open fails (no file, not a regular file, a pack member).
  if (auto file = core::FileStream::open(path)) return std::unique_ptr<core::ByteStream>(std::move(*file));
  auto target = vfs_resolve(path);
  switch (target.kind) {
    case VfsTarget::Kind::Disk: {
      // The first open's error was dropped, so opening again either brings back the disk's own
      // error or succeeds if the file has become readable since.
      auto file = core::FileStream::open(path);
      if (!file) return tl::unexpected(file.error());
      return std::unique_ptr<core::ByteStream>(std::move(*file));
    }
    case VfsTarget::Kind::InPack: {
      auto it = target.pack->members.find(target.member);
      // A directory inside the pack resolves to the pack too, but has no entry of its own.
      if (it == target.pack->members.end()) return core::err(fmt::format("{} not in pack", target.member));
      auto file = PosixFile::open_read(target.pack->path);
      if (!file) return tl::unexpected(file.error());
      return std::unique_ptr<core::ByteStream>(
          std::make_unique<PackMemberReader>(std::move(*file), it->second.offset, it->second.length));
    }
    case VfsTarget::Kind::NotFound:
      break;
  }
  return core::err(fmt::format("{} not found", quoted_form(path)));
}

core::Result<void> read_exact(core::ByteStream& stream, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    auto n = stream.read(out + done, size - done);
    if (!n) return tl::unexpected(n.error());
    // Zero bytes means the end; without this the loop would never finish. The bytes read so far
    // stay in the buffer and stay consumed.
    if (*n == 0) return core::err("failed to fill whole buffer");
    done += *n;
  }
  return {};
}

core::Result<std::string> read_to_end(core::ByteStream& stream, std::uint64_t max_bytes) {
  const std::uint64_t pos = stream.position();
  const std::uint64_t len = stream.length();
  const std::uint64_t rest = pos < len ? len - pos : 0;
  if (rest > max_bytes) return core::err(fmt::format("{} bytes to read, more than the cap of {} bytes", rest, max_bytes));
  std::string out;
  try {
    out.resize(static_cast<std::size_t>(rest));
  } catch (const std::bad_alloc&) {
    return core::err(fmt::format("cannot allocate {} bytes", rest));
  }
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) {
      // A plain file may have grown since it was opened; read on up to the cap.
      if (out.size() >= max_bytes) {
        char probe;
        auto n = stream.read(&probe, 1);
        if (!n) return tl::unexpected(n.error());
        if (*n != 0) return core::err(fmt::format("more than the cap of {} bytes to read", max_bytes));
        break;
      }
      // Growing is also how the end is found: with 1000 bytes left, the full buffer grows to
      // 66536, the next read returns 0, and the last resize cuts it back to 1000.
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, out.size() + 65536)));
    }
    auto n = stream.read(out.data() + done, out.size() - done);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  out.resize(done);
  return out;
}

}  // namespace velmora::vfs
