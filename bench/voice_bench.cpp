// Sample-voice rendering cost of the voice engine against FluidSynth, side by side in one run.
//
// Set-up renders an 88-note, 3-layer piano (velocities 40, 80 and 120) from the Debian General
// MIDI SoundFont with FluidSynth into WAV files cached next to this program
// ("voice_bench_cache/"); later runs read the cache. Both engines then play the same chord
// sequence at 48 kHz in blocks of 128 frames with 64 voices: the voice engine on the rendered
// notes with loops and release tails, FluidSynth on the SoundFont itself with a polyphony of 64.
// Timed with the thread's CPU clock and with the processor's time-stamp counter (rdtsc, which
// ticks at the nominal clock and also counts time the thread was preempted on a busy machine).
// Reported: the processor model, share of one core, nanoseconds and cycles per voice-sample,
// voices per core, and the ratio of the voice engine's voices per core to FluidSynth's.
#include <benchmark/benchmark.h>
#include <time.h>
#include <x86intrin.h>
#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace vmgr = velmora::voice_manager;
using velmora::sample_loader::loading::DecodedSample;
using velmora::sample_loader::loading::SampleData;

constexpr int kRate = 48000;
constexpr int kBlock = 128;
constexpr int kVoices = 64;
constexpr std::array<int, 3> kVelocities{40, 80, 120};
constexpr double kNoteSeconds = 2.0;
constexpr const char* kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

fs::path cache_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : exe.parent_path()) / "voice_bench_cache";
}

// ---- a minimal float WAV writer and reader for the cache ----

void put_u32(std::ofstream& f, std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::ofstream& f, std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

bool write_wav(const fs::path& path, const std::vector<float>& interleaved) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary);
    const auto bytes = static_cast<std::uint32_t>(interleaved.size() * 4);
    f.write("RIFF", 4);
    put_u32(f, 36 + bytes);
    f.write("WAVEfmt ", 8);
    put_u32(f, 16);
    put_u16(f, 3);  // IEEE float
    put_u16(f, 2);
    put_u32(f, kRate);
    put_u32(f, kRate * 8);
    put_u16(f, 8);
    put_u16(f, 32);
    f.write("data", 4);
    put_u32(f, bytes);
    f.write(reinterpret_cast<const char*>(interleaved.data()), bytes);
    if (!f) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

bool read_wav(const fs::path& path, std::vector<float>& interleaved) {
  std::ifstream f(path, std::ios::binary);
  char header[44];
  if (!f.read(header, 44) || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 36, "data", 4) != 0) {
    return false;
  }
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, header + 40, 4);
  if (bytes > 64u * 1024 * 1024) return false;
  interleaved.resize(bytes / 4);
  return static_cast<bool>(f.read(reinterpret_cast<char*>(interleaved.data()), bytes));
}

struct Fluid {
  fluid_settings_t* settings = nullptr;
  fluid_synth_t* synth = nullptr;
  explicit Fluid(int polyphony) {
    // Voice stealing at the polyphony limit is expected here; keep its warnings off the output.
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", kRate);
    fluid_settings_setint(settings, "synth.polyphony", polyphony);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_settings_setint(settings, "synth.cpu-cores", 1);
    synth = new_fluid_synth(settings);
    if (fluid_synth_sfload(synth, kSoundFont, 1) == FLUID_FAILED) {
      std::fprintf(stderr, "voice_bench: cannot load %s\n", kSoundFont);
      std::exit(1);
    }
    fluid_synth_program_change(synth, 0, 0);
  }
  ~Fluid() {
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
  }
};

/// The 264 notes of the instrument: rendered once, then read from the cache.
struct Instrument {
  std::map<std::pair<int, int>, std::shared_ptr<DecodedSample>> notes;  // (note, layer)
};

