/*
 * Checks the application logger at three depths: pure text and decision functions called directly,
 * an AppLogger on a private channel, and the whole installation in a child process. The middle
 * group goes through LoggerRig, which replaces the clock with a constant and stderr with a vector,
 * so a record can be followed to its console copy and its file line without threads or files. Only
 * the last test uses the process-wide logger, the writer thread and a real app.log, which is why
 * it runs apart from the others.
 */
#include "app/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/civil_time.hpp"

namespace velmora::app {
namespace {

using core::log::Level;

// The stamp is 24 characters long; the installation test relies on that width when it cuts real
// stamps off with substr(24).
constexpr const char* kStamp = "2026-03-05T07:08:09.010Z";
// The same instant as kStamp: 1772694489010 is Unix milliseconds, and one millisecond is 10,000
// units of 100 ns, added to the file time of the Unix epoch. Change both constants together, or
// the comparisons of file lines fail.
constexpr std::uint64_t kStampFileTime = kFileTimeUnixEpoch + 1772694489010ull * 10'000;

// An AppLogger over its own channel, with the console copy and the clock captured.
struct LoggerRig {
  // The console callback captures this, so a rig must stay at its address for as long as its
  // logger is used.
  explicit LoggerRig(const char* filter, std::size_t capacity = kLogChannelCapacity) {
    auto [tx, rx] = core::bounded<LogWriterMsg>(capacity);
    // The rig has to keep the receiving end: with no receiver the logger counts its lines as
    // dropped and file_lines would find nothing.
    receiver = std::move(rx);
    logger = std::make_unique<AppLogger>(
        parse_log_filter(filter).filter, false, std::move(tx),
        [this](std::string_view line) { console.emplace_back(line); }, [] { return kStampFileTime; });
  }
  std::vector<std::string> file_lines() {
    // Takes the queued messages out without waiting, so a second call returns only lines logged
    // since the first. std::get throws if a message is of another kind than Line.
    std::vector<std::string> out;
    while (auto m = receiver.try_recv()) out.push_back(std::get<LogWriterMsg::Line>(m->kind).text);
    return out;
  }
  core::Receiver<LogWriterMsg> receiver;
  std::unique_ptr<AppLogger> logger;
  std::vector<std::string> console;
};

TEST(LogLine, FormatsStampLevelTargetAndMessage) {
  EXPECT_EQ(format_log_line(kStamp, Level::Warn, "velmora::main_window", "gone: 5"),
            "2026-03-05T07:08:09.010Z WARN velmora::main_window: gone: 5");
  // An empty message still leaves the colon and the space after it.
  EXPECT_EQ(format_log_line(kStamp, Level::Error, "velmora", ""), "2026-03-05T07:08:09.010Z ERROR velmora: ");
}

TEST(LogAppLogger, RoutesRecordsToConsoleAndFile) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool console;
    bool file;
  };
  const Case cases[] = {
      {"info", Level::Info, "velmora", true, false},     // info never reaches the file
      {"info", Level::Debug, "velmora", false, false},
      {"error", Level::Warn, "velmora::fx", false, true},  // warnings reach the file under any filter
      {"off", Level::Error, "velmora", false, true},
      {"error", Level::Error, "velmora", true, true},
      {"velmora::fx=trace", Level::Trace, "velmora::fx", true, false},
  };
  for (const Case& c : cases) {
    // A new rig per case starts with an empty console and channel, so the counts below belong to
    // one record alone.
    LoggerRig rig(c.filter);
    rig.logger->log({c.level, c.target, "hello"});
    EXPECT_EQ(rig.console.size(), c.console ? 1u : 0u) << c.filter << " " << c.target;
    std::vector<std::string> file = rig.file_lines();
    // ASSERT rather than EXPECT, because file[0] is read next and must exist.
    ASSERT_EQ(file.size(), c.file ? 1u : 0u) << c.filter << " " << c.target;
    if (c.file) {
      EXPECT_EQ(file[0], format_log_line(kStamp, c.level, c.target, "hello"));
    }
  }
}

