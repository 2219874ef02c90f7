#pragma once
// Tests: another process that holds a folder's lock (flock) until it is told to let go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::core::testing {

class FolderLockHolder {
 public:
  /// Forks a child that locks `folder` and keeps the lock; returns once the child holds it.
  explicit FolderLockHolder(const std::filesystem::path& folder) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls in the child.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char any;
      (void)!::read(release[0], &any, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char ok = 'n';
    held_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~FolderLockHolder() { let_go(); }
  FolderLockHolder(const FolderLockHolder&) = delete;
  FolderLockHolder& operator=(const FolderLockHolder&) = delete;

  bool held() const { return held_; }
  /// Ends the child (and with it the lock); returns once it has exited.
  void let_go() {
    if (release_fd_ >= 0) {
      ::close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    held_ = false;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace velmora::core::testing
