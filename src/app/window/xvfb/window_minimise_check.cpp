// Window test under a virtual X display: the UI watchdog sees the real main window as minimised
// while the desktop has iconified it, and counts a frozen page's silence only from the moment the
// window is back on screen.
//   window_minimise_check
// Exit status 0 when every check holds.
//
// A display without a window manager cannot iconify on request, so the check does what a window
// manager does when it iconifies a window: it unmaps the window on the X server, behind the
// toolkit's back; restoring goes through the toolkit as a desktop's task bar would.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "app/setup_hook.hpp"
#include "app/ui_watchdog.hpp"
#include "commands/app_state.hpp"
#include "core/log.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/window_host.hpp"

// Last: Xlib's macros (None, Status, Bool…) would clash with the names of the headers above.
#include <gdk/gdkx.h>

namespace {

using namespace velmora;

int failures = 0;
void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

struct Run {
  platform::shell::WindowHost* host = nullptr;
  app::UiWatchdogHost watchdog;
  app::UiWatchdogLogic logic;
  enum class Step { WaitShown, Iconify, WaitIconified, Restore, WaitRestored } step = Step::WaitShown;
  int ticks = 0;
  std::int64_t t = 0;  // the watchdog's clock, moved by the check
};

GdkWindowState gdk_state(platform::shell::WindowHost& host) {
  auto* win = static_cast<GtkWidget*>(host.native_window("main"));
  GdkWindow* gdk = win ? gtk_widget_get_window(win) : nullptr;
  return gdk ? gdk_window_get_state(gdk) : GDK_WINDOW_STATE_WITHDRAWN;
}

// One watchdog poll of a page that answered once and then froze (heartbeat count 1, visible).
app::WatchdogVerdict poll(Run& r) {
  const app::WindowReport seen = r.watchdog.window();
  auto verdict = r.logic.poll(1, true, seen, r.t);
  r.t += app::kWatchdogPollMs;
  return verdict;
}

gboolean tick(gpointer data) {
  auto& r = *static_cast<Run*>(data);
  auto* win = static_cast<GtkWidget*>(r.host->native_window("main"));
  if (++r.ticks > 1500) {
    check(false, "the check finished within its time budget");
    r.host->quit(1);
    return G_SOURCE_REMOVE;
  }
  const GdkWindowState state = gdk_state(*r.host);
  switch (r.step) {
    case Run::Step::WaitShown: {
      if (!win || (state & GDK_WINDOW_STATE_WITHDRAWN)) return G_SOURCE_CONTINUE;
      const app::WindowReport seen = r.watchdog.window();
      check(seen.visible && !seen.minimised, "a shown window is on screen for the watchdog");
      check(r.logic.poll(1, true, seen, r.t).kind == app::WatchdogVerdict::Kind::Nothing, "first poll");
      r.t += app::kWatchdogPollMs;
      check(r.logic.armed(), "the watch is armed by the page's heartbeat");
      r.step = Run::Step::Iconify;
      return G_SOURCE_CONTINUE;
    }
    case Run::Step::Iconify: {
      GdkWindow* gdk = gtk_widget_get_window(win);
      XUnmapWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
      XFlush(GDK_WINDOW_XDISPLAY(gdk));
      r.step = Run::Step::WaitIconified;
      return G_SOURCE_CONTINUE;
    }
    case Run::Step::WaitIconified: {
      if (!(state & GDK_WINDOW_STATE_ICONIFIED)) return G_SOURCE_CONTINUE;
      const app::WindowReport seen = r.watchdog.window();
      check(seen.minimised, "the watchdog sees the iconified window as minimised");
      check(r.host->window_minimised("main").value_or(false), "the window host answers minimised");
      // 20 s of silence while minimised: nothing happens, however long it lasts.
      bool quiet = true;
      for (int i = 0; i < 20; ++i) quiet = quiet && poll(r).kind == app::WatchdogVerdict::Kind::Nothing;
      check(quiet, "no rebuild while the window is minimised");
      r.step = Run::Step::Restore;
      return G_SOURCE_CONTINUE;
    }
    case Run::Step::Restore:
      gtk_window_deiconify(GTK_WINDOW(win));
      gtk_window_present(GTK_WINDOW(win));
      r.step = Run::Step::WaitRestored;
      return G_SOURCE_CONTINUE;
    case Run::Step::WaitRestored: {
      if (state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) return G_SOURCE_CONTINUE;
      const app::WindowReport seen = r.watchdog.window();
      check(seen.visible && !seen.minimised, "the restored window is on screen again");
      // The silence counts from the last poll that saw the window minimised: 15 s later, not at once.
      const std::int64_t last_minimised = r.t - app::kWatchdogPollMs;
      std::int64_t rebuilt_at = -1;
      for (int i = 0; i < 20 && rebuilt_at < 0; ++i) {
        const std::int64_t at = r.t;
        if (poll(r).kind == app::WatchdogVerdict::Kind::Rebuild) rebuilt_at = at;
      }
      check(rebuilt_at - last_minimised == app::kWatchdogSilenceMs,
            fmt::format("the frozen page is rebuilt 15 s after the window was last seen minimised (after {} ms)",
                        rebuilt_at - last_minimised));
      r.host->quit(0);
      return G_SOURCE_REMOVE;
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  core::log::set_max_level(core::log::Level::Warn);
  if (!platform::shell::display_available()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto ctx = frontend::build_app_context({});
  if (!ctx) return 1;
  auto cfg = frontend::shell_config(*ctx);
  cfg.files = [](std::string_view path) -> std::optional<platform::shell::ServedFile> {
    if (path != "/index.html") return std::nullopt;
    return platform::shell::ServedFile{"text/html; charset=utf-8", "<html><body><p>frozen page</p></body></html>"};
  };
  platform::shell::Shell shell(std::move(cfg));
  platform::shell::WindowHost host(shell);
  Run run;
  run.host = &host;
  run.watchdog = app::shell_watchdog_host(shell, std::make_shared<commands::UiWatchdogState>(), {});
  shell.set_setup_hook([](platform::shell::Shell& s) { (void)s.show_window("main"); });
  g_timeout_add(20, tick, &run);
  const int rc = host.run();
  std::fprintf(stderr, "%s\n", failures == 0 && rc == 0 ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return failures == 0 && rc == 0 ? 0 : 1;
}
