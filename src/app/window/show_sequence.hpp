#pragma once
// The main-window show sequence: the hidden main window is shown once, on the page's
// "splash-ready" event or by a 1.5 s safety timer, whichever comes first.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "platform/shell/shell.hpp"

namespace velmora::app::window {

inline constexpr std::string_view kReasonSplashReady = "splash-ready";
inline constexpr std::string_view kReasonSafetyTimer = "1500 ms safety timer";
inline constexpr std::chrono::nanoseconds kShowSafetyDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(500000000);

/// One show sequence, shared by its listener, its timer and show_main_window (copies share state).
struct ShowSequence {
  std::string label;                      // "[boot]" or "[ui-watchdog]"
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(false);
  core::Instant started{};                // monotonic time the sequence began
  /// The page is served on loopback and no window exists: the sequence only notes how the page
  /// came up ("… the page is served, no window to show …") and the timer's later no-op is quiet.
  bool served = false;
};

/// A new sequence; `started` is taken now.
ShowSequence make_show_sequence(std::string label);

/// Shows window "main" unless this sequence already made its attempt (any thread). The "window
/// shown" line is logged when the GTK window host reports the window mapped on screen; with a
/// host that has no native window, or when the show request is refused, right after the request.
void show_main_window(const ShowSequence& sequence, platform::shell::Shell& shell, std::string_view reason);

/// Registers a one-time listener for "splash-ready" that calls show_main_window.
void listen_splash_ready(const ShowSequence& sequence, platform::shell::Shell& shell);

/// How the safety timer waits (tests replace it).
using Sleeper = std::function<void(std::chrono::nanoseconds)>;

/// Sleeps 1.5 s, then attempts with the reason "1500 ms safety timer".
void show_main_window_after_timer(const ShowSequence& sequence, platform::shell::Shell& shell, const Sleeper& sleep);

/// Starts an unnamed, detached thread running show_main_window_after_timer. `shell` must outlive
/// it (the program's shell lives until exit).
void spawn_show_safety_timer(const ShowSequence& sequence, platform::shell::Shell& shell, Sleeper sleep = {});

}  // namespace velmora::app::window