const Instrument& instrument() {
  static const Instrument inst = [] {
    Instrument out;
    const fs::path dir = cache_dir();
    fs::create_directories(dir);
    std::unique_ptr<Fluid> fluid;
    const auto frames = static_cast<std::size_t>(kNoteSeconds * kRate);
    for (int note = 21; note <= 108; ++note) {
      for (std::size_t layer = 0; layer < kVelocities.size(); ++layer) {
        const fs::path path = dir / ("note_" + std::to_string(note) + "_v" + std::to_string(kVelocities[layer]) + ".wav");
        std::vector<float> lr;
        if (!read_wav(path, lr) || lr.size() != 2 * frames) {
          if (!fluid) fluid = std::make_unique<Fluid>(256);
          lr.assign(2 * frames, 0.0f);
          fluid_synth_noteon(fluid->synth, 0, note, kVelocities[layer]);
          fluid_synth_write_float(fluid->synth, static_cast<int>(frames), lr.data(), 0, 2, lr.data(), 1, 2);
          fluid_synth_noteoff(fluid->synth, 0, note);
          std::vector<float> flush(2 * kRate);
          fluid_synth_write_float(fluid->synth, kRate, flush.data(), 0, 2, flush.data(), 1, 2);
          fluid_synth_system_reset(fluid->synth);
          fluid_synth_program_change(fluid->synth, 0, 0);
          write_wav(path, lr);
        }
        auto s = std::make_shared<DecodedSample>();
        s->name = path.filename().string();
        std::vector<float> l(frames), r(frames);
        for (std::size_t i = 0; i < frames; ++i) {
          l[i] = lr[2 * i];
          r[i] = lr[2 * i + 1];
        }
        s->left = SampleData::from_f32(std::move(l));
        s->right = SampleData::from_f32(std::move(r));
        s->sample_rate = kRate;
        s->root_note = static_cast<std::uint8_t>(note);
        s->loop_start = static_cast<std::uint32_t>(0.6 * kRate);
        s->loop_end = static_cast<std::uint32_t>(1.6 * kRate);
        s->rms_blocks = {0.2f, 0.2f, 0.2f};
        s->first_block_rms = 0.2f;
        out.notes[{note, static_cast<int>(layer)}] = std::move(s);
      }
    }
    return out;
  }();
  return inst;
}

/// The chord sequence: 64 held notes (distinct keys, all three layers); every 375 blocks (1 s)
/// eight of them are released and eight others struck.
struct Sequence {
  std::vector<std::pair<int, int>> held;  // (note, velocity)
  int next = 0;
  Sequence() {
    for (int i = 0; i < kVoices; ++i) held.push_back({22 + i, kVelocities[i % 3]});
  }
  template <typename Off, typename On>
  void step(std::uint64_t block, Off&& off, On&& on) {
    if (block % 375 != 374) return;
    for (int k = 0; k < 8; ++k) {
      auto& [note, vel] = held[(next + k) % kVoices];
      off(note);
      // The next key (21..108, wrapping) that is not held.
      int candidate = note;
      do {
        candidate = 21 + (candidate - 21 + 37) % 88;
      } while (std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.first == candidate; }));
      note = candidate;
      vel = kVelocities[(note + k) % 3];
      on(note, vel);
    }
    next = (next + 8) % kVoices;
  }
};

double g_fluid_ns_per_voice_sample = 0.0;
double g_fluid_cycles_per_voice_sample = 0.0;
double g_fluid_core_share = 0.0;

/// The "model name" line of /proc/cpuinfo.
std::string processor_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown processor";
}

/// CPU time of the calling thread in seconds: on a busy machine it counts only the time this
/// thread really ran, for both engines alike.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_FluidSynth64(benchmark::State& state) {
  (void)instrument();
  Fluid fluid(kVoices);
  Sequence seq;
  for (const auto& [note, vel] : seq.held) fluid_synth_noteon(fluid.synth, 0, note, vel);
  std::vector<float> left(kBlock), right(kBlock);
  std::uint64_t block = 0;
  double voice_samples = 0.0;
  double seconds = 0.0;
  double cycles = 0.0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    const auto c0 = __rdtsc();
    fluid_synth_write_float(fluid.synth, kBlock, left.data(), 0, 1, right.data(), 0, 1);
    cycles += static_cast<double>(__rdtsc() - c0);
    seconds += thread_seconds() - t0;
    voice_samples += static_cast<double>(fluid_synth_get_active_voice_count(fluid.synth)) * kBlock;
    benchmark::DoNotOptimize(left.data());
    seq.step(block++, [&](int n) { fluid_synth_noteoff(fluid.synth, 0, n); },
             [&](int n, int v) { fluid_synth_noteon(fluid.synth, 0, n, v); });
  }
  const double audio_seconds = static_cast<double>(block) * kBlock / kRate;
  g_fluid_ns_per_voice_sample = seconds * 1e9 / std::max(voice_samples, 1.0);
  g_fluid_cycles_per_voice_sample = cycles / std::max(voice_samples, 1.0);
  g_fluid_core_share = seconds / audio_seconds;
  state.counters["core_share"] = g_fluid_core_share;
  state.counters["ns_per_voice_sample"] = g_fluid_ns_per_voice_sample;
  state.counters["tsc_cycles_per_voice_sample"] = g_fluid_cycles_per_voice_sample;
  state.counters["avg_voices"] = voice_samples / std::max<double>(1.0, static_cast<double>(block) * kBlock);
  state.counters["voices_per_core"] = 1e9 / (g_fluid_ns_per_voice_sample * kRate);
}

