#pragma once
// Physical memory figures of the machine, read from the kernel's memory report (/proc/meminfo).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::platform {

/// Byte counts of the whole machine's physical memory.
struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;

  friend bool operator==(const MemoryStatus&, const MemoryStatus&) = default;
};

/// Parses the text of /proc/meminfo. Total is "MemTotal"; available is "MemAvailable", or, on
/// kernels that do not report it, "MemFree" + "Buffers" + "Cached". Values are in kB (1024 bytes)
/// and are capped at the largest 64-bit count instead of overflowing. None without "MemTotal" or
/// without any available figure.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

/// Reads the figures now (every call reads the file again). Both 0 when the file cannot be read
/// or parsed. Any thread.
MemoryStatus read_memory_status(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace velmora::platform
