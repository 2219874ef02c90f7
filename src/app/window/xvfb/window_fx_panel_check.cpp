// Window test under a virtual X display: the effects panel opened in the real window (the page and
// the command table of the program, an effects chain behind the fx commands) has the zoom of the
// window's size, and none of its labels and controls is cut by its box, wrapped onto a second
// line, outside the window, or laid over another; each strip keeps its controls on the rows it has
// in a browser of the window's size. A screenshot of the open panel is saved.
//   window_fx_panel_check <screenshot.png>
// Exit status 0 when every check holds.
#include <atomic>
#include <cmath>
#include <cstdio>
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

class StderrLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level l, std::string_view) const override { return l <= core::log::Level::Info; }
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

// The steps, each asked again every few frames until it answers "true" (or, for the measuring
// steps, any text).
constexpr const char* kUseLongName = R"JS(
(() => { window.__VELMORA__.invoke("shell:storage.set", {changes: {instrument: "tonewheel"}}).then(() => location.reload()); return "true"; })()
)JS";
constexpr const char* kNameShown = R"JS(
(() => { const n = document.querySelector(".instrument-name"); return n && n.textContent === "tonewheel organ" ? "true" : "name " + (n ? n.textContent : "none"); })()
)JS";
// The words of the instrument name whose letters lie on more than one line.
constexpr const char* kMeasureName = R"JS(
(() => {
  const el = document.querySelector(".instrument-name");
  const node = el.firstChild;
  const split = [];
  const re = /\S+/g;
  let m;
  while (node && (m = re.exec(node.data))) {
    const range = document.createRange();
    range.setStart(node, m.index);
    range.setEnd(node, m.index + m[0].length);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (tops.size > 1) split.push(m[0]);
  }
  return JSON.stringify({ split, fontSize: getComputedStyle(el).fontSize });
})()
)JS";
constexpr const char* kOpenMenu = R"JS(
(() => { const w = document.querySelector("[data-testid=free-wordmark]"); if (w) w.click(); return String(!!w); })()
)JS";
constexpr const char* kOpenFx = R"JS(
(() => { const b = document.querySelector("[data-testid=open-fx]"); if (b) b.click(); return String(!!b); })()
)JS";
constexpr const char* kPanelShown = R"JS(
(() => { const p = document.querySelector("[data-testid=fx-panel]"); return String(!!p && getComputedStyle(p).display !== "none"); })()
)JS";
constexpr const char* kCloseFx = R"JS(
(() => { const b = document.querySelector(".fx-close"); if (b) b.click(); return String(!!b); })()
)JS";
constexpr const char* kOpenMap = R"JS(
(() => { const b = document.querySelector("[data-testid=edit-map]"); if (b) b.click(); return String(!!b); })()
)JS";
// The window's own close button against the map editor's title.
constexpr const char* kMeasureMap = R"JS(
(() => {
  const t = document.querySelector(".map-title"), x = document.querySelector(".window-close");
  if (!t || !x) return "false";
  const a = t.getBoundingClientRect(), b = x.getBoundingClientRect();
  const overlap = Math.min(a.right, b.right) > Math.max(a.left, b.left) && Math.min(a.bottom, b.bottom) > Math.max(a.top, b.top);
  return JSON.stringify({ overlap, title: [a.left, a.top, a.right, a.bottom], close: [b.left, b.top, b.right, b.bottom] });
})()
)JS";

