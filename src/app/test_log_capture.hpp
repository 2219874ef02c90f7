#pragma once
// Test helper: a logger that keeps every record, installed once per test program.
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace velmora::app::testing_support {

struct CapturedRecord {
  core::log::Level level;
  std::string target;
  std::string message;
};

class CaptureLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    records_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}

  std::vector<CapturedRecord> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

/// The program's capture logger (installed on first use), emptied, with the maximum level set.
inline CaptureLogger& capture_logger(core::log::Level max = core::log::Level::Trace) {
  static CaptureLogger* installed = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    return core::log::set_logger(std::move(owned)) ? raw : nullptr;
  }();
  core::log::set_max_level(max);
  installed->take();
  return *installed;
}

}  // namespace velmora::app::testing_support
