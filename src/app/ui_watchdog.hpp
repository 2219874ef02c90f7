#pragma once
// The UI watchdog: once a second it compares the page's heartbeat count and visibility with what
// it saw before and, when a visible page on a window that is on screen stays silent for 15 s (or a
// hidden page stays silent for 15 s after its window came back on screen), silences the notes,
// ends a running take, destroys the main window and builds a new one. At most 3 rebuilds per
// process, at least 60 s apart; a refused rebuild is logged once per silence.
//
// The decisions live in UiWatchdogLogic (pure, driven by the caller's clock); the thread body
// `run_ui_watchdog` performs them through a UiWatchdogHost of functions, so tests drive it with a
// manual clock and fake windows. Log target `velmora::main_window`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velmora::app {

inline constexpr std::string_view kWatchdogTarget = "velmora::main_window";
inline constexpr std::string_view kUiWatchdogVar = "VELMORA_UI_WATCHDOG";
inline constexpr std::string_view kUiWatchdogFileName = "ui-watchdog.txt";

inline constexpr std::int64_t kWatchdogPollMs = 1000;
inline constexpr std::int64_t kWatchdogSilenceMs = 15000;
inline constexpr std::int64_t kWatchdogCooldownMs = 60000;
inline constexpr std::uint32_t kWatchdogMaxRebuilds = 3;
inline constexpr std::int64_t kWatchdogLatePollMs = 2000;
inline constexpr std::int64_t kOldWindowWaitMs = 2000;
inline constexpr std::int64_t kOldWindowCheckMs = 50;

inline constexpr std::string_view kCameBackSuffix = " after the window came back on screen (page last reported hidden)";

/// True while the watchdog destroys and rebuilds the main window (written by the watchdog thread,
/// read by the run-event handler).
extern std::atomic<bool> ui_rebuild_in_progress;

/// Whether the variable's value turns the watchdog off ("off" in any ASCII letter case).
bool ui_watchdog_disabled(const std::optional<std::string>& value);

/// What one poll saw of the main window.
struct WindowReport {
  bool visible = false;    ///< false when there is no window or the query failed
  bool minimised = true;   ///< true when there is no window or the query failed
};

/// What a poll decided.
struct WatchdogVerdict {
  enum class Kind : std::uint8_t { Nothing, Rebuild, Refuse };
  Kind kind = Kind::Nothing;
  std::int64_t silence_ms = 0;  ///< the silence the messages report
  std::string_view suffix;      ///< "" or kCameBackSuffix
  bool page_visible = true;
};

/// The watchdog's variables and decision rules. Times are milliseconds since the thread started.
class UiWatchdogLogic {
 public:
  /// Steps 2 to 8 of one poll: the page's heartbeat count and visibility, the main window, and the
  /// moment `t` of the poll. A Rebuild verdict has already counted the attempt; the caller performs
  /// it and then calls `rebuild_finished`.
  WatchdogVerdict poll(std::uint64_t heartbeats, bool visible, const WindowReport& window, std::int64_t t);

  /// Bookkeeping after a rebuild attempt (whatever its outcome): `now` is when it finished, `poll_t`
  /// the moment of the poll that decided it.
  void rebuild_finished(std::int64_t now, std::int64_t poll_t);

  std::uint32_t rebuilds() const { return rebuilds_; }
  bool armed() const { return armed_; }

 private:
  enum class OnScreen : std::uint8_t { Unknown, Yes, No };
  bool rebuild_allowed(std::int64_t t) const;

  bool last_visible_ = true;
  std::uint64_t last_heartbeats_ = 0;
  bool armed_ = false;
  std::int64_t alive_since_ = 0;
  std::int64_t last_visible_heartbeat_ = 0;
  bool heartbeat_since_rebuild_ = false;
  bool came_back_valid_ = false;
  std::int64_t came_back_at_ = 0;
  bool refused_logged_ = false;
  bool came_back_refused_logged_ = false;
  std::uint32_t rebuilds_ = 0;
  std::optional<std::int64_t> last_rebuild_at_;
  OnScreen prev_on_screen_ = OnScreen::Unknown;
  std::optional<std::int64_t> prev_poll_at_;
};

/// "page silent for {} ms{} — recreating the main window (recreate {} this session; page visible {},
/// heartbeats {}, window visible {}, minimised {}, occluded false)"
std::string rebuild_text(std::int64_t silence_ms, std::string_view suffix, std::uint32_t rebuild_number,
                         bool page_visible, std::uint64_t heartbeats, bool window_visible, bool minimised);
/// "page silent for {} ms{} but recreate not allowed (cooldown or {} recreates this session) —
/// logging only (page visible {}, heartbeats {}, window visible {}, occluded false)"
std::string refusal_text(std::int64_t silence_ms, std::string_view suffix, std::uint32_t rebuilds, bool page_visible,
                         std::uint64_t heartbeats, bool window_visible);

/// One entry of ui-watchdog.txt: "{seconds since 1970} {text}\n".
std::string ui_watchdog_entry(std::int64_t unix_seconds, std::string_view text);
/// Appends one entry to `logs_dir`/ui-watchdog.txt, creating the folder; errors are ignored.
void append_ui_watchdog_entry(const std::filesystem::path& logs_dir, std::string_view text);
/// The same under the writable data root's "logs" folder; nothing without a data root.
void ui_watchdog_log(std::string_view text);

/// What the watchdog thread does to the world. Every member must be set.
struct UiWatchdogHost {
  /// Sleeps (the poll and the old-window checks).
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Milliseconds since the thread started, from a monotonic clock.
  std::function<std::int64_t()> now_ms;
  /// The page's heartbeat count and visibility.
  std::function<std::pair<std::uint64_t, bool>()> page;
  /// The main window's state.
  std::function<WindowReport()> window;
  std::function<bool()> has_main_window;
  std::function<core::Result<void>()> destroy_main_window;
  /// Steps 2 and 3 of a rebuild: free-chord reset, all notes off, the interrupted take.
  std::function<void()> silence_and_end_take;
  /// Arms a new show sequence and builds the replacement window (hidden); on success finishes it
  /// (keyboard fixes, background, show timer).
  std::function<core::Result<void>()> build_main_window;
  /// Asks the application to exit with the code.
  std::function<void(int code)> exit_program;
  /// Appends to ui-watchdog.txt.
  std::function<void(std::string_view text)> log_file;
};

/// One poll (sleep, then decide and act). Returns the verdict (tests).
WatchdogVerdict ui_watchdog_poll(UiWatchdogLogic& logic, UiWatchdogHost& host);

/// A rebuild with the verdict's figures (steps 1 to 11).
void ui_watchdog_rebuild(UiWatchdogLogic& logic, UiWatchdogHost& host, const WatchdogVerdict& verdict,
                         std::uint64_t heartbeats, const WindowReport& window, std::int64_t poll_t);

/// The thread body: polls until the program stops.
void run_ui_watchdog(UiWatchdogHost host);

}  // namespace velmora::app
