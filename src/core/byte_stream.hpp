#pragma once
// One read-and-seek interface for byte streams: a loose file or a member of a pack file.
#include <cstddef>
#include <cstdint>

#include "core/result.hpp"

namespace velmora::core {

enum class SeekFrom { Start, Current, End };

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Reads up to `size` bytes at the current position; 0 at the end.
  virtual Result<std::size_t> read(void* buffer, std::size_t size) = 0;
  /// Moves the position; a position before the start is an error. Returns the new position.
  virtual Result<std::uint64_t> seek(std::int64_t offset, SeekFrom whence) = 0;
  virtual std::uint64_t position() const = 0;
  /// Total length in bytes.
  virtual std::uint64_t length() const = 0;
};

}  // namespace velmora::core
