// Decoding throughput of a generated 88-note, 3-layer instrument (2 s stereo notes at 48 kHz,
// stored as 24-bit WAV and as FLAC) through the sample loader, against a plain libsndfile read
// loop over the same files, on one core and on all cores (8 threads, the decode pool's limit).
// The loader runs are also timed to the first playable note (fast start) and to the complete load.
//
// One-core runs pin the benchmark thread (and so every thread it starts) to the last processor
// the process may use; run the program under `taskset -c 3-10` for the 8-core figures (the one-core
// runs then use core 10). `--benchmark_filter=/1/real` runs only the one-core figures and
// `--benchmark_filter=/0/real` only the 8-core ones; the summary shows what was run.
//
// Counters: "files_per_second" for both kinds of run; "first_note_ms", "complete_ms" and
// "cpu_ms" (processor time of all threads) for the loader. The summary after the table gives the loader / plain-loop ratio per core and the
// 8-core speed-up of both. Goal: the loader within 1.2x of the plain loop per core, at least 6x
// faster on 8 cores than on one, first playable note under 10 ms.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_measure.hpp"

namespace {

namespace fs = std::filesystem;
namespace loading = velmora::sample_loader::loading;
using velmora::tone::Tone;

constexpr int kNotes = 88, kLayers = 3, kFrames = 96000, kRate = 48000;
constexpr std::size_t kAllCores = loading::kMaxDecodeWorkers;

struct Fixture {
  fs::path root;
  std::vector<fs::path> wav, flac;
};

// Removes the generated instrument when the program ends.
struct FixtureCleanup {
  fs::path root;
  ~FixtureCleanup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

const Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.root = fs::temp_directory_path() / fmt::format("loading-bench-{}", ::getpid());
    std::vector<float> frames(kFrames * 2);
    for (const char* kind : {"wav", "flac"}) {
      for (int n = 21; n < 21 + kNotes; ++n) {
        for (int l = 0; l < kLayers; ++l) {
          const double hz = 440.0 * std::pow(2.0, (n - 69) / 12.0);
          for (int i = 0; i < kFrames; ++i) {
            const float v = static_cast<float>(0.3 * std::exp(-i / 30000.0) * std::sin(2 * M_PI * hz * i / kRate));
            frames[2 * i] = v, frames[2 * i + 1] = 0.9f * v;
          }
          const fs::path p = x.root / kind / fmt::format("{:03}_x_dyn{}.{}", n, l + 1, kind);
          fs::create_directories(p.parent_path());
          SF_INFO info{};
          info.channels = 2, info.samplerate = kRate;
          info.format = std::string_view(kind) == "wav" ? (SF_FORMAT_WAV | SF_FORMAT_PCM_24) : (SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
          SNDFILE* s = sf_open(p.c_str(), SFM_WRITE, &info);
          sf_writef_float(s, frames.data(), kFrames);
          sf_close(s);
          (std::string_view(kind) == "wav" ? x.wav : x.flac).push_back(p);
        }
      }
    }
    return x;
  }();
  static FixtureCleanup cleanup{f.root};
  return f;
}

// Processor time of the whole process so far (every thread), in milliseconds.
double process_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Pins the calling thread to the last processor of its current set for a one-core run and restores
// the set afterwards; threads started meanwhile inherit the single processor.
class OneCore {
 public:
  explicit OneCore(bool active) : active_(active) {
    if (!active_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneCore() {
    if (active_) sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  bool active_;
  cpu_set_t saved_{};
};

void plain_read(const std::vector<fs::path>& files, std::size_t first, std::size_t step) {
  std::vector<float> buf;
  for (std::size_t i = first; i < files.size(); i += step) {
    SF_INFO info{};
    SNDFILE* s = sf_open(files[i].c_str(), SFM_READ, &info);
    buf.resize(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_float(s, buf.data(), info.frames);
    sf_close(s);
    benchmark::DoNotOptimize(buf.data());
  }
}

void BM_PlainReadLoop(benchmark::State& state) {
  const auto& files = state.range(0) == 0 ? fixture().wav : fixture().flac;
  const std::size_t threads = state.range(1) == 0 ? kAllCores : 1;
  OneCore pin(threads == 1);
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(plain_read, std::cref(files), t, threads);
    for (auto& t : pool) t.join();
  }
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LoaderLoad(benchmark::State& state) {
  const auto& fx = fixture();
  const char* kind = state.range(0) == 0 ? "wav" : "flac";
  const std::size_t cores = state.range(1) == 0 ? kAllCores : 1;
  OneCore pin(cores == 1);
  velmora::tone::ToneInfoTable table;
  velmora::tone::ToneInfoMap recs;
  const Tone tone = Tone::dynamic(4000);
  recs[tone].folder = kind;
  table.replace_all(recs);
  double first_ms = 0, complete_ms = 0, cpu_ms = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_ms();
    auto lib = std::make_shared<loading::SampleLibrary>();
    lib->tones = &table;
    lib->gap_fill_enabled = false;
    auto shared = std::make_shared<loading::LoaderShared>();
    auto [tx, rx] = velmora::core::unbounded<loading::LoadRequest>();
    auto [done_tx, done_rx] = velmora::core::unbounded<int>();
    loading::RamEnvironment ram;
    ram.policy = loading::RamPolicy::Off;
    loading::DecodePoolOptions pool;
    pool.processors = cores;
    loading::LoaderThreadContext ctx{std::move(rx), tx, fx.root, lib, shared, ram, pool, {}};
    ctx.after_request = [done = done_tx]() mutable { (void)done.send(1); };
    const auto start = std::chrono::steady_clock::now();
    (void)tx.send(loading::LoadRequest::load(tone, loading::LoadDepth::Full));
    std::thread loader([c = std::move(ctx)]() mutable { loading::sample_loader_thread(std::move(c)); });
    // Polls for the first playable note. A short sleep between looks keeps the poll from
    // holding the store's shared lock all the time, which would starve the loader's writes.
    while (true) {
      {
        std::shared_lock g(lib->lock);
        auto it = lib->tone_tables.find(tone);
        if (it != lib->tone_tables.end() && !it->second.layers[1].empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    (void)done_rx.recv();
    complete_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    cpu_ms += process_cpu_ms() - cpu_start;
    (void)tx.send(loading::LoadRequest::shutdown());
    loader.join();
    // The store is freed outside the timed part of the next iteration.
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["first_note_ms"] = first_ms / n;
  state.counters["complete_ms"] = complete_ms / n;
  // Processor time of all threads per load: on one core, complete_ms well above it is waiting.
  state.counters["cpu_ms"] = cpu_ms / n;
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kNotes * kLayers), benchmark::Counter::kIsIterationInvariantRate);
}

// The steps before the first decode, each alone on one core: the folder scan, one header probe
// per file, and the memory estimate (listings and probes, and the scan unless it is handed in) of
// a fresh store.
void BM_FolderScan(benchmark::State& state) {
  const auto& fx = fixture();
  const fs::path folder = fx.root / (state.range(0) == 0 ? "wav" : "flac");
  OneCore pin(true);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::sample_loader::instrument_samples::scan_instrument_samples(folder));
}

void BM_HeaderProbes(benchmark::State& state) {
  const auto& files = state.range(0) == 0 ? fixture().wav : fixture().flac;
  OneCore pin(true);
  for (auto _ : state) {
    for (const auto& f : files) benchmark::DoNotOptimize(loading::sample_file_kind(f));
  }
}

void BM_MemoryEstimate(benchmark::State& state) {
  const auto& fx = fixture();
  OneCore pin(true);
  velmora::tone::ToneInfoTable table;
  velmora::tone::ToneInfoMap recs;
  const Tone tone = Tone::dynamic(4000);
  recs[tone].folder = state.range(0) == 0 ? "wav" : "flac";
  table.replace_all(recs);
  loading::RamEnvironment ram;
  ram.policy = loading::RamPolicy::Off;
  // With the second argument 1 the folder scan is handed in, as the loader does.
  const auto scanned = velmora::sample_loader::instrument_samples::scan_instrument_samples(fx.root / recs[tone].folder);
  const auto* given = state.range(1) == 1 ? &scanned : nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_shared<loading::SampleLibrary>();
    lib->tones = &table;
    lib->gap_fill_enabled = false;
    state.ResumeTiming();
    benchmark::DoNotOptimize(loading::estimate_tone_ram(*lib, fx.root, tone, ram, given));
  }
}

BENCHMARK(BM_FolderScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeaderProbes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemoryEstimate)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: {0 WAV / 1 FLAC, 0 all cores / 1 one core}.
BENCHMARK(BM_PlainReadLoop)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoaderLoad)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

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

// Keeps the console output and remembers each run's wall time and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Result& out = results[r.benchmark_name()];
      out.ms = r.GetAdjustedRealTime();
      if (auto it = r.counters.find("first_note_ms"); it != r.counters.end()) out.first_note_ms = it->second.value;
    }
  }
  struct Result {
    double ms = 0, first_note_ms = 0;
  };
  std::map<std::string, Result> results;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return in ? one + " " + five + " " + fifteen : std::string("unknown");
}

