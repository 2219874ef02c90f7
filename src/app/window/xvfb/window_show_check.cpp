// Window test under a virtual X display: the main window stays hidden until "splash-ready" (or
// the safety timer), then shows once at 970 x 380 without decorations; a screenshot is saved.
//   window_show_check splash|timer <screenshot.png>
// Exit status 0 when every check holds.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/window/show_sequence.hpp"
#include "app/window/webview_keys.hpp"
#include "core/log.hpp"
#include "frontend/app_context.hpp"
#include "platform/shell/window_host.hpp"

namespace {

using namespace velmora;

// The main window, for the logger's look at it when the "window shown" line arrives.
std::atomic<GtkWidget*> main_window{nullptr};
std::thread::id main_thread;

class Capture final : public core::log::Logger {
 public:
  bool enabled(core::log::Level l, std::string_view) const override { return l <= core::log::Level::Info; }
  void log(const core::log::Record& r) override {
    if (r.message.find("window shown via") != std::string_view::npos) {
      // GTK may only be asked on the main thread; a line logged elsewhere fails the check.
      GtkWidget* w = main_window.load();
      // GTK marks the widget mapped as soon as show is asked; the display's own map notice is
      // what clears the withdrawn state of its GDK window.
      GdkWindow* gdk = w && std::this_thread::get_id() == main_thread ? gtk_widget_get_window(w) : nullptr;
      mapped_when_shown_logged = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
    }
    std::lock_guard lock(mutex);
    lines.push_back(std::string(r.message));
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(core::log::level_word(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()), r.message.data());
  }
  void flush() override {}
  int count(std::string_view needle) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<bool> mapped_when_shown_logged{false};
};

int failures = 0;
void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string shot = argv[2];
  auto owned = std::make_unique<Capture>();
  Capture* log = owned.get();
  core::log::set_logger(std::move(owned));
  core::log::set_max_level(core::log::Level::Info);
  main_thread = std::this_thread::get_id();

