// Looped factory notes as a player hears them: decoded with their analysis, started by note-on and
// rendered by the voice engine block by block for 12 s, against the same notes rendered by
// fluidsynth from the same SoundFont with the key held as long. A held note must still sound at
// 11 s as the source does, its loop seams must not click where the source does not, the level
// must not ripple at the loop period more than the source does at that period, and the voice must
// keep its sample's spectrum above 4 kHz apart from the brightness shelf note-on designs for the
// velocity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <array>
#include <optional>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "factory/audio_io.hpp"
#include "factory/instruments.hpp"
#include "factory/midi_file.hpp"
#include "factory/note_names.hpp"
#include "factory/process_pool.hpp"
#include "factory/render.hpp"
#include "sample_loader/loading/sample_decode.hpp"
#include "voice_manager/voice_manager.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace fs = std::filesystem;
namespace vm = velmora::voice_manager;
namespace loading = velmora::sample_loader::loading;

namespace factory {
namespace {

const fs::path kLibrary = fs::path(FACTORY_CONTENT_DIR) / "audio";
const fs::path kSourceCache = LOOP_QUALITY_CACHE;
constexpr double kHeldSeconds = 12.0;
constexpr std::size_t kBlock = 256;  // the audio engine's usual device block
constexpr double kRate = kSampleRate;

struct Stereo {
  std::vector<float> left, right;
  std::size_t frames() const { return left.size(); }
};

/// One looped note: the sample file that plays it and the note played (a note between two sampled
/// ones is transposed from its neighbour, as the library fills the gaps).
struct LoopedNote {
  const InstrumentSpec* spec;
  fs::path file;
  int sample_note;
  int note;
  const VelocityLayer* layer;
  std::shared_ptr<loading::DecodedSample> sample;
};

std::string label(const LoopedNote& n) {
  return fmt::format("{} {} from {} {}", n.spec->id, note_name(n.note), n.file.filename().string(), n.layer->tag);
}

std::shared_ptr<loading::DecodedSample> decode(const fs::path& file, int root) {
  auto s = loading::decode_sample_file(file, static_cast<std::uint8_t>(root), std::nullopt, loading::DecodeOptions{});
  if (!s) return nullptr;
  return std::make_shared<loading::DecodedSample>(std::move(*s));
}

/// The note played by the voice engine at the engine's block size, with its voice as note-on set it.
struct EngineNote {
  Stereo out;
  vm::VoiceSlot voice;  // copied right after note-on
};

EngineNote play_through_engine(const std::shared_ptr<loading::DecodedSample>& sample, const InstrumentSpec& spec,
                               int note, int velocity, double seconds, bool random_detune = false) {
  vm::testing::Rig rig;
  rig.vm.tuning_variation_enabled = random_detune;
  rig.source->notes[static_cast<std::uint8_t>(note)] = sample;
  const auto tone = velmora::tone::tone_from_code(static_cast<std::uint16_t>(spec.tone_code));
  vm::note_on_internal(rig.vm, tone, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity), 0);
  EngineNote r;
  for (const auto& v : rig.vm.voice_slots)
    if (v.kind != vm::kFree) r.voice = v;
  const std::size_t total = static_cast<std::size_t>(seconds * rig.vm.output_rate);
  r.out.left.reserve(total);
  r.out.right.reserve(total);
  for (std::size_t done = 0; done < total; done += kBlock) {
    vm::render_block(rig.vm, kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      float l = 0.0f, rr = 0.0f;
      for (const auto& bus : rig.vm.bus_buffers) {
        l += bus[2 * i];
        rr += bus[2 * i + 1];
      }
      r.out.left.push_back(l);
      r.out.right.push_back(rr);
    }
  }
  return r;
}

/// The source: the same notes rendered by fluidsynth as the factory renders them (one MIDI file,
/// the notes one after another), cached in the build tree. Each note starts at a whole second.
class FluidSource {
 public:
  explicit FluidSource(double held_seconds = kHeldSeconds) : held_(held_seconds), slot_(held_seconds + 3.0) {}

