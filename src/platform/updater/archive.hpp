#pragma once
// Unpacking an update archive (tar, optionally gzip-compressed) into an empty folder.
//
// Entries are refused when their names are absolute, contain "..", a backslash or NUL, when they
// would be written through a link, when a symbolic link points outside the folder (also through
// other links), when a hard link names anything but a regular file already unpacked, and for
// devices and pipes. Files keep only their executable bits (0755 or 0644).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace velmora::platform::updater {

struct ArchiveLimits {
  std::uint64_t max_total_bytes = std::uint64_t{4} << 30;  ///< sum of the unpacked file sizes
  std::uint64_t max_entries = 200'000;
};

/// Unpacks `archive` (the verified bytes) into `folder`, which must exist and be empty. On an
/// error the folder may hold part of the archive; the caller removes it.
core::Result<void> unpack_archive(std::string_view archive, const std::filesystem::path& folder,
                                  const ArchiveLimits& limits = {});

}  // namespace velmora::platform::updater
