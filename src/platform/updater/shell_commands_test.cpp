// The page's updater commands as the shell dispatches them: a check, a download and install with
// its progress events, and the capability's refusals.
#include <condition_variable>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/shell/shell.hpp"
#include "platform/updater/updater.hpp"
#include "platform/updater/updater_test_support.hpp"

namespace velmora::platform::updater {
namespace {
using namespace testing;

// Records every message the shell sends to the page.
class PageBackend final : public shell::WindowBackend {
 public:
  // Reports that the window exists, and the stubs below report success with fixed values, so no
  // real window system is needed; only the posting methods record anything.
  bool has_window(std::string_view) const override { return true; }
  core::Result<void> create_window(const shell::WindowConfig&) override { return {}; }
  core::Result<void> show_window(std::string_view) override { return {}; }
  core::Result<void> focus_window(std::string_view) override { return {}; }
  core::Result<void> destroy_window(std::string_view) override { return {}; }
  core::Result<bool> window_visible(std::string_view) const override { return true; }
  core::Result<void> start_dragging(std::string_view) override { return {}; }
  core::Result<std::pair<int, int>> inner_size(std::string_view) const override { return std::pair{1, 1}; }
  core::Result<void> set_size(std::string_view, int, int) override { return {}; }
  core::Result<double> scale_factor(std::string_view) const override { return 1.0; }
  void post_to_page(std::string_view, std::string m) override { add(std::move(m)); }
  void post_to_all_pages(std::string m) override { add(std::move(m)); }
  // Runs the task at once on the calling thread, because this test has no main loop to hand it to.
  void run_on_main(std::function<void()> t) override { t(); }
  void quit(int) override {}

  /// Waits for the reply to call `id` (the shell answers from its worker threads).
  nlohmann::json reply(int id) {
    std::unique_lock lock(mutex_);
    nlohmann::json found;
    // The predicate scans the whole list before the first sleep and after each wake-up, so a reply
    // that arrived before this call is found too. The lock is released during the sleep, which
    // lets add() append. The comma expression copies the match into `found` and then yields true.
    bool ok = cv_.wait_for(lock, std::chrono::seconds(120), [&] {
      for (const auto& m : messages_)
        if (m["kind"] == "reply" && m["id"] == id) return found = m, true;
      return false;
    });
    EXPECT_TRUE(ok) << "no reply to call " << id;
    // After a timeout this is a null JSON value, so the caller's check of "ok" fails as well
    // instead of reading a stale reply.
    return found;
  }
  std::vector<nlohmann::json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& m : messages_)
      if (m["kind"] == "event" && m["event"] == name) out.push_back(m["payload"]);
    // Payloads are copied out under the lock in arrival order, so front() and back() are the first
    // and last events sent.
    return out;
  }

 private:
  void add(std::string m) {
    std::lock_guard lock(mutex_);
    messages_.push_back(nlohmann::json::parse(m));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> messages_;
};

TEST(ShellUpdaterCommands, CheckDownloadAndInstallFromThePage) {
  if (minisign_path().empty()) GTEST_SKIP() << "minisign is not installed";
  TempDir dir;
  KeyPair key = make_keys(dir.path(), "release");
  const fs::path root = dir.path() / "install";
  write_file(root / "velmora-0.999.20" / "velmora", "#!/bin/sh\necho old\n");
  fs::permissions(root / "velmora-0.999.20" / "velmora", fs::perms(0755));
  // The link target is a bare folder name, which is why read_symlink can be compared with
  // "velmora-0.999.21" after the install.
  fs::create_directory_symlink("velmora-0.999.20", root / "current");
  LoopbackServer server;
  const std::string archive = program_archive("new");
  write_file(dir.path() / "a.tar.gz", archive);
  nlohmann::json manifest = {
      {"version", "0.999.21"},
      {"notes", "fixes"},
      {"platforms",
       {{platform_target(),
         {{"url", server.base_url() + "/a.tar.gz"}, {"signature", sign(key, dir.path() / "a.tar.gz", false, "velmora free 0.999.21")}}}}}};
  server.put("/a.tar.gz", archive);
  // This path is kManifestPath with its target field replaced by platform_target(), the address
  // that check() asks for.
  server.put("/velmora-free/beta/1/latest-" + platform_target() + ".json", manifest.dump());

  ::setenv("VELMORA_UPDATE_HOST", server.base_url().c_str(), 1);
  ::setenv("VELMORA_UPDATE_PUBKEY", setting_form(key.pub_text()).c_str(), 1);
  ::setenv("VELMORA_UPDATE_ROOT", root.c_str(), 1);
  shell::ShellConfig cfg;
  cfg.app = {"com.velmora.free", "velmora free", "0.999.20"};
  // Grants window "main" exactly two commands. "shell:updater.install" is left out on purpose of
  // the refusal check for call 3.
  cfg.capability = {"main", {"shell:updater.check", "shell:updater.download_and_install"}};
  // Declared outside the block below so that it outlives the shell, which is given its address.
  PageBackend page;
  {
    shell::Shell sh(cfg);
    sh.attach_backend(&page);
    sh.handle_page_message("main", R"({"kind":"invoke","id":1,"cmd":"shell:updater.check"})");
    auto checked = page.reply(1);
    ASSERT_EQ(checked["ok"], true) << checked.dump();
    EXPECT_EQ(checked["value"]["version"], "0.999.21");
    EXPECT_EQ(checked["value"]["currentVersion"], "0.999.20");
    EXPECT_EQ(checked["value"]["body"], "fixes");

    // Sent only after reply 1 has arrived: the download needs the release kept by the check, and
    // an overlapping operation would be refused as busy.
    sh.handle_page_message("main", R"({"kind":"invoke","id":2,"cmd":"shell:updater.download_and_install"})");
    auto installed = page.reply(2);
    ASSERT_EQ(installed["ok"], true) << installed.dump();
    EXPECT_EQ(installed["value"], nullptr);
    auto progress = page.events("updater-download-progress");
    // A non-empty archive gives at least one Started, one Progress and one Finished event.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
    EXPECT_EQ(progress.back(), (nlohmann::json{{"event", "Finished"}}));
    EXPECT_EQ(fs::read_symlink(root / "current"), "velmora-0.999.21");

    // Commands outside the capability, or from another window, are refused.
    sh.handle_page_message("main", R"({"kind":"invoke","id":3,"cmd":"shell:updater.install"})");
    EXPECT_EQ(page.reply(3)["ok"], false);
    sh.handle_page_message("other", R"({"kind":"invoke","id":4,"cmd":"shell:updater.check"})");
    EXPECT_EQ(page.reply(4)["ok"], false);
  }
  ::unsetenv("VELMORA_UPDATE_HOST");
  ::unsetenv("VELMORA_UPDATE_PUBKEY");
  ::unsetenv("VELMORA_UPDATE_ROOT");
}

}  // namespace
}  // namespace velmora::platform::updater
