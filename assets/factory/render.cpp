#include "factory/render.hpp"

#include <algorithm>
#include <cmath>

#include "factory/midi_file.hpp"
#include "factory/note_names.hpp"

namespace factory {

namespace {

constexpr int kChannel = 0;

void start_track(MidiTrack& track, const InstrumentSpec& spec) {
  track.program(0, kChannel, 0, spec.program);
  track.controller(0, kChannel, 7, 127);   // channel volume
  track.controller(0, kChannel, 11, 127);  // expression
  track.controller(0, kChannel, 10, 64);   // centre pan
  track.controller(0, kChannel, 91, 0);    // no reverb send
  track.controller(0, kChannel, 93, 0);    // no chorus send
}

std::filesystem::path note_file(const InstrumentSpec& spec, const std::string& sub, int note, std::string_view tag) {
  std::filesystem::path p = spec.folder;
  if (!sub.empty()) p /= sub;
  return p / (sample_stem(note) + "_" + std::string(tag) + ".flac");
}

}  // namespace

std::vector<Batch> plan_batches(const std::vector<InstrumentSpec>& instruments) {
  std::vector<Batch> batches;
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const InstrumentSpec& spec = instruments[i];
    const std::vector<std::string> subs = sample_folders(spec);
    const std::string base = std::filesystem::path(spec.folder).filename().string();
    for (const VelocityLayer& layer : kLayers) {
      Batch b;
      b.instrument = i;
      b.name = base + "_" + std::string(layer.tag);
      MidiTrack track;
      start_track(track, spec);
      double t = 0.0;
      for (std::size_t s = 0; s < subs.size(); ++s) {
        for (int note : instrument_notes(spec, spec.open_strings.empty() ? -1 : static_cast<int>(s))) {
          const std::uint32_t on = seconds_to_ticks(t + kLeadSeconds);
          const std::uint32_t off = seconds_to_ticks(t + kLeadSeconds + spec.seconds);
          track.note_on(on, kChannel, note, layer.velocity);
          track.note_off(off, kChannel, note);
          b.slices.push_back({note_file(spec, subs[s], note, layer.tag), static_cast<double>(on) / kTicksPerSecond,
                              spec.seconds, false, note});
          t += kLeadSeconds + spec.seconds + kGapSeconds;
        }
      }
      track.end_at(seconds_to_ticks(t));
      b.midi = track.file_bytes();
      batches.push_back(std::move(b));
    }
    if (spec.releases) {
      Batch b;
      b.instrument = i;
      b.name = base + "_rel";
      MidiTrack track;
      start_track(track, spec);
      double t = 0.0;
      for (int note : instrument_notes(spec)) {
        const std::uint32_t on = seconds_to_ticks(t + kLeadSeconds);
        const std::uint32_t off = seconds_to_ticks(t + kLeadSeconds + kReleaseHoldSeconds);
        track.note_on(on, kChannel, note, kLayers[1].velocity);
        track.note_off(off, kChannel, note);
        std::filesystem::path file = std::filesystem::path(spec.folder) / (sample_stem(note) + "_rel.flac");
        b.slices.push_back({file, static_cast<double>(off) / kTicksPerSecond, kReleaseSeconds, true, note});
        t += kLeadSeconds + kReleaseHoldSeconds + kGapSeconds;
      }
      track.end_at(seconds_to_ticks(t));
      b.midi = track.file_bytes();
      batches.push_back(std::move(b));
    }
  }
  return batches;
}

AudioBuffer cut_slice(const AudioBuffer& render, const Slice& slice) {
  AudioBuffer out;
  out.channels = 1;
  out.rate = render.rate;
  const std::size_t first = static_cast<std::size_t>(std::llround(slice.start * render.rate));
  const std::size_t count = static_cast<std::size_t>(std::llround(slice.length * render.rate));
  out.samples.assign(count, 0.0f);
  const std::size_t frames = render.frames();
  const std::size_t ch = static_cast<std::size_t>(std::max(render.channels, 1));
  for (std::size_t i = 0; i < count && first + i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += render.samples[(first + i) * ch + c];
    out.samples[i] = sum / static_cast<float>(ch);
  }
  // A cut held key ends with a 20 ms fade; a release cut fades in over 2 ms and out over its
  // last 150 ms, so it ends in silence.
  const std::size_t fade_out = std::min<std::size_t>(count, static_cast<std::size_t>(
                                                               (slice.release ? 0.15 : 0.02) * render.rate));
  for (std::size_t i = 0; i < fade_out; ++i) {
    const float g = static_cast<float>(i) / static_cast<float>(fade_out);
    out.samples[count - 1 - i] *= g;
  }
  if (slice.release) {
    const std::size_t fade_in = std::min<std::size_t>(count, static_cast<std::size_t>(0.002 * render.rate));
    for (std::size_t i = 0; i < fade_in; ++i) out.samples[i] *= static_cast<float>(i) / static_cast<float>(fade_in);
  }
  return out;
}

float normalise_together(std::vector<AudioBuffer*> buffers, float target) {
  float peak = 0.0f;
  for (const AudioBuffer* b : buffers) {
    for (float v : b->samples) peak = std::max(peak, std::fabs(v));
  }
  if (peak <= 0.0f) return 1.0f;
  const float g = target / peak;
  for (AudioBuffer* b : buffers) {
    for (float& v : b->samples) v *= g;
  }
  return g;
}

}  // namespace factory