  /// Renders (once) every note of `notes` held for the source's held seconds; false when
  /// fluidsynth failed.
  bool render(const std::vector<LoopedNote>& notes) {
    fs::create_directories(kSourceCache);
    std::map<std::string, std::vector<std::size_t>> by_batch;
    for (std::size_t i = 0; i < notes.size(); ++i)
      by_batch[held_ == kHeldSeconds ? fmt::format("{}_{}", notes[i].spec->id, notes[i].layer->tag)
                                     : fmt::format("{}_{}_held{:.0f}", notes[i].spec->id, notes[i].layer->tag, held_)]
          .push_back(i);
    std::vector<Command> commands;
    std::vector<std::pair<fs::path, std::vector<std::size_t>>> batches;
    for (const auto& [name, members] : by_batch) {
      MidiTrack track;
      const InstrumentSpec& spec = *notes[members.front()].spec;
      track.program(0, 0, 0, spec.program);
      track.controller(0, 0, 7, 127);
      track.controller(0, 0, 11, 127);
      track.controller(0, 0, 10, 64);
      track.controller(0, 0, 91, 0);
      track.controller(0, 0, 93, 0);
      std::string key;
      for (std::size_t k = 0; k < members.size(); ++k) {
        const LoopedNote& n = notes[members[k]];
        const double at = 1.0 + static_cast<double>(k) * slot_;
        track.note_on(seconds_to_ticks(at), 0, n.note, n.layer->velocity);
        track.note_off(seconds_to_ticks(at + held_), 0, n.note);
        key += fmt::format("_{}", n.note);
      }
      track.end_at(seconds_to_ticks(1.0 + static_cast<double>(members.size()) * slot_));
      const fs::path wav = kSourceCache / (name + key + ".wav");
      batches.emplace_back(wav, members);
      if (fs::exists(wav)) continue;
      const fs::path mid = kSourceCache / (name + key + ".mid");
      std::ofstream(mid, std::ios::binary) << track.file_bytes();
      commands.push_back({{"fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-o",
                           "synth.dynamic-sample-loading=1", "-r", std::to_string(kSampleRate), "-T", "wav", "-O",
                           "float", "-F", (kSourceCache / (name + key + ".part.wav")).string(),
                           "/usr/share/sounds/sf2/FluidR3_GM.sf2", mid.string()},
                          kSourceCache / (name + key + ".log")});
    }
    const auto status = run_commands(commands, 4);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      if (status[i] != 0) return false;
      const fs::path part = commands[i].argv[commands[i].argv.size() - 3];
      std::error_code ec;
      fs::rename(part, fs::path(part).replace_extension("").replace_extension(".wav"), ec);
      if (ec) return false;
    }
    for (const auto& [wav, members] : batches) {
      auto audio = read_audio(wav);
      if (!audio || audio->rate != kSampleRate || audio->channels < 1) return false;
      const std::size_t ch = static_cast<std::size_t>(audio->channels);
      for (std::size_t k = 0; k < members.size(); ++k) {
        Stereo s;
        const std::size_t first = static_cast<std::size_t>((1.0 + static_cast<double>(k) * slot_) * kRate);
        const std::size_t count = static_cast<std::size_t>(held_ * kRate);
        for (std::size_t i = first; i < first + count && i < audio->frames(); ++i) {
          s.left.push_back(audio->samples[i * ch]);
          s.right.push_back(audio->samples[i * ch + (ch > 1 ? 1 : 0)]);
        }
        notes_[members[k]] = std::move(s);
      }
    }
    return true;
  }
  const Stereo& held(std::size_t i) const { return notes_.at(i); }

 private:
  double held_, slot_;
  std::map<std::size_t, Stereo> notes_;
};

/// Three notes across the range of every sustained factory instrument (its lowest, middle and
/// highest sampled note), middle layer, played at their own note, and the flute's D4 played from
/// its C4; `sample` is empty where the note has no sample or no loop.
std::vector<LoopedNote> held_notes() {
  std::vector<LoopedNote> out;
  for (const InstrumentSpec& spec : factory_instruments()) {
    if (!spec.sustained) continue;
    const VelocityLayer& layer = kLayers[1];
    const std::vector<int> notes = instrument_notes(spec);
    for (const int note : {notes.front(), notes[notes.size() / 2], notes.back()}) {
      const fs::path file = kLibrary / spec.folder / (sample_stem(note) + "_" + std::string(layer.tag) + ".flac");
      auto s = fs::exists(file) ? decode(file, note) : nullptr;
      out.push_back({&spec, file, note, note, &layer, s && s->loop_start && s->loop_end ? s : nullptr});
    }
  }
  // A note between two samples plays its neighbour transposed, loop and all: the low flute's C#4
  // from its C4 (a short loop there once swelled 8 dB at 2 Hz).
  for (LoopedNote n : std::vector<LoopedNote>(out))
    if (n.spec->kind == "wind" && n.note == n.spec->low) {
      n.note += 1;
      out.push_back(n);
    }
  return out;
}

/// The frames at which the engine's position jumped from the loop end back to the loop start.
std::vector<std::size_t> seam_frames(const vm::VoiceSlot& v, const loading::DecodedSample& s, std::size_t frames) {
  std::vector<std::size_t> out;
  const double rate = v.rate_ratio, len = static_cast<double>(*s.loop_end - *s.loop_start);
  for (double pos_at_end = static_cast<double>(*s.loop_end) - v.position;; pos_at_end += len) {
    const std::size_t k = static_cast<std::size_t>(std::ceil(pos_at_end / rate));
    if (k + 1 >= frames) break;
    out.push_back(k);
  }
  return out;
}

