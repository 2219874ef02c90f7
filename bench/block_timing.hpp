// Shared by the real-time benchmarks: the processor's model and clock in the printed context, and
// the per-block timing summary (mean, p99 and worst block as shares of the block period; with
// the thread's CPU time and preemptions when the block is timed here). For paced threads also:
// the kernel's per-thread counters around a block (faults, switches, run-queue wait, CPU time),
// the hypervisor's steal time, absolute wake-ups, and the split of late blocks by cause.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
  // The storage is written once here, so that recording a block never takes a page fault (a
  // first touch of reserved memory would land between one block and the next).
  BlockTimes() {
    wall_.resize(kCapacity);
    cpu_.resize(kCapacity);
    switched_.resize(kCapacity);
    wall_.clear();
    cpu_.clear();
    switched_.clear();
  }

  // A block timed by the caller (wall time only).
  void add(double seconds) { record(seconds, -1.0, false); }
  // A block timed by the caller with its thread CPU time and its involuntary context switches.
  void add(double seconds, double cpu_seconds, long involuntary_switches) {
    total_switches_ += std::max(0L, involuntary_switches);
    record(seconds, std::max(0.0, cpu_seconds), involuntary_switches > 0);
  }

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

// What the kernel counts for one thread: page faults, context switches, time spent runnable but
// waiting for a processor (the second field of /proc/thread-self/schedstat) and CPU time.
struct ThreadCounters {
  long minor_faults = 0, major_faults = 0, voluntary_switches = 0, involuntary_switches = 0;
  std::int64_t run_delay_ns = 0, cpu_ns = 0;

  ThreadCounters operator-(const ThreadCounters& o) const {
    return {minor_faults - o.minor_faults,
            major_faults - o.major_faults,
            voluntary_switches - o.voluntary_switches,
            involuntary_switches - o.involuntary_switches,
            run_delay_ns - o.run_delay_ns,
            cpu_ns - o.cpu_ns};
  }
};

// Reads the counters of the thread that made it (two system calls and a read of a small
// procfs file, a few microseconds; no allocation).
class ThreadProbe {
 public:
  ThreadProbe() : schedstat_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~ThreadProbe() {
    if (schedstat_ >= 0) ::close(schedstat_);
  }
  ThreadProbe(const ThreadProbe&) = delete;
  ThreadProbe& operator=(const ThreadProbe&) = delete;

  // Whether the run-queue wait can be read on this system.
  bool has_run_delay() const { return schedstat_ >= 0; }

  // The counters, read in the order that keeps the probe's own cost out of a window: `opening`
  // (before the work) reads the thread's CPU clock last, a closing read reads it first.
  ThreadCounters read(bool opening = true) const {
    ThreadCounters c;
    if (opening) {
      c.run_delay_ns = run_delay_ns();
      read_usage(c);
      c.cpu_ns = cpu_ns();
    } else {
      c.cpu_ns = cpu_ns();
      read_usage(c);
      c.run_delay_ns = run_delay_ns();
    }
    return c;
  }

 private:
  static void read_usage(ThreadCounters& c) {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    c.minor_faults = ru.ru_minflt;
    c.major_faults = ru.ru_majflt;
    c.voluntary_switches = ru.ru_nvcsw;
    c.involuntary_switches = ru.ru_nivcsw;
  }
  static std::int64_t cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }
  std::int64_t run_delay_ns() const {
    if (schedstat_ < 0) return 0;
    char text[96];
    const ssize_t n = ::pread(schedstat_, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    char* rest = nullptr;
    (void)std::strtoll(text, &rest, 10);  // time on the processor
    return std::strtoll(rest, nullptr, 10);
  }

  int schedstat_;
};

