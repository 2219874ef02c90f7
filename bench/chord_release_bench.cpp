// Chord changes with release samples against the real-time audio callback.
//
// The factory piano and organ play through the real voice engine (the free-chord engine's
// presses and releases on a `VoiceManager`, with the instruments' behaviour records read from
// their sidecars) and the real audio callback (`audio_output_callback` over the voice engine's
// link and the effect host), at 48 kHz in blocks of 32, 64 and 128 frames. A paced audio thread
// runs the callback once per block period, on absolute deadlines, as a device would; the 32-frame
// rows run once more with that thread spinning to each deadline instead of sleeping, which takes
// the machine's late wake-ups out. Three
// players change chords of five and six notes (alternately) every 100 ms or every 25 ms, each in
// its own register, so every change releases a chord (chord-change note-offs, release samples
// and the piano's release noises) and strikes the next one (common tones struck again).
//
// Reported per row, with the processor model: blocks, late blocks (finished after their
// deadline) and late blocks with no preemption inside them, the worst callback and its 99.9th
// percentile as shares of the block, the worst callback in thread CPU time, blocks the callback
// carried on without the voice-engine lock, the longest wait for that lock, and the longest hold
// of the lock by a chord release (press_off of the chord), by a chord press and by any single
// section, each in wall-clock time (a chord takes the lock in several sections: the longest one is
// what the callback can wait behind; their number and their sum are reported too). A second line splits the late blocks by what made each one
// late (the callback's own CPU time over the block; a late wake-up, with or without a wait on the
// run queue; time off the processor inside the callback with page faults, with blocking, with
// preemption, or with none of those, which is the host taking the core), says how many late
// blocks were carried on without the voice-engine lock, counts the page faults and voluntary
// switches inside the callback over every block, and gives the hypervisor's steal time over the
// row for the audio thread's processor and for all of them. Every section of the lock is set
// beside a fixed piece of work of three lengths, timed the same way on the same threads: what the
// machine itself adds to any stretch of work (on a virtual machine the host stops a processor for
// tens of microseconds at a time). A replay then takes the machine out: the same chord changes
// five times over on a manual clock, each section's own work the least of its five timings. A
// separate sweep releases every note of each instrument on its own and reports the longest hold
// of the lock by one note-off. Last, the paced thread runs alone, without a callback, to show how
// late the machine itself wakes it.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_engine.hpp"
#include "core/clock.hpp"
#include "audio/voice_manager_link.hpp"
#include "block_timing.hpp"
#include "free_chords/voice_engine.hpp"
#include "fx/fx_host.hpp"
#include "platform/audio_device/audio_device.hpp"
#include "sample_loader/loading/sample_decode.hpp"
#include "sample_loader/registry.hpp"
#include "tone/tone_info.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vmgr = velmora::voice_manager;
namespace audio = velmora::audio;
namespace ld = velmora::sample_loader::loading;
using Clock = std::chrono::steady_clock;
using velmora::bench::BlockTimes;
using velmora::bench::cpu_info;

const fs::path kLibrary = fs::path(FACTORY_CONTENT_DIR) / "audio";
constexpr std::uint32_t kRate = 48000;
constexpr int kPlayers = 3;
constexpr auto kRunFor = std::chrono::seconds(8);
constexpr std::uint8_t kVelocity = 90;
constexpr std::size_t kWorkLengths = 3;  // lengths of the fixed work set beside the lock's sections

struct Instrument {
  const char* name;
  const char* folder;
  int tone_code;
  int low, high;
};
constexpr Instrument kInstruments[] = {
    {"piano", "chords/pianos/upright_piano", 26, 21, 108},
    {"organ", "chords/organs/tonewheel_organ", 47, 36, 96},
};

const char* const kNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
std::string stem(int note) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", note);
  return std::string(digits) + "_" + kNames[note % 12] + std::to_string(note / 12 - 1);
}

// The recorded file nearest to `note` with `tag` ("dyn2", "rel", "rel1"), within an octave.
std::optional<std::pair<fs::path, int>> nearest(const fs::path& folder, int note, const std::string& tag) {
  for (int d = 0; d <= 12; ++d) {
    for (int n : {note - d, note + d}) {
      const fs::path f = folder / (stem(n) + "_" + tag + ".flac");
      if (n >= 0 && n <= 127 && fs::is_regular_file(f)) return std::make_pair(f, n);
    }
  }
  return std::nullopt;
}

// The instrument's samples as the engine's source hands them out: one held layer (the one a
// velocity of 90 plays), the release of every note and the numbered release noises.
struct Loaded {
  std::shared_ptr<vmgr::testing::FakeSampleSource> source = [] {
    auto s = std::make_shared<vmgr::testing::FakeSampleSource>();
    s->record_probed_velocities = false;
    return s;
  }();
  velmora::tone::Tone tone;
  std::size_t releases = 0, noises = 0;
  bool ok = false;
};

