#pragma once
// File helpers: atomic rewrites, capped whole-file reads and a plain-file byte stream.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/byte_stream.hpp"
#include "core/result.hpp"

namespace velmora::core {

/// Writes `bytes` to a temporary file "<name>.<random>.tmp" in the same folder (created exclusively,
/// never through a link), flushes it, renames it over `path` and flushes the folder, so readers see
/// the old or the new complete file, also with several writers at once. The new file keeps the old
/// one's permissions. On any failure the old file stays as it was and the temporary file is
/// removed. Temporary files of earlier writes that crashed are removed first. The error text names
/// the step and the system's reason.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

/// `write_file_atomically` for a file only its owner may read: the temporary file is created with
/// mode 0600 and the result has mode 0600, whatever the old file had.
Result<void> write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

/// Creates `path` holding `bytes` the same way, but only where no file (or link) is in place:
/// readers and later runs see no file or the complete one, never an empty or partial file.
/// Returns false, touching nothing, when something already exists at `path`.
Result<bool> create_file_atomically(const std::filesystem::path& path, std::string_view bytes);

/// Reads a whole regular file of at most `max_bytes` bytes. A file that is not a regular file, or
/// is larger, is refused before anything is read.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

/// The text of the system error `errnum` ("No such file or directory").
std::string os_error_text(int errnum);

/// Ignores SIGXFSZ for the whole process. Under a file-size limit (RLIMIT_FSIZE, "ulimit -f") the
/// kernel would otherwise end the process when a write passes the limit, in the middle of an
/// atomic rewrite whose temporary file is then left behind; ignored, such a write fails with EFBIG
/// ("File too large") and the writer reports it and cleans up. Call first thing in main.
void ignore_file_size_signal();

/// An exclusive advisory lock (flock(2)) on a folder's own directory. Every process of the user
/// that takes the lock of the same folder waits for (or is refused by) the holder; the folder stays
/// the same object while files in it are replaced by atomic renames, so no lock file is needed.
/// Also held between threads of one process: each lock is its own open descriptor. Released when
/// the object is destroyed (or the process ends, also by a crash).
class FolderLock {
 public:
  /// Waits until the folder's lock is free and takes it. Errors: "cannot open the folder to lock
  /// it: …", "cannot lock the folder: …".
  static Result<FolderLock> acquire(const std::filesystem::path& folder);
  /// Takes the lock only if no one holds it now: none when someone does.
  static Result<std::optional<FolderLock>> try_acquire(const std::filesystem::path& folder);
  /// Waits at most `wait` for the lock: none when someone still holds it then. For threads that
  /// must not wait long (the main loop): the holder may be another program that keeps it for as
  /// long as it likes.
  static Result<std::optional<FolderLock>> acquire_within(const std::filesystem::path& folder,
                                                          std::chrono::milliseconds wait);

  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  /// True when `folder` (not following a final link) still names the directory this lock is held
  /// on: false once it was moved away, removed or replaced.
  bool still_at(const std::filesystem::path& folder) const;

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// The longest the main loop waits for a folder's lock before it answers that the folder is busy.
inline constexpr std::chrono::milliseconds kMainLoopLockWait{500};

/// "busy: the folder <folder> is locked by another program" (callers say what follows from it).
std::string folder_busy_text(const std::filesystem::path& folder);

/// A read-and-seek stream over a plain file.
class FileStream final : public ByteStream {
 public:
  static Result<std::unique_ptr<FileStream>> open(const std::filesystem::path& path);
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  Result<std::size_t> read(void* buffer, std::size_t size) override;
  Result<std::uint64_t> seek(std::int64_t offset, SeekFrom whence) override;
  std::uint64_t position() const override { return position_; }
  std::uint64_t length() const override { return length_; }

 private:
  FileStream(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  int fd_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
};

}  // namespace velmora::core
