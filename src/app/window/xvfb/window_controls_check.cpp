// Window test under a virtual X display, with the pointer driven through the X server's test
// extension as a player's mouse would be:
//  - at the window's default size (970 x 380) and at the smallest it allows (600 x 250), every key
//    of the key list is brought into view inside its list, lies inside the window, is on top where
//    it is clicked, and a click there chooses it;
//  - at 970 x 380, drags on the effect knobs (REV's Wet and DEL's Mix, up and down, staying on the
//    knob or leaving it sideways) change only the knob's value, by 0.5 % of its range per pixel as
//    in a browser: no strip is switched and no text of the panel is selected.
//   window_controls_check
// Exit status 0 when every check holds.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app/window/run_shell.hpp"
#include "core/log.hpp"
#include "fx/fx_host.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window_host.hpp"

namespace {

using namespace velmora;
using Json = nlohmann::json;

class StderrLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level l, std::string_view) const override { return l <= core::log::Level::Warn; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(core::log::level_word(r.level)).c_str(),
                 static_cast<int>(r.target.size()), r.target.data(), static_cast<int>(r.message.size()), r.message.data());
  }
  void flush() override {}

 private:
  std::mutex mutex_;
};

int failures = 0;
void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

const char* const kKeys[] = {"A♭", "A♭m", "A", "Am", "B♭", "B♭m", "B", "Bm", "C", "Cm", "D♭", "C♯m",
                             "D", "Dm", "E♭", "E♭m", "E", "Em", "F", "Fm", "G♭", "F♯m", "G", "Gm"};

// A knob drag: `dy` px up (negative: down), `dx` px sideways, and what the knob then shows.
struct Drag {
  const char* knob;
  int dy, dx;
  const char* shown;
};
// Wet starts at 20 %, Mix where the page starts it (read before its drag).
constexpr Drag kDrags[] = {
    {"fx-reverbWet", 60, 0, "50%"},     {"fx-reverbWet", 60, 0, "80%"},   {"fx-reverbWet", -20, 70, "70%"},
    {"fx-reverbWet", 100, -50, "100%"}, {"fx-reverbWet", -160, 30, "20%"},
};

// The centre of the element `selector` (after scrolling it into view inside its list), whether it
// lies inside the window and is the element hit at its centre, as JSON. Under the effects panel's
// CSS zoom this web engine reports boxes in another scale than it hit-tests and draws in: where
// the box's centre hits something else, the centre is mapped through the zoom of the nearest
// zoomed ancestor (about its box's corner or the window's), and the point that hits the element
// is the one a player's pointer finds it at.
std::string locate_script(const std::string& selector) {
  return fmt::format(R"JS(
(() => {{
  const el = document.querySelector({});
  if (!el) return "missing";
  // Scrolled as a player can: only containers that scroll (a list) may move, never one that hides
  // its overflow, which the script's scrolling could move but no wheel can.
  const chain = [];
  for (let a = el.parentElement; a; a = a.parentElement) chain.push([a, a.scrollTop, a.scrollLeft]);
  el.scrollIntoView({{ block: "nearest" }});
  const movedHidden = chain.some(([a, t, l]) => (a.scrollTop !== t || a.scrollLeft !== l) && !/(auto|scroll)/.test(getComputedStyle(a).overflowY));
  const b = el.getBoundingClientRect();
  const cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
  const hits = (x, y) => {{ const h = document.elementFromPoint(x, y); return !!h && (h === el || el.contains(h)); }};
  const points = [[cx, cy]];
  for (let a = el.parentElement; a; a = a.parentElement) {{
    const z = Number(getComputedStyle(a).zoom || 1);
    if (z === 1) continue;
    const o = a.getBoundingClientRect();
    for (const f of [z, 1 / z]) points.push([cx * f, cy * f], [o.left + (cx - o.left) * f, o.top + (cy - o.top) * f]);
    break;
  }}
  const at = points.find(([x, y]) => hits(x, y));
  const [x, y] = at ?? points[0];
  return JSON.stringify({{ x, y, inside: b.left >= 0 && b.top >= 0 && b.right <= innerWidth + 0.5 && b.bottom <= innerHeight + 0.5,
    onTop: !!at, mapped: at !== undefined && at !== points[0], box: [b.left, b.top, b.right, b.bottom], w: innerWidth, h: innerHeight,
    scrolled: movedHidden || scrollX !== 0 || scrollY !== 0 }});
}})()
)JS",
                     Json(selector).dump());
}

