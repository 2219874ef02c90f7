#pragma once
// The cyclescout program: command line, folder choice (one user folder, or the built-in targets
// under the library root) and the worker pool.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/common/worker_pool.hpp"

namespace velmora::tools::cyclescout {

struct Options {
  bool force = false;
  bool extend = false;
  bool dry_run = false;
  bool keep_points = false;
  std::optional<std::string> instrument;
  std::optional<std::string> user_folder;
};

struct ShowHelp {};
/// The parsed options, the help request, or the error text (exit status 2).
using ParseResult = std::variant<Options, ShowHelp, std::string>;
ParseResult parse_arguments(const std::vector<std::string>& args);

extern const char* const kUsage;

/// One folder of the built-in targets: its path under the library root and whether the loop search
/// uses the ladder for orchestral strings.
struct LoopTarget {
  std::string label;
  bool strings_ladder = false;
};

/// The body of one worker thread: takes targets from the front of the queue until it is empty and
/// runs the loop search (or the keep-points measurement) on each existing folder under `root`.
void cyclescout_worker(WorkQueue<LoopTarget>& queue, const std::string& root, const Options& options);

int cyclescout_main(int argc, char** argv);

}  // namespace velmora::tools::cyclescout
