#pragma once
// The advisory lock that serialises every read-modify-write of a folder's samples.json.
//
// The lock is an exclusive flock(2) on the folder itself (its directory descriptor), not on
// samples.json: the file is replaced by an atomic rename on every write, so a lock held on the
// file's descriptor would guard an inode that is no longer the folder's file. The folder stays the
// same object across rewrites and needs no extra lock file. The program's own writers of
// samples.json take the same lock.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "tools/common/samples_json.hpp"

namespace velmora::tools {

class SamplesJsonLock {
 public:
  /// Waits until the folder's lock is free and takes it.
  static core::Result<SamplesJsonLock> acquire(const std::filesystem::path& folder);
  SamplesJsonLock(SamplesJsonLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SamplesJsonLock& operator=(SamplesJsonLock&&) = delete;
  SamplesJsonLock(const SamplesJsonLock&) = delete;
  ~SamplesJsonLock();

 private:
  explicit SamplesJsonLock(int fd) : fd_(fd) {}
  int fd_;
};

/// A folder's samples.json as it is now, read again under the folder's lock, for a write that keeps
/// what another tool or the program wrote since the first read.
struct LockedSamples {
  SamplesJsonLock lock;
  SamplesObject object;
};

/// Takes the folder's lock and reads samples.json under it. None, with the error printed, when the
/// lock cannot be taken ("ERROR writing {path}: …") or the file is too large ("ERROR {label}:
/// samples.json …; folder skipped").
std::optional<LockedSamples> lock_and_reread_samples_json(const std::filesystem::path& folder, std::string_view label);

}  // namespace velmora::tools