Loaded load_instrument(const Instrument& ins) {
  Loaded out;
  out.tone = velmora::tone::tone_from_code(static_cast<std::uint16_t>(ins.tone_code));
  const fs::path folder = kLibrary / ins.folder;
  if (!fs::is_directory(folder)) return out;
  auto records = velmora::sample_loader::registry::build_registry_from_disk(kLibrary, {fs::path(ins.folder)}, false);
  velmora::tone::TONE_INFO_TABLE.merge(std::move(records));
  std::map<fs::path, vmgr::Sample> cache;
  const auto decoded = [&](const std::pair<fs::path, int>& file) -> vmgr::Sample {
    if (auto it = cache.find(file.first); it != cache.end()) return it->second;
    auto s = ld::decode_sample_file(file.first, static_cast<std::uint8_t>(file.second), std::nullopt, ld::DecodeOptions{});
    vmgr::Sample p = s ? std::make_shared<const ld::DecodedSample>(std::move(*s)) : nullptr;
    cache.emplace(file.first, p);
    return p;
  };
  const std::string layer = "dyn" + std::to_string(vmgr::velocity_layer(kVelocity) + 1);
  for (int n = ins.low; n <= ins.high; ++n) {
    const auto note = static_cast<std::uint8_t>(n);
    if (auto f = nearest(folder, n, layer)) out.source->notes[note] = decoded(*f);
    // The release recorded for the held layer's velocity (`_dynN_rel`), else a folder's single one.
    auto rel = nearest(folder, n, layer + "_rel");
    if (!rel) rel = nearest(folder, n, "rel");
    if (rel && (out.source->releases[note] = decoded(*rel))) ++out.releases;
    if (auto f = nearest(folder, n, "rel1"); f && (out.source->release_stabs[note] = decoded(*f))) ++out.noises;
  }
  out.ok = !out.source->notes.empty() && out.releases > 0;
  return out;
}

// Five- and six-note voicings (semitones above the player's root), played in turn.
const std::vector<std::vector<int>> kVoicings = {
    {0, 7, 12, 16, 19},     {0, 4, 7, 12, 16, 19}, {2, 9, 14, 17, 21},     {-1, 7, 11, 14, 17, 19},
    {0, 7, 12, 15, 19},     {-3, 4, 9, 12, 16, 21}, {-4, 3, 8, 12, 15},     {-5, 2, 7, 11, 14, 19},
};
constexpr int kRoots[kPlayers] = {36, 48, 60};  // C2, C3, C4

std::vector<std::uint8_t> chord(int player, std::size_t index, const Instrument& ins) {
  std::vector<std::uint8_t> notes;
  for (int step : kVoicings[index % kVoicings.size()]) {
    const int n = std::clamp(kRoots[player] + step, ins.low, ins.high);
    if (std::find(notes.begin(), notes.end(), static_cast<std::uint8_t>(n)) == notes.end())
      notes.push_back(static_cast<std::uint8_t>(n));
  }
  return notes;
}

// The voice engine's link with the callback's wait for its lock timed: from the first try to the
// one that takes it.
class TimedLink final : public audio::VoiceEngineLink {
 public:
  explicit TimedLink(std::shared_ptr<audio::VoiceManagerLink> inner) : inner_(std::move(inner)) {}
  void lock_exclusive() override { inner_->lock_exclusive(); }
  bool try_lock_exclusive() override {
    const auto now = Clock::now();
    if (!trying_) {
      trying_ = true;
      first_try_ = now;
    }
    const bool taken = inner_->try_lock_exclusive();
    if (taken) {
      trying_ = false;
      worst_wait_us = std::max(worst_wait_us, std::chrono::duration<double, std::micro>(now - first_try_).count());
    }
    return taken;
  }
  void lock_wait_over() override { inner_->lock_wait_over(); }
  void unlock_exclusive() override { inner_->unlock_exclusive(); }
  std::array<const float*, 3> render(std::size_t frames) override { return inner_->render(frames); }
  std::size_t voices_in_use() const override { return inner_->voices_in_use(); }
  void volume_curve(float* curve, std::size_t frames) override { inner_->volume_curve(curve, frames); }
  audio::StreamStemSlots& stem_slots() override { return inner_->stem_slots(); }
  std::uint64_t note_starts() const override { return inner_->note_starts(); }
  std::uint64_t note_stops() const override { return inner_->note_stops(); }
  void set_output_sample_rate(std::uint32_t rate) override { inner_->set_output_sample_rate(rate); }
  void set_volume_target(float linear) override { inner_->set_volume_target(linear); }
  /// A block that gave up on the lock leaves `trying_` set; the next block starts afresh.
  void block_done() { trying_ = false; }
  double worst_wait_us = 0.0;

 private:
  std::shared_ptr<audio::VoiceManagerLink> inner_;
  bool trying_ = false;
  Clock::time_point first_try_{};
};

const Loaded& instrument_library(const Instrument& ins) {
  static std::map<std::string, Loaded> loaded;
  auto it = loaded.find(ins.name);
  if (it == loaded.end()) it = loaded.emplace(ins.name, load_instrument(ins)).first;
  return it->second;
}

// Real-time priority for the paced audio thread when the system grants it (as an audio device's
// thread has); without it the figures include the scheduler's wake-up delays.
bool make_real_time() {
  sched_param p{};
  p.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 10);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
}

// Pins the calling thread to the `cpu_from_end`-th allowed processor counted from the last;
// returns that processor, or -1 when the thread stays unpinned.
int pin_to(int cpu_from_end) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return -1;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) return -1;
  const int cpu = cpus[cpus.size() - 1 - static_cast<std::size_t>(cpu_from_end) % cpus.size()];
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 ? cpu : -1;
}

// Pins the benchmark's own thread for one row (`pin_to`) and gives its processors back at the end,
// since the threads of later rows inherit them.
class PinnedForRow {
 public:
  explicit PinnedForRow(int cpu_from_end) {
    CPU_ZERO(&own_);
    had_ = pthread_getaffinity_np(pthread_self(), sizeof own_, &own_) == 0;
    pin_to(cpu_from_end);
  }
  ~PinnedForRow() {
    if (had_) pthread_setaffinity_np(pthread_self(), sizeof own_, &own_);
  }
  PinnedForRow(const PinnedForRow&) = delete;
  PinnedForRow& operator=(const PinnedForRow&) = delete;

 private:
  cpu_set_t own_;
  bool had_ = false;
};

// The instrument's samples, or null with the row skipped when the factory content is missing.
const Loaded* library_or_skip(benchmark::State& state, const Instrument& ins) {
  const Loaded& lib = instrument_library(ins);
  if (!lib.ok) {
    state.SkipWithError(("factory content missing under " + (kLibrary / ins.folder).string()).c_str());
    return nullptr;
  }
  cpu_info();
  return &lib;
}