/// Largest first and second difference of both channels over frames [a, b).
std::pair<double, double> largest_steps(const Stereo& y, std::size_t a, std::size_t b) {
  double d1 = 0.0, d2 = 0.0;
  for (const auto* ch : {&y.left, &y.right}) {
    for (std::size_t i = std::max<std::size_t>(a, 2); i < b && i < ch->size(); ++i) {
      const double x0 = (*ch)[i], x1 = (*ch)[i - 1], x2 = (*ch)[i - 2];
      d1 = std::max(d1, std::fabs(x0 - x1));
      d2 = std::max(d2, std::fabs(x0 - 2.0 * x1 + x2));
    }
  }
  return {d1, d2};
}

/// Level ripple at period `period` (frames): 50 ms levels every 10 ms from `from` on (long enough
/// to span several periods of the lowest notes, so the waveform itself does not ripple), folded at
/// the period and averaged per phase (power), p5 to p95 in dB. What repeats at the period
/// survives the average; what does not averages out over the passes.
double folded_ripple_db(const Stereo& y, std::size_t from, double period) {
  const std::size_t hop = static_cast<std::size_t>(0.01 * kRate), window = static_cast<std::size_t>(0.05 * kRate);
  const std::size_t bins = std::clamp<std::size_t>(static_cast<std::size_t>(period / static_cast<double>(hop)), 4, 40);
  std::vector<double> power(bins, 0.0), count(bins, 0.0);
  for (std::size_t a = from; a + window <= y.frames(); a += hop) {
    double e = 0.0;
    for (std::size_t i = a; i < a + window; ++i) e += static_cast<double>(y.left[i]) * y.left[i] + static_cast<double>(y.right[i]) * y.right[i];
    const double phase = std::fmod(static_cast<double>(a - from) + 0.5 * static_cast<double>(window), period) / period;
    const std::size_t b = std::min(bins - 1, static_cast<std::size_t>(phase * static_cast<double>(bins)));
    power[b] += e;
    count[b] += 1.0;
  }
  std::vector<double> levels;
  for (std::size_t b = 0; b < bins; ++b)
    if (count[b] > 0.0) levels.push_back(power[b] / count[b]);
  if (levels.empty()) return 1e9;
  std::sort(levels.begin(), levels.end());
  // p5 to p95 of the phases: a swell the loop imposes spans many phases; a single odd 50 ms
  // window of a chorus or ensemble sound does not count as one.
  const double lo = levels[static_cast<std::size_t>(0.05 * static_cast<double>(levels.size() - 1) + 0.5)];
  const double hi = levels[static_cast<std::size_t>(0.95 * static_cast<double>(levels.size() - 1) + 0.5)];
  return lo > 0.0 ? 10.0 * std::log10(hi / lo) : 1e9;
}

/// Level (dB, both channels) of the 200 ms around `at` seconds.
double level_db(const Stereo& y, double at) {
  const std::size_t from = static_cast<std::size_t>((at - 0.1) * kRate), to = static_cast<std::size_t>((at + 0.1) * kRate);
  double e = 0.0;
  for (std::size_t i = from; i < to && i < y.frames(); ++i)
    e += static_cast<double>(y.left[i]) * y.left[i] + static_cast<double>(y.right[i]) * y.right[i];
  return 10.0 * std::log10(std::max(e / static_cast<double>(to - from), 1e-30));
}

/// Seams at which the waveform steps or kinks further (by 1.25 times) than it does either side:
/// the frames from just before the jump to the end of the crossfade after it, against stretches as
/// long (at least 10 ms) before and after.
std::size_t clicks_at(const Stereo& y, const std::vector<std::size_t>& seams, std::size_t xf) {
  const std::size_t around = std::max(static_cast<std::size_t>(0.01 * kRate), xf + 5);
  std::size_t clicks = 0;
  for (const std::size_t k : seams) {
    if (k < around + 4 || k + xf + around + 4 > y.frames()) continue;
    const auto at = largest_steps(y, k - 2, k + xf + 3);
    const auto before = largest_steps(y, k - around, k - 2);
    const auto after = largest_steps(y, k + xf + 3, k + xf + 3 + around);
    if (at.first > 1.25 * std::max(before.first, after.first) || at.second > 1.25 * std::max(before.second, after.second))
      ++clicks;
  }
  return clicks;
}

class LoopQuality : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    notes_ = new std::vector<std::pair<LoopedNote, Stereo>>();
    const std::vector<LoopedNote> all = held_notes();
    FluidSource source;
    source_ok_ = source.render(all);
    if (!source_ok_) return;
    for (std::size_t i = 0; i < all.size(); ++i) notes_->emplace_back(all[i], source.held(i));
  }
  static void TearDownTestSuite() { delete notes_; }
  static std::vector<std::pair<LoopedNote, Stereo>>* notes_;
  static bool source_ok_;
};
std::vector<std::pair<LoopedNote, Stereo>>* LoopQuality::notes_ = nullptr;
bool LoopQuality::source_ok_ = false;

