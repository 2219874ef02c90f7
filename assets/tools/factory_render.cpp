// factory_render: renders the factory instruments from a General MIDI SoundFont with the
// fluidsynth program into a library folder of instrument folders (sample files only; the
// instrument sidecars and the analysis come afterwards, from factory_finish).
//
//   factory_render --fluidsynth <program> --soundfont <sf2> --out <library> --work <scratch>
//                  [--jobs <n>] [--stamp <file>]
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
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
constexpr int kCutThreads = 6;
/// The cut notes wait for the set's gain as 24-bit files at this level, 12 dB under the render's,
/// so a render louder than full scale is not clipped on the way.
constexpr float kCutLevel = 0.25f;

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

/// Indices handed from the render loop to the cutting threads as renders finish.
class IndexQueue {
 public:
  /// Queues `i`, then waits while more than `most` indices are waiting: the renders wait for the
  /// cutting threads instead of piling up on disk.
  void push(std::size_t i, std::size_t most) {
    std::unique_lock<std::mutex> lock(mutex_);
    items_.push_back(i);
    ready_.notify_all();
    ready_.wait(lock, [&] { return items_.size() <= most; });
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  /// The next index; none once the queue is closed and empty.
  std::optional<std::size_t> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    const std::size_t i = items_.front();
    items_.pop_front();
    ready_.notify_all();
    return i;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::size_t> items_;
  bool closed_ = false;
};

/// Cuts every note of one finished render into a 24-bit file under `cuts` (at kCutLevel) and
/// returns the loudest sample of its held notes (releases follow their notes' gain); none when a
/// file could not be written.
std::optional<float> cut_batch(const fs::path& cuts, const Batch& batch, const AudioBuffer& render) {
  float peak = 0.0f;
  for (const Slice& s : batch.slices) {
    AudioBuffer cut = cut_slice(render, s);
    for (float& v : cut.samples) {
      if (!s.release) peak = std::max(peak, std::fabs(v));
      v *= kCutLevel;
    }
    if (!write_audio(cuts / s.file, cut, FileKind::Flac24)) {
      say("factory_render: cannot write " + (cuts / s.file).string());
      return std::nullopt;
    }
  }
  return peak;
}

/// Levels the cut notes of one batch by the instrument's gain and writes them into the library;
/// false when a file could not be read or written.
bool write_batch(const fs::path& cuts, const fs::path& out, const InstrumentSpec& spec, const Batch& batch,
                 float gain) {
  for (const Slice& s : batch.slices) {
    std::optional<AudioBuffer> cut = read_audio(cuts / s.file);
    if (!cut) {
      say("factory_render: cannot read " + (cuts / s.file).string());
      return false;
    }
    for (float& v : cut->samples) v *= gain / kCutLevel;
    if (s.release && spec.noises) {
      // The damper lands on the strings as the key comes up: mix its (mono) noise under the release.
      float peak = 0.0f;
      for (float v : cut->samples) peak = std::max(peak, std::fabs(v));
      const AudioBuffer damper = damper_noise(s.note, cut->rate);
      const std::size_t ch = static_cast<std::size_t>(std::max(cut->channels, 1));
      for (std::size_t i = 0; i < damper.samples.size() && i < cut->frames(); ++i) {
        for (std::size_t c = 0; c < ch; ++c) cut->samples[i * ch + c] += damper.samples[i] * std::max(peak, 0.05f) * 0.25f;
      }
    }
    if (!write_audio(out / s.file, *cut, FileKind::Flac16)) {
      say("factory_render: cannot write " + (out / s.file).string());
      return false;
    }
    std::error_code ec;
    fs::remove(cuts / s.file, ec);
  }
  return true;
}

/// Renders the release probes of the sustained instruments and chooses the key-up of each of
/// their releases (release_key_up); none when a probe could not be rendered or read.
std::optional<std::map<fs::path, double>> choose_key_ups(const Args& args, const std::vector<InstrumentSpec>& set) {
  const std::vector<Batch> probes = plan_release_probes(set);
  std::vector<Command> commands;
  for (const Batch& b : probes) {
    const fs::path midi = args.work / (b.name + ".mid");
    if (!write_bytes(midi, b.midi)) return std::nullopt;
    commands.push_back({fluidsynth_arguments(args.fluidsynth, args.soundfont, midi, args.work / (b.name + ".wav")),
                        args.work / (b.name + ".log")});
  }
  const std::vector<int> status = run_commands(commands, args.jobs);
  std::map<fs::path, double> key_ups;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const fs::path wav = args.work / (probes[i].name + ".wav");
    const auto render = status[i] == 0 ? read_audio(wav) : std::nullopt;
    if (!render || render->rate != kSampleRate) {
      std::fprintf(stderr, "factory_render: the release probe %s was not rendered (see %s)\n", probes[i].name.c_str(),
                   commands[i].log.c_str());
      return std::nullopt;
    }
    const std::size_t ch = static_cast<std::size_t>(std::max(render->channels, 1));
    for (const Slice& s : probes[i].slices) {
      AudioBuffer held;
      held.channels = render->channels;
      held.rate = render->rate;
      const auto first = static_cast<std::size_t>(std::llround(s.start * render->rate));
      const auto count = static_cast<std::size_t>(std::llround(s.length * render->rate));
      const std::size_t end = std::min(render->frames(), first + count);
      if (first < end) held.samples.assign(render->samples.begin() + static_cast<std::ptrdiff_t>(first * ch),
                                           render->samples.begin() + static_cast<std::ptrdiff_t>(end * ch));
      key_ups[s.file] = release_key_up(held, s.note);
    }
    std::error_code ec;
    fs::remove(wav, ec);
  }
  return key_ups;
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
  say("factory_render: placing the key-ups of the sustained instruments' releases");
  const auto key_ups = choose_key_ups(args, set);
  if (!key_ups) return 1;
  const std::vector<Batch> batches = plan_batches(set, *key_ups);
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
  // Each render is cut as soon as it is finished and then deleted, so the scratch folder holds the
  // renders in flight and the cut notes, never every render at once; the cut notes wait for the
  // set's gain, which needs the peaks of all of them.
  const fs::path cuts = args.work / "cuts";
  std::vector<float> batch_peaks(batches.size(), 0.0f);
  std::vector<char> batch_ok(batches.size(), 0);
  IndexQueue finished;
  std::vector<std::thread> cutters;
  for (int t = 0; t < std::min(args.jobs, kCutThreads); ++t) {
    cutters.emplace_back([&] {
      while (const auto i = finished.pop()) {
        const fs::path wav = args.work / (batches[*i].name + ".wav");
        auto render = read_audio(wav);
        if (!render || render->rate != kSampleRate) continue;
        std::error_code ec;
        fs::remove(wav, ec);
        if (const auto peak = cut_batch(cuts, batches[*i], *render)) {
          batch_peaks[*i] = *peak;
          batch_ok[*i] = 1;
        }
      }
    });
  }
  const std::vector<int> status = run_commands(commands, args.jobs, [&](std::size_t i, int code) {
    if (code == 0) finished.push(i, cutters.size());
  });
  finished.close();
  for (std::thread& t : cutters) t.join();
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (!batch_ok[i]) {
      std::fprintf(stderr, "factory_render: %s was not rendered and cut (fluidsynth exit %d, see %s)\n", batches[i].name.c_str(),
                   status[i], commands[i].log.c_str());
      return 1;
    }
  }
  std::vector<float> peaks(set.size(), 0.0f);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    peaks[batches[i].instrument] = std::max(peaks[batches[i].instrument], batch_peaks[i]);
  }
  const std::vector<float> gains = instrument_gains(peaks, kPeakTarget);
  bool all = for_each_index(batches.size(), std::min(args.jobs, kCutThreads), [&](std::size_t i) {
    const std::size_t k = batches[i].instrument;
    return write_batch(cuts, args.out, set[k], batches[i], gains[k]);
  });
  for (std::size_t k = 0; k < set.size(); ++k) say("factory_render: " + set[k].folder);
  all = write_piano_noises(args.out) && all;
  if (!all) return 1;
  fs::remove_all(args.work, ec);
  if (!args.stamp.empty() && !write_bytes(args.stamp, "rendered\n")) return 1;
  return 0;
}