// Median, 99th percentile and largest of `v` (reorders it).
struct Spread {
  double median = 0.0, p99 = 0.0, most = 0.0;
};
Spread spread_of(std::vector<double>& v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.most = v.back();
  return s;
}

struct Holds {
  std::atomic<std::int64_t> release_ns{0}, press_ns{0}, section_ns{0};
  std::atomic<std::int64_t> release_cpu_ns{0}, press_cpu_ns{0};
  std::atomic<std::uint64_t> changes{0};
  std::mutex mutex;
  std::vector<double> release_cpu_us, press_cpu_us, release_us, press_us;
  // Sections of the lock per call and their sum: a chord takes the lock a few notes at a time.
  std::vector<double> release_sections, press_sections, release_total_us, press_total_us;
  // Whole chord-release calls, key-up to return: the off-lock level measurement and both lock
  // sections, i.e. how long after the key-up the release is under way.
  std::vector<double> release_call_us;
  // Every section of the lock in processor time, and the fixed work timed beside them.
  std::vector<double> section_cpu_us;
  std::array<std::vector<double>, kWorkLengths> work_cpu_us;
  void add(std::vector<double>& to, double v) {
    std::lock_guard lock(mutex);
    to.push_back(v);
  }
  void raise(std::atomic<std::int64_t>& slot, std::int64_t v) {
    std::int64_t cur = slot.load();
    while (v > cur && !slot.compare_exchange_weak(cur, v)) {
    }
  }
};

// The machine's own pauses, to set beside the lock's sections: a fixed piece of work as long as a
// section's budget, timed in the thread's processor time as a write guard times its hold. On a
// virtual machine the host stops a processor for tens of microseconds at a time without the guest
// seeing it, and a section or a piece of work it falls into is that much longer in either clock.
std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
volatile std::uint64_t g_work_sink = 0;
std::int64_t timed_work(std::uint64_t iterations) {
  const std::int64_t t0 = thread_cpu_ns();
  std::uint64_t x = 88172645463325252ull + g_work_sink;
  for (std::uint64_t i = 0; i < iterations; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  g_work_sink = x;
  return thread_cpu_ns() - t0;
}
// The iterations whose quickest of 300 timings takes `target`.
std::uint64_t work_for(std::chrono::nanoseconds target) {
  std::uint64_t it = 1000;
  for (int round = 0; round < 5; ++round) {
    std::int64_t quickest = INT64_MAX;
    for (int i = 0; i < 300; ++i) quickest = std::min(quickest, timed_work(it));
    it = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(it) * static_cast<double>(target.count()) /
                                                               static_cast<double>(std::max<std::int64_t>(quickest, 1))));
  }
  return it;
}
// The fixed work comes in three lengths around a section's: the budget, twice it and four times.
std::chrono::nanoseconds work_length(std::size_t k) { return vmgr::kSectionBudget * (1 << k); }
const std::array<std::uint64_t, kWorkLengths>& work_iterations() {
  static const std::array<std::uint64_t, kWorkLengths> n = [] {
    std::array<std::uint64_t, kWorkLengths> a{};
    for (std::size_t k = 0; k < kWorkLengths; ++k) a[k] = work_for(work_length(k));
    return a;
  }();
  return n;
}

// Median, 99th and 99.9th percentiles, largest, and the share over `limit` of `v` (reorders it).
struct Tail {
  std::size_t n = 0;
  double median = 0.0, p99 = 0.0, p999 = 0.0, most = 0.0, over = 0.0;
};
Tail tail_of(std::vector<double>& v, double limit) {
  Tail t;
  t.n = v.size();
  if (v.empty()) return t;
  std::sort(v.begin(), v.end());
  t.median = v[v.size() / 2];
  t.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  t.p999 = v[std::min(v.size() - 1, v.size() * 999 / 1000)];
  t.most = v.back();
  t.over = static_cast<double>(v.end() - std::upper_bound(v.begin(), v.end(), limit)) / static_cast<double>(v.size());
  return t;
}

/// A voice engine playing the instrument, its link to the audio callback and the effect host, at the
/// benchmark's rate.
struct EngineParts {
  vmgr::VoiceManagerHandle shared;
  std::shared_ptr<audio::VoiceManagerLink> inner;
  std::shared_ptr<velmora::fx::FxShared> fxs;
};
EngineParts engine_parts(const Loaded& lib) {
  EngineParts p;
  p.shared = vmgr::make_voice_manager(true);
  {
    auto vm = p.shared->write();
    vm->sample_source = lib.source;
    vm->current_tone = lib.tone;
  }
  p.inner = std::make_shared<audio::VoiceManagerLink>(p.shared);
  p.inner->set_output_sample_rate(kRate);
  p.fxs = std::make_shared<velmora::fx::FxShared>(audio::kMaxBlockFrames);
  velmora::fx::chain_set_sample_rate(*p.fxs->chain, static_cast<float>(kRate), audio::kMaxBlockFrames);
  return p;
}

