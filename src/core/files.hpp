#pragma once
// File helpers: atomic rewrites, capped whole-file reads and a plain-file byte stream.
#include <cstdint>
#include <filesystem>
#include <memory>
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

/// Creates `path` holding `bytes` the same way, but only where no file (or link) is in place:
/// readers and later runs see no file or the complete one, never an empty or partial file.
/// Returns false, touching nothing, when something already exists at `path`.
Result<bool> create_file_atomically(const std::filesystem::path& path, std::string_view bytes);

/// Reads a whole regular file of at most `max_bytes` bytes. A file that is not a regular file, or
/// is larger, is refused before anything is read.
Result<std::string> read_file_capped(const std::filesystem::path& path, std::uint64_t max_bytes);

/// The text of the system error `errnum` ("No such file or directory").
std::string os_error_text(int errnum);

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
