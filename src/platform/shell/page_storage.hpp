#pragma once
// The page's remembered choices (the key, the volume, the instrument, the menu's settings, …),
// kept by the program in one file of the user's data folder (mode 0600) instead of by the browser.
//
// The loopback host serves every run on a fresh origin (a random loopback address and port), and
// an origin's local storage may be read by whoever serves it later, so the page keeps its choices
// in memory only: it asks for them when it loads (`shell:storage.load`) and sends each change
// (`shell:storage.set`). The window's page does the same, so both hosts remember one set of
// choices.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::platform::shell {

/// At most this many names, each 1..64 characters of letters, digits, "_", "-" and ".".
inline constexpr std::size_t kPageStorageMaxNames = 64;
/// At most this many bytes in one value, and in all names and values together.
inline constexpr std::size_t kPageStorageMaxValueBytes = 256 * 1024;
inline constexpr std::size_t kPageStorageMaxTotalBytes = 1024 * 1024;

class PageStorage {
 public:
  /// `spawn` runs a task off the main thread (the shell's asynchronous runtime); the file is
  /// written there, one write at a time, the latest choices winning.
  PageStorage(std::filesystem::path file, std::function<void(std::function<void()>)> spawn);
  ~PageStorage();

  /// {"kept": bool, "values": {name: text}} (main thread). `kept` is false while nothing was ever
  /// stored (no file yet, or one that could not be read), so a page can hand over what it kept
  /// itself before.
  nlohmann::json load();

  /// Applies `{"changes": {name: text or null}}` (null removes the name) and schedules the write
  /// (main thread). A malformed request or one past the limits changes nothing.
  core::Result<void> set(const nlohmann::json& args);

  /// Waits for the write in progress and writes what is still pending (any thread but the
  /// writer's).
  void flush();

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
  };
  static void write_pending(const std::shared_ptr<State>& state);
  void read_once(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<State> state_;
  std::function<void(std::function<void()>)> spawn_;
};

}  // namespace velmora::platform::shell