void BM_ChordRelease(benchmark::State& state) {
  const Instrument& ins = kInstruments[state.range(0)];
  const auto frames = static_cast<std::size_t>(state.range(1));
  const auto pace = std::chrono::milliseconds(state.range(2));
  // A spinning paced thread: the device's wake-up taken out, as a processor left to the audio
  // thread alone would have it.
  const bool spins = state.range(3) != 0;
  const Loaded* found = library_or_skip(state, ins);
  if (!found) return;
  const Loaded& lib = *found;

  for (auto _ : state) {
    auto [shared, inner, fxs] = engine_parts(lib);
    auto link = std::make_shared<TimedLink>(inner);
    auto st = std::make_unique<audio::CallbackState>(audio::make_callback_state(kRate, audio::make_tap_channel(), link, fxs));
    velmora::free_chords::VoiceManagerEngine engine(shared, {});

    const double period = static_cast<double>(frames) / kRate;
    const auto block_period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * period));
    std::vector<float> buf(2 * frames);
    BlockTimes times;
    velmora::bench::LateSplit split;
    std::size_t blocks = 0, late = 0, late_own = 0;
    std::atomic<bool> real_time{false};
    std::atomic<int> audio_cpu{-1};
    std::atomic<bool> started{false};
    const std::uint64_t misses_before = audio::voice_lock_misses().load();
    std::atomic<bool> stop{false};
    Holds holds;
    vmgr::time_write_holds(true);
    const vmgr::SteppedCounts stepped_before = vmgr::stepped_counts();

    std::thread audio_thread([&] {
      audio_cpu = pin_to(0);
      real_time = make_real_time();
      // As a stream thread of the program does before its first callback.
      velmora::platform::audio_device::prefault_current_thread_stack();
      started = true;
      const velmora::bench::ThreadProbe probe;
      auto next = Clock::now();
      velmora::bench::ThreadCounters after = probe.read();
      while (!stop.load(std::memory_order_relaxed)) {
        if (spins)
          velmora::bench::spin_until_abs(next);
        else
          velmora::bench::sleep_until_abs(next);
        const auto woke = Clock::now();
        const velmora::bench::ThreadCounters before = probe.read();
        const std::int64_t wake_run_delay = before.run_delay_ns - after.run_delay_ns;
        const auto deadline = next + block_period;
        const std::uint64_t misses = audio::voice_lock_misses().load(std::memory_order_relaxed);
        const auto t0 = Clock::now();
        audio::audio_output_callback(*st, buf.data(), buf.size(), 2);
        const auto t1 = Clock::now();
        after = probe.read(false);
        link->block_done();
        const auto done = Clock::now();
        velmora::bench::PacedBlock b;
        b.period_s = period;
        b.wake_late_s = std::max(0.0, std::chrono::duration<double>(woke - next).count());
        b.wake_run_delay_ns = wake_run_delay;
        b.wall_s = std::chrono::duration<double>(t1 - t0).count();
        b.inside = after - before;
        b.finished_late = done > deadline;
        b.lock_missed = audio::voice_lock_misses().load(std::memory_order_relaxed) != misses;
        times.add(b.wall_s, static_cast<double>(b.inside.cpu_ns) * 1e-9, b.inside.involuntary_switches);
        split.add(b);
        ++blocks;
        if (b.finished_late) {
          ++late;
          // Late by the callback's own doing: it started on time and ran without interruption.
          if (b.wake_late_s <= 50e-6 && !times.last_preempted()) ++late_own;
        }
        next += block_period;
        if (next < done) next = done;  // a late block does not make the next ones run back to back
      }
    });
    while (!started.load()) std::this_thread::yield();
    const velmora::bench::StealTime steal_before = velmora::bench::read_steal(audio_cpu.load());
    std::vector<std::thread> players;
    (void)work_iterations();
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    for (int p = 0; p < kPlayers; ++p) {
      players.emplace_back([&, p] {
        pin_to(1 + p);
        std::vector<std::uint8_t> held;
        std::vector<double> sections;
        std::array<std::vector<double>, kWorkLengths> work;
        sections.reserve(40000);
        for (auto& w : work) w.reserve(40000);
        std::size_t worked = 0;
        const auto keep_sections = [&sections](const vmgr::WriteHolds& h) {
          for (std::size_t i = 0; i < std::min<std::size_t>(h.count, vmgr::WriteHolds::kKept); ++i)
            sections.push_back(static_cast<double>(h.cpu_ns[i]) / 1e3);
        };
        auto at = start + pace * p / kPlayers;
        for (std::size_t k = 0; Clock::now() < start + kRunFor; ++k, at += pace) {
          std::this_thread::sleep_until(at);
          (void)vmgr::take_write_holds();
          if (!held.empty()) {
            const auto off_at = Clock::now();
            engine.press_off(held, true);
            holds.add(holds.release_call_us, std::chrono::duration<double, std::micro>(Clock::now() - off_at).count());
            const auto h = vmgr::take_write_holds();
            holds.raise(holds.release_ns, h.longest_ns);
            holds.raise(holds.release_cpu_ns, h.longest_cpu_ns);
            holds.add(holds.release_cpu_us, static_cast<double>(h.longest_cpu_ns) / 1e3);
            holds.add(holds.release_us, static_cast<double>(h.longest_ns) / 1e3);
            holds.add(holds.release_sections, static_cast<double>(h.count));
            holds.add(holds.release_total_us, static_cast<double>(h.total_ns) / 1e3);
            holds.raise(holds.section_ns, h.longest_ns);
            keep_sections(h);
          }
          held = chord(p, k + static_cast<std::size_t>(p) * 3, ins);
          std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
          for (auto n : held) pairs.emplace_back(n, kVelocity);
          engine.press_on(pairs, {}, false);
          const auto h = vmgr::take_write_holds();
          holds.raise(holds.press_ns, h.longest_ns);
          holds.raise(holds.press_cpu_ns, h.longest_cpu_ns);
          holds.add(holds.press_cpu_us, static_cast<double>(h.longest_cpu_ns) / 1e3);
          holds.add(holds.press_us, static_cast<double>(h.longest_ns) / 1e3);
          holds.add(holds.press_sections, static_cast<double>(h.count));
          holds.add(holds.press_total_us, static_cast<double>(h.total_ns) / 1e3);
          holds.raise(holds.section_ns, h.longest_ns);
          keep_sections(h);
          holds.changes.fetch_add(1);
          // As many pieces of the fixed work as the change took sections, outside the lock, of
          // each length in turn.
          for (; worked < sections.size(); ++worked) {
            const std::size_t length = worked % kWorkLengths;
            work[length].push_back(static_cast<double>(timed_work(work_iterations()[length])) / 1e3);
          }
        }
        engine.press_off(held, false);
        std::lock_guard lock(holds.mutex);
        holds.section_cpu_us.insert(holds.section_cpu_us.end(), sections.begin(), sections.end());
        for (std::size_t k = 0; k < kWorkLengths; ++k)
          holds.work_cpu_us[k].insert(holds.work_cpu_us[k].end(), work[k].begin(), work[k].end());
      });
    }
    for (auto& t : players) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    audio_thread.join();
    vmgr::time_write_holds(false);
    const vmgr::SteppedCounts stepped_after = vmgr::stepped_counts();
    const velmora::bench::StealTime steal_after = velmora::bench::read_steal(audio_cpu.load());

    times.report(state, period);
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["late"] = static_cast<double>(late);
    state.counters["late_own"] = static_cast<double>(late_own);
    const double steal_cpu_ms = steal_after.cpu_ms - steal_before.cpu_ms;
    const double steal_all_ms = steal_after.all_ms - steal_before.all_ms;
    {
      using velmora::bench::LateCause;
      state.counters["late_own_cpu"] = static_cast<double>(split.count(LateCause::OwnCpu));
      state.counters["late_woke"] = static_cast<double>(split.count(LateCause::WokeLate));
      state.counters["late_woke_runq"] = static_cast<double>(split.count(LateCause::WokeLateRunQueue));
      state.counters["late_faults"] = static_cast<double>(split.count(LateCause::Faults));
      state.counters["late_blocked"] = static_cast<double>(split.count(LateCause::Voluntary));
      state.counters["late_preempted"] = static_cast<double>(split.count(LateCause::RunQueue));
      state.counters["late_machine"] = static_cast<double>(split.count(LateCause::MachineTookCore));
      state.counters["late_other"] = static_cast<double>(split.count(LateCause::Other));
      state.counters["late_lock_missed"] = static_cast<double>(split.late_lock_missed);
      state.counters["cb_minor_faults"] = static_cast<double>(split.minor_faults);
      state.counters["cb_major_faults"] = static_cast<double>(split.major_faults);
      state.counters["cb_voluntary_switches"] = static_cast<double>(split.voluntary_switches);
      state.counters["worst_wake_late_us"] = 1e6 * split.worst_wake_late_s;
      state.counters["steal_cpu_ms"] = steal_cpu_ms;
      state.counters["steal_all_ms"] = steal_all_ms;
    }
    state.counters["real_time"] = real_time ? 1.0 : 0.0;
    state.counters["lock_misses"] = static_cast<double>(audio::voice_lock_misses().load() - misses_before);
    state.counters["worst_lock_wait_us"] = link->worst_wait_us;
    state.counters["chord_changes"] = static_cast<double>(holds.changes.load());
    state.counters["hold_release_us"] = static_cast<double>(holds.release_ns.load()) / 1e3;
    state.counters["hold_press_us"] = static_cast<double>(holds.press_ns.load()) / 1e3;
    state.counters["hold_worst_us"] = static_cast<double>(holds.section_ns.load()) / 1e3;
    state.counters["hold_release_cpu_us"] = static_cast<double>(holds.release_cpu_ns.load()) / 1e3;
    state.counters["hold_press_cpu_us"] = static_cast<double>(holds.press_cpu_ns.load()) / 1e3;
    state.counters["releases"] = static_cast<double>(lib.releases);
    const Spread rel_cpu = spread_of(holds.release_cpu_us), press_cpu = spread_of(holds.press_cpu_us);
    const Spread rel_wall = spread_of(holds.release_us), press_wall = spread_of(holds.press_us);
    const Spread rel_call = spread_of(holds.release_call_us);
    state.counters["release_call_median_us"] = rel_call.median;
    state.counters["release_call_most_us"] = rel_call.most;
    state.counters["hold_release_median_us"] = rel_wall.median;
    state.counters["hold_release_p99_us"] = rel_wall.p99;
    state.counters["hold_release_cpu_median_us"] = rel_cpu.median;
    state.counters["hold_release_cpu_p99_us"] = rel_cpu.p99;
    state.counters["hold_press_median_us"] = press_wall.median;
    state.counters["hold_press_cpu_median_us"] = press_cpu.median;
    state.counters["hold_press_cpu_p99_us"] = press_cpu.p99;
    std::printf("%s %zu frames, chords every %lld ms%s: %zu blocks, %zu late (%zu by the callback itself), worst "
                "callback %.1f %% of the block (%.1f %% in CPU time), %llu without the lock; longest hold of the "
                "lock: chord release %.1f us (%.1f us CPU), chord press %.1f us (%.1f us CPU) [%s%s]\n",
                ins.name, frames, static_cast<long long>(pace.count()), spins ? ", the audio thread spinning to each deadline" : "",
                blocks, late, late_own,
                100.0 * state.counters["worst_share"].value, 100.0 * state.counters["cpu_worst_share"].value,
                static_cast<unsigned long long>(state.counters["lock_misses"].value), state.counters["hold_release_us"].value,
                state.counters["hold_release_cpu_us"].value, state.counters["hold_press_us"].value,
                state.counters["hold_press_cpu_us"].value, cpu_info().model.c_str(),
                real_time ? ", real-time priority" : ", normal priority");
    using velmora::bench::LateCause;
    std::printf("  late blocks by cause: %zu own CPU over the block, %zu woke late (%zu of them waiting on the run "
                "queue), off CPU inside the callback: %zu with page faults, %zu blocked, %zu preempted, %zu machine "
                "took the core; %zu other; %zu of the late blocks without the lock. Inside the callback over all "
                "blocks: %ld minor + %ld major faults (in %zu blocks), %ld voluntary switches (in %zu blocks); latest "
                "wake-up %.1f us; steal over the row %.0f ms on cpu%d, %.0f ms on all cpus\n",
                split.count(LateCause::OwnCpu), split.count(LateCause::WokeLate) + split.count(LateCause::WokeLateRunQueue),
                split.count(LateCause::WokeLateRunQueue), split.count(LateCause::Faults),
                split.count(LateCause::Voluntary), split.count(LateCause::RunQueue),
                split.count(LateCause::MachineTookCore), split.count(LateCause::Other), split.late_lock_missed,
                split.minor_faults, split.major_faults, split.blocks_with_faults, split.voluntary_switches,
                split.blocks_blocked, 1e6 * split.worst_wake_late_s, steal_cpu_ms, audio_cpu.load(), steal_all_ms);
    std::printf("  hold per chord release median %.1f / p99 %.1f / most %.1f us (CPU %.1f / %.1f / %.1f); per chord "
                "press median %.1f / p99 %.1f / most %.1f us (CPU %.1f / %.1f / %.1f); whole chord-release call "
                "(measuring off the lock included) median %.1f / p99 %.1f / most %.1f us\n",
                rel_wall.median, rel_wall.p99, rel_wall.most, rel_cpu.median, rel_cpu.p99, rel_cpu.most, press_wall.median,
                press_wall.p99, press_wall.most, press_cpu.median, press_cpu.p99, press_cpu.most, rel_call.median,
                rel_call.p99, rel_call.most);
    const Spread rel_n = spread_of(holds.release_sections), press_n = spread_of(holds.press_sections);
    const Spread rel_sum = spread_of(holds.release_total_us), press_sum = spread_of(holds.press_total_us);
    std::printf("  sections of the lock per chord release median %.0f / most %.0f, held in all median %.1f / most %.1f us; "
                "per chord press median %.0f / most %.0f, held in all median %.1f / most %.1f us; %llu of %llu chord "
                "presses and releases had a block rendered between their first and last note\n",
                rel_n.median, rel_n.most, rel_sum.median, rel_sum.most, press_n.median, press_n.most, press_sum.median,
                press_sum.most, static_cast<unsigned long long>(stepped_after.split - stepped_before.split),
                static_cast<unsigned long long>(stepped_after.run - stepped_before.run));
    constexpr double kGoalUs = 50.0;
    const Tail sec = tail_of(holds.section_cpu_us, kGoalUs);
    state.counters["section_cpu_median_us"] = sec.median;
    state.counters["section_cpu_p999_us"] = sec.p999;
    state.counters["section_over_50us_share"] = sec.over;
    std::printf("  every section of the lock, CPU: %zu, median %.1f / p99 %.1f / p99.9 %.1f / most %.1f us, %.2f %% over "
                "%.0f us\n",
                sec.n, sec.median, sec.p99, sec.p999, sec.most, 100.0 * sec.over, kGoalUs);
    for (std::size_t k = 0; k < kWorkLengths; ++k) {
      const Tail work = tail_of(holds.work_cpu_us[k], kGoalUs);
      const long long us = std::chrono::duration_cast<std::chrono::microseconds>(work_length(k)).count();
      state.counters["work" + std::to_string(us) + "_cpu_p999_us"] = work.p999;
      state.counters["work" + std::to_string(us) + "_over_50us_share"] = work.over;
      std::printf("  the machine alone, a fixed %lld us of work timed the same way on the same threads between the "
                  "changes: %zu, median %.1f / p99 %.1f / p99.9 %.1f / most %.1f us, %.2f %% over %.0f us\n",
                  us, work.n, work.median, work.p99, work.p999, work.most, 100.0 * work.over, kGoalUs);
    }
  }
}

