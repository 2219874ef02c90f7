/*
 * Turns missing page heartbeats into a decision and then into a new main window. `run_ui_watchdog`
 * repeats `ui_watchdog_poll`, which sleeps, samples page, window and clock, and hands them to
 * `UiWatchdogLogic::poll`. A Refuse verdict is only logged, while a Rebuild verdict goes to
 * `ui_watchdog_rebuild`, which must end in `rebuild_finished` because that starts the cooldown and
 * disarms the logic. The logic object has no lock and belongs to the polling thread;
 * `ui_rebuild_in_progress` is atomic because another thread reads it.
 */
#include "app/ui_watchdog.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app/app_paths.hpp"
#include "core/shutdown.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace velmora::app {

std::atomic<bool> ui_rebuild_in_progress{false};

namespace {
constexpr std::string_view kLog = kWatchdogTarget;
const char* yes_no(bool b) { return b ? "true" : "false"; }
}  // namespace

bool ui_watchdog_disabled(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string& v = *value;
  // The length test makes the three index reads below valid and also rejects padded values such as
  // "off ".
  if (v.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(v[0]) == 'o' && lower(v[1]) == 'f' && lower(v[2]) == 'f';
}

bool UiWatchdogLogic::rebuild_allowed(std::int64_t t) const {
  // The cap comes first, so after three attempts no waiting helps. The cooldown runs from the end
  // of the last attempt: finished at 17000, a rebuild is refused at 76999 and allowed at 77000.
  if (rebuilds_ >= kWatchdogMaxRebuilds) return false;
  return !last_rebuild_at_ || t - *last_rebuild_at_ >= kWatchdogCooldownMs;
}

WatchdogVerdict UiWatchdogLogic::poll(std::uint64_t heartbeats, bool visible, const WindowReport& window,
                                      std::int64_t t) {
  WatchdogVerdict verdict;
  verdict.page_visible = visible;

  if (visible != last_visible_) {
    core::log::info(kLog, "[ui-watchdog] page {} (heartbeats {}) — silence {}", visible ? "visible" : "hidden",
                    heartbeats,
                    visible ? "counts again after the next heartbeat"
                            : "ignored, watchdog disarmed (a hang is caught only after the window leaves the screen and "
                              "comes back)");
    last_visible_ = visible;
  }

  // Any change counts as life, even a lower number from a fresh page. The stored count starts at
  // 0, so a page that never beats never arms the watchdog. A beat also clears both refusal
  // latches, so the next silence can be logged again.
  if (heartbeats != last_heartbeats_) {
    armed_ = visible;
    alive_since_ = t;
    if (visible) last_visible_heartbeat_ = t;
    heartbeat_since_rebuild_ = true;
    refused_logged_ = false;
    came_back_valid_ = false;
    came_back_refused_logged_ = false;
    last_heartbeats_ = heartbeats;
  }

  // The window's occlusion cannot be queried here and counts as not occluded.
  const bool on_screen = window.visible && !window.minimised;
  // Polls are about 1000 ms apart, so a gap above 2000 ms means this thread itself was held up and
  // the silence proves nothing about the page.
  const bool late = prev_poll_at_ && t - *prev_poll_at_ > kWatchdogLatePollMs;

  // With no earlier poll to compare against, the first one only sets the baseline and never gives
  // a verdict.
  if (!prev_poll_at_) {
    if ((visible && armed_) || !visible) {
      alive_since_ = t;
      refused_logged_ = false;
    }
    if (!visible) armed_ = false;
    came_back_valid_ = false;
    came_back_refused_logged_ = false;
  } else if (visible) {
    if (armed_) {
      // The count restarts but `armed_` stays set, so a page still silent once the window is back
      // is caught 15 s after the last such poll.
      if (!on_screen || late) {
        alive_since_ = t;
        refused_logged_ = false;
      } else if (t - alive_since_ >= kWatchdogSilenceMs) {
        if (rebuild_allowed(t)) {
          ++rebuilds_;
          verdict.kind = WatchdogVerdict::Kind::Rebuild;
          // Measured from the last visible beat, not from `alive_since_`, so it can exceed the
          // threshold: a beat at 2000, minimised until 32000 and a verdict at 47000 report 45000
          // ms.
          verdict.silence_ms = t - last_visible_heartbeat_;
        } else if (!refused_logged_) {
          verdict.kind = WatchdogVerdict::Kind::Refuse;
          verdict.silence_ms = t - last_visible_heartbeat_;
          refused_logged_ = true;
        }
      }
    }
    came_back_valid_ = false;
    came_back_refused_logged_ = false;
  } else if (late || !on_screen) {
    // A hidden page may be silent for good reason, so nothing is counted here. An off-screen poll
    // is still remembered below as `OnScreen::No`, which the next branch needs.
    armed_ = false;
    alive_since_ = t;
    refused_logged_ = false;
    came_back_valid_ = false;
    // The step from off screen to on screen starts the hidden page's wait. `Unknown` does not
    // count as off screen, and the page must have beaten since the last rebuild.
    came_back_refused_logged_ = false;
  } else if (heartbeat_since_rebuild_ && prev_on_screen_ == OnScreen::No) {
    came_back_at_ = t;
    came_back_valid_ = true;
    came_back_refused_logged_ = false;
    armed_ = false;
    alive_since_ = t;
    refused_logged_ = false;
  } else if (!came_back_valid_ || t - came_back_at_ < kWatchdogSilenceMs) {
    armed_ = false;
    alive_since_ = t;
    refused_logged_ = false;
  } else if (rebuild_allowed(t)) {
    ++rebuilds_;
    verdict.kind = WatchdogVerdict::Kind::Rebuild;
    verdict.silence_ms = t - came_back_at_;
    verdict.suffix = kCameBackSuffix;
  } else {
    // `came_back_valid_` stays true, so later polls keep asking for a rebuild while the latch
    // keeps the log to one refusal.
    if (!came_back_refused_logged_) {
      verdict.kind = WatchdogVerdict::Kind::Refuse;
      verdict.silence_ms = t - came_back_at_;
      verdict.suffix = kCameBackSuffix;
    }
    came_back_refused_logged_ = true;
    armed_ = false;
    alive_since_ = t;
    refused_logged_ = false;
  }

  // Stored last, because the branches above compare against the previous poll.
  prev_on_screen_ = on_screen ? OnScreen::Yes : OnScreen::No;
  prev_poll_at_ = t;
  return verdict;
}

void UiWatchdogLogic::rebuild_finished(std::int64_t now, std::int64_t poll_t) {
  last_rebuild_at_ = now;
  // The new page must beat before it can be judged, so slow loading is not taken for a hang.
  heartbeat_since_rebuild_ = false;
  refused_logged_ = false;
  armed_ = false;
  alive_since_ = now;
  came_back_valid_ = false;
  came_back_refused_logged_ = false;
  prev_on_screen_ = OnScreen::Unknown;
  // Keeping the deciding poll's time makes the poll after a slow rebuild late: decided at 17000
  // and next polled at 20000, the gap is 3000 ms.
  prev_poll_at_ = poll_t;
}

// The suffix follows "ms" directly and so brings its own leading space. "occluded false" is fixed
// text, not a measurement.
std::string rebuild_text(std::int64_t silence_ms, std::string_view suffix, std::uint32_t rebuild_number,
                         bool page_visible, std::uint64_t heartbeats, bool window_visible, bool minimised) {
  return fmt::format(
      "page silent for {} ms{} — recreating the main window (recreate {} this session; page visible {}, heartbeats {}, "
      "window visible {}, minimised {}, occluded false)",
      silence_ms, suffix, rebuild_number, yes_no(page_visible), heartbeats, yes_no(window_visible), yes_no(minimised));
}

// One message covers both reasons. `rebuilds` is the number of attempts so far, so a cooldown
// refusal after one rebuild says "1 recreates".
std::string refusal_text(std::int64_t silence_ms, std::string_view suffix, std::uint32_t rebuilds, bool page_visible,
                         std::uint64_t heartbeats, bool window_visible) {
  return fmt::format(
      "page silent for {} ms{} but recreate not allowed (cooldown or {} recreates this session) — logging only (page "
      "visible {}, heartbeats {}, window visible {}, occluded false)",
      silence_ms, suffix, rebuilds, yes_no(page_visible), heartbeats, yes_no(window_visible));
}

std::string ui_watchdog_entry(std::int64_t unix_seconds, std::string_view text) {
  return fmt::format("{} {}\n", unix_seconds < 0 ? 0 : unix_seconds, text);
}

void append_ui_watchdog_entry(const std::filesystem::path& logs_dir, std::string_view text) {
  std::error_code ec;
  // The error code overload does not throw on a file system error; if the folder is still missing,
  // `fopen` fails and the entry is dropped.
  std::filesystem::create_directories(logs_dir, ec);
  const std::string line = ui_watchdog_entry(core::realtime_now_ns() / 1000000000, text);
  // Appending a line is the file's whole use: it is never rewritten.
  if (std::FILE* f = std::fopen((logs_dir / kUiWatchdogFileName).c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

void ui_watchdog_log(std::string_view text) {
  if (auto root = app_data_root()) append_ui_watchdog_entry(*root / "logs", text);
}

void ui_watchdog_rebuild(UiWatchdogLogic& logic, UiWatchdogHost& host, const WatchdogVerdict& verdict,
                         std::uint64_t heartbeats, const WindowReport& window, std::int64_t poll_t) {
  // `poll` has already counted this attempt, so the first rebuild is reported as recreate 1.
  const std::string text = rebuild_text(verdict.silence_ms, verdict.suffix, logic.rebuilds(), verdict.page_visible,
                                        heartbeats, window.visible, window.minimised);
  core::log::warn(kLog, "[ui-watchdog] {}", text);
  host.log_file(text);

  host.silence_and_end_take();

  // Raised before the destroy call so that readers see it through both the destruction and the
  // build.
  ui_rebuild_in_progress.store(true);
  if (host.has_main_window()) {
    if (auto r = host.destroy_main_window(); r) core::log::warn(kLog, "[ui-watchdog] destroy() sent");
    else core::log::error(kLog, "[ui-watchdog] destroy() failed: {}", r.error());
  } else {
    core::log::warn(kLog, "[ui-watchdog] no main window to destroy");
  }

  // The result of destroy does not decide anything; only the window's disappearance does. It is
  // checked every 50 ms for up to 2000 ms, and before the time, so a window already gone costs no
  // sleep.
  const std::int64_t wait_start = host.now_ms();
  bool gone = true;
  while (host.has_main_window()) {
    if (host.now_ms() - wait_start >= kOldWindowWaitMs) {
      gone = false;
      break;
    }
    host.sleep(std::chrono::milliseconds(kOldWindowCheckMs));
  }
  if (!gone) {
    core::log::error(kLog, "[ui-watchdog] main window still present after {} ms — giving up on this recreate",
                     kOldWindowWaitMs);
    ui_rebuild_in_progress.store(false);
  } else {
    core::log::warn(kLog, "[ui-watchdog] old window gone after {} ms", host.now_ms() - wait_start);
    auto built = host.build_main_window();
    // Lowered whether or not the build worked, and before the exit below is requested.
    ui_rebuild_in_progress.store(false);
    if (built) {
      core::log::warn(kLog, "[ui-watchdog] new main window built");
    } else {
      core::log::error(kLog, "[ui-watchdog] could not build a new main window: {} — exiting", built.error());
      host.log_file(fmt::format("rebuild failed: {} — exiting", built.error()));
      host.exit_program(1);
    }
  }
  // Runs after every outcome, including a failed build if `exit_program` returns. The clock is
  // read again so that the cooldown starts at the end of the attempt.
  logic.rebuild_finished(host.now_ms(), poll_t);
}

WatchdogVerdict ui_watchdog_poll(UiWatchdogLogic& logic, UiWatchdogHost& host) {
  host.sleep(std::chrono::milliseconds(kWatchdogPollMs));
  const auto [heartbeats, visible] = host.page();
  const WindowReport window = host.window();
  // Read after the samples and reused as `poll_t`, so the decision and the late-poll check share
  // one time.
  const std::int64_t t = host.now_ms();
  const WatchdogVerdict verdict = logic.poll(heartbeats, visible, window, t);
  if (verdict.kind == WatchdogVerdict::Kind::Refuse) {
    const std::string text =
        refusal_text(verdict.silence_ms, verdict.suffix, logic.rebuilds(), verdict.page_visible, heartbeats, window.visible);
    core::log::warn(kLog, "[ui-watchdog] {}", text);
    host.log_file(text);
  } else if (verdict.kind == WatchdogVerdict::Kind::Rebuild) {
    ui_watchdog_rebuild(logic, host, verdict, heartbeats, window, t);
  }
  return verdict;
}

// The logic lives as long as this call, and so does its limit of rebuilds. Shutdown is checked
// between polls, so a stop may have to wait for the host's sleep to return.
void run_ui_watchdog(UiWatchdogHost host) {
  UiWatchdogLogic logic;
  while (!core::shutdown::requested()) ui_watchdog_poll(logic, host);
}

}  // namespace velmora::app
