/*
 * Turns the command line into one of two kinds of run. parse_arguments yields options, a help
 * request or an error text, and tailprobe_main acts on whichever it gets. A user folder is
 * processed directly on the calling thread. Otherwise a library root is looked up, its folders are
 * gathered into a queue, and pool workers drain that queue with the shared, read-only options. Bad
 * arguments exit with 2 and a missing folder or root with 1; after processing, the status comes
 * from the recorded write failures.
 */
#include "tools/tailprobe/cli.hpp"

#include <deque>
#include <system_error>

#include "core/text.hpp"
#include "tools/common/console.hpp"
#include "tools/common/sample_files.hpp"
#include "tools/common/worker_pool.hpp"
#include "tools/common/write_failures.hpp"
#include "tools/tailprobe/release_folder.hpp"
#include "tools/tailprobe/trim_merge.hpp"

namespace velmora::tools::tailprobe {
namespace fs = std::filesystem;

const char* const kUsage =
    "usage: tailprobe [options]\n\n"
    "--only <subpath>      process one folder under public/audio (e.g. synths/alien-radio)\n"
    "--user-folder <path>  process one folder by absolute path (for user instruments)\n"
    "--force               re-detect even if release data present\n"
    "--dry-run             print results without writing\n";

namespace {

// The error_code overload makes a missing or unreadable path count as false instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

ParseResult parse_arguments(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return ShowHelp{};
    if (a == "--only") {
      if (i + 1 >= args.size()) return std::string("--only requires a value (e.g. synths/alien-radio)");
      // Stepping i here consumes the value, so the loop does not read it again as an option. When
      // the option is repeated, the last value stays.
      o.only = args[++i];
    } else if (a == "--user-folder") {
      if (i + 1 >= args.size()) return std::string("--user-folder requires a path");
      o.user_folder = args[++i];
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--trims-only") {
      o.trims_only = true;
    } else {
      return fmt::format("unknown arg: {}", a);
    }
  }
  return o;
}

void discover_instrument_folders(const fs::path& folder, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> subfolders;
  bool has_samples = false;
  for (fs::directory_iterator end; it != end;) {
    std::error_code sec;
    // symlink_status describes the link itself, so a link to a folder fails the is_directory test
    // below and reaches the branch that ignores it.
    const fs::file_status status = it->symlink_status(sec);
    if (!sec) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (fs::is_directory(status)) {
        // The empty test guards name[0]. A name that is not valid UTF-8 is kept whatever it begins
        // with.
        if (!core::is_valid_utf8(name) || name.empty() || (name[0] != '.' && name[0] != '_'))
          subfolders.push_back(path);
      } else if (fs::is_symlink(status) && is_dir(path)) {
        // a link to a folder: never followed
      } else if (name != ".." && is_audio_extension_lower(lower_extension(path))) {
        has_samples = true;
      }
    }
    // A failed step ends the listing early, but what was gathered so far is still used.
    it.increment(ec);
    if (ec) break;
  }
  // Recursing after the listing is complete puts a folder ahead of its sub-folders in the result.
  if (has_samples) out.push_back(folder);
  for (const auto& sub : subfolders) discover_instrument_folders(sub, out);
}

int tailprobe_main(int argc, char** argv) {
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

  // This comes before the root lookup, so a user folder works from any working directory.
  if (o.user_folder) {
    if (!is_dir(*o.user_folder)) {
      errln("user folder does not exist: {}\n", *o.user_folder);
      return 1;
    }
    process_release_folder(*o.user_folder, o.force, o.dry_run);
    return run_exit_status();
  }

  std::optional<fs::path> root;
  // Both candidates are relative to the working directory, and the first that exists wins.
  for (const char* candidate : {"../public/audio", "public/audio"})
    if (is_dir(candidate)) {
      root = candidate;
      break;
    }
  if (!root) {
    errln("ERROR: could not find public/audio (run tailprobe from the desktop program's source folder or from the "
          "project root)\n");
    return 1;
  }
  std::vector<fs::path> folders;
  if (o.only) {
    const fs::path folder = *root / *o.only;
    if (!is_dir(folder)) {
      errln("--only path not found: {}\n", folder.string());
      return 1;
    }
    folders.push_back(folder);
  } else {
    discover_instrument_folders(*root, folders);
    if (folders.empty()) {
      errln("no instrument folders found under {}\n", root->string());
      return 1;
    }
  }
  out("tailprobe: {} folder(s) under {}\n", folders.size(), root->string());

  WorkQueue<fs::path> queue(std::deque<fs::path>(folders.begin(), folders.end()));
  // A false result from the pool gives status 1 whatever the folders themselves recorded.
  const bool ok = run_worker_pool(default_worker_count(), [&] { tailprobe_worker(queue, o); });
  return ok ? run_exit_status() : 1;
}

void tailprobe_worker(WorkQueue<fs::path>& queue, const Options& o) {
  while (auto folder = queue.take()) {
    if (o.trims_only)
      merge_trims(*folder, o.dry_run);
    else
      process_release_folder(*folder, o.force, o.dry_run);
  }
}

}  // namespace velmora::tools::tailprobe