// Every note of the instrument held for 300 ms and released on its own, while a paced callback
// renders in 64-frame blocks: the longest hold of the lock by one note-off (the release and its
// measured hand-over), in wall-clock time.
void BM_SingleNoteOffHold(benchmark::State& state) {
  const Instrument& ins = kInstruments[state.range(0)];
  const Loaded* found = library_or_skip(state, ins);
  if (!found) return;
  const Loaded& lib = *found;
  for (auto _ : state) {
    auto [shared, inner, fxs] = engine_parts(lib);
    auto st = std::make_unique<audio::CallbackState>(audio::make_callback_state(kRate, audio::make_tap_channel(), inner, fxs));
    velmora::free_chords::VoiceManagerEngine engine(shared, {});
    std::atomic<bool> stop{false};
    std::thread audio_thread([&] {
      pin_to(0);
      make_real_time();
      velmora::platform::audio_device::prefault_current_thread_stack();
      std::vector<float> buf(2 * 64);
      const auto block = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * 64.0 / kRate));
      auto next = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        velmora::bench::sleep_until_abs(next);
        audio::audio_output_callback(*st, buf.data(), buf.size(), 2);
        next += block;
      }
    });
    // The benchmark's own thread plays the notes here.
    const PinnedForRow pinned(1);
    vmgr::time_write_holds(true);
    std::int64_t worst = 0, worst_cpu = 0;
    int worst_note = 0;
    for (int n = ins.low; n <= ins.high; ++n) {
      const auto note = static_cast<std::uint8_t>(n);
      engine.press_on({{note, kVelocity}}, {}, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      (void)vmgr::take_write_holds();
      engine.press_off({note}, false);
      const auto h = vmgr::take_write_holds();
      worst_cpu = std::max(worst_cpu, h.longest_cpu_ns);
      if (h.longest_ns > worst) {
        worst = h.longest_ns;
        worst_note = n;
      }
    }
    vmgr::time_write_holds(false);
    stop = true;
    audio_thread.join();
    state.counters["hold_note_off_us"] = static_cast<double>(worst) / 1e3;
    state.counters["hold_note_off_cpu_us"] = static_cast<double>(worst_cpu) / 1e3;
    state.counters["at_note"] = worst_note;
    std::printf("%s: longest hold of the lock by one note-off %.1f us (note %d), %.1f us in CPU time [%s]\n", ins.name,
                static_cast<double>(worst) / 1e3, worst_note, static_cast<double>(worst_cpu) / 1e3,
                cpu_info().model.c_str());
  }
}

