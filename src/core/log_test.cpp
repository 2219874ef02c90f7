#include "core/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velmora::core::log {
namespace {

// The facade holds one logger for the whole process; this program installs a recording one.
class RecordingLogger : public Logger {
 public:
  bool enabled(Level level, std::string_view target) const override {
    return target != "velmora::muted" || level <= Level::Warn;
  }
  void log(const Record& r) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::string(level_word(r.level)) + " " + std::string(r.target) + ": " + std::string(r.message));
  }
  void flush() override {}
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(LogFacade, FiltersByMaxLevelAndLoggerAndFormatsLazily) {
  auto owned = std::make_unique<RecordingLogger>();
  RecordingLogger* rec = owned.get();
  ASSERT_TRUE(set_logger(std::move(owned)));
  EXPECT_FALSE(set_logger(std::make_unique<RecordingLogger>()));
  EXPECT_EQ(logger(), rec);

  set_max_level(Level::Info);
  info("velmora", "[boot] {:>6}ms", 12);
  debug("velmora", "dropped by the maximum level");
  info("velmora::muted", "dropped by the logger");
  warn("velmora::muted", "kept {}", "warning");
  set_max_level(Level::Off);
  error("velmora", "nothing passes Off");

  ASSERT_EQ(rec->lines.size(), 2u);
  EXPECT_EQ(rec->lines[0], "INFO velmora: [boot]     12ms");
  EXPECT_EQ(rec->lines[1], "WARN velmora::muted: kept warning");
}

}  // namespace
}  // namespace velmora::core::log
