// How long the audio callback waits on the voice-engine lock while commands hammer it.
//
// A paced "audio thread" renders blocks of 256 frames at 48 kHz (5.33 ms each) the way the
// callback does: it takes the voice-engine lock exclusively, renders, unlocks, then sleeps to the
// next block's start. Three "connections" press four-note chords 400 times a second each
// (1,200 presses a second together), every press locking the engine as the free-chord engine
// does, and release each chord two presses later. Every note has a release sample, so releases and
// notes struck again hand over to one, with their levels measured off the lock. The pool starts full of sounding voices, so
// nearly every note steals. Reported, with the processor model: the callback's worst and 99.9th
// percentile wait for the lock, the blocks that finished after their deadline or took longer
// than a block, the most slots the pool held against its limit of 64, the longest a press and a
// chord release held the lock (wall clock), and the most CPU time a whole press took.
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

void raise(std::atomic<double>& slot, double v) {
  double seen = slot.load();
  while (v > seen && !slot.compare_exchange_weak(seen, v)) {
  }
}

struct StormFigures {
  std::vector<double> waits_us;
  std::atomic<double> worst_hold_us{0.0};          // a press's longest hold of the lock, wall clock
  std::atomic<double> worst_press_cpu_us{0.0};     // a whole press in the thread's CPU time
  std::atomic<double> worst_release_hold_us{0.0};  // a chord release's longest hold, wall clock
  std::size_t blocks = 0;
  std::size_t late = 0;
  std::size_t over_budget = 0;
  std::size_t most_slots = 0;
};

void run_storm(StormFigures& figures) {
  auto shared = vmgr::make_voice_manager(false);
  auto source = std::make_shared<vmgr::testing::FakeSampleSource>();
  for (int n = 36; n < 96; ++n) {
    // Every note has a release sample and a release noise, so each release (and each note struck
    // again) hands over to one and its level is measured.
    source->notes[static_cast<std::uint8_t>(n)] = vmgr::testing::make_sample(4 * 48000);
    source->releases[static_cast<std::uint8_t>(n)] = vmgr::testing::make_sample(24000, 60, 0.3f);
    source->release_stabs[static_cast<std::uint8_t>(n)] = vmgr::testing::make_sample(4800, 60, 0.05f);
  }
  {
    auto vm = shared->write();
    vm->sample_source = source;
    // The pool starts full, so the storm steals from the first press on.
    for (int n = 0; n < 64; ++n) vmgr::note_on_internal(*vm, velmora::tone::Tone{}, static_cast<std::uint8_t>(36 + n % 60), 100, 0);
  }

  std::atomic<bool> stop = false;
  vmgr::time_write_holds(true);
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
          // As the free-chord engine presses: levels of notes struck again measured off the lock.
          std::vector<vmgr::LevelWant> wants;
          for (const auto& [note, velocity] : chord) wants.push_back({note, 0, true, false});
          (void)vmgr::take_write_holds();
          const double c0 = thread_cpu_us();
          vmgr::with_measured_levels(*shared, wants, [&](vmgr::VoiceManager& vm) { vmgr::note_on_entry(vm, chord, 0, {}); });
          const double cpu = thread_cpu_us() - c0;  // the whole press, measuring included
          raise(figures.worst_hold_us, static_cast<double>(vmgr::take_write_holds().longest_ns) / 1e3);
          raise(figures.worst_press_cpu_us, cpu);
        }
        held.push_back(std::move(chord));
        if (held.size() > 2) {
          std::vector<std::uint8_t> notes;
          for (const auto& [note, velocity] : held.front()) notes.push_back(note);
          vmgr::note_off_all(*shared, notes, true, false, 0, std::nullopt);
          raise(figures.worst_release_hold_us, static_cast<double>(vmgr::take_write_holds().longest_ns) / 1e3);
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
  vmgr::time_write_holds(false);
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
  state.counters["worst_press_cpu_us"] = f.worst_press_cpu_us.load();
  state.counters["worst_release_hold_us"] = f.worst_release_hold_us.load();
  std::printf("%s\npress storm (%d connections x %d presses/s, 4-note chords, %lld s): %zu blocks of %zu frames "
              "(%.2f ms), worst lock wait %.1f us, 99.9th percentile %.1f us, %zu late, %zu over budget, "
              "pool at most %zu slots (limit 64); a press held the lock at most %.1f us (a whole press, measuring "
              "included, took at most %.1f us of CPU time), a chord release with release samples at most %.1f us\n",
              processor_model().c_str(), kConnections, kPressesPerSecondEach,
              static_cast<long long>(std::chrono::seconds(kRunFor).count()), f.blocks, kBlockFrames,
              1000.0 * kBlockFrames / kRate, worst, p999, f.late, f.over_budget, f.most_slots, f.worst_hold_us.load(),
              f.worst_press_cpu_us.load(), f.worst_release_hold_us.load());
}
BENCHMARK(BM_PressStormCallbackLockWait)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
