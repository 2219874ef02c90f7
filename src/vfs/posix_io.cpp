/*
 * Opens regular files for positioned reads and classifies folder entries without following links.
 * A PosixFile owns one descriptor, with -1 meaning none, and hands it on when moved. Reads carry
 * their own offset and leave the descriptor's file position alone, so they do not depend on one
 * another's order.
 */
#include "vfs/posix_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/files.hpp"
#include "vfs/quoted.hpp"

namespace velmora::vfs {

core::Result<PosixFile> PosixFile::open_read(const std::filesystem::path& path) {
  // Opened without blocking and checked on the descriptor: a pack path replaced by a FIFO (or any
  // other non-file) after its index was read must fail at once, never hang the reading thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::err(core::os_error_text(errno));
  // Ownership starts here, so the error returns below close the descriptor. Their error text is
  // built from errno before that close runs.
  PosixFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::err(core::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return core::err(fmt::format("{} is not a regular file", quoted_form(path)));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

ListedKind listed_entry_kind(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_LNK: return ListedKind::Symlink;
    case DT_DIR: return ListedKind::Dir;
    case DT_UNKNOWN: break;
    // FIFOs, sockets and devices land here too, as they do in the fallback below.
    default: return ListedKind::File;
  }
  struct stat st {};
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return ListedKind::Gone;
  if (S_ISLNK(st.st_mode)) return ListedKind::Symlink;
  if (S_ISDIR(st.st_mode)) return ListedKind::Dir;
  return ListedKind::File;
}

PosixFile& PosixFile::operator=(PosixFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PosixFile::~PosixFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::size_t> PosixFile::read_at(void* buffer, std::size_t size, std::uint64_t offset) const {
  // Such an offset would not fit the signed off_t of pread, so it is answered as end of file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
  while (true) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return core::err(core::os_error_text(errno));
  }
}

core::Result<void> PosixFile::read_exact_at(void* buffer, std::size_t size, std::uint64_t offset) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  // A read may return fewer bytes than asked, so the rest is requested from where it stopped. A
  // size of zero succeeds without reading.
  while (done < size) {
    auto n = read_at(out + done, size - done, offset + done);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return core::err("unexpected end of file");
    done += *n;
  }
  return {};
}

}  // namespace velmora::vfs
