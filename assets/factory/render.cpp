#include "factory/render.hpp"

#include <algorithm>
#include <cmath>

#include "factory/midi_file.hpp"
#include "factory/note_names.hpp"

namespace factory {

namespace {

constexpr int kChannel = kMidiChannel;


std::filesystem::path note_file(const InstrumentSpec& spec, const std::string& sub, int note, std::string_view tag) {
  std::filesystem::path p = spec.folder;
  if (!sub.empty()) p /= sub;
  return p / (sample_stem(note) + "_" + std::string(tag) + ".flac");
}

}  // namespace

MidiTrack instrument_track(const InstrumentSpec& spec) {
  MidiTrack track;
  track.program(0, kChannel, 0, spec.program);
  track.controller(0, kChannel, 7, 127);   // channel volume
  track.controller(0, kChannel, 11, 127);  // expression
  track.controller(0, kChannel, 10, 64);   // centre pan
  track.controller(0, kChannel, 91, 0);    // no reverb send
  track.controller(0, kChannel, 93, 0);    // no chorus send
  return track;
}

std::vector<std::string> fluidsynth_arguments(const std::string& fluidsynth, const std::filesystem::path& soundfont,
                                              const std::filesystem::path& midi, const std::filesystem::path& wav) {
  // Dynamic sample loading: each process reads only the samples of its one programme, not the
  // whole SoundFont.
  return {fluidsynth, "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-o", "synth.dynamic-sample-loading=1",
          "-r", std::to_string(kSampleRate), "-T", "wav", "-O", "float", "-F", wav.string(), soundfont.string(),
          midi.string()};
}

std::vector<Batch> plan_batches(const std::vector<InstrumentSpec>& instruments,
                                const std::map<std::filesystem::path, double>& key_ups) {
  std::vector<Batch> batches;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const InstrumentSpec& spec = instruments[i];
    const std::vector<std::string> subs = sample_folders(spec);
    const std::string base = std::filesystem::path(spec.folder).filename().string();
    const double gap = spec.release_cap + kGapSeconds;
    const double held_length = spec.sustained ? spec.hold_cap : spec.hold_cap + spec.release_cap;
    // Every note of the instrument with its sample folder, in folder order.
    std::vector<std::pair<std::string, int>> notes;
    for (std::size_t s = 0; s < subs.size(); ++s) {
      for (int note : instrument_notes(spec, spec.open_strings.empty() ? -1 : static_cast<int>(s))) {
        notes.emplace_back(subs[s], note);
      }
    }
    // The key-up of a note's release file: a chosen one, else the fixed hold.
    const auto key_up = [&](const std::filesystem::path& file) {
      const auto it = key_ups.find(file);
      return it != key_ups.end() ? it->second : spec.release_hold;
    };
    // One batch per tag ("dyn1".. for the layers, "dyn1_rel".. for the releases) and chunk of notes.
    auto add = [&](const std::string& tag, int velocity, double fixed_hold, bool release) {
      const double longest_hold = release ? spec.release_hold + kKeyUpSearchSeconds : fixed_hold;
      const double note_seconds = kLeadSeconds + longest_hold + gap;
      for (std::size_t first = 0, part = 0, count = 0; first < notes.size(); first += count, ++part) {
        // As many notes as fit in kBatchSeconds (at least one), at most kNotesPerBatch.
        count = std::clamp<std::size_t>(static_cast<std::size_t>(kBatchSeconds / note_seconds), 1, kNotesPerBatch);
        Batch b;
        b.instrument = i;
        b.name = base + "_" + tag + (part > 0 ? "_" + std::to_string(part + 1) : std::string());
        MidiTrack track = instrument_track(spec);
        double t = 0.0;
        for (std::size_t k = first; k < std::min(notes.size(), first + count); ++k) {
          const auto& [sub, note] = notes[k];
          std::filesystem::path file = note_file(spec, sub, note, tag);
          const double hold = release ? std::clamp(key_up(file), 0.0, longest_hold) : fixed_hold;
          const std::uint32_t on = seconds_to_ticks(t + kLeadSeconds);
          const std::uint32_t off = on + seconds_to_ticks(hold);
          track.note_on(on, kChannel, note, velocity);
          track.note_off(off, kChannel, note);
          if (release) {
            b.slices.push_back({std::move(file), static_cast<double>(off) / kTicksPerSecond, spec.release_cap, true, note});
          } else {
            b.slices.push_back({std::move(file), static_cast<double>(on) / kTicksPerSecond, held_length, false, note});
          }
          t += note_seconds;
        }
        track.end_at(seconds_to_ticks(t));
        b.midi = track.file_bytes();
        batches.push_back(std::move(b));
      }
    };
    for (const VelocityLayer& layer : velocity_layers(spec)) add(std::string(layer.tag), layer.velocity, spec.hold_cap, false);
    for (const VelocityLayer& layer : release_layers(spec)) add(std::string(layer.tag) + "_rel", layer.velocity, spec.release_hold, true);
  }
  return batches;
}