TEST(LogAppLogger, EnabledAndGlobalMaximumNeverShutOutWarnings) {
  LoggerRig rig("error");
  EXPECT_TRUE(rig.logger->enabled(Level::Warn, "velmora"));
  EXPECT_TRUE(rig.logger->enabled(Level::Error, "velmora"));
  EXPECT_FALSE(rig.logger->enabled(Level::Info, "velmora"));

  struct Case {
    const char* filter;
    Level want;
  };
  // The floor is WARN, so "error" and "off" both give Warn. In the last case the single debug
  // directive outweighs the general warn, since the global level must let through the most verbose
  // target.
  for (const Case& c : {Case{"error", Level::Warn}, Case{"off", Level::Warn}, Case{"info", Level::Info},
                        Case{"warn,velmora::midi=debug", Level::Debug}}) {
    EXPECT_EQ(global_max_level(parse_log_filter(c.filter).filter), c.want) << c.filter;
  }
}

TEST(LogAppLogger, FullChannelDropsLinesWithoutBlocking) {
  LoggerRig rig("error");
  // Nothing is received during the loop, so the channel fills at 1024 and the other 1100 - 1024 =
  // 76 lines are dropped. A blocking send would hang here.
  for (int i = 0; i < 1100; ++i) rig.logger->log({Level::Warn, "velmora", "burst"});
  EXPECT_EQ(rig.receiver.len(), kLogChannelCapacity);
  EXPECT_EQ(rig.logger->lines_sent(), 1024u);
  EXPECT_EQ(rig.logger->lines_dropped(), 76u);

  // Without a receiver every line is dropped, still without blocking.
  rig.receiver = core::Receiver<LogWriterMsg>();
  // The dropped count carries on from the burst: 76 + 1 = 77.
  rig.logger->log({Level::Error, "velmora", "nobody listens"});
  EXPECT_EQ(rig.logger->lines_dropped(), 77u);
}

TEST(LogConsole, FormatsWithAndWithoutColourAndEscapesControls) {
  EXPECT_EQ(format_console_line(kStamp, Level::Info, "velmora", "VELMORA starting...", false),
            "2026-03-05T07:08:09.010Z INFO  velmora: VELMORA starting...");
  // Tab and line feed pass through unchanged. The bytes c2 9b are the UTF-8 form of the single
  // control character U+009B, so they give one escape, not two.
  EXPECT_EQ(format_console_line(kStamp, Level::Error, "velmora", "a\x1b[2Jb\tc\nd\x7f\xc2\x9b", false),
            "2026-03-05T07:08:09.010Z ERROR velmora: a\\u{1b}[2Jb\tc\nd\\u{7f}\\u{9b}");
  const std::string coloured = format_console_line(kStamp, Level::Warn, "velmora", "x", true);
  EXPECT_NE(coloured.find("\x1b[33mWARN "), std::string::npos);
  // Ending in the bare message shows that colouring is closed before it, with no reset sequence
  // after it.
  EXPECT_EQ(coloured.substr(coloured.size() - 2), " x");
}

TEST(LogConsole, StyleVariableAndAutomaticColour) {
  const std::string always = "always", never = "never", other = "sometimes";
  EXPECT_EQ(parse_log_style(nullptr), LogStyle::Auto);
  EXPECT_EQ(parse_log_style(&always), LogStyle::Always);
  EXPECT_EQ(parse_log_style(&never), LogStyle::Never);
  EXPECT_EQ(parse_log_style(&other), LogStyle::Auto);

  struct Case {
    LogStyle style;
    bool tty, ci, no_color, want;
  };
  // Columns after the style are terminal, CI, NO_COLOR and the expected result. The first two rows
  // show an explicit style overriding all three conditions; the Auto rows then fail one condition
  // at a time.
  const Case cases[] = {
      {LogStyle::Always, false, true, true, true}, {LogStyle::Never, true, false, false, false},
      {LogStyle::Auto, true, false, false, true},  {LogStyle::Auto, false, false, false, false},
      {LogStyle::Auto, true, true, false, false},  {LogStyle::Auto, true, false, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_colour(c.style, c.tty, c.ci, c.no_color), c.want)
        << static_cast<int>(c.style) << c.tty << c.ci << c.no_color;
  }
}

