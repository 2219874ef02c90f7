// Decoding throughput of a generated 88-note, 3-layer instrument (2 s stereo notes at 48 kHz,
// stored as 24-bit WAV and as FLAC) through the sample loader, against a plain libsndfile read
// loop over the same files, on one core and on all cores (8 threads, the decode pool's limit).
// The loader runs are also timed to the first playable note (fast start) and to the complete load.
//
// Processors: one-core runs pin the benchmark thread (and so every thread it starts) to the last
// processor the process may use; all-core runs use the first 8 processors of the set other than
// that one when the set has more than 8, else the whole set. So `taskset -c 0-7,11` runs the
// one-core rows on core 11 and the all-core rows on cores 0-7 in one run; the summary names the
// processors used. `--benchmark_filter=/1/min` runs only the one-core loader and plain-loop rows
// and `--benchmark_filter=/0/min` only the all-core ones; the summary shows what was run.
//
// Every row runs several repetitions (each of at least the minimum time, so at least one complete
// load; `--benchmark_repetitions=N` changes the count) and the summary works from the medians.
// `--benchmark_enable_random_interleaving=true` interleaves the repetitions of all rows, so a
// change of machine load falls on loader and plain loop alike.
//
// Counters: "files_per_second" and "page_faults" (first touches of memory per load) for both kinds
// of run; "first_note_ms", "complete_ms" and "cpu_ms" (processor time of all threads) for the
// loader. The summary after the table gives the loader / plain-loop ratio per core, the 8-core
// speed-up of both, and that of the decoder alone (`BM_DecoderAlone`). Goal: the loader within 1.2x
// of the plain loop per core, at least 6x faster on 8 cores than on one, first playable note under
// 10 ms.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_measure.hpp"
#include "sample_loader/loading/sample_decode.hpp"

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

// Page faults of the whole process so far that needed no disk read (first touches of memory).
double process_page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_minflt);
}

// The processors of the two kinds of run, taken from the process's set when the program starts:
// one-core runs use the last processor of the set; all-core runs the first kAllCores processors
// other than that one when the set has more, else the whole set.
struct Processors {
  cpu_set_t start{};
  int one = -1;
  cpu_set_t all{};
  std::string all_text;
};

const Processors& processors() {
  static const Processors p = [] {
    Processors x;
    sched_getaffinity(0, sizeof x.start, &x.start);
    const int count = CPU_COUNT(&x.start);
    for (int c = CPU_SETSIZE - 1; c >= 0 && x.one < 0; --c) {
      if (CPU_ISSET(c, &x.start)) x.one = c;
    }
    CPU_ZERO(&x.all);
    std::size_t taken = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &x.start)) continue;
      if (static_cast<std::size_t>(count) > kAllCores && (c == x.one || taken == kAllCores)) continue;
      CPU_SET(c, &x.all);
      ++taken;
      x.all_text += (x.all_text.empty() ? "" : ",") + std::to_string(c);
    }
    return x;
  }();
  return p;
}

