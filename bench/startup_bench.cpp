// Start time of the desktop program: from process start to the page's "splash-ready" and to the
// main window shown, with the factory library seeded into the user library.
//
// Two hosts:
//   window    the real GTK / WebKitGTK window on a virtual X server of the benchmark's own
//             (Xvfb, display chosen by Xvfb itself); "window shown" is the program's own
//             "[boot] window shown via …" line, which it logs when the display has mapped the
//             window.
//   headless  the loopback page (--serve) opened by headless Chromium. The served program has no
//             window to show: its "shown" is its own "[boot] the page is served, no window to
//             show: …" line, which it logs when the page reports splash-ready (or when the 1.5 s
//             timer finds it had not), so window_shown_ms reads as "page up" on these rows.
// Two homes:
//   first_start  a fresh home each run: the factory library is copied into the user library,
//                its sidecars healed and analysed.
//   later_start  one home seeded by an untimed start before the timed runs.
//
// The program is found at $VELMORA_BIN, else beside this benchmark's build tree
// (<build>/src/app/velmora). Times are taken by this process from just before the spawn to the
// arrival of each line on the program's standard error. Counters (milliseconds, means over the
// runs): splash_ready_ms, window_shown_ms, boot_ms (the program's own reading at its last
// checkpoint, before the shell), served_ms (headless: the page address printed),
// shown_via_splash_ready (fraction of runs shown by the page rather than the 1.5 s timer),
// program_cpu_ms (processor time of the program's own threads until the window was shown; less
// sensitive to a loaded machine than the wall-clock figures); and the medians over the runs of
// splash-ready, window shown and program CPU (*_median_ms), and of the shell's share
// (shell_to_shown_median_ms: from the last checkpoint's line to the window shown). The header
// names the processor and the processors the run may use (its affinity).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/spawned_program.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velmora::app::SpawnedProgram;

constexpr std::string_view kSplashLine = "[boot] splash-ready received";
constexpr std::string_view kShownLine = "[boot] window shown via ";
constexpr std::string_view kShownViaSplash = "[boot] window shown via splash-ready";
constexpr std::string_view kServedUpLine = "[boot] the page is served, no window to show: ";
constexpr std::string_view kServedViaSplash = "[boot] the page is served, no window to show: page up via splash-ready";
// The last checkpoint's line: the back end is up and the shell (GTK, the web view, the page)
// starts next.
constexpr std::string_view kShellLine = "entering the application shell's builder";

fs::path velmora_program() {
  if (const char* v = std::getenv("VELMORA_BIN")) return v;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "src" / "app" / "velmora";
}

fs::path first_existing(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (fs::exists(p)) return p;
  }
  return {};
}

std::string processor_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

// The processors this run may use (its affinity, e.g. from taskset), as "n (list)".
std::string allowed_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return "unknown";
  std::string list;
  int count = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &set)) continue;
    int j = i;
    while (j + 1 < CPU_SETSIZE && CPU_ISSET(j + 1, &set)) ++j;
    if (!list.empty()) list += ",";
    list += j > i ? std::to_string(i) + "-" + std::to_string(j) : std::to_string(i);
    count += j - i + 1;
    i = j;
  }
  return std::to_string(count) + " (" + list + ")";
}