TEST_F(LoopQuality, HeldSustainedNotesKeepSoundingWithoutClickOrPump) {
  ASSERT_TRUE(source_ok_) << "fluidsynth could not render the source notes";
  ASSERT_EQ(notes_->size(), 13u);  // organ, strings, brass and flute, three notes each, and C#4
  for (const auto& [n, source] : *notes_) {
    SCOPED_TRACE(label(n));
    ASSERT_TRUE(n.sample) << "the note has no loop";
    const auto& sample = n.sample;
    const EngineNote played = play_through_engine(sample, *n.spec, n.note, n.layer->velocity, kHeldSeconds);
    const auto seams = seam_frames(played.voice, *sample, played.out.frames());
    ASSERT_GE(seams.size(), 1u);

    // Still sounding at 11 s, its level course (against its level at 1 s) within 3 dB of the
    // source's.
    const double course = level_db(played.out, 11.0) - level_db(played.out, 1.0);
    const double source_course = level_db(source, 11.0) - level_db(source, 1.0);
    EXPECT_NEAR(course, source_course, 3.0) << "level at 11 s against 1 s";

    // Clicks: no more seams that step or kink than the source has at the same frames.
    const std::size_t xf = sample->loop_crossfade ? *sample->loop_crossfade : static_cast<std::size_t>(0.001 * kRate);
    const std::size_t clicks = clicks_at(played.out, seams, xf), source_clicks = clicks_at(source, seams, xf);
    EXPECT_LE(clicks, source_clicks) << "of " << seams.size() << " seams";

    // Pumping: from the first seam on, the level ripple at the loop period is at most 1 dB above
    // the source's at that period over the same stretch of the held note.
    const double period = static_cast<double>(*sample->loop_end - *sample->loop_start) / played.voice.rate_ratio;
    const double engine_ripple = folded_ripple_db(played.out, seams[0], period);
    const double source_ripple = folded_ripple_db(source, seams[0], period);
    EXPECT_LE(engine_ripple, source_ripple + 1.0) << "period " << period / kRate << " s";
    std::printf("%s: loop %.2f s%s, at 11 s %+.1f dB (source %+.1f), clicks %zu (source %zu) of %zu, ripple %.2f dB "
                "(source %.2f)\n",
                label(n).c_str(), period / kRate, sample->loop_crossfade ? " crossfaded" : "", course, source_course, clicks,
                source_clicks, seams.size(), engine_ripple, source_ripple);
  }
}

/// Level spread of a held note: 50 ms levels every 10 ms over [from, to) s, p5 to p95 in dB.
double level_spread_db(const Stereo& y, double from, double to) {
  const std::size_t hop = static_cast<std::size_t>(0.01 * kRate), window = static_cast<std::size_t>(0.05 * kRate);
  std::vector<double> levels;
  for (std::size_t a = static_cast<std::size_t>(from * kRate); a + window <= y.frames() && a < to * kRate; a += hop) {
    double e = 0.0;
    for (std::size_t i = a; i < a + window; ++i) e += static_cast<double>(y.left[i]) * y.left[i] + static_cast<double>(y.right[i]) * y.right[i];
    levels.push_back(10.0 * std::log10(std::max(e / static_cast<double>(window), 1e-30)));
  }
  if (levels.size() < 2) return 1e9;
  std::sort(levels.begin(), levels.end());
  const auto at = [&](double q) { return levels[static_cast<std::size_t>(q * static_cast<double>(levels.size() - 1) + 0.5)]; };
  return at(0.95) - at(0.05);
}

TEST(FlutePlayedNotes, EveryKeySwellsNoMoreThanTheSource) {
  // Every key of the flute's lowest octave at its first layer, played as the library plays it (its own
  // sample, else the nearest rendered note of the layer transposed, lower on a tie), through the
  // voice engine, against fluidsynth playing that key: from the attack on, the level swings no
  // more than 1 dB wider (50 ms levels, p5 to p95) than the source's. The SoundFont changes
  // recording off the rendered notes' steps; a key played from another recording than its own
  // swells as that one does (C4 and D4 hardly, D#4 by 7.6 dB at 3.8 Hz).
  const InstrumentSpec* flute = nullptr;
  for (const InstrumentSpec& spec : factory_instruments())
    if (spec.id == "flute") flute = &spec;
  ASSERT_TRUE(flute);
  const VelocityLayer& layer = kLayers[0];
  const std::vector<int> rendered = instrument_notes(*flute);
  std::vector<LoopedNote> keys;
  for (int key = flute->low; key <= flute->low + 12; ++key) {
    int from = rendered.front();
    for (int r : rendered)
      if (std::abs(r - key) < std::abs(from - key)) from = r;
    const fs::path file = kLibrary / flute->folder / (sample_stem(from) + "_" + std::string(layer.tag) + ".flac");
    keys.push_back({flute, file, from, key, &layer, decode(file, from)});
    ASSERT_TRUE(keys.back().sample) << file;
  }
  FluidSource source;
  ASSERT_TRUE(source.render(keys)) << "fluidsynth could not render the source notes";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const LoopedNote& n = keys[i];
    SCOPED_TRACE(label(n));
    const EngineNote played = play_through_engine(n.sample, *flute, n.note, layer.velocity, 6.5);
    const double heard = level_spread_db(played.out, 0.3, 6.0), own = level_spread_db(source.held(i), 0.3, 6.0);
    EXPECT_LE(heard, own + 1.0);
    std::printf("%s: level spread %.2f dB (source %.2f)\n", label(n).c_str(), heard, own);
  }
}

