#pragma once
// Helpers shared by the library tests: temporary library trees, file helpers and a log capture.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "vfs/test_support.hpp"

namespace velmora::sample_loader::testing_support {

namespace fs = std::filesystem;
using vfs::testing_support::build_pack;
using vfs::testing_support::Member;
using vfs::testing_support::read_file;
using vfs::testing_support::TempFolder;
using vfs::testing_support::write_file;

struct LogLine {
  core::log::Level level;
  std::string target;
  std::string message;
};

/// Records every log line of the process while installed (installed once, on first use).
class CapturedLog {
 public:
  static CapturedLog& get() {
    static CapturedLog* instance = [] {
      auto* log = new CapturedLog();
      core::log::set_logger(std::make_unique<Sink>(log));
      core::log::set_max_level(core::log::Level::Trace);
      return log;
    }();
    return *instance;
  }
  void clear() {
    std::lock_guard g(mutex_);
    lines_.clear();
  }
  std::vector<LogLine> lines() const {
    std::lock_guard g(mutex_);
    return lines_;
  }
  /// Messages at `level` (all levels when none) containing `part`.
  std::vector<std::string> matching(std::string_view part, std::optional<core::log::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if ((!level || l.level == *level) && l.message.find(part) != std::string::npos) out.push_back(l.message);
    }
    return out;
  }

 private:
  struct Sink : core::log::Logger {
    explicit Sink(CapturedLog* owner) : owner(owner) {}
    bool enabled(core::log::Level, std::string_view) const override { return true; }
    void log(const core::log::Record& r) override {
      std::lock_guard g(owner->mutex_);
      owner->lines_.push_back(LogLine{r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}
    CapturedLog* owner;
  };
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

inline void touch(const fs::path& path) { write_file(path, "x"); }

/// A small fake audio file (content does not matter to the library passes).
inline void sample(const fs::path& folder, std::string_view name) { write_file(folder / std::string(name), "RIFF"); }

/// Every regular file under a folder with its bytes and modification time.
struct Snapshot {
  std::vector<std::tuple<std::string, std::string, long long>> files;
  bool operator==(const Snapshot&) const = default;
};
inline Snapshot snapshot(const fs::path& root) {
  Snapshot s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    s.files.emplace_back(e.path().lexically_relative(root).native(), read_file(e.path()),
                         static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  }
  std::sort(s.files.begin(), s.files.end());
  return s;
}

}  // namespace velmora::sample_loader::testing_support
