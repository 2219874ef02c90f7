#pragma once
// Pack-aware streaming open: one read-and-seek stream over a loose file or a pack member, so audio
// decoders pull exactly the bytes they need and large packs stream like loose files.
//
// A stream is owned by one consumer and used by one thread at a time; streams of the same pack
// (even of the same member) on different threads do not disturb each other, since every read is a
// positioned read on the stream's own file handle.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/byte_stream.hpp"
#include "core/result.hpp"
#include "vfs/pack.hpp"
#include "vfs/posix_io.hpp"

namespace velmora::vfs {

/// One member of a pack presented as a file of its own: reads never go outside
/// [offset, offset + length) of the pack file. Positions beyond the end are allowed and read 0
/// bytes; a position before the start fails with "seek before the start of the pack member" and
/// leaves the position as it was. A pack file that is replaced or shortened while the stream is
/// open is not noticed: reads return what the file holds there, or fewer bytes.
class PackMemberReader final : public core::ByteStream {
 public:
  PackMemberReader(PosixFile file, std::uint64_t base, std::uint64_t len)
      : file_(std::move(file)), base_(base), len_(len) {}

  core::Result<std::size_t> read(void* buffer, std::size_t size) override;
  core::Result<std::uint64_t> seek(std::int64_t offset, core::SeekFrom whence) override;
  std::uint64_t position() const override { return pos_; }
  std::uint64_t length() const override { return len_; }

 private:
  PosixFile file_;
  std::uint64_t base_;
  std::uint64_t len_;
  std::uint64_t pos_ = 0;
};

/// A stream for any path of the pack-aware access: a plain file for a path on disk (open errors
/// pass through), a `PackMemberReader` for a pack member ("{member} not in pack" for a member
/// directory), or "{quoted path} not found".
core::Result<std::unique_ptr<core::ByteStream>> open_vfs_reader(const std::filesystem::path& path);

/// The same as `open_vfs_reader`, under the name the readers of audio files use.
inline core::Result<std::unique_ptr<core::ByteStream>> open_pack_aware(const std::filesystem::path& path) {
  return open_vfs_reader(path);
}

/// Reads until `size` bytes are in; "failed to fill whole buffer" when the stream ends first.
core::Result<void> read_exact(core::ByteStream& stream, void* buffer, std::size_t size);

/// Reads from the position to the end, at most `max_bytes` (more is an error).
core::Result<std::string> read_to_end(core::ByteStream& stream, std::uint64_t max_bytes = kDefaultReadCap);

}  // namespace velmora::vfs