// A figure, or "-" where its run was filtered out.
std::string cell(double v, bool have, const char* form = "{:.1f}") {
  return have ? fmt::format(fmt::runtime(form), v) : std::string("-");
}

void print_summary(const SummaryReporter& rep) {
  auto get = [&](const char* bench, int kind, int one) -> const SummaryReporter::Result* {
    const auto it = rep.results.find(fmt::format("{}/{}/{}/real_time", bench, kind, one));
    return it == rep.results.end() ? nullptr : &it->second;
  };
  std::printf("\nprocessor: %s; all-core runs use %zu threads; load average %s\n", processor_model().c_str(), kAllCores,
              load_average().c_str());
  std::printf("%-5s %12s %12s %7s %12s %12s %7s %9s %9s %13s\n", "files", "plain 1c ms", "loader 1c ms", "ratio",
              "plain 8c ms", "loader 8c ms", "ratio", "plain x8", "loader x8", "1st note ms");
  for (int kind : {0, 1}) {
    const auto* p1 = get("BM_PlainReadLoop", kind, 1);
    const auto* p8 = get("BM_PlainReadLoop", kind, 0);
    const auto* l1 = get("BM_LoaderLoad", kind, 1);
    const auto* l8 = get("BM_LoaderLoad", kind, 0);
    if (!p1 && !p8 && !l1 && !l8) continue;
    const std::string first = cell(l1 ? l1->first_note_ms : 0, l1 != nullptr) + "/" + cell(l8 ? l8->first_note_ms : 0, l8 != nullptr);
    std::printf("%-5s %12s %12s %7s %12s %12s %7s %9s %9s %13s\n", kind == 0 ? "wav" : "flac",
                cell(p1 ? p1->ms : 0, p1 != nullptr).c_str(), cell(l1 ? l1->ms : 0, l1 != nullptr).c_str(),
                cell(p1 && l1 ? l1->ms / p1->ms : 0, p1 && l1, "{:.2f}").c_str(), cell(p8 ? p8->ms : 0, p8 != nullptr).c_str(),
                cell(l8 ? l8->ms : 0, l8 != nullptr).c_str(), cell(p8 && l8 ? l8->ms / p8->ms : 0, p8 && l8, "{:.2f}").c_str(),
                cell(p1 && p8 ? p1->ms / p8->ms : 0, p1 && p8, "{:.2f}").c_str(),
                cell(l1 && l8 ? l1->ms / l8->ms : 0, l1 && l8, "{:.2f}").c_str(), first.c_str());
  }
  std::printf("goal: loader/plain ratio <= 1.2 per core, loader x8 >= 6, first note < 10 ms (1 core / 8 cores)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("processor", processor_model());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