// What a drag left behind: the knob's text, every strip's state and the page's selection.
std::string after_drag_script(const std::string& knob) {
  return fmt::format(R"JS(
(() => JSON.stringify({{
  shown: document.querySelector({} + " .fx-knob-value")?.textContent ?? "",
  bypassed: Object.fromEntries([...document.querySelectorAll(".fx-strip")].map((s) => [s.dataset.testid, s.dataset.bypassed ?? ""])),
  selection: getSelection()?.toString() ?? "",
  presses: (window.testPresses ?? []).splice(0),
}}))()
)JS",
                     Json("[data-testid=" + knob + "]").dump());
}

// The test as a queue of steps run from a 20 ms timer on the main loop; a step returns true when
// it is done, false to be called again on the next tick.
struct Run {
  platform::shell::Shell* shell = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
  Display* display = nullptr;
  std::deque<std::function<bool()>> steps;
  int ticks = 0;
  int wait = 0;
  bool asked = false;
  std::atomic<bool> pending{false};
  std::string answer;
  Json strips_before;

  // Runs a script; true (with `answer` set) once it has answered.
  bool js(const std::string& script) {
    if (!asked) {
      asked = true;
      pending = true;
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Run*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
              char* s = jsc_value_to_string(value);
              r->answer = s ? s : "";
              g_free(s);
              g_object_unref(value);
            } else {
              r->answer = std::string("error: ") + (error ? error->message : "?");
              if (error) g_error_free(error);
            }
            r->pending = false;
          },
          this);
      return false;
    }
    if (pending) return false;
    asked = false;
    return true;
  }
  // Asks `script` every few ticks until it answers "true".
  void until_true(std::string script, std::string what) {
    steps.push_back([this, script = std::move(script), what = std::move(what), tries = 0]() mutable {
      if (!js(script)) return false;
      if (answer == "true") return true;
      if (++tries % 50 == 0) std::fprintf(stderr, "still waiting for %s: %s\n", what.c_str(), answer.c_str());
      wait = 5;
      return false;
    });
  }
  void frames(int n) {
    steps.push_back([this, n, left = n]() mutable { return --left <= 0; });
  }
  // The root-window position of a page point (page px are window px at the page's zoom of 1).
  std::pair<int, int> screen_of(double x, double y) const {
    gint ox = 0, oy = 0, wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
    gtk_widget_translate_coordinates(GTK_WIDGET(view), window, 0, 0, &wx, &wy);
    return {ox + wx + static_cast<int>(std::lround(x)), oy + wy + static_cast<int>(std::lround(y))};
  }
  void move_to(int x, int y) {
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XFlush(display);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
    XFlush(display);
  }
  // A click at the page point the last locate step answered.
  void click_located(std::string what) {
    steps.push_back([this, what = std::move(what), phase = 0, x = 0, y = 0]() mutable {
      if (phase == 0) {
        Json at = Json::parse(answer, nullptr, false);
        if (at.is_discarded()) {
          check(false, what + " was found: " + answer);
          return true;
        }
        std::tie(x, y) = screen_of(at["x"].get<double>(), at["y"].get<double>());
        move_to(x, y);
      } else if (phase == 2) {
        button(true);
      } else if (phase == 3) {
        button(false);
        return true;
      }
      ++phase;
      return false;
    });
  }
};

