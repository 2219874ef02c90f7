#pragma once
// Small owner of a read-only file descriptor with positioned reads, for the pack reader and the
// pack member stream. Internal to vfs.
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "vfs/pack.hpp"

namespace velmora::vfs {

class PosixFile {
 public:
  /// Opens a regular file for reading (never blocks, even on a FIFO). Errors are the operating
  /// system's text, or "{quoted path} is not a regular file".
  static core::Result<PosixFile> open_read(const std::filesystem::path& path);

  PosixFile(PosixFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PosixFile& operator=(PosixFile&& other) noexcept;
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile();

  /// One positioned read of at most `size` bytes (retried when interrupted); 0 at end of file.
  core::Result<std::size_t> read_at(void* buffer, std::size_t size, std::uint64_t offset) const;
  /// Positioned reads until `size` bytes are in; "unexpected end of file" when the file ends first.
  core::Result<void> read_exact_at(void* buffer, std::size_t size, std::uint64_t offset) const;

 private:
  explicit PosixFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// What one entry of a folder listing is. A link is never followed.
enum class ListedKind : std::uint8_t { File, Dir, Symlink, Gone };

/// The kind of `entry`, read from `readdir` of the folder open as `dir_fd`: the listing's own type
/// where the file system reports one, else a status query of the name relative to `dir_fd`
/// (`Gone` when that fails, e.g. the entry was removed meanwhile). Anything that is neither a
/// folder nor a link is a `File`.
ListedKind listed_entry_kind(int dir_fd, const dirent& entry);

/// Last-write time of a metadata record, full resolution.
inline FileTime file_time_of(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

}  // namespace velmora::vfs
