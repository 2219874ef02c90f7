/*
 * Tests the shell core without a real page host: a stub backend that counts quits takes the place
 * of the windows, so exit requests, page messages and replies are driven straight from the test.
 * The link tests check which addresses are refused and that handing one over does not block, and
 * the path test checks how the log and web view folders are derived. PATH, XDG_DATA_HOME and HOME
 * are changed for the whole process here, so these tests need a process in which nothing else
 * reads them at the same time.
 */
#include "platform/shell/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

namespace velmora::platform::shell {
namespace {

// Counts quits; windows are irrelevant here.
class QuitBackend final : public WindowBackend {
 public:
  int quits = 0;
  // Starts at -1 so that a quit with code 0 could be told from no quit at all.
  int last_code = -1;
  bool has_window(std::string_view) const override { return true; }
  core::Result<void> create_window(const WindowConfig&) override { return {}; }
  core::Result<void> show_window(std::string_view) override { return {}; }
  core::Result<void> focus_window(std::string_view) override { return {}; }
  core::Result<void> destroy_window(std::string_view) override { return {}; }
  core::Result<bool> window_visible(std::string_view) const override { return true; }
  core::Result<void> start_dragging(std::string_view) override { return {}; }
  core::Result<std::pair<int, int>> inner_size(std::string_view) const override { return std::pair{1, 1}; }
  core::Result<void> set_size(std::string_view, int, int) override { return {}; }
  core::Result<double> scale_factor(std::string_view) const override { return 1.0; }
  void post_to_page(std::string_view, std::string) override {}
  void post_to_all_pages(std::string) override {}
  // Runs the task inline, so whatever the shell hands to the main thread is done before the call
  // returns and no loop is needed.
  void run_on_main(std::function<void()> t) override { t(); }
  void quit(int code) override {
    ++quits;
    last_code = code;
  }
};

// Sends three requests through one handler: without a code while rebuilding (prevented), with code
// 3 (goes ahead), and from the page once rebuilding is over. The quit count goes 0, 1, 2.
TEST(ShellRunEvents, ExitRequestsMayBePrevented) {
  ShellConfig cfg;
  cfg.capability = {"main", {"shell:window.close"}};
  Shell shell(cfg);
  QuitBackend backend;
  shell.attach_backend(&backend);
  bool rebuilding = true;
  std::vector<std::string> seen;
  shell.set_run_event_handler([&](Shell&, RunEvent& ev) {
    if (ev.kind == RunEvent::Kind::Exit) {
      seen.push_back("exit");
      return;
    }
    seen.push_back(ev.exit_code ? "request " + std::to_string(*ev.exit_code) : "request");
    // prevent_exit is set only for ExitRequested, which is why the Exit case returns earlier.
    if (rebuilding && !ev.exit_code) ev.prevent_exit();
  });

  EXPECT_FALSE(shell.request_exit(std::nullopt));
  EXPECT_EQ(backend.quits, 0);
  EXPECT_TRUE(shell.request_exit(3));  // a request with an exit code is not prevented here
  EXPECT_EQ(backend.last_code, 3);
  rebuilding = false;
  // The page's close button is the same request.
  std::promise<std::string> reply;
  shell.handle_page_message("main", R"({"kind":"invoke","id":1,"cmd":"shell:window.close"})",
                            [&](std::string t) { reply.set_value(t); });
  // Waiting on the future works whether the reply is sent inside the call or later from another
  // thread.
  EXPECT_EQ(nlohmann::json::parse(reply.get_future().get())["ok"], true);
  EXPECT_EQ(backend.quits, 2);
  shell.deliver_exit_event();
  EXPECT_EQ(seen, (std::vector<std::string>{"request", "request 3", "request", "exit"}));
  // The backend is declared after the shell and so is destroyed first; detaching keeps the shell
  // from holding a dangling pointer.
  shell.attach_backend(nullptr);
}

TEST(ShellOpenLink, OnlyHttpAddressesAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "/tmp/x", "", "httpx://a",
                          "https://a b", "https://a\nb"}) {
    auto r = open_link(url);
    EXPECT_FALSE(r) << url;
  }
}

// A stand-in xdg-open that stays running until the test lets it go, as one that runs the browser
// in the foreground does: opening a link must not wait for it.
TEST(ShellOpenLink, DoesNotWaitForTheHandlerToEnd) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("velmora-open-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since mkfifo fails on an
  // existing name.
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "release").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "opened").c_str(), 0600), 0);
  {
    // The inner block closes the file, so the script is completely written before anything runs
    // it.
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\ncat '" << (dir / "release").string() << "' >/dev/null\nprintf '%s' \"$1\" > '"
           << (dir / "opened").string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  // The test folder comes first so that its xdg-open is found before an installed one; the rest of
  // PATH stays for the script's cat.
  setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);

  auto r = open_link("https://example.com/a?b=c");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  // The handler is still waiting for its release: the link was handed over without waiting.
  { std::ofstream(dir / "release") << "go\n"; }
  // Opening a FIFO blocks until the script opens its end, so this waits for the handler without a
  // sleep.
  std::ifstream opened(dir / "opened");
  std::string link((std::istreambuf_iterator<char>(opened)), {});
  EXPECT_EQ(link, "https://example.com/a?b=c");
  fs::remove_all(dir);
}

TEST(ShellPaths, LogAndWebViewFoldersFollowTheDataHome) {
  ShellConfig cfg;
  cfg.app.identifier = "com.velmora.free";
  Shell shell(cfg);
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(shell.app_log_dir(), std::filesystem::path("/data/home/com.velmora.free/logs"));
  EXPECT_EQ(shell.webview_data_dir(), std::filesystem::path("/data/home/com.velmora.free/webview"));
  // A relative data home is ignored and HOME is used. The same shell sees the change because the
  // folders are worked out at each call.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(shell.app_log_dir(), std::filesystem::path("/home/u/.local/share/com.velmora.free/logs"));
}

}  // namespace
}  // namespace velmora::platform::shell