// Pins the calling thread to the processors of a one-core or an all-core run and restores the
// starting set afterwards; threads started meanwhile inherit the pinned set.
class Pinned {
 public:
  explicit Pinned(bool one_core) {
    const Processors& p = processors();
    if (one_core) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(p.one, &one);
      sched_setaffinity(0, sizeof one, &one);
    } else {
      sched_setaffinity(0, sizeof p.all, &p.all);
    }
  }
  ~Pinned() { sched_setaffinity(0, sizeof processors().start, &processors().start); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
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
  Pinned pin(threads == 1);
  double faults = 0;
  for (auto _ : state) {
    const double faults_start = process_page_faults();
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(plain_read, std::cref(files), t, threads);
    for (auto& t : pool) t.join();
    faults += process_page_faults() - faults_start;
  }
  state.counters["page_faults"] = faults / static_cast<double>(state.iterations());
  state.counters["files_per_second"] = benchmark::Counter(static_cast<double>(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The decoder alone: `decode_sample_file` over the same files, striped over the threads as the
// plain loop does, the samples kept until the pass ends (so their memory is written once, as in a
// load) and freed untimed. No scan, memory estimate, pool or store: its 8-core speed-up is how far
// decoding itself scales on this machine, beside which the loader's own can be read.
void BM_DecoderAlone(benchmark::State& state) {
  const auto& files = state.range(0) == 0 ? fixture().wav : fixture().flac;
  const std::size_t threads = state.range(1) == 0 ? kAllCores : 1;
  Pinned pin(threads == 1);
  for (auto _ : state) {
    std::vector<std::vector<loading::DecodedSample>> kept(threads);
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&files, &kept, t, threads] {
        for (std::size_t i = t; i < files.size(); i += threads) {
          auto s = loading::decode_sample_file(files[i], 60, std::nullopt, {}, {});
          if (s) kept[t].push_back(std::move(*s));
        }
      });
    }
    for (auto& t : pool) t.join();
    std::size_t decoded = 0;
    for (const auto& k : kept) decoded += k.size();
    if (decoded != files.size()) state.SkipWithError("a file failed to decode");
    state.PauseTiming();
    kept.clear();
    state.ResumeTiming();
  }
}

void BM_LoaderLoad(benchmark::State& state) {
  const auto& fx = fixture();
  const char* kind = state.range(0) == 0 ? "wav" : "flac";
  const std::size_t cores = state.range(1) == 0 ? kAllCores : 1;
  Pinned pin(cores == 1);
  velmora::tone::ToneInfoTable table;
  velmora::tone::ToneInfoMap recs;
  const Tone tone = Tone::dynamic(4000);
  recs[tone].folder = kind;
  table.replace_all(recs);
  double first_ms = 0, complete_ms = 0, cpu_ms = 0, faults = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_ms();
    const double faults_start = process_page_faults();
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
    faults += process_page_faults() - faults_start;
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
  state.counters["page_faults"] = faults / n;
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(kNotes * kLayers), benchmark::Counter::kIsIterationInvariantRate);
}

// The steps before the first decode, each alone on one core: the folder scan, one header probe
// per file, and the memory estimate (listings and probes, and the scan unless it is handed in) of
// a fresh store.
void BM_FolderScan(benchmark::State& state) {
  const auto& fx = fixture();
  const fs::path folder = fx.root / (state.range(0) == 0 ? "wav" : "flac");
  Pinned pin(true);
  for (auto _ : state) benchmark::DoNotOptimize(velmora::sample_loader::instrument_samples::scan_instrument_samples(folder));
}

void BM_HeaderProbes(benchmark::State& state) {
  const auto& files = state.range(0) == 0 ? fixture().wav : fixture().flac;
  Pinned pin(true);
  for (auto _ : state) {
    for (const auto& f : files) benchmark::DoNotOptimize(loading::sample_file_kind(f));
  }
}

