#pragma once
// Writes that need a folder's cross-process lock, done by threads that must not wait long for it
// (the main loop). A write whose lock is not free within its short wait is kept, behind the other
// writes of its folder, and tried again by a helper thread until the lock comes free, so a change
// is never dropped because another program held the folder for a while.
//
// A kept write is held as data (its sort, its file and an edit), not as code: a later write of the
// same file folds into the kept one, so a folder held for long keeps one edit per file, and what is
// still not written when the program ends is kept beside its file (".<name>.kept") and done at the
// next start, before the file is read.
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::core {

/// One sort of write: how its edit is done on a file and how a later edit folds into a kept one.
struct WriteKind {
  /// Stored in kept files to find the sort again at the next start; unique.
  std::string name;
  /// Where the outcomes of kept writes of this sort are logged.
  std::string log_target;
  /// Does `edit` on `file` when its lock comes within `wait`: none when it did not (nothing was
  /// done), else the write's own outcome. An edit read back from a kept file may be malformed: it
  /// is refused with an error then.
  std::function<std::optional<Result<void>>(const std::filesystem::path& file, const nlohmann::ordered_json& edit,
                                            std::chrono::milliseconds wait)>
      apply;
  /// Folds `later` into `kept` (both edits of `file`), so that doing `kept` once does what doing
  /// the old `kept` and then `later` would.
  std::function<void(const std::filesystem::path& file, nlohmann::ordered_json& kept, const nlohmann::ordered_json& later)>
      fold;
};

/// Makes `kind` known by its name (static initialisation of the module that owns it; any thread).
/// The reference stays valid for the program's life.
const WriteKind& register_write_kind(WriteKind kind);

/// Where a write into `file` is kept over an exit: ".<name>.kept" beside it.
std::filesystem::path kept_file_of(const std::filesystem::path& file);

class DeferredWrites {
 public:
  /// `retry_every`: how often the helper thread tries kept writes again; zero starts no helper
  /// (the owner calls `retry` and `finish`).
  explicit DeferredWrites(std::chrono::milliseconds retry_every = std::chrono::seconds(1))
      : retry_every_(retry_every) {}
  DeferredWrites(const DeferredWrites&) = delete;
  DeferredWrites& operator=(const DeferredWrites&) = delete;

  /// Does `edit` on `file` after the writes still kept for its folder. When the folder has none,
  /// its lock is waited for at most `wait`; when it has some, they are tried once without waiting
  /// and, if still held, `edit` joins them at once (folded into the file's kept edit, if any).
  /// When the edit could not be done yet the answer is the error "busy: the folder <folder> is
  /// locked by another program; the change is kept and written as soon as it is free".
  Result<void> run(const WriteKind& kind, const std::filesystem::path& file, nlohmann::ordered_json edit,
                   std::chrono::milliseconds wait);

  /// Tries every kept write once, without waiting; returns how many are still kept.
  std::size_t retry();
  std::size_t kept() const;

  /// The file that lists the kept files written by `finish`, read by `resume` (the program's data
  /// folder). Unset: kept files are still written, but no list of them.
  void set_index_file(std::filesystem::path index);

  /// At exit: tries the kept writes once more, waiting at most `bound` in all, then keeps each one
  /// still not done in its kept file (folded after one already there from another run) and lists
  /// it in the index file. Nothing is kept in memory afterwards. Returns how many were kept on disk.
  std::size_t finish(std::chrono::milliseconds bound);

  /// At start, before the files are read: does the writes kept in the files the index lists, each
  /// folder waited for at most `wait`; those whose folder is still held are kept as if just asked
  /// for (their kept file stays until they are done). Returns how many were done.
  std::size_t resume(std::chrono::milliseconds wait);

 private:
  struct Kept {
    const WriteKind* kind;
    std::filesystem::path file;
    nlohmann::ordered_json edit;
    bool from_kept_file;  // read back at start: its kept file goes once it is done
  };
  // Runs the folder's kept writes in order while their locks come, the first one waiting at most
  // `wait` (caller holds mutex_). True when none is left.
  bool drain(const std::string& place, std::chrono::milliseconds wait);
  // Runs `entry` now (waiting at most `wait`) and gives its outcome, or keeps it: none.
  std::optional<Result<void>> run_or_keep(Kept entry, std::chrono::milliseconds wait);
  void done(const Kept& entry, const Result<void>& outcome);
  void start_helper();  // caller holds mutex_

  const std::chrono::milliseconds retry_every_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Kept>> kept_;
  std::optional<std::filesystem::path> index_;
  bool helper_started_ = false;
};

/// The program's queue of kept writes (settings files, instrument.json values), whose helper
/// thread retries every second until the program stops, then runs `finish`.
DeferredWrites& deferred_writes();

/// How long the program's queue waits in all at exit before keeping its writes for the next start.
inline constexpr std::chrono::milliseconds kKeptWritesExitWait{1000};

}  // namespace velmora::core
