/*
 * Turns the command line into loop searches or keep-points measurements and an exit status. A user
 * folder is handled directly on the calling thread; otherwise the library root is found relative
 * to the working directory, the target list is built, narrowed by leaf name if asked, and drained
 * from a queue by the worker pool. Status 2 means bad arguments; 1 means a missing folder, no
 * match, a stopped worker or a failed write. Failed writes arrive through the process-wide record,
 * so it is read only after the work has ended.
 */
#include "tools/cyclescout/cli.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/worker_pool.hpp"
#include "tools/common/write_failures.hpp"
#include "tools/cyclescout/keep_points.hpp"
#include "tools/cyclescout/loop_folder.hpp"

namespace velmora::tools::cyclescout {
namespace fs = std::filesystem;

const char* const kUsage =
    "usage: cyclescout [options]\n\n"
    "--instrument <leaf>   process one built-in target by folder leaf name\n"
    "--user-folder <path>  process one folder by absolute path (for user instruments)\n"
    "--force               re-detect even if loops already present\n"
    "--extend              EXTEND mode: loop a decaying tail to extend it (implies --force)\n"
    "--keep-points         with --extend: keep every stem's existing loop_start/loop_end and\n"
    "only MEASURE loop_decay_db / loop_lpf_hz (/ loop_dips) there\n"
    "--dry-run             print results without writing\n";

namespace {

// These are parents whose subfolders become targets, while the fixed targets below are themselves
// the sample folders.
constexpr const char* kCategories[] = {"chords/organs", "chords/synth_sustain", "chords/synth_pad"};
constexpr const char* kFixedTargets[] = {"chords/orch/cellos", "chords/orch/string-quartet/lo",
                                         "chords/orch/string-quartet/hi"};

bool is_dir(const fs::path& p) {
  // The overload with an error code does not throw: a missing or unreadable path simply counts as
  // no folder.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string quoted_list(const char* const* items, std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) s += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
  return s + "]";
}

std::vector<LoopTarget> builtin_targets(const fs::path& root) {
  std::vector<LoopTarget> targets;
  for (const char* category : kCategories) {
    std::vector<std::string> labels;
    std::error_code ec;
    // A category that cannot be opened adds no targets and gives no message.
    fs::directory_iterator it(root / category, ec);
    if (!ec) {
      for (fs::directory_iterator end; it != end;) {
        std::error_code sec;
        // The status of the link itself is read, so a symbolic link to a folder is not taken as a
        // target.
        const auto status = it->symlink_status(sec);
        const std::string name = core::utf8_lossy(it->path().filename().string());
        if (!sec && fs::is_directory(status) && !name.empty() && name[0] != '.' && name[0] != '_')
          labels.push_back(fmt::format("{}/{}", category, name));
        // On an error the listing of this category ends, and the names found so far are kept.
        it.increment(ec);
        if (ec) break;
      }
    }
    // Directory order is unspecified; sorting within each category gives the queue a repeatable
    // order.
    std::sort(labels.begin(), labels.end());
    for (auto& l : labels) targets.push_back({std::move(l), false});
  }
  // Added without a look at the disk, so a missing one is noticed only by the worker. The flag
  // selects the strings ladder.
  for (const char* fixed : kFixedTargets) targets.push_back({fixed, true});
  return targets;
}

}  // namespace

ParseResult parse_arguments(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Returns at once, so help wins over whatever follows it but not over an error before it:
    // "--bogus --help" is an error.
    if (a == "-h" || a == "--help") return ShowHelp{};
    if (a == "--force") {
      o.force = true;
    } else if (a == "--extend") {
      o.extend = true;
    } else if (a == "--keep-points") {
      o.keep_points = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--instrument") {
      if (i + 1 >= args.size()) return std::string("--instrument requires a value");
      // The next argument is consumed whatever it is: "--instrument --force" names a leaf
      // "--force" and does not set force. A repeated option overwrites the earlier value.
      o.instrument = args[++i];
    } else if (a == "--user-folder") {
      if (i + 1 >= args.size()) return std::string("--user-folder requires a path");
      o.user_folder = args[++i];
    } else {
      return fmt::format("unknown arg: {}", a);
    }
  }
  // Tested after the loop so that the two options may come in either order.
  if (o.keep_points && !o.extend) return std::string("--keep-points only applies to an --extend run");
  return o;
}

int cyclescout_main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and starting at argv + 1 would pass the end of
  // the range.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = parse_arguments(args);
  if (std::holds_alternative<ShowHelp>(parsed)) {
    write_whole(stdout, kUsage);
    return 0;
  }
  if (auto* error = std::get_if<std::string>(&parsed)) {
    errln("{}\n", *error);
    return 2;
  }
  const Options o = std::get<Options>(parsed);

  // A user folder takes precedence: --instrument is then ignored and the library root is not
  // looked for. The strings ladder stays off for it.
  if (o.user_folder) {
    const fs::path folder(*o.user_folder);
    if (!is_dir(folder)) {
      errln("user folder does not exist: {}\n", *o.user_folder);
      return 1;
    }
    if (o.keep_points)
      measure_kept_points(folder, *o.user_folder, o.dry_run);
    else
      process_loop_folder(folder, *o.user_folder, o.force, o.dry_run, false, o.extend);
    return run_exit_status();
  }

  std::optional<std::string> root;
  for (const char* candidate : {"../public/audio", "public/audio"})
    if (is_dir(candidate)) {
      root = candidate;
      break;
    }
  if (!root) {
    errln("ERROR: could not find public/audio (run cyclescout from the desktop program's source folder or from the "
          "project root)\n");
    return 1;
  }
  std::vector<LoopTarget> targets = builtin_targets(*root);
  if (o.instrument) {
    std::vector<LoopTarget> kept;
    for (auto& t : targets) {
      // The leaf of "chords/orch/string-quartet/lo" is "lo". Every target with that leaf is kept,
      // so one name can select folders of several categories.
      const auto slash = t.label.rfind('/');
      const std::string leaf = slash == std::string::npos ? t.label : t.label.substr(slash + 1);
      if (leaf == *o.instrument) kept.push_back(std::move(t));
    }
    if (kept.empty()) {
      errln("no folders match {} (auto-discovered from {} + {})\n", *o.instrument, quoted_list(kCategories, 3),
            quoted_list(kFixedTargets, 3));
      return 1;
    }
    targets = std::move(kept);
  }
  out("cyclescout: {} folder(s) under {}\n", targets.size(), *root);

  // The workers hold this queue by reference; it outlives them because the pool joins its threads
  // before returning.
  WorkQueue<LoopTarget> queue(std::deque<LoopTarget>(targets.begin(), targets.end()));
  const bool ok = run_worker_pool(default_worker_count(), [&] { cyclescout_worker(queue, *root, o); });
  return ok ? run_exit_status() : 1;
}

void cyclescout_worker(WorkQueue<LoopTarget>& queue, const std::string& root, const Options& o) {
  // Nothing is added once the workers run, so an empty queue means that this thread is done.
  while (auto target = queue.take()) {
    const fs::path path = fs::path(root) / target->label;
    if (o.keep_points) {
      if (is_dir(path)) measure_kept_points(path, target->label, o.dry_run);
    } else if (is_dir(path)) {
      process_loop_folder(path, target->label, o.force, o.dry_run, target->strings_ladder, o.extend);
    } else {
      errln("  [skip missing] {}\n", target->label);
    }
  }
}

}  // namespace velmora::tools::cyclescout
