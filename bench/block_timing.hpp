// Shared by the real-time benchmarks: the processor's model and clock in the printed context, and
// the per-block timing summary (mean, p99 and worst block as shares of the block period).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
class BlockTimes {
 public:
  BlockTimes() { times_.reserve(1u << 22); }
  void add(double seconds) {
    if (times_.size() < times_.capacity()) times_.push_back(seconds);
    total_ += seconds;
    worst_ = std::max(worst_, seconds);
    ++count_;
  }
  // Mean, p99 and worst as shares of `period`, and mean cycles per block at the reported clock.
  void report(benchmark::State& state, double period) {
    if (count_ == 0 || period <= 0.0) return;
    const double mean = total_ / static_cast<double>(count_);
    double p99 = worst_;
    if (!times_.empty()) {
      const std::size_t k = std::min(times_.size() - 1, static_cast<std::size_t>(0.99 * double(times_.size())));
      std::nth_element(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(k), times_.end());
      p99 = times_[k];
    }
    state.counters["mean_share"] = mean / period;
    state.counters["p99_share"] = p99 / period;
    state.counters["worst_share"] = worst_ / period;
    state.counters["cycles_block"] = mean * cpu_info().mhz * 1e6;
  }

 private:
  std::vector<double> times_;
  double total_ = 0.0, worst_ = 0.0;
  std::size_t count_ = 0;
};

}  // namespace velmora::bench
