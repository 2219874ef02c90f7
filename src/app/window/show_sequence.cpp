#include "app/window/show_sequence.hpp"

#include <thread>

#include "app/window/first_map.hpp"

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
  if (sequence.served) {
    // No window: say how the page came up, once; the other path's later arrival is only a debug note.
    if (sequence.shown->exchange(true)) {
      core::log::debug(kLog, "{} {} arrived after the page was already up (no-op)", sequence.label, reason);
      return;
    }
    // The loopback host keeps the page's window state (the watchdog reads it): it becomes shown.
    (void)shell.show_window("main");
    (void)shell.focus_window("main");
    if (reason == kReasonSafetyTimer) {
      core::log::info(kLog, "{} the page is served, no window to show: it had not reported splash-ready after 1500 ms",
                      sequence.label);
    } else {
      core::log::info(kLog, "{} the page is served, no window to show: page up via {} ({} ms after start-up began)",
                      sequence.label, reason, core::whole_millis_between(sequence.started, core::mono_now()));
    }
    return;
  }
  if (sequence.shown->exchange(true)) {
    core::log::info(kLog, "{} {} arrived after the window was already shown (no-op)", sequence.label, reason);
    return;
  }
  if (!shell.has_window("main")) {
    core::log::warn(kLog, "{} {}: no main window to show", sequence.label, reason);
    return;
  }
  // Logged once: when the display has mapped the window, or right after the requests when the
  // host has no native window (loopback page) or the show request was refused.
  auto report = [label = sequence.label, reason = std::string(reason), started = sequence.started,
                 logged = std::make_shared<std::atomic<bool>>(false)] {
    if (logged->exchange(true)) return;
    core::log::info(kLog, "{} window shown via {} ({} ms after the show sequence began)", label, reason,
                    core::whole_millis_between(started, core::mono_now()));
  };
  auto* backend = shell.backend();
  if (backend && backend->native_window("main")) {
    // The GTK window host: watch for the map on the main thread before asking for the show, so
    // the map cannot slip past the watch.
    auto posted = shell.run_on_main([&shell, report] {
      auto* b = shell.backend();
      void* native = b ? b->native_window("main") : nullptr;
      const bool watching = native && when_mapped(native, report);
      const bool shown = shell.show_window("main").has_value();
      (void)shell.focus_window("main");
      if (!watching || !shown) report();
    });
    if (posted) return;
  }
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
  report();
}

void listen_splash_ready(const ShowSequence& sequence, platform::shell::Shell& shell) {
  shell.once("splash-ready", [sequence, &shell](const nlohmann::json&) {
    core::log::debug(kLog, "{} splash-ready received", sequence.label);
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