std::vector<Batch> plan_release_probes(const std::vector<InstrumentSpec>& instruments) {
  constexpr double kProbeSeconds = kReleaseHoldSeconds + kKeyUpSearchSeconds + kSwellHorizonSeconds;
  // Silenced at once (all sounds off), so the next note follows after a short gap.
  constexpr double kNoteSeconds = kLeadSeconds + kProbeSeconds + 0.05;
  std::vector<Batch> batches;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const InstrumentSpec& spec = instruments[i];
    if (!spec.sustained) continue;
    const std::string base = std::filesystem::path(spec.folder).filename().string();
    for (const VelocityLayer& layer : release_layers(spec)) {
      const std::string tag = std::string(layer.tag) + "_rel";
      Batch b;
      b.instrument = i;
      b.name = base + "_" + tag + "_probe";
      MidiTrack track = instrument_track(spec);
      double t = 0.0;
      for (const std::string& sub : sample_folders(spec)) {
        for (int note : instrument_notes(spec, spec.open_strings.empty() ? -1 : std::stoi(sub) - 1)) {
          const std::uint32_t on = seconds_to_ticks(t + kLeadSeconds);
          track.note_on(on, kChannel, note, layer.velocity);
          const std::uint32_t off = on + seconds_to_ticks(kProbeSeconds);
          track.controller(off, kChannel, 120, 0);  // all sounds off
          track.note_off(off, kChannel, note);
          b.slices.push_back({note_file(spec, sub, note, tag), static_cast<double>(on) / kTicksPerSecond, kProbeSeconds,
                              false, note});
          t += kNoteSeconds;
        }
      }
      track.end_at(seconds_to_ticks(t));
      b.midi = track.file_bytes();
      batches.push_back(std::move(b));
    }
  }
  return batches;
}

double release_key_up(const AudioBuffer& held, int note) {
  const std::size_t ch = static_cast<std::size_t>(std::max(held.channels, 1));
  const std::size_t frames = held.samples.size() / ch;
  const double rate = held.rate > 0 ? held.rate : kSampleRate;
  const auto at_seconds = [&](double s) { return static_cast<std::size_t>(std::llround(s * rate)); };
  // The level the engine reads at a release's start: a window of whole periods of the note,
  // about 10 ms (at least two periods, at most 50 ms).
  const double hz = 440.0 * std::pow(2.0, (note - 69) / 12.0);
  double periods = std::max(2.0, std::ceil(0.01 * hz));
  if (periods / hz > 0.05) periods = std::floor(0.05 * hz);
  const std::size_t window = std::max<std::size_t>(1, at_seconds(periods >= 1.0 ? periods / hz : 0.05));
  const std::size_t step = std::max<std::size_t>(1, at_seconds(0.0025));
  const std::size_t block = std::max<std::size_t>(1, at_seconds(0.005));
  const std::size_t first = at_seconds(kReleaseHoldSeconds);
  const std::size_t last = at_seconds(kReleaseHoldSeconds + kKeyUpSearchSeconds);
  const std::size_t horizon = at_seconds(kSwellHorizonSeconds);
  // A probe cut a frame short still searches; one that ends before the search does not.
  if (last + window + block > frames + 2 * step) return kReleaseHoldSeconds;
  const auto power = [&](std::size_t from, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = from * ch; i < (from + count) * ch; ++i) sum += static_cast<double>(held.samples[i]) * held.samples[i];
    return sum / static_cast<double>(count);
  };
  // 5 ms block powers every step, from the first candidate to the end of the last horizon.
  std::vector<double> blocks;
  for (std::size_t at = first; at + block <= std::min(frames, last + horizon); at += step) blocks.push_back(power(at, block));
  const std::size_t per_horizon = (horizon - block) / step + 1;
  double best_score = -1.0;
  std::size_t best = first;
  for (std::size_t k = 0, at = first; at <= last && at + window <= frames && k < blocks.size(); ++k, at += step) {
    const std::size_t end = std::min(blocks.size(), k + per_horizon);
    const double loudest = *std::max_element(blocks.begin() + static_cast<std::ptrdiff_t>(k),
                                             blocks.begin() + static_cast<std::ptrdiff_t>(end));
    if (!(loudest > 0.0)) continue;
    const double score = power(at, window) / loudest;
    if (score > best_score) {
      best_score = score;
      best = at;
    }
  }
  return static_cast<double>(best) / rate;
}

