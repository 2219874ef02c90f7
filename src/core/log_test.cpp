/*
 * Drives the facade through a logger that stores each record as one line of text, then checks the
 * escaping function directly. The installed logger stays for the rest of the process, so the first
 * test makes both the accepted and the refused `set_logger` call. It puts the maximum level back
 * to Off when done.
 */
#include "core/log.hpp"
#include "core/log_escape.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velmora::core::log {
namespace {

// The facade holds one logger for the whole process; this program installs a recording one.
class RecordingLogger : public Logger {
 public:
  // The muted target takes Warn (2) and Error (1) only; other targets pass at each level and leave
  // the choice to the global maximum.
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
  // Ownership moves to the facade below. The raw pointer stays usable because an installed logger
  // is not deleted.
  RecordingLogger* rec = owned.get();
  ASSERT_TRUE(set_logger(std::move(owned)));
  EXPECT_FALSE(set_logger(std::make_unique<RecordingLogger>()));
  EXPECT_EQ(logger(), rec);

  set_max_level(Level::Info);
  // Width 6 pads "12" with four spaces, which follow the literal space after "[boot]": five in the
  // expected line.
  info("velmora", "[boot] {:>6}ms", 12);
  debug("velmora", "dropped by the maximum level");
  info("velmora::muted", "dropped by the logger");
  warn("velmora::muted", "kept {}", "warning");
  set_max_level(Level::Off);
  // Error is 1 and Off is 0, so even the most severe level exceeds the maximum.
  error("velmora", "nothing passes Off");

  ASSERT_EQ(rec->lines.size(), 2u);
  EXPECT_EQ(rec->lines[0], "INFO velmora: [boot]     12ms");
  EXPECT_EQ(rec->lines[1], "WARN velmora::muted: kept warning");

  // A logged value cannot forge a second record or drive a terminal.
  set_max_level(Level::Info);
  warn("velmora::midi", "[MIDI] opened port {}", "Synth\n2026-12-27 WARN velmora: forged\r\x1b[2J\t\x7f\u0085.");
  set_max_level(Level::Off);
  ASSERT_EQ(rec->lines.size(), 3u);
  EXPECT_EQ(rec->lines[2],
            "WARN velmora::midi: [MIDI] opened port Synth\\n2026-12-27 WARN velmora: forged\\r\\u{1b}[2J\\t\\u{7f}\\u{85}.");
}

TEST(LogFacade, EscapeControlCharsKeepsOtherText) {
  struct Case {
    std::string_view in, out;
  };
  // The NUL case gives its length, since a view made from the bare literal would stop at the NUL.
  // Â is C3 82: its second byte is in the C1 range but does not follow C2, so it stays.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\nb", "a\\nb"},
      {std::string_view("nul\0end", 7), "nul\\u{0}end"},
      {"caf\u00e9 \u2014 \u00c2", "caf\u00e9 \u2014 \u00c2"},  // é, em dash and Â stay
      {"\xc2", "\xc2"},                                    // a cut sequence is left alone
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora::core::log