void BM_VoiceManager64(benchmark::State& state) {
  const Instrument& inst = instrument();
  auto shared = vmgr::make_voice_manager(true);
  auto source = std::make_shared<vmgr::testing::FakeSampleSource>();
  vmgr::VoiceManager& vm = shared->manager;
  vm.sample_source = source;
  // Argument 0: every note plays its own sample at its recorded pitch (rate 1, as FluidSynth
  // plays it). Argument 1: every voice detuned by a few cents (-8..+8, by note), as tuning
  // systems and humanised tuning do, so the renderer reads between the frames (FluidSynth still
  // plays them at pitch).
  const bool detuned = state.range(0) != 0;
  vm.tuning_variation_enabled = false;
  const velmora::tone::Tone piano{velmora::tone::ToneVariant::Piano};
  const auto layer_of = [](int v) { return v >= 96 ? 0 : (v >= 71 ? 1 : 2); };
  Sequence seq;
  const auto start = [&](int note, int vel) {
    auto guard = shared->write();
    source->notes[static_cast<std::uint8_t>(note)] = inst.notes.at({note, layer_of(vel) == 0 ? 2 : (layer_of(vel) == 1 ? 1 : 0)});
    vmgr::note_on_internal(*guard, piano, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(vel), 0);
    for (auto& v : guard->voice_slots) {
      if (v.kind == vmgr::kFree || v.note != note || v.tail_ring) continue;
      v.tail_ring = vmgr::make_tail_capture(1, kRate);
      if (detuned) v.rate_ratio *= std::exp2(static_cast<float>((note * 7) % 17 - 8) / 1200.0f);
    }
  };
  const auto stop = [&](int note) {
    auto guard = shared->write();
    vmgr::note_off(*guard, static_cast<std::uint8_t>(note), true, false, 0, std::nullopt);
  };
  for (const auto& [note, vel] : seq.held) start(note, vel);
  {
    auto guard = shared->write();
    std::size_t off_pitch = 0, sounding = 0;
    for (const auto& v : guard->voice_slots) {
      if (v.kind == vmgr::kFree) continue;
      ++sounding;
      off_pitch += v.rate_ratio != 1.0f ? 1 : 0;
    }
    state.counters["detuned_voices"] = static_cast<double>(off_pitch) / std::max<double>(1.0, static_cast<double>(sounding));
  }
  std::uint64_t block = 0;
  double voice_samples = 0.0;
  double seconds = 0.0;
  double cycles = 0.0;
  for (auto _ : state) {
    std::size_t voices = 0;
    {
      auto guard = shared->write();
      const double t0 = thread_seconds();
      const auto c0 = __rdtsc();
      vmgr::render_block(*guard, kBlock);
      cycles += static_cast<double>(__rdtsc() - c0);
      seconds += thread_seconds() - t0;
      for (const auto& v : guard->voice_slots) voices += v.kind != vmgr::kFree ? 1 : 0;
      benchmark::DoNotOptimize(guard->bus_buffers[0].data());
    }
    voice_samples += static_cast<double>(voices) * kBlock;
    seq.step(block++, stop, start);
  }
  const double audio_seconds = static_cast<double>(block) * kBlock / kRate;
  const double ns = seconds * 1e9 / std::max(voice_samples, 1.0);
  const double cyc = cycles / std::max(voice_samples, 1.0);
  const double share = seconds / audio_seconds;
  state.counters["core_share"] = share;
  state.counters["ns_per_voice_sample"] = ns;
  state.counters["tsc_cycles_per_voice_sample"] = cyc;
  state.counters["avg_voices"] = voice_samples / std::max<double>(1.0, static_cast<double>(block) * kBlock);
  state.counters["voices_per_core"] = 1e9 / (ns * kRate);
  std::printf("processor: %s\n", processor_model().c_str());
  std::printf("voice engine (%s): %.2f%% of one core, %.3f ns and %.1f cycles (rdtsc) per voice-sample\n",
              detuned ? "voices detuned by a few cents" : "voices at their recorded pitch", 100.0 * share, ns,
              cyc);
  if (g_fluid_ns_per_voice_sample > 0.0) {
    const double ratio = g_fluid_ns_per_voice_sample / ns;
    state.counters["ratio_vs_fluidsynth"] = ratio;
    std::printf("FluidSynth:   %.2f%% of one core, %.3f ns and %.1f cycles (rdtsc) per voice-sample on the same chords\n",
                100.0 * g_fluid_core_share, g_fluid_ns_per_voice_sample, g_fluid_cycles_per_voice_sample);
    std::printf("voice engine voices per core / FluidSynth voices per core: %.2fx (goal: at least 2x)\n", ratio);
    // A voice here reads and filters a stereo sample; a FluidSynth voice one mono sample (its
    // stereo piano takes two voices per note).
    std::printf("per sample channel streamed: %.2fx\n", 2.0 * ratio);
  }
}

BENCHMARK(BM_FluidSynth64)->Iterations(375 * 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoiceManager64)->Arg(0)->Arg(1)->Iterations(375 * 20)->Unit(benchmark::kMicrosecond);

}  // namespace