// The panel's zoom against the layout rule, and every fault of its labels and controls.
constexpr const char* kMeasure = R"JS(
(() => {
  const panel = document.querySelector("[data-testid=fx-panel]");
  const content = panel.querySelector(".fx-content");
  const w = innerWidth, h = innerHeight;
  const faults = [];
  const text = (e) => (e.textContent || e.getAttribute("aria-label") || "").trim();
  const shown = (e) => e.getClientRects().length > 0;
  const labels = ".fx-strip-name, .fx-knob-label, .fx-knob-value, .fx-number-label, .fx-number-value, .fx-file-label, " +
                 ".fx-file-name, .fx-toggle, .fx-choice, .fx-cal, .fx-step, .fx-preset-name, .fx-bypass-all, .fx-close";
  const boxes = [...panel.querySelectorAll(labels)].filter(shown).map((e) => ({ e, r: e.getBoundingClientRect(), t: text(e) }));
  for (const b of boxes) {
    if (b.r.left < -0.5 || b.r.top < -0.5 || b.r.right > w + 0.5 || b.r.bottom > h + 0.5) faults.push("outside the window: " + b.t);
    if (b.e.scrollWidth > b.e.clientWidth + 1 && getComputedStyle(b.e).overflow !== "visible") faults.push("cut: " + b.t);
    // A wrapped text has line boxes at more than one height.
    const range = document.createRange();
    range.selectNodeContents(b.e);
    const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
    if (tops.size > 1) faults.push("wrapped: " + b.t);
  }
  for (let i = 0; i < boxes.length; i++)
    for (let j = i + 1; j < boxes.length; j++) {
      const [a, b] = [boxes[i], boxes[j]];
      if (a.e.contains(b.e) || b.e.contains(a.e)) continue;
      const x = Math.min(a.r.right, b.r.right) - Math.max(a.r.left, b.r.left);
      const y = Math.min(a.r.bottom, b.r.bottom) - Math.max(a.r.top, b.r.top);
      if (x > 0.5 && y > 0.5) faults.push(`"${a.t}" overlaps "${b.t}"`);
    }
  // The rows of controls in each strip (controls whose tops differ by more than half a control).
  const rows = {};
  for (const strip of panel.querySelectorAll(".fx-strip")) {
    const name = text(strip.querySelector(".fx-strip-name"));
    const tops = [];
    for (const c of strip.querySelectorAll(".fx-strip-controls > *")) {
      if (!shown(c)) continue;
      const r = c.getBoundingClientRect();
      if (!tops.some((t) => Math.abs(t - (r.top + r.height / 2)) < r.height / 2)) tops.push(r.top + r.height / 2);
    }
    rows[name] = tops.length;
  }
  const c = content.getBoundingClientRect();
  return JSON.stringify({
    zoom: Number(getComputedStyle(content).zoom || content.style.zoom),
    expected: Math.max(0.5, Math.min((w - 80) / 855, (h - 16) / 332)),
    width: w, height: h, faults, rows,
    content: [c.left, c.top, c.right, c.bottom],
  });
})()
)JS";

struct Step {
  const char* script;
  bool measure;        // any answer ends the step; it is kept for the checks
  int settle = 15;     // frames (20 ms each) to wait before the first ask
};
constexpr Step kSteps[] = {
    {kUseLongName, true},  {kNameShown, false, 25}, {kMeasureName, true, 25}, {kOpenMenu, false},
    {kOpenFx, false},      {kPanelShown, false},    {kMeasure, true, 40},     {kCloseFx, false},
    {kOpenMenu, false},    {kOpenMap, false},       {kMeasureMap, false, 15},
};
constexpr std::size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);

struct Run {
  platform::shell::Shell* shell = nullptr;
  std::string shot;
  int ticks = 0;
  std::size_t step = 0;
  int wait = 0;
  bool asked = false;
  std::atomic<bool> pending{false};
  std::string answer;
  std::string name, panel, map;
  std::string last_answer;
};

void evaluate(Run* run, WebKitWebView* view, const char* script) {
  run->pending = true;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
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
      run);
}

// The name and map-editor checks, at the end of the run.
void report(Run* run) {
  nlohmann::json n = nlohmann::json::parse(run->name, nullptr, false);
  check(!n.is_discarded() && n["split"].empty(),
        "the instrument name \"tonewheel organ\" breaks between its words only: " + run->name);
  nlohmann::json map = nlohmann::json::parse(run->map, nullptr, false);
  check(!map.is_discarded() && map["overlap"] == false, "the window's close button clears the map editor's title: " + run->map);
}

