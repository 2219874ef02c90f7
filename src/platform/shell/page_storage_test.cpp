#include "platform/shell/page_storage.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::platform::shell {
namespace {

namespace fs = std::filesystem;

class PageStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velmora-page-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ / "com.velmora.test" / "page_storage.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Tasks handed to the runtime wait here until the test runs them.
  std::function<void(std::function<void()>)> queue() {
    return [this](std::function<void()> t) { tasks_.push_back(std::move(t)); };
  }
  void run_tasks() {
    auto tasks = std::exchange(tasks_, {});
    for (auto& t : tasks) t();
  }
  std::string file_text() const { return *core::read_file_capped(file_, 1 << 20); }

  fs::path dir_;
  fs::path file_;
  std::vector<std::function<void()>> tasks_;
};

TEST_F(PageStorageTest, ChoicesAreKeptInAPrivateFileForTheNextRun) {
  {
    PageStorage s(file_, queue());
    EXPECT_EQ(s.load(), (nlohmann::json{{"kept", false}, {"values", nlohmann::json::object()}}));
    ASSERT_TRUE(s.set({{"changes", {{"instrument", "brass"}, {"volume", "-6"}}}}));
    ASSERT_TRUE(s.set({{"changes", {{"key", "D"}, {"volume", "-3"}}}}));
    ASSERT_TRUE(s.set({{"changes", {{"key", nullptr}, {"midiMap", "{\"60\":\"pad1\"}"}}}}));
    // One write for the three changes, made off the main thread with the latest values.
    ASSERT_EQ(tasks_.size(), 1u);
    EXPECT_FALSE(fs::exists(file_));
    run_tasks();
    EXPECT_TRUE(tasks_.empty());
    EXPECT_EQ(file_text(), "{\n  \"instrument\": \"brass\",\n  \"midiMap\": \"{\\\"60\\\":\\\"pad1\\\"}\",\n  \"volume\": \"-3\"\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(s.set({{"changes", {{"theme", "2"}}}}));
    run_tasks();
  }
  PageStorage next(file_, queue());
  EXPECT_EQ(next.load(), (nlohmann::json{{"kept", true},
                                         {"values", {{"instrument", "brass"}, {"midiMap", "{\"60\":\"pad1\"}"},
                                                     {"theme", "2"}, {"volume", "-3"}}}}));
}

TEST_F(PageStorageTest, RequestsPastTheLimitsChangeNothing) {
  PageStorage s(file_, [](std::function<void()> t) { t(); });
  ASSERT_TRUE(s.set({{"changes", {{"key", "D"}}}}));
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i <= 64; ++i) many["n" + std::to_string(i)] = "1";
  nlohmann::json big = nlohmann::json::object();
  for (int i = 0; i < 5; ++i) big["b" + std::to_string(i)] = std::string(250 * 1024, 'x');
  const nlohmann::json refused[] = {
      nlohmann::json::array(),
      {{"changes", "key=E"}},
      {{"changes", {{"", "E"}}}},
      {{"changes", {{"../key", "E"}}}},
      {{"changes", {{std::string(65, 'k'), "E"}}}},
      {{"changes", {{"key", 5}}}},
      {{"changes", {{"key", "E"}, {"volume", std::string(256 * 1024 + 1, '0')}}}},
      {{"changes", many}},
      {{"changes", big}},
  };
  for (const auto& r : refused) EXPECT_FALSE(s.set(r)) << r.dump().substr(0, 80);
  EXPECT_EQ(s.load()["values"], (nlohmann::json{{"key", "D"}}));
}

TEST_F(PageStorageTest, AnUnreadableFileCountsAsNothingKeptAndIsReplaced) {
  const std::string bad[] = {"{\"key\": ", "[\"D\"]", "{\"key\": 5}", "{\"a/b\": \"D\"}"};
  for (const auto& text : bad) {
    fs::create_directories(file_.parent_path());
    { std::ofstream(file_) << text; }
    PageStorage s(file_, [](std::function<void()> t) { t(); });
    EXPECT_EQ(s.load(), (nlohmann::json{{"kept", false}, {"values", nlohmann::json::object()}})) << text;
    ASSERT_TRUE(s.set({{"changes", {{"key", "E"}}}}));
    EXPECT_EQ(file_text(), "{\n  \"key\": \"E\"\n}\n");
  }
}

// The page reaches it through the shell's own commands, as the capability allows; a change made
// just before the shell goes is on disk for the next one.
TEST_F(PageStorageTest, ShellCommandsLoadAndSet) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {"shell:storage.load", "shell:storage.set"}};
  cfg.page_storage_file = file_;
  auto ask = [](Shell& shell, const std::string& label, const std::string& cmd, const nlohmann::json& args) {
    std::promise<std::string> p;
    shell.handle_page_message(label, nlohmann::json{{"kind", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", args}}.dump(),
                              [&](std::string t) { p.set_value(t); });
    return nlohmann::json::parse(p.get_future().get());
  };
  {
    Shell shell(cfg);
    EXPECT_EQ(ask(shell, "main", "shell:storage.set", {{"changes", {{"instrument", "brass"}}}})["ok"], true);
    EXPECT_EQ(ask(shell, "main", "shell:storage.set", {{"changes", {{"key", 1}}}})["error"],
              "the value of key is not a text or null");
    EXPECT_EQ(ask(shell, "other", "shell:storage.load", nlohmann::json::object())["error"],
              "shell command shell:storage.load not allowed");
  }
  Shell shell(cfg);
  EXPECT_EQ(ask(shell, "main", "shell:storage.load", nlohmann::json::object())["value"],
            (nlohmann::json{{"kept", true}, {"values", {{"instrument", "brass"}}}}));
  cfg.page_storage_file.reset();
  Shell without(cfg);
  EXPECT_EQ(ask(without, "main", "shell:storage.load", nlohmann::json::object())["error"],
            "the page's choices are not kept by this program");
}

}  // namespace
}  // namespace velmora::platform::shell
