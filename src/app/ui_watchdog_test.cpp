/*
 * Drives the watchdog through simulated time and checks its verdicts, the order of its actions and
 * the text it logs. `FakeWorld` supplies the host functions and `Driver` joins them to a real
 * `UiWatchdogLogic`. Time moves when the host sleeps or a test changes `now`, so minutes of
 * polling need no real waiting. A poll without a window wait takes exactly 1000 ms, which is why
 * the tests can expect exact times.
 */
#include "app/ui_watchdog.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_log_capture.hpp"

namespace velmora::app {
namespace {

using Kind = WatchdogVerdict::Kind;

// A page, a main window and a clock the test moves; the watchdog's actions are recorded.
struct FakeWorld {
  std::int64_t now = 0;
  std::uint64_t heartbeats = 0;
  bool page_visible = true;
  bool window_exists = true;
  bool window_visible = true;
  bool minimised = false;
  // Makes destroy report success while the window stays, which forces the wait for the old window
  // to time out.
  bool window_survives_destroy = false;
  bool build_fails = false;
  std::vector<std::string> actions;
  std::vector<std::string> file_lines;
  // -1 means that no exit was requested.
  int exit_code = -1;

  // The lambdas hold a pointer to this object, so it must outlive the host and must not move.
  UiWatchdogHost host() {
    UiWatchdogHost h;
    h.sleep = [this](std::chrono::milliseconds d) { now += d.count(); };
    h.now_ms = [this] { return now; };
    h.page = [this] { return std::pair{heartbeats, page_visible}; };
    h.window = [this] {
      // A missing window reports not visible and minimised, the same as the defaults of
      // `WindowReport`.
      return WindowReport{window_exists && window_visible, !window_exists || minimised};
    };
    h.has_main_window = [this] { return window_exists; };
    h.destroy_main_window = [this]() -> core::Result<void> {
      // The "(flag)" mark records the rebuild flag at the moment of the call, so one list checks
      // both the order of steps and the span of the flag.
      actions.push_back(ui_rebuild_in_progress.load() ? "destroy(flag)" : "destroy");
      if (!window_survives_destroy) window_exists = false;
      return {};
    };
    h.silence_and_end_take = [this] { actions.push_back(ui_rebuild_in_progress.load() ? "silence(flag)" : "silence"); };
    h.build_main_window = [this]() -> core::Result<void> {
      actions.push_back(ui_rebuild_in_progress.load() ? "build(flag)" : "build");
      if (build_fails) return core::err("no display");
      window_exists = true;
      return {};
    };
    h.exit_program = [this](int code) { exit_code = code; };
    h.log_file = [this](std::string_view text) { file_lines.emplace_back(text); };
    return h;
  }
};

// Polls until the next verdict that is not Nothing, at most `max_polls` polls; the page beats
// when `beat` says so for the poll's time.
struct Driver {
  // `world` is declared before `host` because the host's functions point into it; copying a Driver
  // would leave them on the old world.
  FakeWorld world;
  UiWatchdogHost host = world.host();
  UiWatchdogLogic logic;

