#pragma once
// Installing a verified release beside the running one, switched over with one atomic rename.
//
// An install root holds one folder per release and a link "current" naming the release in use
// (the program is started as <root>/current/velmora):
//
//   <root>/current -> velmora-0.999.20
//   <root>/velmora-0.999.20/velmora …
//
// An update unpacks into <root>/.staging-<version>-<random>, checks that the program is there,
// flushes it to disk, renames it to <root>/velmora-<version>, makes the link
// <root>/.current.new and renames that over "current". Until the last rename "current" names the
// old release, untouched; after it, the new one. A crash at any step therefore leaves a runnable
// program; the leftovers (a staging folder, an unused release folder, the new link) are removed by
// the next install. The release that was current is kept (the running program still reads its
// files); older ones are removed.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/updater/archive.hpp"

namespace velmora::platform::updater {

struct InstallLayout {
  std::filesystem::path root;
  std::string program_name = "velmora";  ///< must be a regular executable file at the archive's top
};

/// The steps of an install, in order; a test hook runs after each.
enum class InstallStep { Unpacked, Flushed, ReleaseInPlace, LinkMade, Switched };

struct InstallHooks {
  /// Runs after each step; an error ends the install there, as a failure of that step would.
  std::function<core::Result<void>(InstallStep)> after_step;
};

/// The folder name of a release: "<program>-<version>".
std::string release_folder_name(const InstallLayout& layout, std::string_view version);

/// Installs the verified archive `archive` as release `version` and switches "current" to it.
/// Returns the new release folder. On failure before the switch, everything made is removed and
/// "current" is as it was. Errors: the archive's refusals (see unpack_archive), a missing
/// program, "current" not a link, file-system failures.
core::Result<std::filesystem::path> install_release(const InstallLayout& layout, std::string_view version,
                                                    std::string_view archive, const ArchiveLimits& limits = {},
                                                    const InstallHooks& hooks = {});

/// The install root of a program living in `program_dir`: its parent, when the parent's
/// "current" link names `program_dir`. None otherwise.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& program_dir);

/// The folder of the running program (from /proc/self/exe).
std::optional<std::filesystem::path> running_program_dir();

}  // namespace velmora::platform::updater