// --- Seams as a listener meets them -------------------------------------------------------------

/// Running sums of the power of both channels, so that any stretch's level costs two reads.
class LevelTrack {
 public:
  explicit LevelTrack(const Stereo& y) : sums_(y.frames() + 1, 0.0) {
    for (std::size_t i = 0; i < y.frames(); ++i)
      sums_[i + 1] = sums_[i] + static_cast<double>(y.left[i]) * y.left[i] + static_cast<double>(y.right[i]) * y.right[i];
  }
  std::size_t frames() const { return sums_.size() - 1; }
  /// Level (dB) of [a, a + len).
  double db(std::size_t a, std::size_t len) const {
    return 10.0 * std::log10(std::max((sums_[a + len] - sums_[a]) / static_cast<double>(len), 1e-30));
  }

 private:
  std::vector<double> sums_;
};

/// The seam measure at output frame k with a crossfade of xf frames: levels every 1 ms over
/// windows of `w` frames (20 ms in whole periods of the note) that overlap the crossfade, against the level of the 150 ms before the jump and the
/// 150 ms after the crossfade. `dip`: how far the lowest window lies under the lower side; `step`:
/// the difference of the sides. At a frame without a jump it measures the note's own movement.
struct SeamMeasure {
  double dip, step;
};
constexpr std::size_t kLevelSide = static_cast<std::size_t>(0.15 * kRate);
constexpr std::size_t kLevelStep = static_cast<std::size_t>(0.001 * kRate);

/// 20 ms rounded up to whole periods of a note at `hz`, so that a low note's waveform does not
/// ripple its own level.
std::size_t level_window(double hz) {
  const double period = kRate / hz;
  return static_cast<std::size_t>(std::lround(std::ceil(0.02 * kRate / period) * period));
}

bool measurable(const LevelTrack& t, std::size_t k, std::size_t xf, std::size_t w) {
  return k >= kLevelSide + w && k + xf + kLevelSide <= t.frames();
}

SeamMeasure seam_measure(const LevelTrack& t, std::size_t k, std::size_t xf, std::size_t w) {
  const double before = t.db(k - kLevelSide, kLevelSide), after = t.db(k + xf, kLevelSide);
  double lo = 1e9;
  for (std::size_t j = k + kLevelStep - w; j < k + xf; j += kLevelStep) lo = std::min(lo, t.db(j, w));
  return {std::min(before, after) - lo, std::fabs(after - before)};
}

double percentile90(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(0.9 * static_cast<double>(v.size() - 1) + 0.5)];
}

/// The note's own movement: the 90th percentile of the measure every 20 ms over [from, frames),
/// wherever no seam lies within reach of the measure.
SeamMeasure own_movement(const LevelTrack& t, std::size_t from, std::size_t xf, std::size_t w,
                         const std::vector<std::size_t>& seams) {
  std::vector<double> dips, steps;
  const std::size_t reach = 2 * kLevelSide + xf + w;
  for (std::size_t k = from + kLevelSide + w; measurable(t, k, xf, w); k += 20 * kLevelStep) {
    bool near = false;
    for (const std::size_t s : seams) near = near || (k + reach > s && s + reach > k);
    if (near) continue;
    const SeamMeasure m = seam_measure(t, k, xf, w);
    dips.push_back(m.dip);
    steps.push_back(m.step);
  }
  return {percentile90(dips), percentile90(steps)};
}

/// Every sampled note and layer of the sustained instruments, each with its loop.
std::vector<LoopedNote> every_looped_note(std::vector<std::string>& missing) {
  std::vector<LoopedNote> out;
  for (const InstrumentSpec& spec : factory_instruments()) {
    if (!spec.sustained) continue;
    for (const int note : instrument_notes(spec)) {
      for (const VelocityLayer& layer : velocity_layers(spec)) {
        const fs::path file = kLibrary / spec.folder / (sample_stem(note) + "_" + std::string(layer.tag) + ".flac");
        auto s = fs::exists(file) ? decode(file, note) : nullptr;
        if (!s || !s->loop_start || !s->loop_end) {
          missing.push_back(file.string());
          continue;
        }
        out.push_back({&spec, file, note, note, &layer, s});
      }
    }
  }
  return out;
}

/// How long a note is held: through at least two whole loop passes after its first seam.
double hold_seconds(const LoopedNote& n) {
  const double len = static_cast<double>(*n.sample->loop_end - *n.sample->loop_start);
  return std::ceil((static_cast<double>(*n.sample->loop_end) + 2.0 * len) / kRate + 1.0);
}

