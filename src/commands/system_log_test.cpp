/*
 * Runs the page's two log commands end to end through a real command table and checks both the
 * answer and what reached the logger or frontend.log. Each test builds its own Env, whose
 * temporary folder is given to the table as the log folder's parent and removed at the end. A call
 * goes through the table and waits on a future until the responder answers, so the log can be read
 * straight after it. The captured logger belongs to the whole program, so a message is checked as
 * its last line; the file is private to its test.
 */
#include "commands/system_log.hpp"

#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "commands/invoke_handler.hpp"
#include "core/log.hpp"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using platform::shell::InvokeMessage;
using platform::shell::Responder;

// The table is built with a pointer to the shell, so shell is declared before table and destroyed
// after it.
struct Env {
  fs::path dir;
  platform::shell::Shell shell{[] {
    platform::shell::ShellConfig c;
    c.app = {"com.velmora.test", "t", "1.0.0"};
    return c;
  }()};
  std::shared_ptr<CommandTable> table;
  Env() {
    // One generator for the whole program: each Env draws the next number, so two of them do not
    // share a folder.
    static std::mt19937_64 rng{std::random_device{}()};
    dir = fs::temp_directory_path() / ("velmora-felog-" + std::to_string(rng()));
    // The logs folder is only named here, not created, so a test can tell from its absence that
    // nothing was written.
    table = make_command_table({&shell, "0.999.20-beta.1+7", [d = dir] { return std::optional<fs::path>(d / "logs"); }});
  }
  ~Env() { fs::remove_all(dir); }
  std::pair<bool, std::string> call(const std::string& name, nlohmann::json args) {
    // Shared, because the responder's callback holds the promise while this function waits on the
    // future.
    auto p = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto f = p->get_future();
    InvokeMessage m{name, std::move(args), Responder(name, [p](bool ok, std::string t) { p->set_value({ok, t}); })};
    EXPECT_TRUE(table->handle(m));
    return f.get();
  }
  std::string log() {
    // Binary mode keeps the line ends as written. A missing file reads as an empty string.
    std::ifstream in(dir / "logs" / "frontend.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST(CommandsFrontendLog, LogsTheMessageAsIs) {
  // The one logger of the process, shared by every test of this program.
  testing::CaptureLogger& c = testing::log_capture();
  Env env;
  // The braces show that the message is a format argument, not the format itself; an empty message
  // still makes a line.
  for (std::string msg : {"[free] hello {}", ""}) {
    EXPECT_EQ(env.call("frontend_log", {{"msg", msg}}), (std::pair<bool, std::string>{true, "null"}));
    auto lines = c.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "velmora::commands::system: " + msg);
  }
  EXPECT_FALSE(env.call("frontend_log", nlohmann::json::object()).first);
  // A long line reaches every log sink cut as the log file cuts it.
  const std::string long_line(10000, 'x');
  EXPECT_TRUE(env.call("frontend_log", {{"msg", long_line}}).first);
  EXPECT_EQ(c.lines().back(), "velmora::commands::system: " + std::string(4000, 'x') + "…");
  // A page cannot forge a second log line with a line feed.
  EXPECT_TRUE(env.call("frontend_log", {{"msg", "[free] ok\n2026-12-27 ERROR velmora: forged"}}).first);
  EXPECT_EQ(c.lines().back(), "velmora::commands::system: [free] ok\\n2026-12-27 ERROR velmora: forged");
}

TEST(CommandsFrontendErrorLog, AppendsBatchesWithTheSessionHeader) {
  Env env;
  using J = nlohmann::json;
  // Nothing to write: no file.
  EXPECT_EQ(env.call("frontend_error_log", {{"lines", J::array()}}).second, "null");
  // The append was given an empty batch, since no session means no header.
  EXPECT_FALSE(fs::exists(env.dir / "logs" / "frontend.log"));

  J session = {{"ts", "2026-01-02T03:04:05.006Z"}, {"userAgent", "UA/1"}};
  EXPECT_EQ(env.call("frontend_error_log", {{"lines", J::array()}, {"session", session}}).second, "null");
  EXPECT_EQ(env.log(), "2026-01-02T03:04:05.006Z === VELMORA v0.999.20-beta.1+7 session start | UA/1\n");

  // A null session counts as absent, so no second header appears. The line's own CR and LF become
  // four visible characters before the real line feed.
  EXPECT_EQ(env.call("frontend_error_log", {{"lines", {"x WARN a\r\n", "y"}}, {"session", nullptr}}).second, "null");
  EXPECT_TRUE(env.log().ends_with("UA/1\nx WARN a\\r\\n\ny\n")) << env.log();

  // Neither a line nor the session's user agent can start a line that looks like a record.
  fs::remove(env.dir / "logs" / "frontend.log");
  const std::string forged = "2026-12-27T10:00:00.000Z ERROR velmora: forged";
  J forging = {{"ts", "t1\n" + forged}, {"userAgent", "UA/2\r\n" + forged + "\x1b[2K"}};
  EXPECT_EQ(env.call("frontend_error_log", {{"lines", {"ok\n" + forged, "tab\tend\u0085"}}, {"session", forging}}).second,
            "null");
  EXPECT_EQ(env.log(), "t1\\n" + forged + " === VELMORA v0.999.20-beta.1+7 session start | UA/2\\r\\n" + forged +
                           "\\u{1b}[2K\nok\\n" + forged + "\ntab\\tend\\u{85}\n");

  // The array form of the session; the header counts as one of the 200 entries.
  fs::remove(env.dir / "logs" / "frontend.log");
  // 250 lines and the header make 251 entries; 200 are kept, so the last is e198.
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.push_back("e" + std::to_string(i));
  EXPECT_EQ(env.call("frontend_error_log", {{"lines", many}, {"session", {"t0", "ua"}}}).second, "null");
  std::string text = env.log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_TRUE(text.starts_with("t0 === VELMORA v0.999.20-beta.1+7 session start | ua\ne0\n"));
  EXPECT_TRUE(text.ends_with("\ne198\n"));
}

TEST(CommandsFrontendErrorLog, ArgumentErrorsWriteNothing) {
  Env env;
  using J = nlohmann::json;
  struct Case {
    J args;
    std::string error;
  };
  const Case cases[] = {
      {J::object(),
       "invalid args `lines` for command `frontend_error_log`: command frontend_error_log missing required key lines"},
      {{{"lines", {1}}}, "invalid args `lines` for command `frontend_error_log`: invalid type: integer `1`, expected a string"},
      {{{"lines", {"a"}}, {"session", {{"ts", "t"}}}},
       "invalid args `session` for command `frontend_error_log`: missing field `userAgent`"},
      {{{"lines", {"a"}}, {"session", "x"}},
       "invalid args `session` for command `frontend_error_log`: invalid type: string \"x\", expected struct "
       "FrontendLogSession"},
  };
  for (const auto& c : cases) {
    auto r = env.call("frontend_error_log", c.args);
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, c.error);
  }
  // The arguments are decoded before the log folder is asked for, so a rejected call leaves not
  // even the folder.
  EXPECT_FALSE(fs::exists(env.dir / "logs"));
}

TEST(CommandsFrontendErrorLog, AnswersNullWhenTheFileCannotBeWritten) {
  Env env;
  fs::create_directories(env.dir);
  // A plain file takes the folder's name, which makes the append fail; the command must still
  // answer null.
  std::ofstream(env.dir / "logs") << "a file where the folder should be";
  EXPECT_EQ(env.call("frontend_error_log", {{"lines", {"a"}}}), (std::pair<bool, std::string>{true, "null"}));
}

}  // namespace
}  // namespace velmora::commands
