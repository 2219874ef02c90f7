// factory_render: renders the factory instruments from a General MIDI SoundFont with the
// fluidsynth program into a library folder of instrument folders (sample files only; the
// instrument sidecars and the analysis come afterwards, from factory_finish).
//
//   factory_render --fluidsynth <program> --soundfont <sf2> --out <library> --work <scratch>
//                  [--jobs <n>] [--stamp <file>]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "factory/audio_io.hpp"
#include "factory/instruments.hpp"
#include "factory/noises.hpp"
#include "factory/note_names.hpp"
#include "factory/process_pool.hpp"
#include "factory/render.hpp"

namespace fs = std::filesystem;
using namespace factory;

namespace {

struct Args {
  std::string fluidsynth = "fluidsynth";
  fs::path soundfont, out, work, stamp;
  int jobs = processor_count();
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    if (k == "--fluidsynth") a.fluidsynth = v;
    else if (k == "--soundfont") a.soundfont = v;
    else if (k == "--out") a.out = v;
    else if (k == "--work") a.work = v;
    else if (k == "--stamp") a.stamp = v;
    else if (k == "--jobs") a.jobs = std::max(1, std::atoi(v.c_str()));
    else return false;
  }
  return !a.soundfont.empty() && !a.out.empty() && !a.work.empty();
}

bool write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

/// Threads that cut and encode the renders; each holds one render in memory.
constexpr int kCutThreads = 4;

std::mutex g_print;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

/// Runs `work(i)` for i in 0..count on `threads` threads; false when any call returned false.
template <typename F>
bool for_each_index(std::size_t count, int threads, F work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(threads, 1); ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        if (!work(i)) ok = false;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return ok;
}

/// The loudest sample of a batch's held notes (releases follow their notes' gain).
float held_peak(const AudioBuffer& render, const Batch& batch) {
  float peak = 0.0f;
  for (const Slice& s : batch.slices) {
    if (s.release) continue;
    for (float v : cut_slice(render, s).samples) peak = std::max(peak, std::fabs(v));
  }
  return peak;
}

/// Cuts every note of one batch out of its render, scales it by the instrument's gain and writes
/// it; false when a file could not be written.
bool write_batch(const fs::path& out, const InstrumentSpec& spec, const Batch& batch, const AudioBuffer& render,
                 float gain) {
  bool ok = true;
  for (const Slice& s : batch.slices) {
    AudioBuffer cut = cut_slice(render, s);
    for (float& v : cut.samples) v *= gain;
    if (s.release && spec.noises) {
      // The damper lands on the strings as the key comes up: mix its (mono) noise under the release.
      float peak = 0.0f;
      for (float v : cut.samples) peak = std::max(peak, std::fabs(v));
      const AudioBuffer damper = damper_noise(s.note, cut.rate);
      const std::size_t ch = static_cast<std::size_t>(std::max(cut.channels, 1));
      for (std::size_t i = 0; i < damper.samples.size() && i < cut.frames(); ++i) {
        for (std::size_t c = 0; c < ch; ++c) cut.samples[i * ch + c] += damper.samples[i] * std::max(peak, 0.05f) * 0.25f;
      }
    }
    if (!write_audio(out / s.file, cut, FileKind::Flac16)) {
      say("factory_render: cannot write " + (out / s.file).string());
      ok = false;
    }
  }
  return ok;
}

bool write_piano_noises(const fs::path& out) {
  const fs::path folder = out / std::string(kPianoNoiseFolder);
  bool ok = true;
  for (int v = 1; v <= 3; ++v) {
    ok &= write_audio(folder / ("pedalDown_rr" + std::to_string(v) + ".flac"), pedal_down_noise(v, kSampleRate),
                      FileKind::Flac16);
  }
  for (int v = 1; v <= 2; ++v) {
    ok &= write_audio(folder / ("pedalUp_rr" + std::to_string(v) + ".flac"), pedal_up_noise(v, kSampleRate),
                      FileKind::Flac16);
  }
  for (int note : release_noise_notes()) {
    ok &= write_audio(folder / (sample_stem(note) + "_rel1.flac"), damper_noise(note, kSampleRate), FileKind::Flac16);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: factory_render --fluidsynth <program> --soundfont <sf2> --out <library> --work <scratch> "
                 "[--jobs <n>] [--stamp <file>]\n");
    return 2;
  }
  std::error_code ec;
  if (!fs::is_regular_file(args.soundfont, ec)) {
    std::fprintf(stderr, "factory_render: SoundFont not found: %s\n", args.soundfont.c_str());
    return 1;
  }
  fs::remove_all(args.out, ec);
  fs::remove_all(args.work, ec);
  fs::create_directories(args.out, ec);
  fs::create_directories(args.work, ec);
  if (!args.stamp.empty()) fs::remove(args.stamp, ec);

  const std::vector<InstrumentSpec>& set = factory_instruments();
  const std::vector<Batch> batches = plan_batches(set);
  std::vector<Command> commands;
  for (const Batch& b : batches) {
    const fs::path midi = args.work / (b.name + ".mid");
    if (!write_bytes(midi, b.midi)) {
      std::fprintf(stderr, "factory_render: cannot write %s\n", midi.c_str());
      return 1;
    }
    commands.push_back({fluidsynth_arguments(args.fluidsynth, args.soundfont, midi, args.work / (b.name + ".wav")),
                        args.work / (b.name + ".log")});
  }
  say("factory_render: rendering " + std::to_string(batches.size()) + " batches with " + std::to_string(args.jobs) +
      " processes");
  const std::vector<int> status = run_commands(commands, args.jobs);
  // The renders are read one batch at a time per thread, twice: once for the instruments' peaks,
  // once to cut, level and write the notes, so memory holds a few renders, never all of them.
  auto read_render = [&](std::size_t i) -> std::optional<AudioBuffer> {
    const fs::path wav = args.work / (batches[i].name + ".wav");
    auto render = status[i] == 0 ? read_audio(wav) : std::nullopt;
    if (!render || render->rate != kSampleRate) {
      std::fprintf(stderr, "factory_render: fluidsynth failed for %s (exit %d, see %s)\n", batches[i].name.c_str(),
                   status[i], commands[i].log.c_str());
      return std::nullopt;
    }
    return render;
  };
  const int cutters = std::min(args.jobs, kCutThreads);
  std::vector<float> batch_peaks(batches.size(), 0.0f);
  if (!for_each_index(batches.size(), cutters, [&](std::size_t i) {
        const auto render = read_render(i);
        if (render) batch_peaks[i] = held_peak(*render, batches[i]);
        return render.has_value();
      })) {
    return 1;
  }
  std::vector<float> peaks(set.size(), 0.0f);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    peaks[batches[i].instrument] = std::max(peaks[batches[i].instrument], batch_peaks[i]);
  }
  const std::vector<float> gains = instrument_gains(peaks, kPeakTarget);
  bool all = for_each_index(batches.size(), cutters, [&](std::size_t i) {
    const auto render = read_render(i);
    const std::size_t k = batches[i].instrument;
    return render && write_batch(args.out, set[k], batches[i], *render, gains[k]);
  });
  for (std::size_t k = 0; k < set.size(); ++k) say("factory_render: " + set[k].folder);
  all = write_piano_noises(args.out) && all;
  if (!all) return 1;
  fs::remove_all(args.work, ec);
  if (!args.stamp.empty() && !write_bytes(args.stamp, "rendered\n")) return 1;
  return 0;
}
