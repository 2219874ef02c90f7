#include "core/files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::core {
namespace fs = std::filesystem;

std::string os_error_text(int errnum) { return std::strerror(errnum); }

void ignore_file_size_signal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGXFSZ, &ignore, nullptr);
}

namespace {

// Opens `folder` and flocks it (LOCK_NB when `wait` is false). On success `fd` holds the lock;
// EWOULDBLOCK is answered as a locked folder (fd -1, no error).
Result<int> lock_folder(const fs::path& folder, bool wait) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("cannot open the folder to lock it: {}", os_error_text(errno)));
  int rc;
  do rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (!wait && e == EWOULDBLOCK) return -1;
    return err(fmt::format("cannot lock the folder: {}", os_error_text(e)));
  }
  return fd;
}

}  // namespace

Result<FolderLock> FolderLock::acquire(const fs::path& folder) {
  auto fd = lock_folder(folder, true);
  if (!fd) return err(fd.error());
  return FolderLock(*fd);
}

Result<std::optional<FolderLock>> FolderLock::try_acquire(const fs::path& folder) {
  auto fd = lock_folder(folder, false);
  if (!fd) return err(fd.error());
  if (*fd < 0) return std::optional<FolderLock>{};
  return std::optional<FolderLock>(FolderLock(*fd));
}

Result<std::optional<FolderLock>> FolderLock::acquire_within(const fs::path& folder, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Polled: flock has no timed form, and a signal to interrupt it would reach other threads too.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto fd = lock_folder(folder, false);
    if (!fd) return err(fd.error());
    if (*fd >= 0) return std::optional<FolderLock>(FolderLock(*fd));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<FolderLock>{};
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::string folder_busy_text(const fs::path& folder) {
  return fmt::format("busy: the folder {} is locked by another program", folder.string());
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

bool FolderLock::still_at(const fs::path& folder) const {
  struct stat held {}, named {};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::lstat(folder.c_str(), &named) != 0) return false;
  return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

namespace {
struct OpenedFile {
  int fd;
  std::uint64_t size;
};

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO or device from blocking the open; such
// files are then refused.
Result<OpenedFile> open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(fmt::format("{} is not a regular file", path.string()));
  }
  return OpenedFile{fd, static_cast<std::uint64_t>(st.st_size)};
}
}  // namespace

namespace {

// Temporary files of an atomic write are named "<name>.<12 hex digits>.tmp" in the target's folder.
constexpr std::size_t kTempTagDigits = 12;
// A temporary file this old whose writer no longer holds its lock was left by a crash.
constexpr auto kStaleTempAge = std::chrono::seconds(5);

std::string random_tag() {
  unsigned char bytes[kTempTagDigits / 2] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  static std::atomic<std::uint64_t> counter{0};
  if (got < sizeof bytes) {
    // No randomness: the process id and a counter still keep this process's names apart.
    std::uint64_t v = (static_cast<std::uint64_t>(::getpid()) << 24) ^ counter.fetch_add(1);
    for (auto& b : bytes) b = static_cast<unsigned char>(v), v >>= 8;
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5]);
}

bool is_temp_name_of(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 1 + kTempTagDigits + 4) return false;
  if (entry.substr(0, name.size()) != name || entry[name.size()] != '.') return false;
  if (entry.substr(entry.size() - 4) != ".tmp") return false;
  for (char c : entry.substr(name.size() + 1, kTempTagDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Removes temporary files of earlier writes of `path` that crashed: old enough, regular files (a
// link is never followed or removed), and not locked by a writer that is still at work.
void remove_stale_temps(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  const auto now = fs::file_time_type::clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!is_temp_name_of(entry, name)) continue;
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !tec && now - written > kStaleTempAge &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat again {};
      // Unlink only the file that was checked, not one put in its place meanwhile.
      if (::lstat(it->path().c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev)
        ::unlink(it->path().c_str());
    }
    ::close(fd);
  }
}

}  // namespace

namespace {

void sync_folder_of(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Writes and flushes a fresh temporary file beside `path` and moves it into place: over an
// existing file, or (no_replace) only where none exists. Returns false when no_replace found a
// file in place, which is then left untouched. `private_file`: mode 0600 from the start.
Result<bool> write_through_temporary(const fs::path& path, std::string_view bytes, bool no_replace,
                                     bool private_file = false) {
  remove_stale_temps(path);
  fs::path tmp = path;
  tmp += "." + random_tag() + ".tmp";
  // Exclusive create: never an existing file, never through a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file ? 0600 : 0644);
  if (fd < 0) return err(fmt::format("create {}: {}", tmp.string(), os_error_text(errno)));
  // Held until the move, so that another writer's stale-file sweep leaves this file alone.
  ::flock(fd, LOCK_EX | LOCK_NB);
  auto fail = [&](std::string_view step, int e) -> Result<bool> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(fmt::format("{} {}: {}", step, tmp.string(), os_error_text(e)));
  };
  // The new file keeps the permissions of the one it replaces.
  struct stat old {};
  if (private_file) {
    if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  } else if (!no_replace && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
             ::fchmod(fd, old.st_mode & 07777) != 0) {
    return fail("chmod", errno);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("flush", errno);
  const int moved = no_replace ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)
                               : ::rename(tmp.c_str(), path.c_str());
  if (moved != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    if (no_replace && e == EEXIST) return false;
    return err(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), os_error_text(e)));
  }
  if (::close(fd) != 0) return err(fmt::format("close {}: {}", path.string(), os_error_text(errno)));
  // The move itself reaches the disk only when the folder is flushed too.
  sync_folder_of(path);
  return true;
}

}  // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  auto r = write_through_temporary(path, bytes, false);
  if (!r) return err(r.error());
  return {};
}

Result<void> write_private_file_atomically(const fs::path& path, std::string_view bytes) {
  auto r = write_through_temporary(path, bytes, false, true);
  if (!r) return err(r.error());
  return {};
}

Result<bool> create_file_atomically(const fs::path& path, std::string_view bytes) {
  return write_through_temporary(path, bytes, true);
}

Result<std::string> read_file_capped(const fs::path& path, std::uint64_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return err(opened.error());
  const int fd = opened->fd;
  if (opened->size > max_bytes) {
    ::close(fd);
    return err(fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
  }
  std::string out;
  out.resize(static_cast<std::size_t>(opened->size));
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) {
      // The file may have grown since fstat; read on up to the cap.
      if (out.size() >= max_bytes) break;
      out.resize(std::min<std::uint64_t>(max_bytes, out.size() + 65536));
    }
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error_text(e));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(done);
  return out;
}

Result<std::unique_ptr<FileStream>> FileStream::open(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return err(opened.error());
  return std::unique_ptr<FileStream>(new FileStream(opened->fd, opened->size));
}

FileStream::~FileStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileStream::read(void* buffer, std::size_t size) {
  while (true) {
    ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(position_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    position_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

Result<std::uint64_t> FileStream::seek(std::int64_t offset, SeekFrom whence) {
  std::int64_t base = 0;
  switch (whence) {
    case SeekFrom::Start: base = 0; break;
    case SeekFrom::Current: base = static_cast<std::int64_t>(position_); break;
    case SeekFrom::End: base = static_cast<std::int64_t>(length_); break;
  }
  std::int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) {
    return err("invalid seek to a negative or overflowing position");
  }
  position_ = static_cast<std::uint64_t>(target);
  return position_;
}

}  // namespace velmora::core
