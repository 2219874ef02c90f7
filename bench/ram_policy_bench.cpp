// Resident memory of the factory piano loaded under the two memory policies: as float
// (`VELMORA_RAM_POLICY=off`) and as 16-bit (`force`).
//
// Every load runs in a child process of its own, so that one load's pages cannot count in the
// next one's figures: the child reads its resident memory (VmRSS), loads the piano through the
// sample loader thread and its decode pool exactly as the program does (folder scan, memory
// estimate, fast start, bulk decode), reads its resident memory again and reports back. Counters
// per row: "rss_before_mb", "rss_after_mb", "rss_growth_mb" (the load's resident memory),
// "samples_mb" (the frames the store holds, the figure the policy is about), "estimate_mb" (what
// the memory estimate said the policy would hold) and "load_s" (request to complete load). MB as
// in the program's log: 2^20 bytes. The summary sets the two policies side by side with the
// processor model. Goal: 16-bit storage holds about half of float's sample memory and grows the
// process by about half as much.
//
// The content is the factory content this build renders (VELMORA_FACTORY_CONTENT to use another).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "block_timing.hpp"
#include "core/channel.hpp"
#include "sample_loader/loading/loader_thread.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/registry.hpp"
#include "tone/tone_info.hpp"

namespace {

namespace fs = std::filesystem;
namespace loading = velmora::sample_loader::loading;

const fs::path kLibrary = fs::path(FACTORY_CONTENT_DIR) / "audio";
const fs::path kPianoFolder = "chords/pianos/upright_piano";
constexpr std::uint16_t kPianoCode = 26;
constexpr double kMiB = 1024.0 * 1024.0;

// The process's resident memory in bytes (VmRSS), 0 when it cannot be read.
double resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  }
  return 0.0;
}

struct LoadFigures {
  double rss_before = 0, rss_after = 0, samples = 0, estimate = 0, seconds = 0;
  std::uint64_t sample_count = 0;
  bool ok = false;
};

// Loads the piano in this process under `policy` (run in the child).
LoadFigures load_piano(loading::RamPolicy policy) {
  LoadFigures f;
  f.rss_before = resident_bytes();
  velmora::tone::ToneInfoTable table;
  table.merge(velmora::sample_loader::registry::build_registry_from_disk(kLibrary, {kPianoFolder}, false));
  const velmora::tone::Tone tone = velmora::tone::tone_from_code(kPianoCode);
  auto lib = std::make_shared<loading::SampleLibrary>();
  lib->tones = &table;
  lib->gap_fill_enabled = false;
  auto shared = std::make_shared<loading::LoaderShared>();
  auto [tx, rx] = velmora::core::unbounded<loading::LoadRequest>();
  auto [done_tx, done_rx] = velmora::core::unbounded<int>();
  loading::RamEnvironment ram;
  ram.policy = policy;
  f.estimate = static_cast<double>(loading::estimate_tone_ram(*lib, kLibrary, tone, ram).bytes_after);
  loading::LoaderThreadContext ctx{std::move(rx), tx, kLibrary, lib, shared, ram, {}, {}};
  ctx.after_request = [done = done_tx]() mutable { (void)done.send(1); };
  const auto start = std::chrono::steady_clock::now();
  (void)tx.send(loading::LoadRequest::load(tone, loading::LoadDepth::Full));
  std::thread loader([c = std::move(ctx)]() mutable { loading::sample_loader_thread(std::move(c)); });
  (void)done_rx.recv();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)tx.send(loading::LoadRequest::shutdown());
  loader.join();
  f.rss_after = resident_bytes();
  // The bytes of the distinct samples of every tone the load filled (the piano and its pair).
  std::vector<loading::SampleHandle> released;
  {
    std::unique_lock g(lib->lock);
    std::vector<velmora::tone::Tone> tones;
    for (const auto& [t, state] : lib->load_states) tones.push_back(t);
    for (const auto t : tones) f.samples += static_cast<double>(loading::unload_tone(*lib, t, released));
  }
  std::set<const loading::DecodedSample*> distinct;
  for (const auto& h : released) distinct.insert(h.get());
  f.sample_count = distinct.size();
  f.ok = f.sample_count > 0;
  return f;
}

// The figures of one load in a fresh child process.
LoadFigures load_in_child(loading::RamPolicy policy) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    const LoadFigures f = load_piano(policy);
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  LoadFigures f;
  const bool got = ::read(fds[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got) f.ok = false;
  return f;
}

std::map<std::string, LoadFigures>& results() {
  static std::map<std::string, LoadFigures> r;
  return r;
}

void BM_PianoResident(benchmark::State& state) {
  (void)velmora::bench::cpu_info();
  const auto policy = state.range(0) == 0 ? loading::RamPolicy::Off : loading::RamPolicy::Force;
  if (!fs::is_directory(kLibrary / kPianoFolder)) {
    state.SkipWithError(("factory content missing under " + (kLibrary / kPianoFolder).string()).c_str());
    return;
  }
  LoadFigures sum;
  for (auto _ : state) {
    const LoadFigures f = load_in_child(policy);
    if (!f.ok) {
      state.SkipWithError("the child's load failed");
      return;
    }
    state.SetIterationTime(f.seconds);
    sum.rss_before += f.rss_before;
    sum.rss_after += f.rss_after;
    sum.samples += f.samples;
    sum.estimate += f.estimate;
    sum.seconds += f.seconds;
    sum.sample_count = f.sample_count;
  }
  const double n = static_cast<double>(state.iterations());
  LoadFigures mean{sum.rss_before / n, sum.rss_after / n, sum.samples / n, sum.estimate / n, sum.seconds / n,
                   sum.sample_count, true};
  state.counters["rss_before_mb"] = mean.rss_before / kMiB;
  state.counters["rss_after_mb"] = mean.rss_after / kMiB;
  state.counters["rss_growth_mb"] = (mean.rss_after - mean.rss_before) / kMiB;
  state.counters["samples_mb"] = mean.samples / kMiB;
  state.counters["estimate_mb"] = mean.estimate / kMiB;
  state.counters["load_s"] = mean.seconds;
  state.SetLabel(loading::ram_policy_name(policy) == "force" ? "16-bit (force)" : "float (off)");
  results()[std::string(loading::ram_policy_name(policy))] = mean;
}
BENCHMARK(BM_PianoResident)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& r = results();
  std::printf("\nfactory piano, resident memory after a complete load (MB = 2^20 bytes), processor: %s\n",
              velmora::bench::cpu_info().model.c_str());
  std::printf("%-8s %8s %12s %12s %12s %12s %10s\n", "policy", "files", "samples MB", "estimate MB", "RSS MB",
              "growth MB", "load s");
  for (const char* name : {"off", "force"}) {
    const auto it = r.find(name);
    if (it == r.end()) continue;
    const LoadFigures& f = it->second;
    std::printf("%-8s %8llu %12.0f %12.0f %12.0f %12.0f %10.2f\n", name, static_cast<unsigned long long>(f.sample_count),
                f.samples / kMiB, f.estimate / kMiB, f.rss_after / kMiB, (f.rss_after - f.rss_before) / kMiB,
                f.seconds);
  }
  if (r.count("off") && r.count("force")) {
    const LoadFigures& a = r.at("off");
    const LoadFigures& b = r.at("force");
    std::printf("16-bit / float: samples %.2f, growth %.2f, load time %.2f (goal: about 0.5 for memory)\n",
                b.samples / a.samples, (b.rss_after - b.rss_before) / (a.rss_after - a.rss_before),
                b.seconds / a.seconds);
  }
  return 0;
}