/// The notes of one instrument and layer rendered by fluidsynth from the SoundFont, each held as
/// long as the test holds it, one after another in one file (rendered into `work`, read, and
/// removed: the whole set held this long would fill gigabytes).
struct SourceBatch {
  std::vector<std::size_t> members;
  std::vector<double> at;  // seconds where each note starts
  fs::path wav;
};

TEST(FactoryLoopSeams, EveryNoteAndLayerOfTheSustainedInstrumentsHoldsWithoutDipOrStep) {
  // Each note played by the voice engine at its block size, held through at least two loop
  // passes, against the same press rendered by fluidsynth from the SoundFont: at no seam does the
  // level dip more than 3 dB deeper, or step more than 1.5 dB further, than the note moves by
  // itself away from its seams.
  std::vector<std::string> missing;
  const std::vector<LoopedNote> notes = every_looped_note(missing);
  EXPECT_TRUE(missing.empty()) << missing.size() << " notes without a loop, first " << missing.front();
  ASSERT_GE(notes.size(), 100u);
  const fs::path work = kSourceCache / "seams";
  fs::create_directories(work);

  std::map<std::string, SourceBatch> by_batch;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SourceBatch& b = by_batch[fmt::format("{}_{}", notes[i].spec->id, notes[i].layer->tag)];
    b.at.push_back(b.at.empty() ? 1.0 : b.at.back() + hold_seconds(notes[b.members.back()]) + 3.0);
    b.members.push_back(i);
  }
  std::map<std::string, std::pair<double, double>> worst;  // instrument -> worst dip, step excess
  std::vector<SourceBatch*> batches;
  for (auto& [name, b] : by_batch) {
    b.wav = work / (name + ".wav");
    batches.push_back(&b);
  }
  for (std::size_t first = 0; first < batches.size(); first += 4) {
    const std::size_t last = std::min(batches.size(), first + 4);
    std::vector<Command> commands;
    for (std::size_t bi = first; bi < last; ++bi) {
      const SourceBatch& b = *batches[bi];
      MidiTrack track;
      const InstrumentSpec& spec = *notes[b.members.front()].spec;
      track.program(0, 0, 0, spec.program);
      track.controller(0, 0, 7, 127);
      track.controller(0, 0, 11, 127);
      track.controller(0, 0, 10, 64);
      track.controller(0, 0, 91, 0);
      track.controller(0, 0, 93, 0);
      for (std::size_t k = 0; k < b.members.size(); ++k) {
        const LoopedNote& n = notes[b.members[k]];
        track.note_on(seconds_to_ticks(b.at[k]), 0, n.note, n.layer->velocity);
        track.note_off(seconds_to_ticks(b.at[k] + hold_seconds(n)), 0, n.note);
      }
      track.end_at(seconds_to_ticks(b.at.back() + hold_seconds(notes[b.members.back()]) + 1.0));
      const fs::path mid = fs::path(b.wav).replace_extension(".mid");
      std::ofstream(mid, std::ios::binary) << track.file_bytes();
      commands.push_back({{"fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-o",
                           "synth.dynamic-sample-loading=1", "-r", std::to_string(kSampleRate), "-T", "wav", "-O", "s16",
                           "-F", b.wav.string(), "/usr/share/sounds/sf2/FluidR3_GM.sf2", mid.string()},
                          fs::path(b.wav).replace_extension(".log")});
    }
    const auto status = run_commands(commands, 4);
    for (std::size_t bi = first; bi < last; ++bi) {
      const SourceBatch& b = *batches[bi];
      ASSERT_EQ(status[bi - first], 0) << "fluidsynth failed for " << b.wav;
      auto audio = read_audio(b.wav);
      std::error_code ec;
      fs::remove(b.wav, ec);
      ASSERT_TRUE(audio && audio->rate == kSampleRate && audio->channels >= 1) << b.wav;
      const std::size_t ch = static_cast<std::size_t>(audio->channels);
      for (std::size_t k = 0; k < b.members.size(); ++k) {
        const LoopedNote& n = notes[b.members[k]];
        SCOPED_TRACE(label(n));
        const double held = hold_seconds(n);
        Stereo source;
        const std::size_t from = static_cast<std::size_t>(b.at[k] * kRate), count = static_cast<std::size_t>(held * kRate);
        for (std::size_t i = from; i < from + count && i < audio->frames(); ++i) {
          source.left.push_back(audio->samples[i * ch]);
          source.right.push_back(audio->samples[i * ch + (ch > 1 ? 1 : 0)]);
        }
        const EngineNote played = play_through_engine(n.sample, *n.spec, n.note, n.layer->velocity, held);
        const auto seams = seam_frames(played.voice, *n.sample, played.out.frames());
        const std::size_t xf = static_cast<std::size_t>(std::lround(
            (n.sample->loop_crossfade ? static_cast<double>(*n.sample->loop_crossfade) : 0.001 * kRate) / played.voice.rate_ratio));
        const LevelTrack engine(played.out), heard_source(source);
        // The note's own movement, from its loop start on (the sustain), as the engine plays it
        // away from its seams and as the source plays it over the same stretch.
        const std::size_t sustain = static_cast<std::size_t>(static_cast<double>(*n.sample->loop_start) / played.voice.rate_ratio);
        const std::size_t w = level_window(440.0 * std::pow(2.0, (n.note - 69) / 12.0));
        const SeamMeasure own = own_movement(engine, sustain, xf, w, seams);
        const SeamMeasure source_own = own_movement(heard_source, sustain, xf, w, {});
        std::size_t measured = 0;
        double dip = -1e9, step = -1e9;
        for (const std::size_t s : seams) {
          if (!measurable(engine, s, xf, w)) continue;
          ++measured;
          const SeamMeasure m = seam_measure(engine, s, xf, w);
          dip = std::max(dip, m.dip - own.dip);
          step = std::max(step, m.step - own.step);
        }
        EXPECT_GE(measured, 2u) << "seams measured";
        EXPECT_LE(dip, 3.0) << "own dip " << own.dip << " dB, the source's " << source_own.dip;
        EXPECT_LE(step, 1.5) << "own step " << own.step << " dB, the source's " << source_own.step;
        auto& figures = worst.try_emplace(n.spec->id, -1e9, -1e9).first->second;
        figures.first = std::max(figures.first, dip);
        figures.second = std::max(figures.second, step);
        std::printf("%s: %zu seams, %s crossfade %zu, dip %+.2f step %+.2f dB beyond its own (own %.2f/%.2f, source "
                    "%.2f/%.2f)\n",
                    label(n).c_str(), measured,
                    n.sample->loop_crossfade ? (n.sample->loop_crossfade_shape == loading::CrossfadeShape::EqualPower ? "equal-power" : "linear")
                                             : "default",
                    xf, dip, step, own.dip, own.step, source_own.dip, source_own.step);
      }
    }
  }
  for (const auto& [id, w] : worst)
    std::printf("%s: worst seam dip %+.2f dB, worst step %+.2f dB beyond the note's own movement\n", id.c_str(), w.first,
                w.second);
}