// The screenshot of the open panel and its checks.
void finish(Run* run) {
  const std::string& measured = run->panel;
  auto* backend = run->shell->backend();
  auto* win = static_cast<GtkWidget*>(backend->native_window("main"));
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(win), &w, &h);
  check(w == 970 && h == 380, fmt::format("the window shows at 970 x 380 (got {} x {})", w, h));
  if (GdkPixbuf* pix = gdk_pixbuf_get_from_window(gtk_widget_get_window(win), 0, 0, w, h)) {
    check(gdk_pixbuf_save(pix, run->shot.c_str(), "png", nullptr, nullptr), "the screenshot was saved to " + run->shot);
    g_object_unref(pix);
  } else {
    check(false, "a screenshot of the window was taken");
  }
  nlohmann::json m = nlohmann::json::parse(measured, nullptr, false);
  if (m.is_discarded()) {
    check(false, "the panel was measured: " + measured);
    return;
  }
  std::fprintf(stderr, "measured: %s\n", m.dump().c_str());
  const double zoom = m.value("zoom", 0.0), expected = m.value("expected", -1.0);
  check(m.value("width", 0) == 970 && m.value("height", 0) == 380,
        fmt::format("the page has the window's size (got {} x {})", m.value("width", 0), m.value("height", 0)));
  check(std::abs(zoom - expected) < 0.002, fmt::format("the panel's zoom is {:.4f} as the window's size gives (got {:.4f})", expected, zoom));
  check(zoom > 1.0, fmt::format("the panel is not drawn at its floor (zoom {:.4f})", zoom));
  check(m["faults"].empty(), "no label or control is cut, wrapped, outside or overlapped: " + m["faults"].dump());
  // The rows each strip has in Chromium at 970 x 380 (AMP: the two file rows and Drive; DEL: the
  // note buttons and the knobs; REV: the file row, the knobs and the tail's Hi; Squash: the
  // numbers and the second crossover).
  const nlohmann::json rows = {{"INPUT", 1}, {"TONE", 1}, {"AMP", 3}, {"DEL", 2}, {"REV", 3}, {"Squash", 2}, {"Limit", 1}};
  check(m["rows"] == rows, "each strip keeps its controls on the rows of a browser: " + m["rows"].dump());
  const auto& c = m["content"];
  check(c.size() == 4 && c[0].get<double>() >= 0 && c[2].get<double>() <= 970.5 && c[3].get<double>() <= 380.5,
        "the panel lies inside the window: " + c.dump());
}

gboolean poll(gpointer data) {
  auto* run = static_cast<Run*>(data);
  auto* backend = run->shell->backend();
  auto* win = backend ? static_cast<GtkWidget*>(backend->native_window("main")) : nullptr;
  auto* view = backend ? static_cast<WebKitWebView*>(backend->native_webview("main")) : nullptr;
  if (++run->ticks > 3000) {  // 60 s
    check(false, fmt::format("every step ran within the time budget (stopped at step {})", run->step));
    backend->quit(1);
    return G_SOURCE_REMOVE;
  }
  if (!win || !view || !gtk_widget_get_mapped(win) || run->pending) return G_SOURCE_CONTINUE;
  const Step& step = kSteps[run->step];
  if (++run->wait < step.settle) return G_SOURCE_CONTINUE;
  if (run->asked) {
    const std::string answer = std::exchange(run->answer, "");
    run->asked = false;
    if (answer != run->last_answer) std::fprintf(stderr, "step %zu: %s\n", run->step, answer.substr(0, 300).c_str());
    run->last_answer = answer;
    if (step.measure || answer.starts_with("{")) {
      if (step.script == kMeasureName) run->name = answer;
      if (step.script == kMeasure) {
        run->panel = answer;
        // The screenshot shows the open panel.
        finish(run);
      }
      if (step.script == kMeasureMap) run->map = answer;
    } else if (answer != "true") {
      run->wait = step.settle - 5;  // ask again a few frames later
      return G_SOURCE_CONTINUE;
    }
    run->wait = 0;
    if (++run->step == kStepCount) {
      report(run);
      backend->quit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }
  evaluate(run, view, step.script);
  run->asked = true;
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  core::log::set_logger(std::make_unique<StderrLogger>());
  core::log::set_max_level(core::log::Level::Info);
  if (!platform::shell::display_available()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Run run;
  run.shot = argv[1];
  app::window::ShellOptions options;
  options.manage_states = [](platform::shell::Shell& s) { s.states().manage(std::make_shared<fx::FxShared>()); };
  options.setup = [&run](platform::shell::Shell& s) {
    run.shell = &s;
    g_timeout_add(20, poll, &run);
  };
  const int rc = app::window::run_shell(std::move(options));
  const bool ok = failures == 0 && rc == 0;
  std::fprintf(stderr, "%s\n", ok ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return ok ? 0 : 1;
}
