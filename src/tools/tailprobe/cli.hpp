#pragma once
// The tailprobe program: command line, folder discovery under the library root and the worker pool.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/common/worker_pool.hpp"

namespace velmora::tools::tailprobe {

struct Options {
  std::optional<std::string> only;
  std::optional<std::string> user_folder;
  bool force = false;
  bool dry_run = false;
  bool trims_only = false;
};

struct ShowHelp {};
using ParseResult = std::variant<Options, ShowHelp, std::string>;
ParseResult parse_arguments(const std::vector<std::string>& args);

extern const char* const kUsage;

/// Appends, in pre-order, every folder at or below `folder` that directly holds sample files.
/// Sub-folders whose names begin with "." or "_" are passed over, and links to folders are never
/// followed, so a walk cannot loop or leave the library.
void discover_instrument_folders(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

/// The body of one worker thread: takes folders from the front of the queue until it is empty and
/// runs the trim merge (with --trims-only) or the folder release pass on each.
void tailprobe_worker(WorkQueue<std::filesystem::path>& queue, const Options& options);

int tailprobe_main(int argc, char** argv);

}  // namespace velmora::tools::tailprobe
