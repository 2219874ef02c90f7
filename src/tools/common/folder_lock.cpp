#include "tools/common/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.hpp"
#include "tools/common/console.hpp"
#include "tools/common/write_failures.hpp"

namespace velmora::tools {

core::Result<SamplesJsonLock> SamplesJsonLock::acquire(const std::filesystem::path& folder) {
  // The lock is taken only to write a folder's results: a lock that cannot be had is a failed
  // write of the run.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    note_failed_write();
    return core::err(fmt::format("cannot open the folder to lock it: {}", core::os_error_text(errno)));
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    note_failed_write();
    return core::err(fmt::format("cannot lock the folder: {}", core::os_error_text(e)));
  }
  return SamplesJsonLock(fd);
}

SamplesJsonLock::~SamplesJsonLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::optional<LockedSamples> lock_and_reread_samples_json(const std::filesystem::path& folder, std::string_view label) {
  auto lock = SamplesJsonLock::acquire(folder);
  if (!lock) {
    errln("  ERROR writing {}: {}\n", samples_json_path(folder).string(), lock.error());
    return std::nullopt;
  }
  SamplesRead fresh = read_samples_json_checked(folder);
  if (fresh.too_large) {
    errln("  ERROR {}: samples.json {}; folder skipped\n", label, fresh.problem);
    return std::nullopt;
  }
  return LockedSamples{std::move(*lock), std::move(fresh.object)};
}

}  // namespace velmora::tools
