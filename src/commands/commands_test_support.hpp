/*
 * Gives command tests a complete but isolated environment and a blocking way to call commands. A
 * `Harness` points the services at a temporary folder tree, registers the states with a real shell
 * and builds the command table over it. `call` sends one message through that table and waits for
 * the answer, which may come from another thread. Log records go to one capture shared by the
 * whole process, while each harness has its own folders.
 */
#pragma once
// Test support: a shell with the managed states, a command table over it, calls through the
// invoke handler with their answers, temporary library folders and a log capture.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/app_state.hpp"
#include "commands/invoke_handler.hpp"
#include "core/event_sink.hpp"
#include "core/log.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::commands::testing {

namespace fs = std::filesystem;
using J = nlohmann::json;

// On success `text` holds the JSON answer, otherwise the error text. `json` throws when the text
// does not parse, as with the plain text of most refusals, so test `ok` first.
struct Answer {
  bool ok = false;
  std::string text;
  J json() const { return J::parse(text); }
};

// GoogleTest uses this operator to print an answer when an assertion on it fails.
inline std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << (a.ok ? "ok " : "err ") << a.text; }

class TempDir {
 public:
  TempDir() {
    // `mkdtemp` writes the chosen name over the six X characters, so this must be a writable array
    // and not a literal pointer. `canonical` then resolves links such as a linked /tmp, so that
    // paths compare equal to those the commands resolve.
    char tmpl[] = "/tmp/velmora-commands-XXXXXX";
    path_ = fs::canonical(mkdtemp(tmpl));
  }
  ~TempDir() {
    std::error_code ec;
    // The `error_code` form reports a failed removal through `ec` instead of throwing a filesystem
    // error out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // caller goes on. Existing contents are replaced.
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps every record of the process's logger.
class CaptureLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.target) + ": " + std::string(r.message));
  }
  void flush() override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  bool contains(std::string_view needle) const {
    // Goes through `lines`, which locks and copies. Taking `mutex_` here as well would lock it
    // twice on one thread, which `std::mutex` does not allow.
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline CaptureLogger& log_capture() {
  // Installed once per process; the logger module owns the object, and this pointer only refers to
  // it. Lines from earlier tests stay until `clear` is called.
  static CaptureLogger* c = [] {
    auto owned = std::make_unique<CaptureLogger>();
    CaptureLogger* raw = owned.get();
    core::log::set_logger(std::move(owned));
    core::log::set_max_level(core::log::Level::Trace);
    return raw;
  }();
  return *c;
}

// An event sink that records what it is given.
class CaptureSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    // Payloads are kept as text: `emit` gives keys in sorted order, `emit_ordered` in insertion
    // order. A test that reads `events` while another thread may still emit must hold `mutex`.
    events.emplace_back(std::string(name), payload.dump());
    return {};
  }
  core::Result<void> emit_ordered(std::string_view name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload.dump());
    return {};
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

inline platform::shell::ShellConfig harness_shell_config() {
  platform::shell::ShellConfig cfg;
  cfg.app = {"com.velmora.test", "test", "9.8.7"};
  return cfg;
}

// A shell with an AppState over a temporary folder tree:
//   <tmp>/audio     the library root (created on demand by the tests)
//   <tmp>/data      the app-data root
//   <tmp>/res       the resource root (the program's factory files)
//   <tmp>/logs      the application log folder
struct Harness {
  // Declared first and so destroyed last: the folders are removed only after the shell, the states
  // and the table members are gone.
  TempDir dir;
  platform::shell::Shell shell{harness_shell_config()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<StuckNoteVouchState> vouch = std::make_shared<StuckNoteVouchState>();
  std::shared_ptr<CommandTable> table;
  std::optional<fs::path> second;

  Harness() {
    (void)log_capture();
    state->services.audio_dirs.user_audio_dir = audio();
    // Nothing here creates this folder, which keeps the search from finding a library through the
    // real working directory.
    state->services.audio_dirs.working_dir = dir.path() / "nowhere" / "cwd";
    state->services.app_data_root = data();
    state->services.resource_root = resources();
    // These functions capture `this`, as does `log_dir` below, so a harness must stay at its
    // address while its commands can run.
    state->services.second_location = [this] { return second; };
    state->services.set_second_location = [this](std::optional<fs::path> p) { second = std::move(p); };
    shell.states().manage(state);
    shell.states().manage(vouch);
    CommandContext ctx;
    ctx.shell = &shell;
    ctx.app_version = "9.8.7";
    ctx.log_dir = [this]() -> std::optional<fs::path> { return logs(); };
    table = make_command_table(std::move(ctx));
  }

  fs::path audio() const { return dir.path() / "audio"; }
  fs::path data() const { return dir.path() / "data"; }
  fs::path resources() const { return dir.path() / "res"; }
  fs::path logs() const { return dir.path() / "logs"; }

  /// `connection`: the page connection the call comes over (0, the window's page, by default).
  Answer call(const std::string& name, platform::shell::Payload payload = J::object(), std::uint64_t connection = 0) {
    // Shared with the responder, so that an answer arriving after the wait has ended still finds a
    // live promise. A second answer to the same call would make `set_value` throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::shell::InvokeMessage m{name, std::move(payload),
                                     platform::shell::Responder(name, [promise](bool ok, std::string text) {
                                       promise->set_value({ok, std::move(text)});
                                     }),
                                     "main", connection};
    EXPECT_TRUE(table->handle(m)) << name;
    // After 60 seconds a silent command becomes a failed answer, so that the test run does not
    // hang.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }
};

}  // namespace velmora::commands::testing