void add_key_steps(Run& run, const std::string& where) {
  run.until_true(R"JS((() => !!document.querySelector("[data-testid=play-surface]") && !document.querySelector("#splash"))())JS",
                 "the play surface");
  for (const char* key : kKeys) {
    const std::string k = key;
    // The list opens from a click on the key button.
    run.steps.push_back([&run] { return run.js(locate_script("[data-testid=key-button]")); });
    run.click_located("the key button");
    run.until_true(R"JS((() => !!document.querySelector("[data-testid=key-dropdown]"))())JS", "the key list");
    run.steps.push_back([&run, k, where] {
      if (!run.js(locate_script("[data-testid=key-dropdown] [data-key=\"" + k + "\"]"))) return false;
      Json at = Json::parse(run.answer, nullptr, false);
      check(!at.is_discarded() && at["inside"] == true && at["onTop"] == true && at["scrolled"] == false,
            "the key " + k + " lies inside the window and on top " + where + ": " + run.answer);
      return true;
    });
    run.click_located("the key " + k);
    run.until_true(fmt::format(R"JS((() => document.querySelector("[data-testid=key-selector]").value === {} && !document.querySelector("[data-testid=key-dropdown]"))())JS",
                               Json(k).dump()),
                   "the key " + k + " chosen");
    run.steps.push_back([k, where] {
      check(true, "the key " + k + " was chosen with a click " + where);
      return true;
    });
  }
}

void add_knob_steps(Run& run) {
  run.until_true(R"JS((() => { const w = document.querySelector("[data-testid=free-wordmark]"); if (w) w.click(); return String(!!w); })())JS",
                 "the menu");
  run.until_true(R"JS((() => { const b = document.querySelector("[data-testid=open-fx]"); if (b) b.click(); return String(!!b); })())JS",
                 "the effects entry");
  run.until_true(R"JS((() => { const p = document.querySelector("[data-testid=fx-panel]"); return String(!!p && getComputedStyle(p).display !== "none"); })())JS",
                 "the effects panel");
  // REV and DEL on (DEL starts off: a press on its name switches it on).
  run.until_true(R"JS((() => { for (const n of ["REV", "DEL"]) { const s = document.querySelector(`[data-testid=fx-strip-${n}]`);
                       if (!s) return "false";
                       if (s.dataset.bypassed === "1")
                         s.querySelector(".fx-strip-name").dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0 })); }
                     return String([...document.querySelectorAll("[data-testid=fx-strip-REV], [data-testid=fx-strip-DEL]")].every((s) => s.dataset.bypassed === "0")); })())JS",
                 "REV and DEL on");
  // Where the presses land, for the report of a failed drag.
  run.until_true(R"JS((() => { window.testPresses = []; addEventListener("pointerdown", (e) => testPresses.push(
                       [e.clientX, e.clientY, e.target.className || e.target.nodeName]), true); return "true"; })())JS",
                 "the press recorder");
  run.frames(10);
  run.steps.push_back([&run] {
    if (!run.js(after_drag_script("fx-reverbWet"))) return false;
    Json a = Json::parse(run.answer, nullptr, false);
    run.strips_before = a.is_discarded() ? Json() : a["bypassed"];
    check(!a.is_discarded() && a["shown"] == "20%", "REV's Wet starts at 20 %: " + run.answer);
    return true;
  });
  std::vector<Drag> drags(std::begin(kDrags), std::end(kDrags));
  drags.push_back({"fx-delayMix", -40, 60, nullptr});  // checked against its own start below
  for (const Drag d : drags) {
    const std::string knob = d.knob;
    auto start_shown = std::make_shared<std::string>();
    if (!d.shown) {
      run.steps.push_back([&run, knob, start_shown] {
        if (!run.js(after_drag_script(knob))) return false;
        *start_shown = Json::parse(run.answer, nullptr, false).value("shown", "");
        return true;
      });
    }
    run.steps.push_back([&run, knob] {
      if (!run.js(locate_script("[data-testid=" + knob + "] .fx-knob-dial"))) return false;
      std::fprintf(stderr, "%s at %s\n", knob.c_str(), run.answer.c_str());
      Json at = Json::parse(run.answer, nullptr, false);
      check(!at.is_discarded() && at["onTop"] == true, knob + "'s dial can be pressed: " + run.answer);
      return true;
    });
    // Press on the dial, move in ten steps of a tenth, one step a tick, release.
    run.steps.push_back([&run, d, phase = 0, x = 0, y = 0]() mutable {
      if (phase == 0) {
        Json at = Json::parse(run.answer, nullptr, false);
        if (at.is_discarded()) {
          check(false, std::string(d.knob) + " was found: " + run.answer);
          return true;
        }
        std::tie(x, y) = run.screen_of(at["x"].get<double>(), at["y"].get<double>());
        run.move_to(x, y);
      } else if (phase == 2) {
        run.button(true);
      } else if (phase >= 4 && phase < 14) {
        const int i = phase - 3;
        run.move_to(x + d.dx * i / 10, y - d.dy * i / 10);
      } else if (phase == 16) {
        run.button(false);
      } else if (phase == 20) {
        return true;
      }
      ++phase;
      return false;
    });
    run.steps.push_back([&run, d, knob, start_shown] {
      if (!run.js(after_drag_script(knob))) return false;
      Json a = Json::parse(run.answer, nullptr, false);
      if (a.is_discarded()) {
        check(false, "the drag's outcome was read: " + run.answer);
        return true;
      }
      std::string expected = d.shown ? d.shown : "";
      if (!d.shown) {
        // Mix down 40 px: 20 % of its 0..1 range less, not below 0.
        const int from = std::atoi(start_shown->c_str());
        expected = fmt::format("{}%", std::max(0, from - 20));
      }
      check(a["shown"] == expected, fmt::format("a drag of {} px up and {} px sideways on {} shows {} (got {}; pressed at {})", d.dy,
                                                d.dx, knob, expected, a["shown"].dump(), a["presses"].dump()));
      check(a["bypassed"] == run.strips_before, "no strip was switched: " + a["bypassed"].dump());
      check(a["selection"] == "", "nothing is selected: " + a["selection"].dump());
      return true;
    });
  }
}