// Printed in the header of the run.
const bool kContext = [] {
  benchmark::AddCustomContext("processor", processor_model());
  benchmark::AddCustomContext("processors_allowed", allowed_processors());
  return true;
}();

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct TempHome {
  fs::path path;
  explicit TempHome(std::string_view tag) {
    static int serial = 0;
    path = fs::temp_directory_path() /
           ("velmora-startbench-" + std::to_string(::getpid()) + "-" + std::string(tag) + "-" + std::to_string(serial++));
    fs::remove_all(path);
    fs::create_directories(path / "run");
    fs::permissions(path / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::map<std::string, std::string> env_for(const fs::path& home, const std::optional<std::string>& display) {
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_RUNTIME_DIR", (home / "run").string()},
      {"XDG_MUSIC_DIR", ""},
      {"WAYLAND_DISPLAY", ""},
      {"DISPLAY", display.value_or("")},
      // The splash-ready line is the show sequence's debug line.
      {"VELMORA_LOG", "info,velmora::main_window=debug"},
      {"VELMORA_LOG_STYLE", "never"},
      {"VELMORA_UI_WATCHDOG", "off"}};
  if (display) {
    // No GPU here: software rendering without compositing; WebKit's sandbox needs user
    // namespaces that a root container may lack.
    env["GDK_BACKEND"] = "x11";
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    if (::getuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
  }
  return env;
}

// A virtual X server for the benchmark's lifetime; Xvfb picks a free display and prints it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    const fs::path xvfb = first_existing({"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"});
    if (xvfb.empty()) {
      error_ = "Xvfb is not installed (apt-get install xvfb)";
      return;
    }
    server_.emplace(xvfb.string(),
                    std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                             "-noreset"},
                    std::map<std::string, std::string>{});
    const bool up = server_->read_until(
        [](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
        std::chrono::seconds(20));
    std::string number;
    for (char c : server_->out()) {
      if (c >= '0' && c <= '9') number += c;
      if (c == '\n') break;
    }
    if (!up || number.empty()) {
      error_ = "Xvfb did not start: " + server_->err();
      return;
    }
    display_ = ":" + number;
  }
  const std::optional<std::string>& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<SpawnedProgram> server_;
  std::optional<std::string> display_;
  std::string error_;
};

VirtualDisplay& virtual_display() {
  static VirtualDisplay d;
  return d;
}

// The program's own reading of the time to its last checkpoint (the shell is entered next).
double boot_total_ms(const std::string& err) {
  static const std::regex checkpoint(R"(\[boot\] +(\d+)ms \(\+\d+ms\) synth preset \+ app state)");
  std::smatch m;
  return std::regex_search(err, m, checkpoint) ? std::stod(m[1]) : -1.0;
}

struct StartTimes {
  bool ok = false;
  std::string error;
  double served_ms = 0, splash_ms = 0, shown_ms = 0, boot_ms = 0, cpu_ms = 0;
  double shell_ms = -1;  // arrival of the last checkpoint's line; negative when it never came
  bool via_splash = false;
};

// Processor time the program's own threads have used so far (user + system), from
// /proc/<pid>/stat; the web view's helper processes are not counted. Negative when unreadable.
double process_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1.0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(ticks) : -1.0;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One start of the program in `home`, until its window is shown.
StartTimes start_once(const fs::path& program, const fs::path& home, bool windowed) {
  StartTimes t;
  std::optional<std::string> display;
  if (windowed) {
    display = virtual_display().display();
    if (!display) {
      t.error = virtual_display().error();
      return t;
    }
  }
  const auto env = env_for(home, display);
  std::vector<std::string> args;
  if (!windowed) args.push_back("--serve");

  const auto t0 = Clock::now();
  SpawnedProgram velmora(program.string(), args, env);
  if (!velmora.running()) {
    t.error = "velmora did not start";
    return t;
  }
  std::optional<Clock::time_point> served, shell, splash, shown;
  auto stamp = [&](const std::string& out, const std::string& err) {
    const auto now = Clock::now();
    if (!served && out.find("served at http://127.") != std::string::npos) served = now;
    if (!shell && err.find(kShellLine) != std::string::npos) shell = now;
    if (!splash && err.find(kSplashLine) != std::string::npos) splash = now;
    if (!shown && err.find(windowed ? kShownLine : kServedUpLine) != std::string::npos) shown = now;
  };

  std::optional<SpawnedProgram> page;
  if (!windowed) {
    std::string address;
    const bool up = velmora.read_until(
        [&](const std::string& out, const std::string& err) {
          stamp(out, err);
          static const std::regex at(R"(served at (http://127\.\d+\.\d+\.\d+:\d+/\?token=[0-9a-f]+))");
          std::smatch m;
          if (!std::regex_search(out, m, at)) return false;
          address = m[1];
          return true;
        },
        std::chrono::seconds(60));
    if (!up) {
      t.error = "velmora did not serve its page: " + velmora.err();
      return t;
    }
    // Headless Chromium opens the page; its script sends splash-ready and the program logs the
    // page up through it (without a browser the 1.5 s safety timer logs that it never came).
    const fs::path browser = first_existing({"/usr/bin/chromium", "/usr/bin/chromium-browser"});
    if (!browser.empty()) {
      page.emplace(browser.string(),
                   std::vector<std::string>{"--headless", "--disable-gpu", "--no-first-run", "--no-sandbox",
                                            "--user-data-dir=" + (home / "chromium").string(),
                                            "--disable-background-networking", "--disable-component-update",
                                            "--remote-debugging-port=0", address},
                   std::map<std::string, std::string>{});
    }
  }
  const bool seen = velmora.read_until(
      [&](const std::string& out, const std::string& err) {
        stamp(out, err);
        return shown.has_value();
      },
      std::chrono::seconds(60));
  t.cpu_ms = process_cpu_ms(velmora.pid());
  if (page) page->stop();
  if (!seen) {
    t.error = std::string(windowed ? "the window was never shown: " : "the served page never came up: ") +
              velmora.err().substr(0, 4000);
    return t;
  }
  t.ok = true;
  t.via_splash = velmora.err().find(windowed ? kShownViaSplash : kServedViaSplash) != std::string::npos;
  t.served_ms = served ? ms_between(t0, *served) : 0.0;
  t.splash_ms = splash ? ms_between(t0, *splash) : 0.0;
  t.shown_ms = ms_between(t0, *shown);
  if (shell) t.shell_ms = ms_between(t0, *shell);
  t.boot_ms = boot_total_ms(velmora.err());
  velmora.stop();
  return t;
}

void BM_Start(benchmark::State& state, bool windowed, bool later_start) {
  const fs::path program = velmora_program();
  if (!fs::exists(program)) {
    state.SkipWithError(("velmora not built at " + program.string()).c_str());
    return;
  }
  const fs::path factory = program.parent_path() / "audio";
  if (!fs::exists(factory)) {
    state.SkipWithError(("no factory library beside velmora (" + factory.string() + "); build factory_content").c_str());
    return;
  }
  std::optional<TempHome> seeded;
  if (later_start) {
    // The untimed first start seeds the library; the timed runs start on it again.
    seeded.emplace(windowed ? "window" : "headless");
    const StartTimes warm = start_once(program, seeded->path, windowed);
    if (!warm.ok) {
      state.SkipWithError(warm.error.c_str());
      return;
    }
  }
  double served = 0, splash = 0, shown = 0, boot = 0, cpu = 0, via_splash = 0, splash_runs = 0;
  std::vector<double> splash_all, shown_all, cpu_all, shell_to_shown_all;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::optional<TempHome> fresh;
    if (!later_start) fresh.emplace("fresh");
    const StartTimes t = start_once(program, later_start ? seeded->path : fresh->path, windowed);
    if (!t.ok) {
      state.SkipWithError(t.error.c_str());
      return;
    }
    served += t.served_ms;
    shown += t.shown_ms;
    boot += t.boot_ms;
    cpu += t.cpu_ms;
    shown_all.push_back(t.shown_ms);
    if (t.shell_ms >= 0) shell_to_shown_all.push_back(t.shown_ms - t.shell_ms);
    cpu_all.push_back(t.cpu_ms);
    if (t.splash_ms > 0) {
      splash += t.splash_ms;
      splash_all.push_back(t.splash_ms);
      ++splash_runs;
    }
    via_splash += t.via_splash ? 1 : 0;
    ++runs;
  }
  if (runs == 0) return;
  state.counters["boot_ms"] = boot / runs;
  if (!windowed) state.counters["served_ms"] = served / runs;
  state.counters["splash_ready_ms"] = splash_runs > 0 ? splash / splash_runs : 0.0;
  state.counters["window_shown_ms"] = shown / runs;
  state.counters["shown_via_splash_ready"] = via_splash / runs;
  state.counters["program_cpu_ms"] = cpu / runs;
  // Medians: one start disturbed by the rest of a shared machine moves them little.
  state.counters["splash_ready_median_ms"] = median(splash_all);
  state.counters["window_shown_median_ms"] = median(shown_all);
  state.counters["program_cpu_median_ms"] = median(cpu_all);
  // The shell's share: from the last checkpoint's line to the window shown (GTK, the web view
  // and its helper processes, the page's boot up to splash-ready, the map).
  state.counters["shell_to_shown_median_ms"] = median(shell_to_shown_all);
}

const bool kRegistered = [] {
  for (const bool windowed : {true, false}) {
    for (const bool later : {false, true}) {
      const std::string name =
          std::string("BM_StartToSplashReadyAndWindowShown/") + (windowed ? "window" : "headless") + "/" +
          (later ? "later_start" : "first_start");
      benchmark::RegisterBenchmark(name.c_str(), [windowed, later](benchmark::State& s) { BM_Start(s, windowed, later); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(5)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