  WatchdogVerdict poll() { return ui_watchdog_poll(logic, host); }
  // Runs polls for `ms` of watchdog time; returns the times (after the poll) of non-Nothing verdicts.
  std::vector<std::pair<std::int64_t, Kind>> run_for(std::int64_t ms, bool beating) {
    std::vector<std::pair<std::int64_t, Kind>> seen;
    const std::int64_t end = world.now + ms;
    while (world.now < end) {
      // The count rises before the poll, so the beat is seen by that same poll and stamped with
      // its time.
      if (beating) ++world.heartbeats;
      const auto v = poll();
      // The time is taken after the poll and so includes any wait inside a rebuild.
      if (v.kind != Kind::Nothing) seen.emplace_back(world.now, v.kind);
    }
    return seen;
  }
};

TEST(UiWatchdog, PageThatNeverBeatsIsNeverRebuilt) {
  Driver d;
  // The count stays at 0, equal to the logic's starting value, so 600 polls pass without arming
  // it.
  EXPECT_TRUE(d.run_for(10 * 60 * 1000, false).empty());
  EXPECT_TRUE(d.world.actions.empty());
}

TEST(UiWatchdog, VisibleSilenceRebuildsAtFifteenSecondsAfterTheLastBeat) {
  auto& log = testing_support::capture_logger();
  Driver d;
  d.run_for(3000, true);  // beats at polls 1..3 (t = 1000..3000)
  const std::int64_t last_beat = d.world.now;
  // The last beat is at 3000 and the verdict falls at 18000. The replacement page stays silent
  // too, but it has not beaten since the rebuild, so no second verdict follows.
  const auto seen = d.run_for(20000, false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, Kind::Rebuild);
  // "silence" carries no flag mark: notes and take are ended before the flag is raised.
  EXPECT_EQ(d.world.actions, (std::vector<std::string>{"silence", "destroy(flag)", "build(flag)"}));
  EXPECT_FALSE(ui_rebuild_in_progress.load());
  ASSERT_FALSE(d.world.file_lines.empty());
  EXPECT_EQ(d.world.file_lines[0],
            rebuild_text(15000, "", 1, true, 3, true, false));
  // Decided at the first poll 15 s after the last heartbeat.
  EXPECT_EQ(seen[0].first - last_beat, 15000);
  auto records = log.take();
  bool built = false;
  for (const auto& r : records) built = built || r.message == "[ui-watchdog] new main window built";
  EXPECT_TRUE(built);
}

TEST(UiWatchdog, MinimisedWindowRestartsTheSilenceCount) {
  Driver d;
  d.run_for(2000, true);
  d.world.minimised = true;
  // Minimised polls at 3000 to 32000 each restart the count without disarming, so the verdict
  // comes at 47000.
  EXPECT_TRUE(d.run_for(30000, false).empty());
  d.world.minimised = false;
  const std::int64_t restored = d.world.now;
  const auto seen = d.run_for(20000, false);
  ASSERT_EQ(seen.size(), 1u);
  // Counted from the last minimised poll: the first poll 15 s after it.
  EXPECT_EQ(seen[0].first - restored, 15000);
}

TEST(UiWatchdog, LatePollRestartsTheCount) {
  Driver d;
  d.run_for(2000, true);
  d.run_for(10000, false);
  // The clock jumps from 12000 to 72000. The poll at 73000 sees a gap of 61000 ms and drops the 10
  // s already counted, so the rebuild comes at 88000.
  d.world.now += 60000;  // the machine slept
  const std::int64_t woke = d.world.now;
  const auto seen = d.run_for(20000, false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first - woke, 1000 + 15000);
}

TEST(UiWatchdog, HiddenPageOnScreenIsIgnoredButComingBackTriggers) {
  Driver d;
  d.world.page_visible = false;
  // These hidden beats do not arm the watchdog, but they satisfy the rule that a page must have
  // beaten before its return can count.
  d.run_for(2000, true);
  EXPECT_TRUE(d.run_for(60000, false).empty());
  d.world.minimised = true;
  d.run_for(3000, false);
  d.world.minimised = false;
  const std::int64_t restored = d.world.now;
  const auto seen = d.run_for(20000, false);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, Kind::Rebuild);
  // The extra 1000 ms is the first poll after the restore, at 66000, which notices the return; the
  // 15 s run from there to 81000.
  EXPECT_EQ(seen[0].first - restored, 1000 + 15000);
  ASSERT_FALSE(d.world.file_lines.empty());
  EXPECT_NE(d.world.file_lines[0].find(kCameBackSuffix), std::string::npos);
}

TEST(UiWatchdog, ComingBackWithoutAnyHeartbeatNeverTriggers) {
  Driver d;
  d.world.page_visible = false;
  d.world.minimised = true;
  d.run_for(3000, false);
  d.world.minimised = false;
  // The window does come back on screen, but without an earlier beat that return starts no wait.
  EXPECT_TRUE(d.run_for(60000, false).empty());
}

TEST(UiWatchdog, CooldownAndLimitAreHonouredAndRefusalsLoggedOnce) {
  Driver d;
  std::vector<std::int64_t> rebuilds, refusals;
  // A page that beats for 2 s, then hangs, over and over; the rebuilt page beats again at once.
  for (int round = 0; round < 8; ++round) {
    d.run_for(2000, true);
    for (const auto& [t, k] : d.run_for(90000, false)) (k == Kind::Rebuild ? rebuilds : refusals).push_back(t);
  }
  ASSERT_EQ(rebuilds.size(), 3u);
  for (std::size_t i = 1; i < rebuilds.size(); ++i) EXPECT_GE(rebuilds[i] - rebuilds[i - 1], kWatchdogCooldownMs);
  EXPECT_EQ(d.logic.rebuilds(), 3u);
  // After the third rebuild every silence is refused exactly once, naming 3 recreates.
  EXPECT_EQ(refusals.size(), 5u);
  EXPECT_NE(d.world.file_lines.back().find("cooldown or 3 recreates this session"), std::string::npos);
}

TEST(UiWatchdog, NewHangSoonAfterARebuildWaitsForTheCooldown) {
  Driver d;
  d.run_for(2000, true);
  auto first = d.run_for(20000, false);
  ASSERT_EQ(first.size(), 1u);
  const std::int64_t rebuilt = first[0].first;
  d.run_for(10000, true);  // the new page beats for 10 s, then hangs
  auto seen = d.run_for(120000, false);
  // The rebuild at 17000 is followed by beats until 32000. At 47000 only 30 s have passed, so the
  // verdict is Refuse; the same silence gives Rebuild at 77000.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, Kind::Refuse);
  EXPECT_EQ(seen[1].second, Kind::Rebuild);
  EXPECT_GE(seen[1].first - rebuilt, kWatchdogCooldownMs);
  EXPECT_LT(seen[1].first - rebuilt, kWatchdogCooldownMs + 2000);
}

TEST(UiWatchdog, WindowThatSurvivesDestroyAbandonsTheRebuild) {
  auto& log = testing_support::capture_logger();
  Driver d;
  d.world.window_survives_destroy = true;
  d.run_for(2000, true);
  auto seen = d.run_for(20000, false);
  ASSERT_EQ(seen.size(), 1u);
  // No "build" entry: a second main window is never built while the old one exists.
  EXPECT_EQ(d.world.actions, (std::vector<std::string>{"silence", "destroy(flag)"}));
  EXPECT_FALSE(ui_rebuild_in_progress.load());
  bool gave_up = false;
  for (const auto& r : log.take())
    gave_up = gave_up || r.message == "[ui-watchdog] main window still present after 2000 ms — giving up on this recreate";
  EXPECT_TRUE(gave_up);
}

TEST(UiWatchdog, FailedBuildExitsWithCodeOne) {
  Driver d;
  d.world.build_fails = true;
  d.run_for(2000, true);
  d.run_for(20000, false);
  // The fake only records the code and returns, so polling goes on after the failure; the silent
  // page gives no further verdict.
  EXPECT_EQ(d.world.exit_code, 1);
  EXPECT_EQ(d.world.file_lines.back(), "rebuild failed: no display — exiting");
}

TEST(UiWatchdog, DisabledOnlyByOffInAnyCase) {
  for (const char* v : {"off", "OFF", "oFf"}) EXPECT_TRUE(ui_watchdog_disabled(std::string(v))) << v;
  // Length is checked without trimming, so "off " with its space does not match.
  for (const char* v : {"", "0", "false", "off ", "of"}) EXPECT_FALSE(ui_watchdog_disabled(std::string(v))) << v;
  EXPECT_FALSE(ui_watchdog_disabled(std::nullopt));
}

TEST(UiWatchdog, FileEntriesAreAppendedWithTheirTime) {
  EXPECT_EQ(ui_watchdog_entry(1700000000, "x y"), "1700000000 x y\n");
  EXPECT_EQ(ui_watchdog_entry(-5, "x"), "0 x\n");
  // The process id keeps parallel runs apart. Neither folder level needs to exist, since the first
  // append creates both.
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-uiwd-" + std::to_string(::getpid())) / "logs";
  append_ui_watchdog_entry(dir, "one");
  append_ui_watchdog_entry(dir, "two");
  std::FILE* f = std::fopen((dir / "ui-watchdog.txt").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[256] = {};
  const auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string text(buf, n);
  EXPECT_NE(text.find(" one\n"), std::string::npos);
  EXPECT_NE(text.find(" two\n"), std::string::npos);
  EXPECT_LT(text.find(" one\n"), text.find(" two\n"));
  // Removes the per-process folder, not just "logs" inside it.
  std::filesystem::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace velmora::app
