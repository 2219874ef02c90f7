#include "tools/common/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/common/test_support.hpp"

namespace velmora::tools {
namespace {

using testing::TempFolder;

// Whether another open file description could take the folder's lock right now.
bool lock_is_free(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(ToolsFolderLock, HeldUntilReleasedAndSurvivesRewrites) {
  TempFolder dir;
  {
    auto lock = SamplesJsonLock::acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_FALSE(lock_is_free(dir.path()));
    // Replacing samples.json (as every write does) leaves the lock in force.
    testing::write_text(dir / "samples.json.tmp", "{}\n");
    std::filesystem::rename(dir / "samples.json.tmp", dir / "samples.json");
    EXPECT_FALSE(lock_is_free(dir.path()));
    auto moved = std::move(*lock);
    EXPECT_FALSE(lock_is_free(dir.path()));
  }
  EXPECT_TRUE(lock_is_free(dir.path()));

  auto missing = SamplesJsonLock::acquire(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velmora::tools
