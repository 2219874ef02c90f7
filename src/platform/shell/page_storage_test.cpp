/*
 * Exercises PageStorage first by itself, on a file in a fresh temporary folder, and then behind a
 * Shell that receives page messages. The fixture stands in for the runtime: writes and delayed
 * retries are collected in vectors, so a test decides when each happens and can look at the disk
 * before and after. Tests of limits and damaged files run their tasks inline instead. Reading back
 * through a second PageStorage or Shell on the same file shows what really reached the disk. The
 * shell tests use the real task pool, so they wait on futures or on the shell's destructor.
 */
#include "platform/shell/page_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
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
    // mkdtemp replaces the six X characters inside this very string, so the pattern has to be a
    // writable local and holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "velmora-page-storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The parent folder is deliberately not created here: the first write has to make it, and a
    // test can put something else in its place.
    file_ = dir_ / "com.velmora.test" / "page_storage.json";
  }
  void TearDown() override {
    // The unmount has to come before remove_all, which could empty a mounted tmpfs but not remove
    // its mount point.
    if (mounted_) (void)std::system(("umount " + mounted_->string()).c_str());
    fs::remove_all(dir_);
  }

  // Tasks handed to the runtime wait here until the test runs them.
  std::function<void(std::function<void()>)> queue() {
    return [this](std::function<void()> t) { tasks_.push_back(std::move(t)); };
  }
  void run_tasks() {
    // The vector is swapped for an empty one before the loop, so a task that queues another
    // neither disturbs the iteration nor gets its successor run in the same call.
    auto tasks = std::exchange(tasks_, {});
    for (auto& t : tasks) t();
  }
  // Delayed tasks wait here with their delays until the test runs them.
  PageStorage::Later later() {
    return [this](std::chrono::milliseconds delay, std::function<void()> t) {
      delays_.push_back(delay);
      later_.push_back(std::move(t));
    };
  }
  void run_later() {
    auto tasks = std::exchange(later_, {});
    // A retry that fails may ask for another delay from inside this loop; that one lands in the
    // fresh later_ and waits for the next call.
    for (auto& t : tasks) t();
  }
  // What the write-state hook heard: the failures' reasons, "kept" once writes work again.
  PageStorage::WriteState heard() {
    return [this](const std::optional<std::string>& failure) { states_.push_back(failure ? *failure : "kept"); };
  }
  std::string file_text() const { return *core::read_file_capped(file_, 1 << 20); }
  std::string text_of(const fs::path& p) const { return *core::read_file_capped(p, 1 << 20); }

  fs::path dir_;
  fs::path file_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::function<void()>> later_;
  // Grows by one for each delayed task and is not emptied by run_later, so its size counts the
  // retries scheduled so far.
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::string> states_;
  // Set only after a mount has succeeded, so TearDown unmounts nothing that this test did not
  // mount.
  std::optional<fs::path> mounted_;
};