// Sleeps until `at` on CLOCK_MONOTONIC (the steady clock's own), as an absolute deadline: a
// wake-up computed from "now" would add the time between reading the clock and sleeping.
inline void sleep_until_abs(std::chrono::steady_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Waits for `at` on the processor, never sleeping: a paced thread that spins is never woken late
// by the scheduler (or by the host waking a halted virtual processor), so a late block is the
// block's own (or the host taking the running processor).
inline void spin_until_abs(std::chrono::steady_clock::time_point at) {
  while (std::chrono::steady_clock::now() < at) {
#if defined(__SSE__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
}

// Time the hypervisor kept from this machine's processors (the steal column of /proc/stat), in
// milliseconds: over all processors and for one.
struct StealTime {
  double all_ms = 0.0, cpu_ms = 0.0;
};

inline StealTime read_steal(int cpu) {
  StealTime t;
  std::ifstream in("/proc/stat");
  std::string line;
  const double ms_per_tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string mine = "cpu" + std::to_string(cpu);
  while (std::getline(in, line) && line.rfind("cpu", 0) == 0) {
    const std::string name = line.substr(0, line.find(' '));
    unsigned long long v[8] = {};
    if (std::sscanf(line.c_str() + name.size(), "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5], &v[6], &v[7]) < 8)
      continue;
    if (name == "cpu") t.all_ms = static_cast<double>(v[7]) * ms_per_tick;
    if (name == mine) t.cpu_ms = static_cast<double>(v[7]) * ms_per_tick;
  }
  return t;
}

// One paced block as the audio thread saw it.
struct PacedBlock {
  double period_s = 0.0;
  double wake_late_s = 0.0;        // from the planned start to the thread running again
  std::int64_t wake_run_delay_ns = 0;  // of that, waiting on the run queue after the timer woke it
  double wall_s = 0.0;             // the callback, in wall-clock time
  ThreadCounters inside;           // the callback's counters (its CPU time included)
  bool finished_late = false;      // the block was done after its deadline
  bool lock_missed = false;        // the callback carried on without the voice-engine lock
};

// Why a late block was late, the cause that cost it the most time:
enum class LateCause : int {
  OwnCpu,           // the callback's own CPU time exceeded the block
  WokeLateRunQueue, // it started late, having waited on the run queue for a processor
  WokeLate,         // it started late, with the timer's wake-up itself late (no run-queue wait)
  Faults,           // off the processor inside the callback, with page faults
  Voluntary,        // off the processor inside the callback, having blocked (a lock, a sleep)
  RunQueue,         // off the processor inside the callback, preempted and waiting to run again
  MachineTookCore,  // off the processor inside the callback with none of the above: the host took the core
  Other,            // none of these stood out (the block's time was spread over several)
  kCount
};

inline const char* late_cause_label(LateCause c) {
  switch (c) {
    case LateCause::OwnCpu: return "own CPU";
    case LateCause::WokeLateRunQueue: return "woke late on the run queue";
    case LateCause::WokeLate: return "woke late";
    case LateCause::Faults: return "faults";
    case LateCause::Voluntary: return "blocked";
    case LateCause::RunQueue: return "preempted";
    case LateCause::MachineTookCore: return "machine took the core";
    case LateCause::Other: return "other";
    case LateCause::kCount: break;
  }
  return "?";
}

// Time lost that marks a cause (well above the probes' own reading cost).
inline constexpr double kLostSeconds = 10e-6;

inline LateCause late_cause(const PacedBlock& b) {
  const double cpu = static_cast<double>(b.inside.cpu_ns) * 1e-9;
  if (cpu > b.period_s) return LateCause::OwnCpu;
  const double off_cpu = b.wall_s - cpu;
  if (off_cpu > kLostSeconds && off_cpu >= b.wake_late_s) {
    if (b.inside.minor_faults > 0 || b.inside.major_faults > 0) return LateCause::Faults;
    if (b.inside.voluntary_switches > 0) return LateCause::Voluntary;
    if (b.inside.involuntary_switches > 0 || b.inside.run_delay_ns > 0) return LateCause::RunQueue;
    return LateCause::MachineTookCore;
  }
  if (b.wake_late_s > kLostSeconds) {
    return static_cast<double>(b.wake_run_delay_ns) * 1e-9 >= 0.5 * b.wake_late_s ? LateCause::WokeLateRunQueue
                                                                                    : LateCause::WokeLate;
  }
  return LateCause::Other;
}

// Late blocks of a run by cause, and the totals over every block that say what our code did.
struct LateSplit {
  std::array<std::size_t, static_cast<std::size_t>(LateCause::kCount)> by_cause{};
  std::size_t late = 0, late_lock_missed = 0;
  long minor_faults = 0, major_faults = 0, voluntary_switches = 0;  // inside the callback, over all blocks
  std::size_t blocks_with_faults = 0, blocks_blocked = 0;
  double worst_wake_late_s = 0.0;

  void add(const PacedBlock& b) {
    minor_faults += b.inside.minor_faults;
    major_faults += b.inside.major_faults;
    voluntary_switches += b.inside.voluntary_switches;
    blocks_with_faults += (b.inside.minor_faults + b.inside.major_faults) > 0 ? 1 : 0;
    blocks_blocked += b.inside.voluntary_switches > 0 ? 1 : 0;
    worst_wake_late_s = std::max(worst_wake_late_s, b.wake_late_s);
    if (!b.finished_late) return;
    ++late;
    late_lock_missed += b.lock_missed ? 1 : 0;
    ++by_cause[static_cast<std::size_t>(late_cause(b))];
  }
  std::size_t count(LateCause c) const { return by_cause[static_cast<std::size_t>(c)]; }
};

}  // namespace velmora::bench
