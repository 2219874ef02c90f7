// velmora_watchdog_host: the shell with the program's set-up hook on the loopback host, whose UI
// watchdog runs on a clock that the browser test moves through standard input:
//   "advance <ms>"  moves the watchdog's clock forward.
// Each time the watchdog starts to wait (a poll has finished) it prints "watchdog-idle <ms>".
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/setup_hook.hpp"
#include "app/window/run_shell.hpp"
#include "core/log.hpp"

namespace {

class StderrLogger final : public velmora::core::log::Logger {
 public:
  bool enabled(velmora::core::log::Level level, std::string_view) const override {
    return level <= velmora::core::log::Level::Info;
  }
  void log(const velmora::core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(velmora::core::log::level_word(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
    std::fflush(stderr);
  }
  void flush() override {}

 private:
  std::mutex mutex_;
};

// The watchdog's time: moves only when the test says so.
struct SteppedClock {
  std::mutex mutex;
  std::condition_variable cv;
  std::int64_t now = 0;

  void sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    const std::int64_t until = now + d.count();
    std::printf("watchdog-idle %lld\n", static_cast<long long>(now));
    std::fflush(stdout);
    cv.wait(lock, [&] { return now >= until; });
  }
  std::int64_t read() {
    std::lock_guard lock(mutex);
    return now;
  }
  void advance(std::int64_t ms) {
    {
      std::lock_guard lock(mutex);
      now += ms;
    }
    cv.notify_all();
  }
};

}  // namespace

int main() {
  velmora::core::log::set_logger(std::make_unique<StderrLogger>());
  velmora::core::log::set_max_level(velmora::core::log::Level::Info);
  static SteppedClock clock;
  std::thread([] {
    std::string word;
    long long ms = 0;
    while (std::cin >> word >> ms) {
      if (word == "advance") clock.advance(ms);
    }
  }).detach();

  velmora::app::SetupInputs inputs;
  inputs.app_version = "0.0.0";
  inputs.adjust_watchdog = [](velmora::app::UiWatchdogHost& host) {
    host.sleep = [](std::chrono::milliseconds d) { clock.sleep(d); };
    host.now_ms = [] { return clock.read(); };
  };
  velmora::app::window::ShellOptions options;
  options.serve = true;
  options.setup = [inputs](velmora::platform::shell::Shell& s) { velmora::app::setup_app(s, inputs); };
  options.on_run_event = velmora::app::make_run_event_handler({});
  return velmora::app::window::run_shell(std::move(options));
}
