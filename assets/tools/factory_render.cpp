// factory_render: renders the factory instruments from a General MIDI SoundFont with the
// fluidsynth program into a library folder of instrument folders (sample files only; the
// instrument sidecars and the analysis come afterwards, from factory_finish).
//
//   factory_render --fluidsynth <program> --soundfont <sf2> --out <library> --work <scratch>
//                  [--jobs <n>] [--stamp <file>]
#include <algorithm>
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

std::mutex g_print;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

/// Cuts, levels and writes every note of one instrument; false when a file could not be written.
bool write_instrument(const fs::path& out, const InstrumentSpec& spec, const std::vector<const Batch*>& batches,
                      const std::map<const Batch*, AudioBuffer>& renders) {
  std::vector<std::pair<fs::path, AudioBuffer>> notes, releases;
  for (const Batch* b : batches) {
    const AudioBuffer& render = renders.at(b);
    for (const Slice& s : b->slices) {
      (s.release ? releases : notes).emplace_back(s.file, cut_slice(render, s));
    }
  }
  std::vector<AudioBuffer*> levelled;
  for (auto& n : notes) levelled.push_back(&n.second);
  const float gain = normalise_together(levelled, kPeakTarget);
  for (auto& r : releases) {
    for (float& v : r.second.samples) v *= gain;
    if (!spec.noises) continue;
    // The damper lands on the strings as the key comes up: mix its (mono) noise under the release.
    float peak = 0.0f;
    for (float v : r.second.samples) peak = std::max(peak, std::fabs(v));
    const int note = std::atoi(r.first.filename().string().substr(0, 3).c_str());
    const AudioBuffer damper = damper_noise(note, r.second.rate);
    const std::size_t ch = static_cast<std::size_t>(std::max(r.second.channels, 1));
    for (std::size_t i = 0; i < damper.samples.size() && i < r.second.frames(); ++i) {
      for (std::size_t c = 0; c < ch; ++c) r.second.samples[i * ch + c] += damper.samples[i] * std::max(peak, 0.05f) * 0.25f;
    }
  }
  bool ok = true;
  for (auto* list : {&notes, &releases}) {
    for (auto& [file, buffer] : *list) {
      if (!write_audio(out / file, buffer, FileKind::Flac16)) {
        say("factory_render: cannot write " + (out / file).string());
        ok = false;
      }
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
  std::map<const Batch*, AudioBuffer> renders;
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const fs::path wav = args.work / (batches[i].name + ".wav");
    auto render = status[i] == 0 ? read_audio(wav) : std::nullopt;
    if (!render || render->rate != kSampleRate) {
      std::fprintf(stderr, "factory_render: fluidsynth failed for %s (exit %d, see %s)\n", batches[i].name.c_str(),
                   status[i], commands[i].log.c_str());
      return 1;
    }
    renders.emplace(&batches[i], std::move(*render));
  }

  // One thread per instrument: cutting and encoding.
  std::vector<std::thread> threads;
  std::vector<char> ok(set.size(), 1);
  for (std::size_t i = 0; i < set.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<const Batch*> mine;
      for (const Batch& b : batches) {
        if (b.instrument == i) mine.push_back(&b);
      }
      ok[i] = write_instrument(args.out, set[i], mine, renders) ? 1 : 0;
      say("factory_render: " + set[i].folder);
    });
  }
  for (std::thread& t : threads) t.join();
  renders.clear();
  bool all = std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
  all = write_piano_noises(args.out) && all;
  if (!all) return 1;
  fs::remove_all(args.work, ec);
  if (!args.stamp.empty() && !write_bytes(args.stamp, "rendered\n")) return 1;
  return 0;
}
