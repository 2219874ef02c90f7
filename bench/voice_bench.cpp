// Sample-voice rendering cost of the voice engine against FluidSynth, side by side in one run.
//
// Set-up renders an 88-note, 3-layer piano (velocities 40, 80 and 120) from the Debian General
// MIDI SoundFont with FluidSynth into WAV files cached next to this program
// ("voice_bench_cache/"); later runs read the cache. Both engines then play the same chord
// sequence at 48 kHz in blocks of 128 frames with 64 voices: the voice engine on the rendered
// notes with loops and release tails, FluidSynth on the SoundFont itself with a polyphony of 64.
// The engines run in short interleaved rounds (FluidSynth, the voice engine at pitch, the voice
// engine detuned), so a swing of the shared machine's speed lands on every engine alike.
// Timed with the thread's CPU clock and with the processor's time-stamp counter (rdtsc, which
// ticks at the nominal clock and also counts time the thread was preempted on a busy machine).
// Reported: the processor model; per engine the medians over the rounds of the share of one
// core and of nanoseconds and cycles per voice-sample; the median of the per-round ratios of the
// voice engine's voices per core to FluidSynth's, their range, and the ratio of the medians.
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

/// What one engine's timed round measured: CPU time and time-stamp ticks inside its render
/// calls, and the voice-samples they produced (sounding voices times frames, block by block).
struct Round {
  double seconds = 0.0;
  double cycles = 0.0;
  double voice_samples = 0.0;
  double blocks = 0.0;
  double ns_per_voice_sample() const { return seconds * 1e9 / std::max(voice_samples, 1.0); }
  double cycles_per_voice_sample() const { return cycles / std::max(voice_samples, 1.0); }
  double core_share() const { return seconds / std::max(blocks * kBlock / kRate, 1e-12); }
  double avg_voices() const { return voice_samples / std::max(blocks * kBlock, 1.0); }
};

/// One second of audio per round: each round of each engine holds exactly one re-press of eight
/// notes, so the rounds of both engines render comparable stretches of the chord sequence.
constexpr int kRoundBlocks = 375;
constexpr int kRounds = 24;

/// FluidSynth on the SoundFont itself with a polyphony of 64, the chord sequence carried on from
/// round to round.
class FluidSide {
 public:
  FluidSide() : fluid_(kVoices), left_(kBlock), right_(kBlock) {
    for (const auto& [note, vel] : seq_.held) fluid_synth_noteon(fluid_.synth, 0, note, vel);
  }

  Round play(int blocks) {
    Round r;
    for (int b = 0; b < blocks; ++b) {
      const double t0 = thread_seconds();
      const auto c0 = __rdtsc();
      fluid_synth_write_float(fluid_.synth, kBlock, left_.data(), 0, 1, right_.data(), 0, 1);
      r.cycles += static_cast<double>(__rdtsc() - c0);
      r.seconds += thread_seconds() - t0;
      r.voice_samples += static_cast<double>(fluid_synth_get_active_voice_count(fluid_.synth)) * kBlock;
      benchmark::DoNotOptimize(left_.data());
      benchmark::DoNotOptimize(right_.data());
      seq_.step(block_++, [&](int n) { fluid_synth_noteoff(fluid_.synth, 0, n); },
                [&](int n, int v) { fluid_synth_noteon(fluid_.synth, 0, n, v); });
    }
    r.blocks = blocks;
    return r;
  }

 private:
  Fluid fluid_;
  Sequence seq_;
  std::vector<float> left_, right_;
  std::uint64_t block_ = 0;
};

/// The voice engine on the rendered notes, with loops and release tails. `detuned`: every voice
/// detuned by a few cents (-8..+8, by note), as tuning systems and humanised tuning do, so the
/// renderer reads between the frames (FluidSynth still plays its notes at pitch); otherwise
/// every note plays its own sample at its recorded pitch (rate 1, as FluidSynth plays it).
class EngineSide {
 public:
  explicit EngineSide(bool detuned) : detuned_(detuned) {
    vm().sample_source = source_;
    vm().tuning_variation_enabled = false;
    for (const auto& [note, vel] : seq_.held) start(note, vel);
    auto guard = shared_->write();
    std::size_t off_pitch = 0, sounding = 0;
    for (const auto& v : guard->voice_slots) {
      if (v.kind == vmgr::kFree) continue;
      ++sounding;
      off_pitch += v.rate_ratio != 1.0f ? 1 : 0;
    }
    detuned_share_ = static_cast<double>(off_pitch) / std::max<double>(1.0, static_cast<double>(sounding));
  }

  double detuned_share() const { return detuned_share_; }

  Round play(int blocks) {
    Round r;
    for (int b = 0; b < blocks; ++b) {
      std::size_t voices = 0;
      {
        auto guard = shared_->write();
        const double t0 = thread_seconds();
        const auto c0 = __rdtsc();
        vmgr::render_block(*guard, kBlock);
        r.cycles += static_cast<double>(__rdtsc() - c0);
        r.seconds += thread_seconds() - t0;
        for (const auto& v : guard->voice_slots) voices += v.kind != vmgr::kFree ? 1 : 0;
        benchmark::DoNotOptimize(guard->bus_buffers[0].data());
      }
      r.voice_samples += static_cast<double>(voices) * kBlock;
      seq_.step(block_++, [&](int n) { stop(n); }, [&](int n, int v) { start(n, v); });
    }
    r.blocks = blocks;
    return r;
  }

