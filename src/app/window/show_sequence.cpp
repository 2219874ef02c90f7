#include "app/window/show_sequence.hpp"

#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmora::app::window {
namespace {
constexpr std::string_view kLog = "velmora::main_window";
}

ShowSequence make_show_sequence(std::string label) {
  ShowSequence s;
  s.label = std::move(label);
  s.started = core::mono_now();
  return s;
}

void show_main_window(const ShowSequence& sequence, platform::shell::Shell& shell, std::string_view reason) {
  if (sequence.shown->exchange(true)) {
    core::log::info(kLog, "{} {} arrived after the window was already shown (no-op)", sequence.label, reason);
    return;
  }
  if (!shell.has_window("main")) {
    core::log::warn(kLog, "{} {}: no main window to show", sequence.label, reason);
    return;
  }
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
  core::log::info(kLog, "{} window shown via {} ({} ms after the show sequence began)", sequence.label, reason,
                  core::whole_millis_between(sequence.started, core::mono_now()));
}

void listen_splash_ready(const ShowSequence& sequence, platform::shell::Shell& shell) {
  shell.once("splash-ready", [sequence, &shell](const nlohmann::json&) {
    show_main_window(sequence, shell, kReasonSplashReady);
  });
}

void show_main_window_after_timer(const ShowSequence& sequence, platform::shell::Shell& shell, const Sleeper& sleep) {
  if (sleep) sleep(kShowSafetyDelay);
  else std::this_thread::sleep_for(kShowSafetyDelay);
  show_main_window(sequence, shell, kReasonSafetyTimer);
}

void spawn_show_safety_timer(const ShowSequence& sequence, platform::shell::Shell& shell, Sleeper sleep) {
  auto t = core::spawn_thread({}, [sequence, &shell, sleep = std::move(sleep)] {
    show_main_window_after_timer(sequence, shell, sleep);
  });
  if (!t) {
    // The timer is the show path of last resort; without it the window might never appear.
    core::log::error(kLog, "{} could not start the show safety timer: {}", sequence.label, t.error());
    std::abort();
  }
  t->detach();
}

}  // namespace velmora::app::window
