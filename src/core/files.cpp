#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmora::core {
namespace fs = std::filesystem;

std::string os_error_text(int errnum) { return std::strerror(errnum); }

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

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(fmt::format("create {}: {}", tmp.string(), os_error_text(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(fmt::format("write {}: {}", tmp.string(), os_error_text(e)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(fmt::format("flush {}: {}", tmp.string(), os_error_text(e)));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("close {}: {}", tmp.string(), os_error_text(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), os_error_text(e)));
  }
  return {};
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