 private:
  vmgr::VoiceManager& vm() { return shared_->manager; }

  void start(int note, int vel) {
    const Instrument& inst = instrument();
    const auto layer = vel >= 96 ? 2 : (vel >= 71 ? 1 : 0);
    auto guard = shared_->write();
    source_->notes[static_cast<std::uint8_t>(note)] = inst.notes.at({note, layer});
    vmgr::note_on_internal(*guard, piano_, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(vel), 0);
    for (auto& v : guard->voice_slots) {
      if (v.kind == vmgr::kFree || v.note != note || v.tail_ring) continue;
      v.tail_ring = vmgr::make_tail_capture(1, kRate);
      if (detuned_) v.rate_ratio *= std::exp2(static_cast<float>((note * 7) % 17 - 8) / 1200.0f);
    }
  }

  void stop(int note) {
    auto guard = shared_->write();
    vmgr::note_off(*guard, static_cast<std::uint8_t>(note), true, false, 0, std::nullopt);
  }

  bool detuned_;
  double detuned_share_ = 0.0;
  const velmora::tone::Tone piano_{velmora::tone::ToneVariant::Piano};
  vmgr::VoiceManagerHandle shared_ = vmgr::make_voice_manager(true);
  std::shared_ptr<vmgr::testing::FakeSampleSource> source_ = std::make_shared<vmgr::testing::FakeSampleSource>();
  Sequence seq_;
  std::uint64_t block_ = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

/// Per-round figures of one engine and, for the voice engine, the per-round ratios to FluidSynth.
struct Rounds {
  std::vector<double> ns, cycles, share, voices, ratio;
};

/// Both engines side by side in one run: short timed rounds of FluidSynth, the voice engine at
/// pitch and the voice engine detuned, interleaved round by round (the order rotating so that no
/// engine always runs first or last), so a swing of the shared machine lands on all of them.
/// Each engine's per-round ns per voice-sample, their medians, and the median of the per-round
/// ratios FluidSynth ns / voice-engine ns (= voices per core of the voice engine over
/// FluidSynth's).
void BM_SideBySide64(benchmark::State& state) {
  (void)instrument();
  FluidSide fluid;
  EngineSide pitch(false), detuned(true);
  // One untimed round each warms caches and lets the first re-press and its tails settle.
  (void)fluid.play(kRoundBlocks);
  (void)pitch.play(kRoundBlocks);
  (void)detuned.play(kRoundBlocks);
  Rounds f, p, d;
  const auto record = [](Rounds& out, const Round& r) {
    out.ns.push_back(r.ns_per_voice_sample());
    out.cycles.push_back(r.cycles_per_voice_sample());
    out.share.push_back(r.core_share());
    out.voices.push_back(r.avg_voices());
  };
  int round = 0;
  for (auto _ : state) {
    Round rf, rp, rd;
    for (int slot = 0; slot < 3; ++slot) {
      switch ((round + slot) % 3) {
        case 0: rf = fluid.play(kRoundBlocks); break;
        case 1: rp = pitch.play(kRoundBlocks); break;
        default: rd = detuned.play(kRoundBlocks); break;
      }
    }
    record(f, rf);
    record(p, rp);
    record(d, rd);
    p.ratio.push_back(rf.ns_per_voice_sample() / rp.ns_per_voice_sample());
    d.ratio.push_back(rf.ns_per_voice_sample() / rd.ns_per_voice_sample());
    ++round;
  }
  const double f_ns = median(f.ns);
  state.counters["rounds"] = round;
  state.counters["fluid_ns_per_voice_sample"] = f_ns;
  state.counters["pitch_ns_per_voice_sample"] = median(p.ns);
  state.counters["detuned_ns_per_voice_sample"] = median(d.ns);
  state.counters["pitch_ratio"] = median(p.ratio);
  state.counters["detuned_ratio"] = median(d.ratio);
  state.counters["detuned_voices"] = detuned.detuned_share();
  std::printf("processor: %s\n", processor_model().c_str());
  std::printf("%d interleaved rounds of %d blocks (48 kHz, %d frames, %d voices) per engine; medians over the rounds\n",
              round, kRoundBlocks, kBlock, kVoices);
  const auto line = [](const char* name, const Rounds& r) {
    std::printf("%-34s %6.2f%% of one core, %6.3f ns and %5.1f cycles (rdtsc) per voice-sample, %.1f voices\n", name,
                100.0 * median(r.share), median(r.ns), median(r.cycles), median(r.voices));
  };
  line("FluidSynth:", f);
  line("voice engine, at recorded pitch:", p);
  line("voice engine, detuned by cents:", d);
  const auto ratio = [&](const char* name, const Rounds& r) {
    const auto [lo, hi] = std::minmax_element(r.ratio.begin(), r.ratio.end());
    std::printf("%s: voices per core / FluidSynth's: median of per-round ratios %.2fx (range %.2f-%.2fx), "
                "ratio of medians %.2fx (goal: at least 2x)\n",
                name, median(r.ratio), *lo, *hi, f_ns / median(r.ns));
  };
  ratio("at recorded pitch", p);
  ratio("detuned by cents ", d);
  // A voice here reads and filters a stereo sample; a FluidSynth voice one mono sample (its
  // stereo piano takes two voices per note).
  std::printf("per sample channel streamed (detuned): %.2fx\n", 2.0 * median(d.ratio));
}

BENCHMARK(BM_SideBySide64)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace
