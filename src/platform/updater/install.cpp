/*
 * Installs an unpacked release beside the current one and makes it current by renaming a symbolic
 * link. install_release checks its inputs, unpacks into a staging folder, flushes, renames that
 * folder to its release name and then replaces the "current" link. Each step must be finished
 * before the next, because the link may only ever name a folder that is complete and on disk. Up
 * to the switch a failure goes through one cleanup lambda; after it, problems are only logged.
 * install_root_of and running_program_dir work the other way, from a program's folder back to the
 * root.
 */
#include "platform/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"

namespace velmora::platform::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLog = "velmora::platform::updater";
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kNewLink = ".current.new";
constexpr std::string_view kStagingPrefix = ".staging-";

std::string random_suffix() {
  std::random_device rd;
  // Zero-padded to eight hex digits, so a draw of 255 gives "000000ff".
  return fmt::format("{:08x}", rd());
}

// Used on the staging folder before its rename and on the root after each rename, so that a new
// name is on disk before the next step relies on it.
core::Result<void> sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::err(fmt::format("could not open {}: {}", dir.string(), core::os_error_text(errno)));
  // syncfs flushes everything unpacked below the folder at once (same file system).
  int rc = ::syncfs(fd);
  int rc2 = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0 || rc2 != 0) return core::err(fmt::format("could not flush {}: {}", dir.string(), core::os_error_text(e)));
  return {};
}

// Removal is best effort: a failure is logged and never changes the caller's result. A missing
// path is no error, and a symbolic link is removed without touching its target, so callers need
// not check first.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) core::log::warn(kLog, "[updater] could not remove {}: {}", p.string(), ec.message());
}

// Leftovers of an install that stopped early.
void clean_leftovers(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kStagingPrefix) || name == kNewLink) remove_quietly(it->path());
  }
}

// The release folder "current" names now (its file name), or none.
core::Result<std::optional<std::string>> current_release(const fs::path& root) {
  // symlink_status looks at the link itself, so a "current" whose target is gone still counts as a
  // link. With no "current" at all the result is an empty optional, not an error, which lets a
  // first install go ahead.
  const fs::path link = root / kCurrent;
  std::error_code ec;
  auto st = fs::symlink_status(link, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (st.type() != fs::file_type::symlink)
    return core::err(fmt::format("{} is not a link, so it cannot be switched to a new release", link.string()));
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return core::err(fmt::format("could not read {}: {}", link.string(), ec.message()));
  return std::optional<std::string>(target.filename().string());
}

core::Result<void> run_hook(const InstallHooks& hooks, InstallStep step) {
  // Calling an empty std::function would throw, so an unset hook counts as success.
  if (hooks.after_step) return hooks.after_step(step);
  return {};
}

}  // namespace

// The version is not checked here; install_release does that before it calls. The prefix used for
// removing old releases must stay in step with this format.
std::string release_folder_name(const InstallLayout& layout, std::string_view version) {
  return fmt::format("{}-{}", layout.program_name, version);
}

