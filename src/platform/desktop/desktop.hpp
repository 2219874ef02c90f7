#pragma once
// Desktop services the commands use: the native folder picker, the system file manager and the
// operating-system description of bug reports.
#include <chrono>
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

/// Starts a program from an argument vector (no shell) and does not wait for it. The error is the
/// start failure's system text. Tests replace the launcher to see the argument vectors.
using ProcessLauncher = std::function<core::Result<void>(const std::vector<std::string>& argv)>;

/// How a started program went, reported once: success when it ended with status 0 or was still
/// running when the watch ran out; otherwise the error text (the start failure's system text, the
/// last line the program wrote, or else its exit status).
using LaunchDone = std::function<void(core::Result<void>)>;

/// How long an opener is watched for a failure before it counts as started. An opener that finds
/// no program for a folder gives up at once; one that opens it may stay until the window closes.
inline constexpr std::chrono::milliseconds kOpenerWatch{3000};

/// The launcher in use; tests replace it to see the argument vectors (null: the real one).
void set_process_launcher(ProcessLauncher launcher);

/// Starts the program with standard input from /dev/null, its output and errors read by a watcher
/// thread (kept for the error text and the debug log, never written to the terminal) and no other
/// descriptors of this program; the watcher collects its exit. `done` is called once: at once when
/// it cannot start, else from the watcher thread when the program ends or `watch` has passed,
/// whichever comes first. With a test launcher set, `done` gets the launcher's answer at once.
void launch_watched(const std::vector<std::string>& argv, std::chrono::milliseconds watch, LaunchDone done);

/// `launch_watched` without a watch: the answer is the start's alone.
core::Result<void> launch_detached(const std::vector<std::string>& argv);

/// Opens a folder in the system file manager ("xdg-open" with the folder as its one argument),
/// watched for `kOpenerWatch`. The folder must be given as an absolute, canonical path; anything
/// else is refused at once. `done` as for `launch_watched`.
void open_folder(const fs::path& folder, LaunchDone done);

/// Opens a file with the desktop's program for its type ("xdg-open" with the file as its one
/// argument), without a watch; the same rules as `open_folder`, for a regular file.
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