// The paced audio thread of the rows above with no callback to run, for as long as one row: how
// often and how late this machine wakes it by itself. A block counts as late when the thread
// woke after the block's deadline, which no callback could have made up.
void BM_PacedWakeAlone(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  cpu_info();
  for (auto _ : state) {
    const double period = static_cast<double>(frames) / kRate;
    const auto block_period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * period));
    std::vector<double> wake_late_us;
    wake_late_us.resize(static_cast<std::size_t>(1.5 * std::chrono::duration<double>(kRunFor).count() / period));
    std::size_t blocks = 0, late = 0, over_100us = 0, on_run_queue = 0;
    int cpu = -1;
    bool real_time = false;
    velmora::bench::StealTime steal_before, steal_after;
    std::thread paced([&] {
      cpu = pin_to(0);
      real_time = make_real_time();
      velmora::platform::audio_device::prefault_current_thread_stack();
      const velmora::bench::ThreadProbe probe;
      steal_before = velmora::bench::read_steal(cpu);
      velmora::bench::ThreadCounters last = probe.read();
      auto next = Clock::now();
      const auto end = next + kRunFor;
      while (next < end) {
        velmora::bench::sleep_until_abs(next);
        const auto woke = Clock::now();
        const velmora::bench::ThreadCounters now = probe.read();
        const double late_s = std::max(0.0, std::chrono::duration<double>(woke - next).count());
        if (blocks < wake_late_us.size()) wake_late_us[blocks] = 1e6 * late_s;
        ++blocks;
        if (late_s > period) ++late;
        if (late_s > 100e-6) {
          ++over_100us;
          if (static_cast<double>(now.run_delay_ns - last.run_delay_ns) * 1e-9 >= 0.5 * late_s) ++on_run_queue;
        }
        last = now;
        next += block_period;
        if (next < woke) next = woke;
      }
      steal_after = velmora::bench::read_steal(cpu);
    });
    paced.join();
    wake_late_us.resize(std::min(blocks, wake_late_us.size()));
    const Spread wake = spread_of(wake_late_us);
    const std::size_t n = wake_late_us.size();
    const double p999 = n == 0 ? 0.0 : wake_late_us[std::min(n - 1, n * 999 / 1000)];
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["late"] = static_cast<double>(late);
    state.counters["wake_over_100us"] = static_cast<double>(over_100us);
    state.counters["wake_median_us"] = wake.median;
    state.counters["wake_p999_us"] = p999;
    state.counters["wake_most_us"] = wake.most;
    state.counters["steal_cpu_ms"] = steal_after.cpu_ms - steal_before.cpu_ms;
    state.counters["steal_all_ms"] = steal_after.all_ms - steal_before.all_ms;
    std::printf("paced thread alone %zu frames: %zu blocks, %zu late (woke after the deadline); wake-up median %.1f / "
                "p99.9 %.1f / most %.1f us, %zu later than 100 us (%zu of them waiting on the run queue); steal over "
                "the row %.0f ms on cpu%d, %.0f ms on all cpus [%s%s]\n",
                frames, blocks, late, wake.median, p999, wake.most, over_100us, on_run_queue,
                steal_after.cpu_ms - steal_before.cpu_ms, cpu, steal_after.all_ms - steal_before.all_ms,
                cpu_info().model.c_str(), real_time ? ", real-time priority" : ", normal priority");
  }
}

