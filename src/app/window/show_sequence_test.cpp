/*
 * Drives the show sequence through a real Shell attached to a counting window backend, with a
 * hand-moved clock and a logger that keeps its lines. The tests trigger the page event and the
 * timer in chosen orders, then compare the show count and usually the exact log text, so rewording
 * a message in the sequence breaks them. The fake backend offers no native window, so a show is
 * requested directly and its line is logged at once, without waiting for a map.
 */
#include "app/window/show_sequence.hpp"

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "app/window/webview_keys.hpp"
#include "core/log.hpp"

namespace velmora::app::window {
namespace {

using platform::shell::Shell;

// The mutex is needed because the spawned timer logs from its own thread while the test thread may
// be reading.
class Capture final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", core::log::level_word(r.level), r.target, r.message));
  }
  void flush() override {}
  // Empties the list as it returns it, so each comparison covers only the lines logged since the
  // previous call.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
// Installs the logger on the first call only. The logging module then owns it, and the raw pointer
// kept here gives the tests access to its lines. The Info level keeps debug notes, such as
// "splash-ready received", out of the expected lists.
Capture& capture() {
  static Capture* c = [] {
    auto owned = std::make_unique<Capture>();
    Capture* raw = owned.get();
    core::log::set_logger(std::move(owned));
    core::log::set_max_level(core::log::Level::Info);
    return raw;
  }();
  return *c;
}

// Windows by label without a real host.
class FakeBackend final : public platform::shell::WindowBackend {
 public:
  bool main_exists = true;
  std::atomic<int> shows{0}, focuses{0};
  std::promise<void> focused;
  bool has_window(std::string_view l) const override { return main_exists && l == "main"; }
  core::Result<void> create_window(const platform::shell::WindowConfig&) override { return {}; }
  core::Result<void> show_window(std::string_view) override {
    ++shows;
    return {};
  }
  core::Result<void> focus_window(std::string_view) override {
    // A promise can be fulfilled only once; a second set_value would throw, so later focus
    // requests are just counted.
    if (++focuses == 1) focused.set_value();
    return core::err("refused");  // a refused request is ignored
  }
  core::Result<void> destroy_window(std::string_view) override { return {}; }
  core::Result<bool> window_visible(std::string_view) const override { return shows > 0; }
  core::Result<void> start_dragging(std::string_view) override { return {}; }
  core::Result<std::pair<int, int>> inner_size(std::string_view) const override { return std::pair{0, 0}; }
  core::Result<void> set_size(std::string_view, int, int) override { return {}; }
  core::Result<double> scale_factor(std::string_view) const override { return 1.0; }
  void post_to_page(std::string_view, std::string) override {}
  void post_to_all_pages(std::string) override {}
  // Runs the task inline on the calling thread, so no main loop has to turn.
  void run_on_main(std::function<void()> t) override { t(); }
  void quit(int) override {}
};

// The clock is installed as a global pointer to a member, so TearDown must reset it before the
// fixture is destroyed. The shell is declared after the backend and therefore destroyed before it.
class WindowShowSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also installs the logger when this is the first test to run.
    capture().take();
    core::set_monotonic_clock(&clock_);
    shell_.attach_backend(&backend_);
  }
  void TearDown() override {
    shell_.attach_backend(nullptr);
    core::set_monotonic_clock(nullptr);
  }
  core::ManualClock clock_{std::chrono::seconds(100)};
  FakeBackend backend_;
  Shell shell_{platform::shell::ShellConfig{}};
};

