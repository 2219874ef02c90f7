// How long the audio callback waits on the voice-engine lock while commands hammer it.
//
// A paced "audio thread" renders blocks of 256 frames at 48 kHz (5.33 ms each) the way the
// callback does: it takes the voice-engine lock exclusively, renders, unlocks, then sleeps to the
// next block's start. Three "connections" press four-note chords 400 times a second each
// (1,200 presses a second together), every press locking the engine as the free-chord engine
// does, and release each chord two presses later. The pool starts full of sounding voices, so
// nearly every note steals. Reported, with the processor model: the callback's worst and 99.9th
// percentile wait for the lock, the blocks that finished after their deadline or took longer
// than a block, the most slots the pool held against its limit of 64, and the longest a press
// held the lock, in wall-clock and in CPU time (on a busy machine the gap is preemption).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace {

namespace vmgr = velmora::voice_manager;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockFrames = 256;
constexpr double kRate = 48000.0;
constexpr int kConnections = 3;
constexpr int kPressesPerSecondEach = 400;
constexpr auto kRunFor = std::chrono::seconds(10);

std::string processor_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

// CPU time of the calling thread, so work under the lock can be told from time the thread was
// preempted while holding it (a shared machine).
double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct StormFigures {
  std::vector<double> waits_us;
  std::atomic<double> worst_hold_us{0.0};      // a press's time holding the lock, wall clock
  std::atomic<double> worst_hold_cpu_us{0.0};  // the same, in the thread's CPU time
  std::size_t blocks = 0;
  std::size_t late = 0;
  std::size_t over_budget = 0;
  std::size_t most_slots = 0;
};

void run_storm(StormFigures& figures) {
  auto shared = vmgr::make_voice_manager(false);
  auto source = std::make_shared<vmgr::testing::FakeSampleSource>();
  for (int n = 36; n < 96; ++n) source->notes[static_cast<std::uint8_t>(n)] = vmgr::testing::make_sample(4 * 48000);
  {
    auto vm = shared->write();
    vm->sample_source = source;
    // The pool starts full, so the storm steals from the first press on.
    for (int n = 0; n < 64; ++n) vmgr::note_on_internal(*vm, velmora::tone::Tone{}, static_cast<std::uint8_t>(36 + n % 60), 100, 0);
  }

  std::atomic<bool> stop = false;
  figures.waits_us.reserve(static_cast<std::size_t>(std::chrono::seconds(kRunFor).count() * kRate / kBlockFrames) + 16);

  std::thread audio([&] {
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kBlockFrames / kRate));
    auto deadline = Clock::now() + period;
    while (!stop.load(std::memory_order_relaxed)) {
      const auto start = Clock::now();
      shared->lock.lock();
      const auto locked = Clock::now();
      vmgr::render_block(shared->manager, kBlockFrames);
      figures.most_slots = std::max(figures.most_slots, shared->manager.voice_slots.size());
      shared->lock.unlock();
      const auto done = Clock::now();
      figures.waits_us.push_back(std::chrono::duration<double, std::micro>(locked - start).count());
      ++figures.blocks;
      if (done > deadline) ++figures.late;
      if (done - start > period) ++figures.over_budget;
      std::this_thread::sleep_until(deadline);
      deadline += period;
      // A block that ran past several deadlines does not make the next ones look late too.
      if (deadline < Clock::now()) deadline = Clock::now() + period;
    }
  });

  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([&, c] {
      const auto gap = std::chrono::microseconds(1'000'000 / kPressesPerSecondEach);
      auto next = Clock::now();
      std::vector<std::vector<std::pair<std::uint8_t, std::uint8_t>>> held;
      for (int press = 0; !stop.load(std::memory_order_relaxed); ++press) {
        const auto root = static_cast<std::uint8_t>(40 + (press * 5 + c * 7) % 40);
        std::vector<std::pair<std::uint8_t, std::uint8_t>> chord = {
            {root, 100}, {static_cast<std::uint8_t>(root + 4), 100}, {static_cast<std::uint8_t>(root + 7), 100},
            {static_cast<std::uint8_t>(root + 12), 100}};
        {
          auto vm = shared->write();
          const auto t0 = Clock::now();
          const double c0 = thread_cpu_us();
          vmgr::note_on_entry(*vm, chord, 0, {});
          const double wall = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
          const double cpu = thread_cpu_us() - c0;
          double seen = figures.worst_hold_us.load();
          while (wall > seen && !figures.worst_hold_us.compare_exchange_weak(seen, wall)) {
          }
          seen = figures.worst_hold_cpu_us.load();
          while (cpu > seen && !figures.worst_hold_cpu_us.compare_exchange_weak(seen, cpu)) {
          }
        }
        held.push_back(std::move(chord));
        if (held.size() > 2) {
          auto vm = shared->write();
          for (const auto& [note, velocity] : held.front()) vmgr::note_off(*vm, note, true, false, 0, std::nullopt);
          held.erase(held.begin());
        }
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
  }

  std::this_thread::sleep_for(kRunFor);
  stop = true;
  for (auto& t : connections) t.join();
  audio.join();
}

void BM_PressStormCallbackLockWait(benchmark::State& state) {
  StormFigures f;
  for (auto _ : state) run_storm(f);
  std::vector<double> sorted = f.waits_us;
  std::sort(sorted.begin(), sorted.end());
  const double worst = sorted.empty() ? 0.0 : sorted.back();
  const double p999 = sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, sorted.size() * 999 / 1000)];
  state.counters["worst_wait_us"] = worst;
  state.counters["p999_wait_us"] = p999;
  state.counters["blocks"] = static_cast<double>(f.blocks);
  state.counters["late_blocks"] = static_cast<double>(f.late);
  state.counters["over_budget_blocks"] = static_cast<double>(f.over_budget);
  state.counters["most_pool_slots"] = static_cast<double>(f.most_slots);
  state.counters["worst_press_hold_us"] = f.worst_hold_us.load();
  state.counters["worst_press_hold_cpu_us"] = f.worst_hold_cpu_us.load();
  std::printf("%s\npress storm (%d connections x %d presses/s, 4-note chords, %lld s): %zu blocks of %zu frames "
              "(%.2f ms), worst lock wait %.1f us, 99.9th percentile %.1f us, %zu late, %zu over budget, "
              "pool at most %zu slots (limit 64); a press held the lock at most %.1f us (%.1f us of CPU time)\n",
              processor_model().c_str(), kConnections, kPressesPerSecondEach,
              static_cast<long long>(std::chrono::seconds(kRunFor).count()), f.blocks, kBlockFrames,
              1000.0 * kBlockFrames / kRate, worst, p999, f.late, f.over_budget, f.most_slots, f.worst_hold_us.load(),
              f.worst_hold_cpu_us.load());
}
BENCHMARK(BM_PressStormCallbackLockWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