void BM_MemoryEstimate(benchmark::State& state) {
  const auto& fx = fixture();
  Pinned pin(true);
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

// Arguments: {0 WAV / 1 FLAC, 0 all cores / 1 one core}. Each repetition runs for at least a
// second, so a repetition of every row is an average of whole loads, more than one where a load
// takes under half a second.
BENCHMARK(BM_PlainReadLoop)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderAlone)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoaderLoad)->Args({0, 1})->Args({0, 0})->Args({1, 1})->Args({1, 0})->MinTime(1.0)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// Keeps the console output and remembers each repetition's wall time and first-note time per row
// ("BM_LoaderLoad/0/1") for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      Result& out = results[r.run_name.function_name + "/" + r.run_name.args];
      out.ms.push_back(r.GetAdjustedRealTime());
      if (auto it = r.counters.find("first_note_ms"); it != r.counters.end()) out.first_note_ms.push_back(it->second.value);
    }
  }
  struct Result {
    std::vector<double> ms, first_note_ms;
  };
  std::map<std::string, Result> results;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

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
  struct Row {
    double ms = 0, first_note_ms = 0, low = 0, high = 0;
    std::size_t runs = 0;
  };
  auto get = [&](const char* bench, int kind, int one) -> std::optional<Row> {
    const auto it = rep.results.find(fmt::format("{}/{}/{}", bench, kind, one));
    if (it == rep.results.end() || it->second.ms.empty()) return std::nullopt;
    const auto& ms = it->second.ms;
    return Row{median(ms), median(it->second.first_note_ms), *std::min_element(ms.begin(), ms.end()),
               *std::max_element(ms.begin(), ms.end()), ms.size()};
  };
  const Processors& cpus = processors();
  std::printf("\nprocessor: %s; one-core runs on processor %d, all-core runs use %zu threads on processors %s; "
              "load average %s\n",
              processor_model().c_str(), cpus.one, kAllCores, cpus.all_text.c_str(), load_average().c_str());
  std::printf("medians of the repetitions (fastest-slowest in brackets)\n");
  std::printf("%-5s %20s %20s %6s %18s %18s %6s %8s %9s %13s\n", "files", "plain 1c ms", "loader 1c ms", "ratio",
              "plain 8c ms", "loader 8c ms", "ratio", "plain x8", "loader x8", "1st note ms");
  auto with_range = [](const std::optional<Row>& r) {
    return r ? fmt::format("{:.1f} [{:.0f}-{:.0f}]", r->ms, r->low, r->high) : std::string("-");
  };
  for (int kind : {0, 1}) {
    const auto p1 = get("BM_PlainReadLoop", kind, 1);
    const auto p8 = get("BM_PlainReadLoop", kind, 0);
    const auto l1 = get("BM_LoaderLoad", kind, 1);
    const auto l8 = get("BM_LoaderLoad", kind, 0);
    if (!p1 && !p8 && !l1 && !l8) continue;
    const std::string first = cell(l1 ? l1->first_note_ms : 0, l1.has_value()) + "/" + cell(l8 ? l8->first_note_ms : 0, l8.has_value());
    std::printf("%-5s %20s %20s %6s %18s %18s %6s %8s %9s %13s\n", kind == 0 ? "wav" : "flac", with_range(p1).c_str(),
                with_range(l1).c_str(), cell(p1 && l1 ? l1->ms / p1->ms : 0, p1 && l1, "{:.2f}").c_str(),
                with_range(p8).c_str(), with_range(l8).c_str(),
                cell(p8 && l8 ? l8->ms / p8->ms : 0, p8 && l8, "{:.2f}").c_str(),
                cell(p1 && p8 ? p1->ms / p8->ms : 0, p1 && p8, "{:.2f}").c_str(),
                cell(l1 && l8 ? l1->ms / l8->ms : 0, l1 && l8, "{:.2f}").c_str(), first.c_str());
  }
  for (int kind : {0, 1}) {
    const auto d1 = get("BM_DecoderAlone", kind, 1);
    const auto d8 = get("BM_DecoderAlone", kind, 0);
    if (!d1 && !d8) continue;
    std::printf("%-5s decoder alone, striped: 1c %s ms, 8c %s ms, x8 %s\n", kind == 0 ? "wav" : "flac",
                with_range(d1).c_str(), with_range(d8).c_str(), cell(d1 && d8 ? d1->ms / d8->ms : 0, d1 && d8, "{:.2f}").c_str());
  }
  std::printf("goal: loader/plain ratio <= 1.2 per core, loader x8 >= 6, first note < 10 ms (1 core / 8 cores)\n");
}

}  // namespace

int main(int argc, char** argv) {
  (void)processors();  // the starting processor set, before any run pins this thread
  // Five repetitions unless the command line asks for another count (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  args.insert(args.begin() + 1, repetitions);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("processor", processor_model());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