// The lock's sections without the machine's pauses. The same chord changes are played five times
// over from the same start, on a manual clock, with the callback rendering the same blocks between
// them on a thread of its own (so the voices come to the players' processors from another one's
// caches, as from the audio thread) and the players' pace kept in sleeps. The free-chord engine's
// presses and releases run as their steps a note a section, so every run takes the same sections
// in the same order; a section's own work is the least of its five timings, since a pause of the
// host lands in one run and not in the others. A section of the real budget runs its steps until
// the budget has passed, so its own work is at most the budget and one such section more.
void BM_ChordOwnHolds(benchmark::State& state) {
  const Instrument& ins = kInstruments[state.range(0)];
  const Loaded* found = library_or_skip(state, ins);
  if (!found) return;
  const Loaded& lib = *found;
  constexpr int kRuns = 5;
  constexpr std::size_t kChanges = 120;  // per player
  constexpr std::size_t kFrames = 64;
  constexpr std::size_t kBlocksBetween = 6;  // 8 ms at 64 frames: three players changing every 25 ms
  constexpr std::uint8_t kGroup = 0;         // the free-chord engine's press group
  for (auto _ : state) {
    // runs[r][op] = the sections of chord operation `op` in run `r`, in processor time.
    std::vector<std::vector<std::vector<double>>> runs(kRuns);
    std::vector<std::string> what;  // what each operation was
    const PinnedForRow pinned(1);
    for (int r = 0; r < kRuns; ++r) {
      auto [shared, inner, fxs] = engine_parts(lib);
      velmora::core::ManualClock clock;
      {
        auto vm = shared->write();
        vm->clock = &clock;
      }
      auto st = std::make_unique<audio::CallbackState>(audio::make_callback_state(kRate, audio::make_tap_channel(), inner, fxs));
      // The callback's thread renders `blocks` blocks whenever asked, and the players wait for it.
      std::mutex m;
      std::condition_variable cv;
      std::size_t asked = 0, rendered = 0;
      bool stop = false;
      std::thread audio_thread([&] {
        pin_to(0);
        velmora::platform::audio_device::prefault_current_thread_stack();
        std::vector<float> buf(2 * kFrames);
        std::unique_lock lock(m);
        for (;;) {
          cv.wait(lock, [&] { return stop || rendered < asked; });
          if (rendered >= asked) return;
          lock.unlock();
          audio::audio_output_callback(*st, buf.data(), buf.size(), 2);
          clock.advance(std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * kFrames / kRate)));
          lock.lock();
          ++rendered;
          cv.notify_all();
        }
      });
      const auto render = [&](std::size_t blocks) {
        std::unique_lock lock(m);
        asked += blocks;
        cv.notify_all();
        cv.wait(lock, [&] { return rendered >= asked; });
      };
      vmgr::time_write_holds(true);
      const auto sections = [&](const std::string& label) {
        const vmgr::WriteHolds h = vmgr::take_write_holds();
        std::vector<double> v;
        for (std::size_t i = 0; i < std::min<std::size_t>(h.count, vmgr::WriteHolds::kKept); ++i)
          v.push_back(static_cast<double>(h.cpu_ns[i]) / 1e3);
        runs[r].push_back(std::move(v));
        if (r == 0) what.push_back(label);
      };
      std::array<std::vector<std::uint8_t>, kPlayers> held;
      for (std::size_t k = 0; k < kChanges; ++k) {
        for (int p = 0; p < kPlayers; ++p) {
          auto& notes = held[static_cast<std::size_t>(p)];
          (void)vmgr::take_write_holds();
          if (!notes.empty()) {
            std::vector<vmgr::LevelWant> wants;
            for (std::uint8_t n : notes) wants.push_back(vmgr::LevelWant{n, kGroup, false, true});
            vmgr::SteppedOp off;
            off.steps = notes.size();
            off.budget = std::chrono::nanoseconds{0};
            off.step = [&](vmgr::VoiceManager& vm, std::size_t i) { vmgr::note_off(vm, notes[i], true, true, kGroup, std::nullopt); };
            vmgr::with_measured_levels_in_steps(*shared, wants, off);
            sections("release of player " + std::to_string(p) + "'s chord " + std::to_string(k - 1));
          }
          notes = chord(p, k + static_cast<std::size_t>(p) * 3, ins);
          std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
          std::vector<vmgr::LevelWant> wants;
          for (auto n : notes) {
            pairs.emplace_back(n, kVelocity);
            wants.push_back(vmgr::LevelWant{n, kGroup, true, false});
          }
          vmgr::SteppedOp press = vmgr::press_steps(pairs, kGroup, {}, false);
          press.budget = std::chrono::nanoseconds{0};
          vmgr::with_measured_levels_in_steps(*shared, wants, press);
          sections("press of player " + std::to_string(p) + "'s chord " + std::to_string(k));
          render(kBlocksBetween);
          std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
      }
      vmgr::time_write_holds(false);
      {
        std::lock_guard lock(m);
        stop = true;
      }
      cv.notify_all();
      audio_thread.join();
    }
    // A section's own work: the least of its timings. Operations whose runs took different
    // sections are not paired (and counted).
    std::vector<double> own, spread;
    std::size_t unpaired = 0;
    double longest = 0.0;
    std::string longest_what;
    for (std::size_t op = 0; op < what.size(); ++op) {
      bool same = true;
      for (int r = 1; r < kRuns; ++r) same = same && runs[r].size() == what.size() && runs[r][op].size() == runs[0][op].size();
      if (!same) {
        ++unpaired;
        continue;
      }
      for (std::size_t i = 0; i < runs[0][op].size(); ++i) {
        double least = runs[0][op][i], most = least;
        for (int r = 1; r < kRuns; ++r) {
          least = std::min(least, runs[r][op][i]);
          most = std::max(most, runs[r][op][i]);
        }
        own.push_back(least);
        spread.push_back(most);
        if (least > longest) {
          longest = least;
          longest_what = what[op] + ", section " + std::to_string(i + 1) + " of " + std::to_string(runs[0][op].size());
        }
      }
    }
    constexpr double kGoalUs = 50.0;
    const Tail t = tail_of(own, kGoalUs), raw = tail_of(spread, kGoalUs);
    const double budget_us = static_cast<double>(vmgr::kSectionBudget.count()) / 1e3;
    state.counters["own_section_median_us"] = t.median;
    state.counters["own_section_p999_us"] = t.p999;
    state.counters["own_section_most_us"] = t.most;
    state.counters["own_section_bound_us"] = budget_us + t.most;
    state.counters["unpaired_ops"] = static_cast<double>(unpaired);
    std::printf("%s, own work of the lock's sections (least of %d runs of the same %zu chord releases and presses, "
                "a note a section): %zu sections, median %.1f / p99 %.1f / p99.9 %.1f / most %.1f us (%s); a section of the "
                "%.0f us budget holds at most %.1f us of its own (goal 50 us); the slowest of the %d runs: p99 %.1f / "
                "most %.1f us; %zu operations not paired [%s]\n",
                ins.name, kRuns, what.size(), t.n, t.median, t.p99, t.p999, t.most, longest_what.c_str(), budget_us,
                budget_us + t.most, kRuns, raw.p99, raw.most, unpaired, cpu_info().model.c_str());
  }
}

void rows(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < 2; ++i) {
    for (int frames : {32, 64, 128})
      for (int pace : {100, 25}) b->Args({i, frames, pace, 0});
    // The smallest blocks once more with the audio thread spinning instead of sleeping.
    for (int pace : {100, 25}) b->Args({i, 32, pace, 1});
  }
}

BENCHMARK(BM_ChordRelease)->Apply(rows)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChordOwnHolds)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleNoteOffHold)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedWakeAlone)->Arg(32)->Arg(64)->Arg(128)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