TEST(LogSession, BuildsTheSessionStartLine) {
  struct Case {
    std::optional<std::string> os_release;
    std::optional<std::string> kernel;
    const char* want;
  };
  // VERSION_ID is accepted with or without quotes. In the last row it is present, yet the result
  // is empty because the kernel release is missing.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n", "6.1.0-18-amd64",
       "12 (6.1.0-18-amd64)"},
      {"VERSION_ID=24.04\n", "6.8.0", "24.04 (6.8.0)"},
      {"ID=debian\n", "6.5.0-1", "6 (6.5.0-1)"},  // no VERSION_ID: the kernel's major number
      {std::nullopt, "5.10.0", "5 (5.10.0)"},
      {"VERSION_ID=12\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_version_text(c.os_release, c.kernel), c.want);
  }
  EXPECT_EQ(session_start_line(kStamp, "0.1.0", "linux 12 (6.1.0) x86_64"),
            "2026-03-05T07:08:09.010Z === VELMORA v0.1.0 session start | linux 12 (6.1.0) x86_64");
#if defined(__x86_64__)
  EXPECT_EQ(session_system_text("12 (6.1.0)"), "linux 12 (6.1.0) x86_64");
  // An empty version is inserted as it is, leaving two spaces in a row.
  EXPECT_EQ(session_system_text(""), "linux  x86_64");
#endif
  // This reads the machine running the test, so only the shape of the text can be checked.
  EXPECT_NE(read_os_version_text().find(" ("), std::string::npos);
}

// The whole installation, in a child process: the facade takes one logger per process.
TEST(LogInstall, WarningsReachTheFileThroughTheWriterThreadUnderAnErrorFilter) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("velmora_install_" + std::to_string(::getpid())) / "logs" / "app.log";
  std::filesystem::remove_all(path.parent_path().parent_path());
  // A fresh process, not a fork: other tests of this program install their own logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Checks inside the child are gathered in ok and reported as the exit status, since the parent
  // sees only that status and stderr. The warning is sent before open_log yet must come second in
  // the file, after the session start line: the writer has to keep early lines until it has a
  // file. The drain must precede reading, as the writer works on its own thread. The info record
  // is filtered out, leaving three lines, and the pattern expects the error to end the console
  // output.
  EXPECT_EXIT(
      {
        LoggingEnv env;
        env.filter = "error";
        env.style = "never";
        install_logging(env);
        bool ok = core::log::max_level() == Level::Warn && log_sender.is_set();
        core::log::info("velmora", "console only, and filtered out");
        core::log::warn("velmora::fx", "before the log opened");
        ok = ok && log_sender.get()->try_send(LogWriterMsg::open_log(path, "session start")) == core::SendStatus::Ok;
        core::log::error("velmora", "after");
        drain_log_writer(std::chrono::seconds(10));
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ok = ok && lines.size() == 3 && lines[0] == "session start" &&
             lines[1].substr(24) == " WARN velmora::fx: before the log opened" && lines[2].substr(24) == " ERROR velmora: after";
        // The child re-runs this test and so names the folder after its own process id: only it can
        // remove that folder.
        in.close();
        std::error_code ec;
        std::filesystem::remove_all(path.parent_path().parent_path(), ec);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "ERROR velmora: after\n$");
  std::filesystem::remove_all(path.parent_path().parent_path());
}

}  // namespace
}  // namespace velmora::app
