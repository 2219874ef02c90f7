#pragma once
// Installing an instrument pack into the library: the checks on the pack and its packed
// instrument.json, hi/lo pairs and S/A/T/B sets, the destination folder, whether anything must be
// moved at all (the plan), the transfer of the files (never over an existing file) and the result
// record read from the installed instrument.json. The library refresh between transfer and result
// belongs to the library modules and is run by the caller.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::vfs {

namespace fs = std::filesystem;

/// What plan building needs of the library.
struct InstallContext {
  fs::path library_root;
  /// Whether a folder holds at least one audio file (the library's own test).
  std::function<bool(const fs::path&)> folder_has_audio;
};

struct InstallPlan {
  bool transfer = false;  ///< false: the instrument is already where it belongs
  fs::path dest;          ///< absolute destination (or the folder where it already is)
  std::vector<std::pair<fs::path, fs::path>> files;  ///< (source, absolute destination), in order
  std::optional<std::string> primary;                ///< "hi" or "S" for set parts
};

/// Library-relative destination of a pack by its sidecar's "category".
std::string install_destination(const nlohmann::json& sidecar, std::string_view name);
/// Not empty, and no component (split on "/" and "\\") empty or starting with "." or "_".
core::Result<void> check_install_destination(std::string_view dest, std::string_view file_name);
/// The sidecar's libraryPath as a "/"-separated relative path, or the refusal.
core::Result<std::string> check_library_path(std::string_view library_path, std::string_view file_name);
core::Result<std::string> library_path_set_folder(std::string_view library_path, std::string_view file_name);
fs::path canonicalize_or_raw(const fs::path& path);

/// Every check, then the plan; the errors are the texts the install answers. A pack (or set part,
/// or credit file) given through a symbolic link is planned as the file the link leads to.
core::Result<InstallPlan> build_install_plan(const fs::path& pack, const InstallContext& ctx);

struct PlacedFile {
  fs::path source, dest;
  bool source_removed = true;  ///< false: copied, and the source could not be removed
};

struct TransferOutcome {
  std::size_t files = 0;     ///< moved or copied
  std::size_t skipped = 0;   ///< destinations that existed and were left alone
  bool moved = false;        ///< every file moved, none left alone
  std::vector<fs::path> new_folders;
  /// What the transfer made, for undo_transfer: the files it placed, in order, and the folders it
  /// created (outermost first).
  std::vector<PlacedFile> placed;
  std::vector<fs::path> created_folders;
};

/// Moves the plan's files into the library. A destination that exists is left alone (warned);
/// a file is moved or copied through a temporary name and never replaces one. On an error every
/// file already placed goes back and the folders it created are removed.
core::Result<TransferOutcome> transfer_install(const InstallPlan& plan);

/// Takes a transfer back: placed files return to their sources (never over a file that appeared
/// there; such a file stays in the library, warned), and the folders the transfer created are
/// removed with everything written into them since.
void undo_transfer(const TransferOutcome& outcome);

/// How long a temporary copy of an install must have been left unchanged before a sweep takes it
/// for a leftover.
inline constexpr std::chrono::minutes kStaleInstallPart{1};

/// At start, before the library is read: removes the temporary copies (".<name>.<tag>.part") that
/// installs ended part way (a kill) left under `library_root`: those no install holds locked and
/// last changed at least `kStaleInstallPart` before `now`, and then the folders that held nothing
/// else (never `library_root` or its top-level folders). Returns how many copies were removed.
std::size_t sweep_install_leftovers(const fs::path& library_root, fs::file_time_type now);

/// The folder the result describes: the plan's destination, with the primary part for sets.
fs::path install_result_folder(const InstallPlan& plan);

/// {"id","tone","category","name","dest","moved","alreadyInstalled"} from the installed
/// instrument.json of `install_result_folder`.
core::Result<nlohmann::ordered_json> install_result(const InstallPlan& plan, bool moved);

}  // namespace velmora::vfs