core::Result<fs::path> install_release(const InstallLayout& layout, std::string_view version, std::string_view archive,
                                       const ArchiveLimits& limits, const InstallHooks& hooks) {
  const fs::path& root = layout.root;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return core::err(fmt::format("the install folder {} does not exist", root.string()));
  // The version becomes a file name: it must be a plain name.
  if (version.empty() || version.find('/') != std::string_view::npos || version.find('\0') != std::string_view::npos ||
      version == "." || version == ".." || version.starts_with('.'))
    return core::err(fmt::format("`{}` cannot name a release folder", version));
  // Read before anything is created or removed, so a "current" that is not a link is refused with
  // the root untouched. The value also decides which old release survives at the end.
  auto previous = current_release(root);
  if (!previous) return tl::unexpected(previous.error());
  const std::string release_name = release_folder_name(layout, version);
  if (*previous == release_name) return core::err(fmt::format("release {} is already the current one", version));

  clean_leftovers(root);
  // Staging lies inside the root so that the later rename stays on one file system. Version
  // 0.999.21 gives a name such as ".staging-0.999.21-000000ff", which clean_leftovers recognises
  // by its prefix.
  const fs::path staging = root / fmt::format("{}{}-{}", kStagingPrefix, version, random_suffix());
  const fs::path release = root / release_name;
  bool release_made = false;
  // Valid only before the switch: once "current" names the new release, removing that folder would
  // leave the link dangling. release_made stays false until the rename succeeds, so the release
  // path is removed only when this call put it there.
  auto fail = [&](std::string text) -> core::Result<fs::path> {
    remove_quietly(staging);
    if (release_made) remove_quietly(release);
    remove_quietly(root / kNewLink);
    return core::err(std::move(text));
  };

  if (!fs::create_directory(staging, ec) || ec)
    return fail(fmt::format("could not create {}: {}", staging.string(), ec ? ec.message() : "it exists"));
  if (auto r = unpack_archive(archive, staging, limits); !r) return fail(r.error());
  struct stat st{};
  const fs::path program = staging / layout.program_name;
  // lstat does not follow links, so a symbolic link named like the program is refused even when
  // its target is executable. 0100 is the owner's execute bit.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0)
    return fail(fmt::format("the update archive has no {} program at its top", layout.program_name));
  if (auto r = run_hook(hooks, InstallStep::Unpacked); !r) return fail(r.error());

  // The contents must reach the disk before the folder gets its final name; otherwise a crash
  // could leave a release with the right name but incomplete files.
  if (auto r = sync_folder(staging); !r) return fail(r.error());
  if (auto r = run_hook(hooks, InstallStep::Flushed); !r) return fail(r.error());

  // A folder of this name left by an install that stopped before its switch is never current here.
  if (fs::symlink_status(release, ec).type() != fs::file_type::not_found) remove_quietly(release);
  if (::rename(staging.c_str(), release.c_str()) != 0)
    return fail(fmt::format("could not move the new release into place: {}", core::os_error_text(errno)));
  release_made = true;
  // Makes the folder's new name durable before a link to it is created.
  if (auto r = sync_folder(root); !r) return fail(r.error());
  if (auto r = run_hook(hooks, InstallStep::ReleaseInPlace); !r) return fail(r.error());

  const fs::path new_link = root / kNewLink;
  // symlink() fails when the path exists, so a leftover link has to go first.
  remove_quietly(new_link);
  // The link holds just the folder name, for example "velmora-0.999.21", so it is resolved
  // relative to the root and keeps working if the root is moved.
  if (::symlink(release_name.c_str(), new_link.c_str()) != 0)
    return fail(fmt::format("could not make the link to the new release: {}", core::os_error_text(errno)));
  if (auto r = run_hook(hooks, InstallStep::LinkMade); !r) return fail(r.error());

  // The switch: one rename replaces the old link with the new one.
  if (::rename(new_link.c_str(), (root / kCurrent).c_str()) != 0)
    return fail(fmt::format("could not switch to the new release: {}", core::os_error_text(errno)));
  // From here on a failure must not call fail(), which would delete the release now in use. The
  // install counts as done, so a failed flush is only a warning.
  if (auto r = sync_folder(root); !r) core::log::warn(kLog, "[updater] {}", r.error());
  core::log::info(kLog, "[updater] release {} installed in {}", version, release.string());

  // Releases older than the one that was running go; the running one stays until the next update.
  const std::string prefix = layout.program_name + "-";
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The choice is by name, not by comparing versions. With 0.999.20 running and 0.999.21 just
    // installed, velmora-0.999.19 goes and the other two stay.
    if (!name.starts_with(prefix) || name == release_name || (*previous && name == **previous)) continue;
    if (it->symlink_status().type() == fs::file_type::directory) remove_quietly(it->path());
  }
  if (auto r = run_hook(hooks, InstallStep::Switched); !r) core::log::warn(kLog, "[updater] {}", r.error());
  return release;
}

// Both paths are made canonical before they are compared, so passing <root>/current works as well
// as the release folder itself. A release that "current" does not name gives none.
std::optional<fs::path> install_root_of(const fs::path& program_dir) {
  std::error_code ec;
  const fs::path dir = fs::canonical(program_dir, ec);
  if (ec) return std::nullopt;
  const fs::path root = dir.parent_path();
  const fs::path link = root / kCurrent;
  if (fs::symlink_status(link, ec).type() != fs::file_type::symlink) return std::nullopt;
  const fs::path target = fs::canonical(link, ec);
  if (ec || target != dir) return std::nullopt;
  return root;
}

std::optional<fs::path> running_program_dir() {
  std::error_code ec;
  // The kernel reports the resolved path, so a program started through "current" gets its real
  // release folder. After a switch that is still the old folder, and install_root_of finds no root
  // for it until the program is restarted.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace velmora::platform::updater