TEST(FactoryLoopSeams, LowOrganNotesHoldTheirLevelAcrossTheSeamAtEveryLoudVelocity) {
  // The organ's low notes swell and ebb slowly (some 5 dB over 10 to 15 s), so a loop of their
  // held sound can end at another level than it starts. C2 and C#2 (played from C2's sample) at
  // the loud layer's lowest, middle and highest velocity, through the engine, held through two
  // loop passes: at no seam does the level step more than 0.75 dB further than the note moves by
  // itself away from its seams (a loop that ended 2 dB under its start stepped 2.4 to 2.8 dB at
  // every pass against the note's own 0.8 to 1.1).
  const InstrumentSpec* organ = nullptr;
  for (const InstrumentSpec& spec : factory_instruments())
    if (spec.id == "tonewheel") organ = &spec;
  ASSERT_TRUE(organ);
  const int rendered = instrument_notes(*organ).front();
  const VelocityLayer layers[] = {{"dyn1", 96}, {"dyn1", 112}, {"dyn1", 127}};
  const fs::path file = kLibrary / organ->folder / (sample_stem(rendered) + "_dyn1.flac");
  const auto sample = decode(file, rendered);
  ASSERT_TRUE(sample && sample->loop_start && sample->loop_end) << file;
  std::vector<LoopedNote> notes;
  for (const VelocityLayer& layer : layers)
    for (int note : {rendered, rendered + 1}) notes.push_back({organ, file, rendered, note, &layer, sample});
  double worst = -1e9;
  for (const LoopedNote& n : notes) {
    SCOPED_TRACE(label(n) + " at " + std::to_string(n.layer->velocity));
    const double held = hold_seconds(n);
    const EngineNote played = play_through_engine(n.sample, *organ, n.note, n.layer->velocity, held);
    const auto seams = seam_frames(played.voice, *n.sample, played.out.frames());
    const std::size_t xf = static_cast<std::size_t>(std::lround(
        (n.sample->loop_crossfade ? static_cast<double>(*n.sample->loop_crossfade) : 0.001 * kRate) / played.voice.rate_ratio));
    const LevelTrack engine(played.out);
    const std::size_t sustain = static_cast<std::size_t>(static_cast<double>(*n.sample->loop_start) / played.voice.rate_ratio);
    const std::size_t w = level_window(440.0 * std::pow(2.0, (n.note - 69) / 12.0));
    const SeamMeasure own = own_movement(engine, sustain, xf, w, seams);
    std::size_t measured = 0;
    double step = -1e9;
    for (const std::size_t s : seams) {
      if (!measurable(engine, s, xf, w)) continue;
      ++measured;
      step = std::max(step, seam_measure(engine, s, xf, w).step - own.step);
    }
    EXPECT_GE(measured, 2u) << "seams measured";
    EXPECT_LE(step, 0.75) << "own step " << own.step << " dB";
    worst = std::max(worst, step);
    std::printf("%s at %d: %zu seams, step %+.2f dB beyond its own %.2f\n", label(n).c_str(), n.layer->velocity, measured,
                step, own.step);
  }
  std::printf("organ C2/C#2 loud layer: worst seam step %+.2f dB beyond the note's own movement\n", worst);
}

