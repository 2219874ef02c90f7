#pragma once
// Desktop services the commands use: the native folder picker, the system file manager and the
// operating-system description of bug reports.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform::desktop {

namespace fs = std::filesystem;

// ---- folder dialog -------------------------------------------------------------------------------

struct FolderDialogOptions {
  std::string title;
  std::optional<fs::path> start_folder;
};

/// Shows a modal folder chooser and blocks the calling thread until it closes: the chosen folder,
/// or none when the user cancelled. Call from a worker thread, never from the window's event loop
/// thread (the dialog runs on the GTK main loop through that loop).
using FolderPicker = std::function<std::optional<fs::path>(const FolderDialogOptions& options)>;

/// The answer a stand-in picker gives: a folder, or none for "cancelled".
struct FolderPickerStandIn {
  std::optional<fs::path> answer;
};

/// Installs a stand-in that answers `stand_in.answer` without showing anything (tests, headless
/// runs), or, with none, restores the native picker.
void set_folder_picker_stand_in(std::optional<FolderPickerStandIn> stand_in);

/// The folder picker in use: the stand-in when one is installed; otherwise GTK's file chooser when
/// a display is available, else an immediate "cancelled" (logged once).
std::optional<fs::path> pick_folder(const FolderDialogOptions& options);

// ---- file manager --------------------------------------------------------------------------------

/// Starts a program from an argument vector (no shell), with the standard streams inherited and no
/// other descriptors, and does not wait for it (a reaper thread collects it). The error is the
/// start failure's system text.
using ProcessLauncher = std::function<core::Result<void>(const std::vector<std::string>& argv)>;

/// The launcher in use; tests replace it to see the argument vectors.
void set_process_launcher(ProcessLauncher launcher);
core::Result<void> launch_detached(const std::vector<std::string>& argv);

/// Opens a folder in the system file manager ("xdg-open" with the folder as its one argument).
/// The folder must be given as an absolute, canonical path; anything else is refused. The error is
/// the system's text of the start failure.
core::Result<void> open_folder(const fs::path& folder);

/// Opens a file with the desktop's program for its type ("xdg-open" with the file as its one
/// argument). The same rules as `open_folder`, for a regular file.
core::Result<void> open_file(const fs::path& file);

// ---- operating system ----------------------------------------------------------------------------

/// The parts of the system description: the system name, its version text and the processor.
struct OsParts {
  std::string system;   ///< "linux"
  std::string version;  ///< "{PRETTY_NAME} ({kernel release})", or what of it is known
  std::string arch;     ///< "x86_64", "aarch64", …
};

/// The parts of this machine (os-release and uname).
OsParts os_parts();

/// The version text from an os-release text and a kernel release: "{PRETTY_NAME} ({release})",
/// "{PRETTY_NAME}" or "{release}" by what is known; empty when neither is.
std::string os_version_text(std::string_view os_release_text, std::string_view kernel_release);

/// The parts joined by single spaces, parts that are empty or only white space left out (the
/// parts themselves are not trimmed).
std::string os_text(const OsParts& parts);

}  // namespace velmora::platform::desktop
