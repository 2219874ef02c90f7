// velmora_shell_host: run_shell with a console logger, for the browser and window tests.
//   velmora_shell_host [--serve] [--port N] [--no-show-timer]
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "app/window/run_shell.hpp"
#include "core/log.hpp"

namespace {

// Writes each record to stderr as one line and flushes it at once, which leaves `flush` nothing to
// do.
class StderrLogger final : public velmora::core::log::Logger {
 public:
  bool enabled(velmora::core::log::Level level, std::string_view) const override {
    return level <= velmora::core::log::Level::Info;
  }
  void log(const velmora::core::log::Record& r) override {
    // Keeps lines logged by different threads from mixing.
    std::lock_guard lock(mutex_);
    // Target and message are printed by length, since a string view need not end in a zero byte.
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(velmora::core::log::level_word(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()),
                 r.message.data());
    std::fflush(stderr);
  }
  void flush() override {}

 private:
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  // Installed before `run_shell` so that startup messages are printed too.
  velmora::core::log::set_logger(std::make_unique<StderrLogger>());
  velmora::core::log::set_max_level(velmora::core::log::Level::Info);
  velmora::app::window::ShellOptions options;
  options.serve = velmora::app::window::wants_serve(argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // `++i` consumes the number so it is not read as an option; a trailing `--port` without a
    // value is ignored.
    if (a == "--port" && i + 1 < argc) options.loopback_port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    if (a == "--no-show-timer") {
      // The timer never fires: the window is shown by the page's splash-ready only.
      options.show_timer_sleep = [](std::chrono::nanoseconds) {
        // Nobody else can reach these locals and the predicate stays false, so even a spurious
        // wakeup goes back to waiting.
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        cv.wait(lock, [] { return false; });
      };
    }
  }
  return velmora::app::window::run_shell(std::move(options));
}