/// A biquad in transposed direct form II (64-bit), coefficients b0, b1, b2, a1, a2.
struct Biquad {
  std::array<double, 5> k;
  double s1 = 0.0, s2 = 0.0;
  double operator()(double x) {
    const double y = k[0] * x + s1;
    s1 = k[1] * x - k[3] * y + s2;
    s2 = k[2] * x - k[4] * y;
    return y;
  }
};

/// Fourth-order Butterworth high-pass at `hz` as two biquads (cookbook design, Q 0.541 and 1.307).
std::vector<Biquad> highpass(double hz) {
  std::vector<Biquad> out;
  for (const double q : {0.5411961, 1.3065630}) {
    const double w = 2.0 * M_PI * hz / kRate, c = std::cos(w), a = std::sin(w) / (2.0 * q), a0 = 1.0 + a;
    out.push_back(Biquad{{(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - a) / a0}});
  }
  return out;
}

/// Share of the energy above `hz` in dB (both channels), skipping the first 50 ms (filter start).
double band_share_db(const Stereo& y, double hz) {
  double total = 0.0, high = 0.0;
  for (const auto* ch : {&y.left, &y.right}) {
    auto hp = highpass(hz);
    for (std::size_t i = 0; i < ch->size(); ++i) {
      double h = (*ch)[i];
      for (auto& f : hp) h = f(h);
      if (i < static_cast<std::size_t>(0.05 * kRate)) continue;
      total += static_cast<double>((*ch)[i]) * (*ch)[i];
      high += h * h;
    }
  }
  return 10.0 * std::log10(high / total);
}

TEST(FactoryVoiceSpectrum, SampledVoicesKeepTheirSamplesSpectrumAbove4kHz) {
  // Each instrument's middle note of every layer, played at its own note and the layer's
  // velocity with the random detune on (the default). The voice's only colouring stage is the
  // brightness shelf note-on designs from the velocity: the reference is the sample itself through
  // that shelf (none when note-on designed none).
  constexpr double kSeconds = 1.0;
  for (const InstrumentSpec& spec : factory_instruments()) {
    const std::string sub = spec.open_strings.empty() ? std::string() : sample_folders(spec)[2];
    const auto notes = instrument_notes(spec, spec.open_strings.empty() ? -1 : 2);
    ASSERT_FALSE(notes.empty());
    const int note = notes[notes.size() / 2];
    for (const VelocityLayer& layer : velocity_layers(spec)) {
      fs::path file = kLibrary / spec.folder;
      if (!sub.empty()) file /= sub;
      file /= sample_stem(note) + "_" + std::string(layer.tag) + ".flac";
      SCOPED_TRACE(file.string());
      auto sample = decode(file, note);
      ASSERT_TRUE(sample);
      const EngineNote played = play_through_engine(sample, spec, note, layer.velocity, kSeconds, true);
      Stereo reference, raw;
      std::optional<Biquad> shelf_l, shelf_r;
      if (played.voice.shelf_enabled) {
        shelf_l = Biquad{played.voice.shelf_coefs};
        shelf_r = Biquad{played.voice.shelf_coefs};
      }
      const std::size_t first = static_cast<std::size_t>(played.voice.position);
      for (std::size_t i = 0; i < played.out.frames() && first + i + 1 < sample->length(); ++i) {
        double l = sample->left.at(first + i);
        double r = sample->right.empty() ? l : sample->right.at(first + i);
        raw.left.push_back(static_cast<float>(l));
        raw.right.push_back(static_cast<float>(r));
        if (shelf_l) {
          l = (*shelf_l)(l);
          r = (*shelf_r)(r);
        }
        reference.left.push_back(static_cast<float>(l));
        reference.right.push_back(static_cast<float>(r));
      }
      Stereo engine = played.out;
      engine.left.resize(reference.frames());
      engine.right.resize(reference.frames());
      const double heard = band_share_db(engine, 4000.0);
      EXPECT_NEAR(heard, band_share_db(reference, 4000.0), 1.0) << "shelf " << (played.voice.shelf_enabled ? "on" : "off");
      std::printf("%s %s: above 4 kHz %+.1f dB against the sample (velocity shelf %s)\n", spec.id.c_str(),
                  std::string(layer.tag).c_str(), heard - band_share_db(raw, 4000.0),
                  played.voice.shelf_enabled ? "on" : "off");
    }
  }
}

}  // namespace
}  // namespace factory