std::size_t sounding_frames(const AudioBuffer& buffer, double floor_db) {
  const std::size_t ch = static_cast<std::size_t>(std::max(buffer.channels, 1));
  const std::size_t frames = buffer.samples.size() / ch;
  float peak = 0.0f;
  for (float v : buffer.samples) peak = std::max(peak, std::fabs(v));
  if (peak <= 0.0f) return 0;
  const float floor = peak * static_cast<float>(std::pow(10.0, -floor_db / 20.0));
  const std::size_t block = std::max<std::size_t>(1, static_cast<std::size_t>(buffer.rate / 100));
  std::size_t end = 0;
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t stop = std::min(frames, at + block);
    float m = 0.0f;
    for (std::size_t i = at * ch; i < stop * ch; ++i) m = std::max(m, std::fabs(buffer.samples[i]));
    if (m >= floor) end = stop;
  }
  return end;
}

AudioBuffer cut_slice(const AudioBuffer& render, const Slice& slice, double floor_db) {
  AudioBuffer out;
  const std::size_t ch = static_cast<std::size_t>(std::max(render.channels, 1));
  out.channels = static_cast<int>(ch);
  out.rate = render.rate;
  const std::size_t first = static_cast<std::size_t>(std::llround(slice.start * render.rate));
  std::size_t count = static_cast<std::size_t>(std::llround(slice.length * render.rate));
  out.samples.assign(count * ch, 0.0f);
  const std::size_t frames = render.frames();
  for (std::size_t i = 0; i < count && first + i < frames; ++i) {
    for (std::size_t c = 0; c < ch; ++c) out.samples[i * ch + c] = render.samples[(first + i) * ch + c];
  }
  // The note stops where it has fallen under the floor; a little of the quiet decay stays so the
  // end fade acts on almost nothing.
  const std::size_t fade_out_max = static_cast<std::size_t>((slice.release ? 0.15 : 0.02) * render.rate);
  const std::size_t sounding = sounding_frames(out, floor_db);
  if (sounding > 0 && sounding + fade_out_max < count) {
    count = sounding + fade_out_max;
    out.samples.resize(count * ch);
  }
  // A cut held key ends with a 20 ms fade; a release cut fades in over 2 ms and out over its
  // last 150 ms, so it ends in silence.
  const std::size_t fade_out = std::min(count, fade_out_max);
  for (std::size_t i = 0; i < fade_out; ++i) {
    const float g = static_cast<float>(i) / static_cast<float>(fade_out);
    for (std::size_t c = 0; c < ch; ++c) out.samples[(count - 1 - i) * ch + c] *= g;
  }
  if (slice.release) {
    const std::size_t fade_in = std::min<std::size_t>(count, static_cast<std::size_t>(0.002 * render.rate));
    for (std::size_t i = 0; i < fade_in; ++i) {
      for (std::size_t c = 0; c < ch; ++c) out.samples[i * ch + c] *= static_cast<float>(i) / static_cast<float>(fade_in);
    }
  }
  return out;
}

std::vector<float> instrument_gains(const std::vector<float>& peaks, float target) {
  const float loudest = peaks.empty() ? 0.0f : *std::max_element(peaks.begin(), peaks.end());
  return std::vector<float>(peaks.size(), loudest > 0.0f ? target / loudest : 1.0f);
}

}  // namespace factory