  if (!platform::shell::display_available()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto ctx = frontend::build_app_context({});
  if (!ctx) return 1;
  auto cfg = frontend::shell_config(*ctx);
  if (mode == "timer") {
    // A page that never reports splash-ready.
    cfg.files = [](std::string_view path) -> std::optional<platform::shell::ServedFile> {
      if (path != "/index.html") return std::nullopt;
      return platform::shell::ServedFile{"text/html; charset=utf-8",
                                         "<html><body style='background:#595959'><p>silent page</p></body></html>"};
    };
  }
  platform::shell::Shell shell(std::move(cfg));
  platform::shell::WindowHost host(shell);

  std::atomic<bool> page_loaded{false};
  std::atomic<bool> hidden_at_signal{false};
  std::atomic<bool> release_timer{false};

  shell.set_setup_hook([&](platform::shell::Shell& s) {
    check(s.has_window("main"), "the main window exists at set-up");
    check(s.window_visible("main").value_or(true) == false, "the main window is created hidden");
    main_window = static_cast<GtkWidget*>(host.native_window("main"));
    auto* view = static_cast<WebKitWebView*>(host.native_webview("main"));
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<std::atomic<bool>*>(d)->store(true);
                     }), &page_loaded);
    // Registered before the show sequence's listener, so it sees the window before the show.
    s.once("splash-ready", [&](const nlohmann::json&) { hidden_at_signal = !s.window_visible("main").value_or(true); });
    auto seq = app::window::make_show_sequence("[boot]");
    app::window::listen_splash_ready(seq, s);
    app::window::browser_accelerator_keys_off(s);
    app::window::webview_keys_off(s);
    app::window::spawn_show_safety_timer(seq, s, [&](std::chrono::nanoseconds) {
      while (!release_timer.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  });

  struct Poll {
    platform::shell::WindowHost* host;
    Capture* log;
    std::atomic<bool>* page_loaded;
    std::atomic<bool>* release_timer;
    std::string mode, shot;
    int ticks = 0;
    int shown_ticks = 0;
  } poll{&host, log, &page_loaded, &release_timer, mode, shot};

  // Checks the window state every 20 ms of the GTK loop; a 30 s budget ends a hung run.
  g_timeout_add(20, +[](gpointer d) -> gboolean {
    auto* p = static_cast<Poll*>(d);
    auto* win = static_cast<GtkWidget*>(p->host->native_window("main"));
    bool visible = win && gtk_widget_get_visible(win) && gtk_widget_get_mapped(win);
    if (++p->ticks > 1500) {
      check(false, "the window was shown within the time budget");
      p->host->quit(1);
      return G_SOURCE_REMOVE;
    }
    if (p->mode == "timer" && p->page_loaded->load() && !p->release_timer->load()) {
      // The page has loaded and said nothing: the window must still be hidden; now let the timer run.
      check(!visible, "the window stays hidden while the page has not reported splash-ready");
      p->release_timer->store(true);
    }
    if (!visible) return G_SOURCE_CONTINUE;
    // Let the page paint a few frames before the screenshot.
    if (++p->shown_ticks < 25) return G_SOURCE_CONTINUE;
    auto* view = static_cast<WebKitWebView*>(p->host->native_webview("main"));
    if (p->shown_ticks > 25) {
      // After the screenshot: the page tried to leave the app; the navigation must be refused.
      // (Script evaluated by the host counts as a user gesture, so the link goes to the opener,
      // which takes http(s) only; a plain page script is simply blocked.)
      if (p->log->count("[webview] only http(s) links can be opened: velmora://elsewhere/page.html") == 0 &&
          p->log->count("[webview] blocked a navigation away from the app: velmora://elsewhere/page.html") == 0)
        return G_SOURCE_CONTINUE;
      check(std::string(webkit_web_view_get_uri(view)) == "velmora://app/index.html",
            fmt::format("the page stays on the app origin (at {})", webkit_web_view_get_uri(view)));
      p->host->quit(0);
      return G_SOURCE_REMOVE;
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(win), &w, &h);
    check(w == 970 && h == 380, fmt::format("the window shows at 970 x 380 (got {} x {})", w, h));
    check(!gtk_window_get_decorated(GTK_WINDOW(win)), "the window has no decorations");
    GdkWindow* gdk = gtk_widget_get_window(win);
    GdkPixbuf* pix = gdk ? gdk_pixbuf_get_from_window(gdk, 0, 0, w, h) : nullptr;
    check(pix != nullptr, "a screenshot of the window was taken");
    if (pix) {
      gdk_pixbuf_save(pix, p->shot.c_str(), "png", nullptr, nullptr);
      const guchar* px = gdk_pixbuf_get_pixels(pix);
      int stride = gdk_pixbuf_get_rowstride(pix), n = gdk_pixbuf_get_n_channels(pix);
      const guchar* corner = px + (h - 5) * stride + (w - 5) * n;
      check(corner[0] == 0x59 && corner[1] == 0x59 && corner[2] == 0x59,
            fmt::format("the page paints the splash colour (got #{:02x}{:02x}{:02x})", corner[0], corner[1], corner[2]));
      g_object_unref(pix);
    }
    webkit_web_view_evaluate_javascript(view, "location.href = 'velmora://elsewhere/page.html'", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return G_SOURCE_CONTINUE;
  }, &poll);

  int rc = host.run();
  const std::string reason = mode == "timer" ? "1500 ms safety timer" : "splash-ready";
  check(log->count("[boot] window shown via " + reason + " (") == 1, "the window was shown once via " + reason);
  check(log->count("window shown via") == 1, "exactly one show");
  check(log->mapped_when_shown_logged.load(), "the shown line was logged once the display had mapped the window");
  if (mode == "splash") check(hidden_at_signal.load(), "the window was still hidden when splash-ready arrived");
  check(log->count("[webview] keyboard menu mode (lone Alt / F10) off") == 1, "keyboard menu mode off");
  check(log->count("[webview] WebKitGTK browser accelerator keys off") == 1, "browser accelerator keys off");
  std::fprintf(stderr, "%s\n", failures == 0 && rc == 0 ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return failures == 0 && rc == 0 ? 0 : 1;
}
