#pragma once
// The advisory lock that serialises every read-modify-write of a folder's samples.json.
//
// The lock is an exclusive flock(2) on the folder itself (its directory descriptor), not on
// samples.json: the file is replaced by an atomic rename on every write, so a lock held on the
// file's descriptor would guard an inode that is no longer the folder's file. The folder stays the
// same object across rewrites and needs no extra lock file. The program's own writers of
// samples.json take the same lock.
#include <filesystem>

#include "core/result.hpp"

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

}  // namespace velmora::tools