TEST_F(PageStorageTest, ChoicesAreKeptInAPrivateFileForTheNextRun) {
  {
    PageStorage s(file_, queue());
    EXPECT_EQ(s.load(), (nlohmann::json{{"kept", false}, {"values", nlohmann::json::object()}}));
    ASSERT_TRUE(s.set({{"changes", {{"instrument", "brass"}, {"volume", "-6"}}}}));
    ASSERT_TRUE(s.set({{"changes", {{"key", "D"}, {"volume", "-3"}}}}));
    // A null value removes its key: "key" was set to "D" one call earlier and must be missing from
    // the file below.
    ASSERT_TRUE(s.set({{"changes", {{"key", nullptr}, {"midiMap", "{\"60\":\"pad1\"}"}}}}));
    // One write for the three changes, made off the main thread with the latest values.
    ASSERT_EQ(tasks_.size(), 1u);
    EXPECT_FALSE(fs::exists(file_));
    run_tasks();
    EXPECT_TRUE(tasks_.empty());
    // The exact text pins the format: two-space indent, sorted keys, a final newline. Volume shows
    // the last of its two values, "-3", and midiMap stays a text with its quotes escaped rather
    // than becoming nested JSON.
    EXPECT_EQ(file_text(), "{\n  \"instrument\": \"brass\",\n  \"midiMap\": \"{\\\"60\\\":\\\"pad1\\\"}\",\n  \"volume\": \"-3\"\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask 07777 keeps the permission bits together with setuid, setgid and sticky and drops
    // the file type, so exactly owner read and write is accepted.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A change after a finished write must queue a new task; otherwise "theme" would be missing
    // from what the next storage loads.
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
  // The loop includes 64, which makes 65 entries, n0 to n64, each of them valid by itself.
  for (int i = 0; i <= 64; ++i) many["n" + std::to_string(i)] = "1";
  nlohmann::json big = nlohmann::json::object();
  // Each value has 256000 bytes, less than the 262145 of the oversized volume below, but the five
  // add up to 1280000, so the refusal must come from their sum.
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
  // The request with a good "key" beside an oversized "volume" shows that a request is taken whole
  // or not at all: "key" must still be "D" afterwards, not "E".
  for (const auto& r : refused) EXPECT_FALSE(s.set(r)) << r.dump().substr(0, 80);
  EXPECT_EQ(s.load()["values"], (nlohmann::json{{"key", "D"}}));
}

// Values of many escaped bytes make a file far larger than the values: it is still read back.
TEST_F(PageStorageTest, EscapedValuesWithinTheLimitsAreReadBack) {
  nlohmann::json changes = nlohmann::json::object();
  for (int i = 0; i < 4; ++i) changes["v" + std::to_string(i)] = std::string(kPageStorageMaxValueBytes - 8, '\x01');
  {
    PageStorage s(file_, [](std::function<void()> t) { t(); });
    ASSERT_TRUE(s.set({{"changes", changes}}));
  }
  ASSERT_GT(fs::file_size(file_), 4u << 20) << "over the cap of the limits' unescaped bytes";
  PageStorage next(file_, queue());
  EXPECT_EQ(next.load(), (nlohmann::json{{"kept", true}, {"values", changes}}));
}

// The valid entries of a damaged file are kept and the others skipped; a file that is not read
// whole is kept as a .bad copy before the first write replaces it.
TEST_F(PageStorageTest, ADamagedFileKeepsItsValidEntriesAndACopy) {
  std::string many = "{";
  // Two-digit numbers make the order in the text the same as the sorted order: n00 to n63 are the
  // first 64 either way and n64 is the one left out.
  for (int i = 0; i < 65; ++i) many += fmt::format("{}\"n{:02}\": \"1\"", i ? ", " : "", i);
  many += "}";
  nlohmann::json first64 = nlohmann::json::object();
  for (int i = 0; i < 64; ++i) first64[fmt::format("n{:02}", i)] = "1";
  const std::string big(kPageStorageMaxValueBytes + 1, 'x');
  // One damaged or sound file: its text, the "kept" flag and the values that load must report, and
  // whether the first write must leave a copy of it.
  struct Case {
    std::string text;
    bool kept;
    nlohmann::json values;
    bool copied;
  };
  const Case cases[] = {
      {"{\"key\": ", false, nlohmann::json::object(), true},
      {"[\"D\"]", false, nlohmann::json::object(), true},
      {"{\"key\": 5, \"volume\": \"-3\"}", true, {{"volume", "-3"}}, true},
      {"{\"a/b\": \"D\", \"key\": \"D\"}", true, {{"key", "D"}}, true},
      {"{\"big\": \"" + big + "\", \"key\": \"D\"}", true, {{"key", "D"}}, true},
      {many, true, first64, true},
      {"{\"key\": \"D\"}", true, {{"key", "D"}}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder, so a .bad copy from the case before cannot satisfy or
    // spoil the checks.
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    { std::ofstream(file_) << c.text; }
    // The += works on a temporary copy of the path and appends without a separator, giving
    // page_storage.json.bad; file_ itself stays as it was.
    const fs::path bad = fs::path(file_) += ".bad";
    PageStorage s(file_, [](std::function<void()> t) { t(); });
    EXPECT_EQ(s.load(), (nlohmann::json{{"kept", c.kept}, {"values", c.values}})) << c.text.substr(0, 40);
    EXPECT_FALSE(fs::exists(bad)) << "nothing is moved before a write";
    // Removing n00 makes room in the case that is already full: 64 entries less one, plus "theme",
    // is 64 again. In the other cases n00 does not exist and its removal must be accepted all the
    // same.
    ASSERT_TRUE(s.set({{"changes", {{"n00", nullptr}, {"theme", "2"}}}}));
    nlohmann::json expected = c.values;
    expected.erase("n00");
    expected["theme"] = "2";
    EXPECT_EQ(nlohmann::json::parse(file_text()), expected) << c.text.substr(0, 40);
    EXPECT_EQ(fs::exists(bad), c.copied) << c.text.substr(0, 40);
    if (c.copied) EXPECT_EQ(text_of(bad), c.text);
    // By now the file is the storage's own sound output, so this second write must neither replace
    // the copy nor add a .bad.1.
    ASSERT_TRUE(s.set({{"changes", {{"theme", "3"}}}}));
    if (c.copied) EXPECT_EQ(text_of(bad), c.text) << "one copy, of the file as found";
    EXPECT_FALSE(fs::exists(fs::path(file_) += ".bad.1"));
  }
  // An earlier copy stays: the next one takes the next free name.
  { std::ofstream(file_) << "{"; }
  { std::ofstream(fs::path(file_) += ".bad") << "{\"key\": \"D\"}"; }
  PageStorage s(file_, [](std::function<void()> t) { t(); });
  // No load comes before this set, so the damaged file has to be noticed and copied on the way to
  // the write alone.
  ASSERT_TRUE(s.set({{"changes", {{"key", "E"}}}}));
  EXPECT_EQ(text_of(fs::path(file_) += ".bad"), "{\"key\": \"D\"}");
  EXPECT_EQ(text_of(fs::path(file_) += ".bad.1"), "{");
}

// Where the file cannot be written the choices stay pending and are written with the next change,
// a few seconds later or at exit, whichever comes once the place is writable again; the hook hears
// of the failure once and of its end.
TEST_F(PageStorageTest, AFailedWriteStaysPendingUntilItSucceeds) {
  // A way to make the file unwritable and to undo it. Both functions are called several times per
  // run, so block must work again after unblock.
  struct Blocker {
    const char* name;
    std::function<bool()> block;  // false: skip (needs root)
    std::function<void()> unblock;
  };
  const fs::path folder = file_.parent_path();
  const fs::path filler = dir_ / "full" / "filler";
  const Blocker blockers[] = {
      {"the file is a folder",
       [&] {
         fs::remove_all(file_);
         // The path was removed just before, so create_directories really creates something and
         // returns true; false would be taken for a skip.
         return fs::create_directories(file_ / "inside");
       },
       [&] { fs::remove_all(file_); }},
      {"its folder is a file",
       [&] {
         fs::remove_all(folder);
         std::ofstream(folder) << "x";
         return true;
       },
       [&] { fs::remove(folder); }},
      {"the disk is full",
       [&] {
         // The mount is made on the first call only; later calls just fill it again. Changing
         // file_ here works because block runs before the storage is built, and it harms no other
         // blocker because this one is last.
         if (!mounted_) {
           fs::create_directories(dir_ / "full");
           if (::geteuid() != 0 ||
               std::system(("mount -t tmpfs -o size=256k tmpfs " + (dir_ / "full").string() + " 2>/dev/null").c_str()) != 0)
             return false;
           mounted_ = dir_ / "full";
           file_ = dir_ / "full" / "page_storage.json";
         }
         std::ofstream out(filler);
         const std::string block(4096, 'f');
         // Writes 4 KiB blocks until the stream reports failure, which is how the loop notices
         // that the 256 KiB tmpfs is full.
         while (out.write(block.data(), block.size())) {
         }
         return true;
       },
       [&] { fs::remove(filler); }},
  };
  for (const auto& b : blockers) {
    SCOPED_TRACE(b.name);
    if (!b.block()) {
      std::cout << "[ SKIPPED ] " << b.name << ": needs root and tmpfs\n";
      continue;
    }
    states_.clear();
    {
      PageStorage s(file_, queue(), later(), heard());
      // This set is accepted although the place is blocked: the failure only becomes known when
      // the queued write runs, and from then on the answers carry it.
      ASSERT_TRUE(s.set({{"changes", {{"key", "D"}}}}));
      run_tasks();
      ASSERT_EQ(states_.size(), 1u);
      EXPECT_NE(states_[0], "kept");
      ASSERT_EQ(delays_, std::vector<std::chrono::milliseconds>{kPageStorageRetryDelay});
      // Still failing: the change is taken, its answer says why it is not kept, nothing is said twice.
      auto answer = s.set({{"changes", {{"volume", "-3"}}}});
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with("the page's choices cannot be kept: ")) << answer.error();
      run_tasks();
      run_later();
      EXPECT_EQ(states_.size(), 1u);
      EXPECT_EQ(delays_.size(), 2u) << "the retry is scheduled again while writes fail";
      EXPECT_EQ(s.load()["values"], (nlohmann::json{{"key", "D"}, {"volume", "-3"}}));

      // With the next change.
      b.unblock();
      (void)s.set({{"changes", {{"theme", "2"}}}});
      run_tasks();
      EXPECT_EQ(nlohmann::json::parse(file_text()), (nlohmann::json{{"key", "D"}, {"theme", "2"}, {"volume", "-3"}}));
      EXPECT_EQ(states_, (std::vector<std::string>{states_[0], "kept"}));
      ASSERT_TRUE(s.set({{"changes", {{"theme", "3"}}}})) << "kept again";
      run_tasks();

      // A few seconds later.
      ASSERT_TRUE(b.block());
      ASSERT_TRUE(s.set({{"changes", {{"key", "E"}}}}));
      run_tasks();
      b.unblock();
      run_later();
      EXPECT_EQ(nlohmann::json::parse(file_text()), (nlohmann::json{{"key", "E"}, {"theme", "3"}, {"volume", "-3"}}));
      // Failure, "kept", failure, "kept": a new failure after a recovery is announced again, and
      // the retry ends it without a further change.
      EXPECT_EQ(states_.size(), 4u);

      // At exit.
      ASSERT_TRUE(b.block());
      // Neither run_tasks nor run_later is called after the place is unblocked, so only the
      // storage's destructor at the end of the scope can put "F" on disk.
      ASSERT_TRUE(s.set({{"changes", {{"key", "F"}}}}));
      run_tasks();
      b.unblock();
    }
    EXPECT_EQ(nlohmann::json::parse(file_text()), (nlohmann::json{{"key", "F"}, {"theme", "3"}, {"volume", "-3"}}));
    // Retries left over belong to the storage that has just been destroyed, so they are dropped
    // without being run.
    later_.clear();
    delays_.clear();
    fs::remove_all(folder);
  }
}

// Sends one invoke message and blocks until its reply arrives, which may be on another thread. The
// promise is captured by reference, which holds because get() keeps this frame alive until then. A
// message that gets no reply would hang the test.
nlohmann::json ask(Shell& shell, const std::string& label, const std::string& cmd, const nlohmann::json& args) {
  std::promise<std::string> p;
  shell.handle_page_message(label, nlohmann::json{{"kind", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", args}}.dump(),
                            [&](std::string t) { p.set_value(t); });
  return nlohmann::json::parse(p.get_future().get());
}

// The page's host: hands over the first message sent to every page.
class PagesBackend final : public WindowBackend {
 public:
  // May be called once per backend, since a promise gives out its future a single time.
  std::future<std::string> first_message() { return first_.get_future(); }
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
  void post_to_all_pages(std::string message) override {
    std::lock_guard lock(mutex_);
    // A second set_value on the promise would throw, so later messages are dropped. The lock is
    // needed because events can come from pool threads.
    if (!sent_) first_.set_value(std::move(message));
    sent_ = true;
  }
  void run_on_main(std::function<void()> t) override { t(); }
  void quit(int) override {}

 private:
  std::mutex mutex_;
  std::promise<std::string> first_;
  bool sent_ = false;
};

// The page reaches it through the shell's own commands, as the capability allows; a change made
// just before the shell goes is on disk for the next one.
TEST_F(PageStorageTest, ShellCommandsLoadAndSet) {
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {"shell:storage.load", "shell:storage.set"}};
  cfg.page_storage_file = file_;
  {
    Shell shell(cfg);
    // The scope's end destroys this shell, which finishes the queued write; the second shell below
    // then finds "brass" in the file.
    EXPECT_EQ(ask(shell, "main", "shell:storage.set", {{"changes", {{"instrument", "brass"}}}})["ok"], true);
    EXPECT_EQ(ask(shell, "main", "shell:storage.set", {{"changes", {{"key", 1}}}})["error"],
              "the value of key is not a text or null");
    // The command is allowed for "main" only, so the same name from window "other" is refused
    // before the storage is asked.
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

// A write that fails reaches the page as an event with its reason, and later changes are answered
// with it.
TEST_F(PageStorageTest, TheShellTellsThePageWhyItsChoicesCannotBeKept) {
  { std::ofstream(file_.parent_path()) << "x"; }
  ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "1.2.3"};
  cfg.capability = {"main", {"shell:storage.load", "shell:storage.set"}};
  cfg.page_storage_file = file_;
  PagesBackend backend;
  auto first = backend.first_message();
  Shell shell(cfg);
  // The backend must be attached before the first change: without one, emit returns an error and
  // the event would be lost.
  shell.attach_backend(&backend);
  EXPECT_EQ(ask(shell, "main", "shell:storage.set", {{"changes", {{"key", "D"}}}})["ok"], true);
  // Blocks until the pool's write has failed and the event has come through, so the second change
  // is not sent before the failure is reported.
  const auto event = nlohmann::json::parse(first.get());
  EXPECT_EQ(event["event"], "storage-write");
  EXPECT_EQ(event["payload"]["ok"], false);
  const std::string reason = event["payload"]["reason"];
  // The folder's path is an ordinary file here, so the system refuses to go below it with ENOTDIR,
  // whose text is looked for.
  EXPECT_NE(reason.find("Not a directory"), std::string::npos) << reason;
  const auto again = ask(shell, "main", "shell:storage.set", {{"changes", {{"key", "E"}}}});
  EXPECT_TRUE(again["error"].get<std::string>().starts_with("the page's choices cannot be kept: ")) << again.dump();
  shell.attach_backend(nullptr);
}

}  // namespace
}  // namespace velmora::platform::shell
