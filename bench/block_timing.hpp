// Shared by the real-time benchmarks: the processor's model and clock in the printed context, and
// the per-block timing summary (mean, p99 and worst block as shares of the block period; with
// the thread's CPU time and preemptions when the block is timed here).
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace velmora::bench {

// The processor's model name and clock (MHz) as /proc/cpuinfo reports them for the first core.
struct CpuInfo {
  std::string model = "unknown";
  double mhz = 0.0;
};

inline const CpuInfo& cpu_info() {
  static const CpuInfo info = [] {
    CpuInfo c;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    bool have_model = false, have_mhz = false;
    while (std::getline(in, line) && !(have_model && have_mhz)) {
      const auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (key == "model name" && !have_model) {
        c.model = value;
        have_model = true;
      } else if (key == "cpu MHz" && !have_mhz) {
        c.mhz = std::atof(value.c_str());
        have_mhz = true;
      }
    }
    benchmark::AddCustomContext("cpu_model", c.model);
    benchmark::AddCustomContext("cpu_mhz", std::to_string(c.mhz));
    return c;
  }();
  return info;
}

// Per-block times of one timed run, kept in storage reserved before the run.
//
// Wall time alone cannot tell a slow block from a block during which the thread did not run (the
// scheduler or, on a virtual machine, the host took the core). A run timed with `begin()` /
// `end()` therefore also records each block's thread CPU time (CLOCK_THREAD_CPUTIME_ID) and whether
// an involuntary context switch (getrusage RUSAGE_THREAD) fell inside it. Those probes run outside
// the wall-time window, so the wall figures measure the same work as a plain `add(seconds)` run.
class BlockTimes {
 public:
  BlockTimes() {
    wall_.reserve(kCapacity);
    cpu_.reserve(kCapacity);
    switched_.reserve(kCapacity);
  }

  // A block timed by the caller (wall time only).
  void add(double seconds) { record(seconds, -1.0, false); }

  // A block timed here: `begin()` right before the work, `end()` right after; `end()` returns the
  // block's wall time in seconds.
  void begin() {
    switches_before_ = involuntary_switches();
    cpu_before_ = thread_cpu_seconds();
    wall_before_ = std::chrono::steady_clock::now();
  }
  double end() {
    const auto wall_after = std::chrono::steady_clock::now();
    const double cpu_after = thread_cpu_seconds();
    const long switches_after = involuntary_switches();
    const double wall = std::chrono::duration<double>(wall_after - wall_before_).count();
    const long switched = switches_after - switches_before_;
    total_switches_ += switched > 0 ? switched : 0;
    record(wall, std::max(0.0, cpu_after - cpu_before_), switched > 0);
    return wall;
  }

  // Mean, p99 and worst wall time as shares of `period`, and mean cycles per block at the reported
  // clock. For blocks timed with begin()/end() also: the same shares of thread CPU time, the
  // involuntary context switches over the run, how many of the worst blocks (by wall time) had a
  // context switch or were off the processor for more than kOffCpuSeconds, and the worst wall
  // time among the blocks with neither.
  void report(benchmark::State& state, double period) {
    if (count_ == 0 || period <= 0.0) return;
    const double mean = total_ / static_cast<double>(count_);
    state.counters["mean_share"] = mean / period;
    std::vector<double> wall_sorted = wall_;  // the per-block order is still needed below
    state.counters["p99_share"] = percentile(wall_sorted, 0.99, worst_) / period;
    state.counters["worst_share"] = worst_ / period;
    state.counters["cycles_block"] = mean * cpu_info().mhz * 1e6;
    if (cpu_.empty() || cpu_.front() < 0.0) return;

    const std::size_t n = wall_.size();
    double cpu_total = 0.0, cpu_worst = 0.0, clean_worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      cpu_total += cpu_[i];
      cpu_worst = std::max(cpu_worst, cpu_[i]);
      if (!preempted(i)) clean_worst = std::max(clean_worst, wall_[i]);
    }
    // The worst blocks by wall time, and which of them the scheduler or the host interrupted.
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    const std::size_t worst_n = std::min(kWorstBlocks, n);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(worst_n), order.end(),
                      [this](std::size_t a, std::size_t b) { return wall_[a] > wall_[b]; });
    std::size_t worst_switched = 0, worst_off_cpu = 0, worst_preempted = 0;
    for (std::size_t j = 0; j < worst_n; ++j) {
      const std::size_t i = order[j];
      worst_switched += switched_[i] ? 1 : 0;
      worst_off_cpu += off_cpu(i) ? 1 : 0;
      worst_preempted += preempted(i) ? 1 : 0;
    }
    std::vector<double> cpu_sorted = cpu_;
    state.counters["cpu_mean_share"] = cpu_total / static_cast<double>(n) / period;
    state.counters["cpu_p99_share"] = percentile(cpu_sorted, 0.99, cpu_worst) / period;
    state.counters["cpu_worst_share"] = cpu_worst / period;
    state.counters["invol_switches"] = static_cast<double>(total_switches_);
    state.counters["worst" + std::to_string(kWorstBlocks) + "_switched"] = static_cast<double>(worst_switched);
    state.counters["worst" + std::to_string(kWorstBlocks) + "_off_cpu"] = static_cast<double>(worst_off_cpu);
    state.counters["worst" + std::to_string(kWorstBlocks) + "_preempted"] = static_cast<double>(worst_preempted);
    state.counters["clean_worst_share"] = clean_worst / period;
  }

  // Whether the block timed last with begin()/end() was preempted or off the processor.
  bool last_preempted() const { return !wall_.empty() && cpu_.back() >= 0.0 && preempted(wall_.size() - 1); }

  // How many of the worst blocks the report examines.
  static constexpr std::size_t kWorstBlocks = 10;
  // Wall time beyond thread CPU time that marks a block as interrupted (the clocks' own reading
  // cost stays far below this).
  static constexpr double kOffCpuSeconds = 10e-6;

 private:
  static constexpr std::size_t kCapacity = std::size_t{1} << 22;

  static double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  static long involuntary_switches() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_nivcsw;
  }
  // Reorders `v`.
  static double percentile(std::vector<double>& v, double q, double fallback) {
    if (v.empty()) return fallback;
    const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  }

  void record(double wall, double cpu, bool switched) {
    if (wall_.size() < wall_.capacity()) {
      wall_.push_back(wall);
      cpu_.push_back(cpu);
      switched_.push_back(switched ? 1 : 0);
    }
    total_ += wall;
    worst_ = std::max(worst_, wall);
    ++count_;
  }
  bool off_cpu(std::size_t i) const { return wall_[i] - cpu_[i] > kOffCpuSeconds; }
  bool preempted(std::size_t i) const { return switched_[i] != 0 || off_cpu(i); }

  std::vector<double> wall_, cpu_;
  std::vector<std::uint8_t> switched_;
  double total_ = 0.0, worst_ = 0.0;
  std::size_t count_ = 0;
  long total_switches_ = 0, switches_before_ = 0;
  double cpu_before_ = 0.0;
  std::chrono::steady_clock::time_point wall_before_{};
};

}  // namespace velmora::bench
