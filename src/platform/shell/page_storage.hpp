#pragma once
// The page's remembered choices (the key, the volume, the instrument, the menu's settings, …),
// kept by the program in one file of the user's data folder (mode 0600) instead of by the browser.
//
// The loopback host serves every run on a fresh origin (a random loopback address and port), and
// an origin's local storage may be read by whoever serves it later, so the page keeps its choices
// in memory only: it asks for them when it loads (`shell:storage.load`) and sends each change
// (`shell:storage.set`). The window's page does the same, so both hosts remember one set of
// choices.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::platform::shell {

/// At most this many names, each 1..64 characters of letters, digits, "_", "-" and ".".
inline constexpr std::size_t kPageStorageMaxNames = 64;
/// At most this many bytes in one value, and in all names and values together.
inline constexpr std::size_t kPageStorageMaxValueBytes = 256 * 1024;
inline constexpr std::size_t kPageStorageMaxTotalBytes = 1024 * 1024;
/// How long after a failed write the choices are tried again (and again, while writes fail).
inline constexpr std::chrono::milliseconds kPageStorageRetryDelay{5000};

class PageStorage {
 public:
  using Task = std::function<void()>;
  /// Runs a task after a delay, on a thread other than the caller's.
  using Later = std::function<void(std::chrono::milliseconds, Task)>;
  /// Hears whether the choices can be kept: the reason the last write failed, or none once a write
  /// succeeds again. Called only when that changes, on the writing thread.
  using WriteState = std::function<void(const std::optional<std::string>& failure)>;

  /// `spawn` runs a task off the main thread (the shell's asynchronous runtime); the file is
  /// written there, one write at a time, the latest choices winning. A write that fails stays
  /// pending: it is tried again with the next change, `kPageStorageRetryDelay` later (through
  /// `later`; none: a timer thread of this object's own) and by `flush`.
  PageStorage(std::filesystem::path file, std::function<void(std::function<void()>)> spawn, Later later = {},
              WriteState write_state = {});
  ~PageStorage();

  /// {"kept": bool, "values": {name: text}} (main thread). `kept` is false while nothing was ever
  /// stored (no file yet, or one that could not be read), so a page can hand over what it kept
  /// itself before. Entries of the file that break the limits are skipped with a warning, the
  /// others kept; a file that cannot be read at all, or has skipped entries, is kept as
  /// "<file>.bad" (or ".bad.1", …) before the first write replaces it.
  nlohmann::json load();

  /// Applies `{"changes": {name: text or null}}` (null removes the name) and schedules the write
  /// (main thread). A malformed request or one past the limits changes nothing. While the file
  /// cannot be written the change is still applied and pending, and the answer is the reason the
  /// last write failed.
  core::Result<void> set(const nlohmann::json& args);

  /// Waits for the write in progress and writes what is still pending (any thread but the
  /// writer's).
  void flush();

  /// The largest file a write makes within the limits (every byte of a value escaped as \u00XX),
  /// which reading accepts.
  static std::size_t max_file_bytes();

  const std::filesystem::path& file() const { return state_->file; }

 private:
  struct State {
    std::filesystem::path file;
    std::mutex mutex;
    std::condition_variable idle;
    std::map<std::string, std::string> values;
    bool read = false;
    bool kept = false;
    std::uint64_t version = 0;  // changes applied
    std::uint64_t written = 0;  // changes on disk
    bool writing = false;
    std::optional<std::string> failure;  // why the last write failed
    bool retry_scheduled = false;
    bool keep_aside = false;  // the file read is kept as a .bad copy before it is first replaced
    Later later;
    WriteState write_state;
  };
  class Timer;
  static void write_pending(const std::shared_ptr<State>& state);
  static void retry(const std::shared_ptr<State>& state);
  void read_once(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> state_;
  std::function<void(std::function<void()>)> spawn_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace velmora::platform::shell
