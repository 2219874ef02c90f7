// Start time of the desktop program: from process start to the page's "splash-ready" (the window
// is shown through it) and to the window shown, with the factory library seeded into a fresh
// user library. Runs the built `velmora` headless (loopback page, no display) as a child process
// and drives its page with headless Chromium, reading the program's own log lines.
//
// The program is found at $VELMORA_BIN, else beside this benchmark's build tree
// (<build>/src/app/velmora). Counters: boot_ms (the program's own reading at its last
// checkpoint), served_ms (the page address printed), window_shown_ms (the "[boot] window shown"
// line, through splash-ready when Chromium is installed, else by the 1.5 s safety timer).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "app/spawned_program.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path velmora_program() {
  if (const char* v = std::getenv("VELMORA_BIN")) return v;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "src" / "app" / "velmora";
}

fs::path chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

struct TempHome {
  fs::path path;
  TempHome() {
    path = fs::temp_directory_path() / ("velmora-startbench-" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempHome() { fs::remove_all(path); }
};

std::map<std::string, std::string> env_for(const fs::path& home) {
  return {{"HOME", home.string()},         {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"DISPLAY", ""},                 {"WAYLAND_DISPLAY", ""},
          {"VELMORA_LOG", "info"},         {"VELMORA_LOG_STYLE", "never"},
          {"VELMORA_UI_WATCHDOG", "off"}};
}

// The program's own reading of the time to its last checkpoint (the shell is entered next).
double boot_total_ms(const std::string& err) {
  static const std::regex checkpoint(R"(\[boot\] +(\d+)ms \(\+\d+ms\) synth preset \+ app state)");
  std::smatch m;
  return std::regex_search(err, m, checkpoint) ? std::stod(m[1]) : -1.0;
}

void BM_StartToSplashReadyAndWindowShown(benchmark::State& state) {
  const fs::path program = velmora_program();
  if (!fs::exists(program)) {
    state.SkipWithError(("velmora not built at " + program.string()).c_str());
    return;
  }
  const fs::path browser = chromium();
  double served_ms = 0, shown_ms = 0, boot_ms = 0;
  std::int64_t via_splash = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    TempHome home;
    const auto t0 = Clock::now();
    velmora::app::SpawnedProgram velmora(program.string(), {"--serve"}, env_for(home.path));
    std::string address;
    const bool up = velmora.read_until(
        [&](const std::string& out, const std::string&) {
          static const std::regex served(R"(served at (http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+))");
          std::smatch m;
          if (!std::regex_search(out, m, served)) return false;
          address = m[1];
          return true;
        },
        std::chrono::seconds(60));
    const auto t_served = Clock::now();
    if (!up) {
      state.SkipWithError("velmora did not serve its page");
      return;
    }
    // Headless Chromium opens the page; its script sends splash-ready and the program shows the
    // window through it (without a browser the 1.5 s safety timer shows it).
    std::optional<velmora::app::SpawnedProgram> page;
    if (!browser.empty()) {
      page.emplace(browser.string(),
                   std::vector<std::string>{"--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                                            "--user-data-dir=" + (home.path / "chromium").string(),
                                            "--disable-background-networking", "--disable-component-update",
                                            "--remote-debugging-port=0", address},
                   std::map<std::string, std::string>{});
    }
    const bool shown = velmora.read_until(
        [](const std::string&, const std::string& e) { return e.find("[boot] window shown via") != std::string::npos; },
        std::chrono::seconds(30));
    const auto t_shown = Clock::now();
    if (page) page->stop();
    if (!shown) {
      state.SkipWithError("the window was never shown");
      return;
    }
    if (velmora.err().find("[boot] window shown via splash-ready") != std::string::npos) ++via_splash;
    shown_ms += std::chrono::duration<double, std::milli>(t_shown - t0).count();
    boot_ms += boot_total_ms(velmora.err());
    served_ms += std::chrono::duration<double, std::milli>(t_served - t0).count();
    ++runs;
    velmora.stop();
  }
  if (runs == 0) return;
  state.counters["boot_ms"] = boot_ms / runs;
  state.counters["served_ms"] = served_ms / runs;
  // Shown through the page's splash-ready: the time to splash-ready and to the window shown.
  state.counters["window_shown_ms"] = shown_ms / runs;
  state.counters["shown_via_splash_ready"] = static_cast<double>(via_splash) / runs;
}
BENCHMARK(BM_StartToSplashReadyAndWindowShown)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
