// Window test under a virtual X display: what the player chose in the window's page survives a
// restart of the program, kept by the program and held by the page in memory only. Runs on one
// data folder:
//   window_storage_check set     the page is told to take an organ and the key D; the program quits
//   window_storage_check plant   the same, then the choices are put into the web view's local
//                                storage as an earlier version kept them
//   window_storage_check check   a new program on the same data folder: both are back in the page
//   window_storage_check clean   the same, and the web view's local storage holds none of them
// Exit status 0 when every check holds.
#include <atomic>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "frontend/app_context.hpp"
#include "platform/shell/window_host.hpp"

namespace {

using namespace velmora;

int failures = 0;
void check(bool ok, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// What the page shows, and its names in the web view's local storage, as JSON text.
constexpr const char* kReadState =
    "JSON.stringify({stored: Object.keys(localStorage).filter((k) => k.startsWith('velmora')),"
    " keyButton: (document.querySelector('[data-testid=key-button]') || {}).textContent || '',"
    " picker: (document.querySelector('[data-testid=instrument-picker]') || {}).textContent || ''})";

// The choices as an earlier version kept them: in the web view's local storage.
std::string plant_script(const std::string& instrument) {
  return fmt::format("(() => {{ localStorage.setItem('velmora-free.key', 'D');"
                     " localStorage.setItem('velmora-free.instrument', {}); return 'ok'; }})()",
                     nlohmann::json(instrument).dump());
}

bool stores_nothing(const nlohmann::json& state) {
  return state.is_object() && state["stored"].is_array() && state["stored"].empty();
}

// The player's choices through the page's own controls: the key list, then the instrument
// picker's search for an organ.
constexpr const char* kChooseKey =
    "(() => { const s = document.querySelector('[data-testid=key-selector]'); s.value = 'D';"
    " s.dispatchEvent(new Event('input', {bubbles: true})); s.dispatchEvent(new Event('change', {bubbles: true}));"
    " document.querySelector('[data-testid=instrument-picker]').click(); return 'ok'; })()";
constexpr const char* kChooseOrgan =
    "(() => { for (const f of document.querySelectorAll('[data-testid=picker-dropdown] [data-folder]'))"
    " if (/organ/i.test(f.textContent)) { f.click(); break; } return 'ok'; })()";
constexpr const char* kClickOrgan =
    "(() => { const r = [...document.querySelectorAll('[data-testid=picker-dropdown] [data-instrument]')]"
    ".find((e) => /organ/i.test(e.textContent)); if (!r) return 'none'; r.click(); return r.dataset.instrument; })()";

// The picker's name: empty until the program has given the page its instrument list.
constexpr const char* kPickerName =
    "(document.querySelector('[data-testid=instrument-picker]') || {}).textContent || ''";

struct Run {
  platform::shell::WindowHost* host = nullptr;
  bool set_mode = true;
  bool plant = false;
  bool clean = false;
  bool listed = false;
  std::atomic<bool> ready{false};
  int ticks = 0;
  int stage = 0;
  int wait = 0;
  bool pending = false;
  std::string answer;
  std::string chosen;
};

void evaluate(Run& run, const std::string& script) {
  auto* view = static_cast<WebKitWebView*>(run.host->native_webview("main"));
  run.pending = true;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer d) {
        auto* r = static_cast<Run*>(d);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          r->answer = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          r->answer = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        }
        r->pending = false;
      },
      &run);
}

gboolean tick(gpointer d) {
  auto& run = *static_cast<Run*>(d);
  if (++run.ticks > 1500) {
    check(false, "the page answered within the time budget");
    run.host->quit(1);
    return G_SOURCE_REMOVE;
  }
  if (!run.ready.load() || run.pending) return G_SOURCE_CONTINUE;
  if (run.wait > 0) {
    --run.wait;
    return G_SOURCE_CONTINUE;
  }
  // Both modes begin once the picker names an instrument (the list has come from the program).
  if (!run.listed) {
    if (run.answer.empty() || run.answer.starts_with("error")) {
      evaluate(run, kPickerName);
      run.wait = 5;
      return G_SOURCE_CONTINUE;
    }
    run.listed = true;
    run.answer.clear();
  }
  if (!run.set_mode) {
    if (run.stage == 0) {
      evaluate(run, kReadState);
      run.stage = 1;
      return G_SOURCE_CONTINUE;
    }
    const auto state = nlohmann::json::parse(run.answer, nullptr, false);
    check(state.is_object() && state.value("keyButton", "") == "key: D", "the key button shows D again: " + run.answer);
    const std::string picker = state.is_object() ? state.value("picker", "") : "";
    check(picker.find("organ") != std::string::npos, "the picker shows the organ again: " + picker);
    if (run.clean) check(stores_nothing(state), "the web view's local storage holds none of the choices: " + run.answer);
    run.host->quit(0);
    return G_SOURCE_REMOVE;
  }
  switch (run.stage++) {
    case 0: evaluate(run, kChooseKey); break;
    case 1: evaluate(run, kChooseOrgan); break;
    case 2: evaluate(run, kClickOrgan); break;
    case 3:
      run.chosen = run.answer;
      check(run.chosen != "none" && !run.chosen.starts_with("error"), "an organ was chosen in the picker: " + run.chosen);
      evaluate(run, kReadState);
      break;
    case 4: {
      const auto state = nlohmann::json::parse(run.answer, nullptr, false);
      check(state.is_object() && state.value("keyButton", "") == "key: D", "the page took the key: " + run.answer);
      check(stores_nothing(state), "the page keeps nothing in the web view's local storage: " + run.answer);
      if (!run.plant) {
        run.host->quit(0);
        return G_SOURCE_REMOVE;
      }
      evaluate(run, plant_script(run.chosen));
      break;
    }
    default:
      check(run.answer == "ok", "the earlier version's choices were planted: " + run.answer);
      run.host->quit(0);
      return G_SOURCE_REMOVE;
  }
  run.wait = 10;  // 200 ms for the page to render the step
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (!platform::shell::display_available()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  auto ctx = frontend::build_app_context({});
  if (!ctx) return 1;
  platform::shell::Shell shell(frontend::shell_config(*ctx));
  platform::shell::WindowHost host(shell);
  Run run;
  run.host = &host;
  run.set_mode = mode == "set" || mode == "plant";
  run.plant = mode == "plant";
  run.clean = mode == "clean";
  shell.set_setup_hook([&](platform::shell::Shell& s) {
    s.once("splash-ready", [&](const nlohmann::json&) { run.ready = true; });
    (void)s.show_window("main");
  });
  g_timeout_add(20, tick, &run);
  const int rc = host.run();
  std::fprintf(stderr, "%s\n", failures == 0 && rc == 0 ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return failures == 0 && rc == 0 ? 0 : 1;
}