// The clock moves 200 ms before the event and the replaced sleep does not move it, hence the 200
// ms in the line. Had the second event reached the listener too, there would be a second no-op
// line.
TEST_F(WindowShowSequence, SplashReadyShowsThenTheTimerIsANoOp) {
  auto seq = make_show_sequence("[boot]");
  listen_splash_ready(seq, shell_);
  clock_.advance(std::chrono::milliseconds(200));
  shell_.dispatch_page_event("splash-ready", nullptr);
  shell_.dispatch_page_event("splash-ready", nullptr);  // the listener handled one event only
  show_main_window_after_timer(seq, shell_, [](std::chrono::nanoseconds d) { EXPECT_EQ(d.count(), 1'500'000'000); });
  EXPECT_EQ(backend_.shows, 1);
  EXPECT_EQ(backend_.focuses, 1);
  EXPECT_EQ(capture().take(),
            (std::vector<std::string>{
                "INFO velmora::main_window: [boot] window shown via splash-ready (200 ms after the show sequence began)",
                "INFO velmora::main_window: [boot] 1500 ms safety timer arrived after the window was already shown (no-op)"}));
}

// The elapsed time adds up from both advances: 40 ms before the timer starts plus the 1500 ms its
// sleep moves the clock gives 1540 ms.
TEST_F(WindowShowSequence, TimerShowsWhenThePageStaysSilent) {
  auto seq = make_show_sequence("[ui-watchdog]");
  listen_splash_ready(seq, shell_);
  clock_.advance(std::chrono::milliseconds(40));
  show_main_window_after_timer(seq, shell_, [this](std::chrono::nanoseconds d) { clock_.advance(d); });
  // A later splash-ready (a rebuilt page) only logs the no-op line.
  shell_.dispatch_page_event("splash-ready", nullptr);
  EXPECT_EQ(backend_.shows, 1);
  EXPECT_EQ(capture().take(),
            (std::vector<std::string>{
                "INFO velmora::main_window: [ui-watchdog] window shown via 1500 ms safety timer (1540 ms after the show "
                "sequence began)",
                "INFO velmora::main_window: [ui-watchdog] splash-ready arrived after the window was already shown (no-op)"}));
}

TEST_F(WindowShowSequence, ServedPageSaysHowItCameUpAndSpeaksOfNoWindow) {
  for (const bool timer_first : {false, true}) {
    // Both rounds share one backend, so the count is compared with its value at the start of the
    // round.
    const int shows = backend_.shows;
    auto seq = make_show_sequence("[boot]");
    // Must be set before the listener is registered: the listener captures a copy of the sequence,
    // and copies share only the `shown` flag, not this one.
    seq.served = true;
    listen_splash_ready(seq, shell_);
    clock_.advance(std::chrono::milliseconds(120));
    if (timer_first) show_main_window_after_timer(seq, shell_, [](std::chrono::nanoseconds) {});
    shell_.dispatch_page_event("splash-ready", nullptr);
    if (!timer_first) show_main_window_after_timer(seq, shell_, [](std::chrono::nanoseconds) {});
    EXPECT_EQ(backend_.shows, shows + 1) << "the host's state of the page is set once";
    EXPECT_EQ(capture().take(),
              (std::vector<std::string>{
                  timer_first ? "INFO velmora::main_window: [boot] the page is served, no window to show: it had not "
                                "reported splash-ready after 1500 ms"
                              : "INFO velmora::main_window: [boot] the page is served, no window to show: page up via "
                                "splash-ready (120 ms after start-up began)"}));
  }
}

// The flag is taken before the window is looked up, so an attempt without a window still uses up
// the sequence. The window that exists by the second attempt is therefore not shown.
TEST_F(WindowShowSequence, MissingWindowEndsTheSequence) {
  backend_.main_exists = false;
  auto seq = make_show_sequence("[boot]");
  listen_splash_ready(seq, shell_);
  shell_.dispatch_page_event("splash-ready", nullptr);
  backend_.main_exists = true;
  show_main_window(seq, shell_, kReasonSafetyTimer);
  EXPECT_EQ(backend_.shows, 0);
  EXPECT_EQ(capture().take(),
            (std::vector<std::string>{
                "WARN velmora::main_window: [boot] splash-ready: no main window to show",
                "INFO velmora::main_window: [boot] 1500 ms safety timer arrived after the window was already shown (no-op)"}));
}

TEST_F(WindowShowSequence, SpawnedTimerShowsFromItsOwnThread) {
  auto seq = make_show_sequence("[boot]");
  std::promise<void> go;
  // A shared future can be copied, which the std::function holding the sleep requires of its
  // callable.
  auto released = go.get_future().share();
  spawn_show_safety_timer(seq, shell_, [released](std::chrono::nanoseconds) { released.wait(); });
  EXPECT_EQ(backend_.shows, 0);
  go.set_value();
  // Focus is requested after show on the timer's thread, so once this wait returns the show has
  // already been counted.
  backend_.focused.get_future().wait();
  EXPECT_EQ(backend_.shows, 1);
}

// A backend is attached but has neither handle, so both messages name the window as the reason
// rather than a missing page host.
TEST_F(WindowShowSequence, KeyboardFixesWithoutANativeWindowWarn) {
  webview_keys_off(shell_);
  browser_accelerator_keys_off(shell_);
  EXPECT_EQ(capture().take(),
            (std::vector<std::string>{
                "WARN velmora::webview_keys: [webview] no GTK window, keyboard menu mode stays on: the window has no "
                "native handle",
                "WARN velmora::webview_keys: [webview] the request for the platform web view failed, browser accelerator "
                "keys stay on: the window has no web view"}));
}

}  // namespace
}  // namespace velmora::app::window