gboolean tick(gpointer data) {
  auto* run = static_cast<Run*>(data);
  auto* backend = run->shell->backend();
  if (++run->ticks > 6000) {  // 120 s
    check(false, fmt::format("every step ran within the time budget ({} left)", run->steps.size()));
    backend->quit(1);
    return G_SOURCE_REMOVE;
  }
  if (!run->window) {
    run->window = backend ? static_cast<GtkWidget*>(backend->native_window("main")) : nullptr;
    run->view = backend ? static_cast<WebKitWebView*>(backend->native_webview("main")) : nullptr;
    if (!run->window || !run->view || !gtk_widget_get_mapped(run->window)) {
      run->window = nullptr;
      return G_SOURCE_CONTINUE;
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(run->window), &w, &h);
    check(w == 970 && h == 380, fmt::format("the window shows at 970 x 380 (got {} x {})", w, h));
    run->display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(run->window));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(run->display, &event, &error, &major, &minor)) {
      check(false, "the X server has the test extension");
      backend->quit(1);
      return G_SOURCE_REMOVE;
    }
    add_key_steps(*run, "at 970 x 380");
    add_knob_steps(*run);
    // The smallest window: the panel closed, the window made as small as it allows.
    run->until_true(R"JS((() => { const p = document.querySelector("[data-testid=fx-panel]");
                          if (p && getComputedStyle(p).display !== "none") p.querySelector(".fx-close")?.click();
                          return String(!p || getComputedStyle(p).display === "none"); })())JS",
                    "the panel closed");
    run->steps.push_back([run] {
      gtk_window_resize(GTK_WINDOW(run->window), 600, 250);
      return true;
    });
    run->until_true(R"JS((() => String(innerWidth === 600 && innerHeight === 250))())JS", "the page at 600 x 250");
    run->frames(10);
    add_key_steps(*run, "at 600 x 250");
  }
  if (run->wait > 0) {
    --run->wait;
    return G_SOURCE_CONTINUE;
  }
  if (run->steps.empty()) {
    backend->quit(0);
    return G_SOURCE_REMOVE;
  }
  if (run->steps.front()()) run->steps.pop_front();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  core::log::set_logger(std::make_unique<StderrLogger>());
  core::log::set_max_level(core::log::Level::Warn);
  if (!platform::shell::display_available()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Run run;
  app::window::ShellOptions options;
  options.manage_states = [](platform::shell::Shell& s) { s.states().manage(std::make_shared<fx::FxShared>()); };
  options.setup = [&run](platform::shell::Shell& s) {
    run.shell = &s;
    g_timeout_add(20, tick, &run);
  };
  const int rc = app::window::run_shell(std::move(options));
  const bool ok = failures == 0 && rc == 0;
  std::fprintf(stderr, "%s\n", ok ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return ok ? 0 : 1;
}
