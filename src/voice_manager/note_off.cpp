// Note-off with release-point voices and release tails, release samples and articulation voices.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <optional>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/log.hpp"
#include "platform/fft.hpp"
#include "voice_manager/voice_internal.hpp"

namespace velmora::voice_manager {

using tone::Tone;
using tone::ToneVariant;

namespace {

bool matches(const VoiceKey& k, std::uint8_t note, std::uint8_t group) {
  return !k.free() && k.note == note && k.group == group && !k.released;
}

std::uint64_t elapsed_ms(core::Instant from, core::Instant to) { return core::whole_millis_between(from, to); }

// The crossing of a held voice and its release sample at a note-off: the note-off's default end
// fade, over which the two are measured for how alike they are.
constexpr double kCrossingSeconds = 0.05;

}  // namespace

std::size_t level_window_frames(float output_rate, std::uint8_t note) {
  const double rate = std::max(static_cast<double>(output_rate), 0.0);
  const double hz = 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0) / 12.0);
  // Whole periods of the note, so a steady tone reads the same wherever the window falls.
  double periods = std::max(2.0, std::ceil(0.01 * hz));
  if (periods / hz > 0.05) periods = std::floor(0.05 * hz);
  const double seconds = periods >= 1.0 ? periods / hz : 0.05;
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::llround(seconds * rate)));
}

namespace {
// The playback members a level reading renders from, shared by a voice and its sounding copy; one
// list, so the copy and the probe made from it never disagree on what they carry.
template <typename To, typename From>
void copy_playback(To& to, const From& from) {
  to.kind = from.kind;
  to.stop_at = from.stop_at;
  to.note = from.note;
  to.group = from.group;
  to.sample = from.sample;
  to.position = from.position;
  to.rate_ratio = from.rate_ratio;
  to.gain = from.gain;
  to.pan = from.pan;
  to.fade_in = from.fade_in;
  to.boost = from.boost;
  to.loop_released = from.loop_released;
  to.has_wrapped = from.has_wrapped;
  to.shelf_enabled = from.shelf_enabled;
  to.shelf_coefs = from.shelf_coefs;
  to.shelf_state = from.shelf_state;
  to.loop = from.loop;
}
}  // namespace

SoundingCopy sounding_copy(const VoiceCore& voice) {
  SoundingCopy c;
  copy_playback(c, voice);
  return c;
}

VoiceSlot level_probe(const SoundingCopy& c) {
  VoiceSlot probe;
  copy_playback(probe, c);
  return probe;
}

VoiceSlot level_probe(const VoiceCore& voice) { return level_probe(sounding_copy(voice)); }

LevelReading read_start_level(VoiceSlot& probe, float output_rate, std::size_t window) {
  if (!probe.is_sample() || !probe.sample || window == 0 || !(output_rate > 0.0f)) return {};
  std::array<double, 2> power{};
  for (double& p : power) p = render_sample_voice_power(probe, output_rate, window);
  if (!(power[0] > 1e-20)) return {};
  LevelReading r{power[0], 1.0};
  if (power[1] < power[0]) {
    // A power falling as e^(-a t) averages to p0 (1 - q) / (-ln q) over the first window, where q
    // is the second window's share of the first. A sound that stops inside the windows is taken
    // as falling no faster than 20 dB per window.
    const double q = std::max(power[1] / power[0], 0.01);
    r.power = power[0] * -std::log(q) / (1.0 - q);
    r.fall = q;
  }
  return r;
}

float sample_voice_start_level(const VoiceCore& voice, float output_rate, std::size_t window) {
  if (!voice.is_sample() || !voice.sample || window == 0 || !(output_rate > 0.0f)) return 0.0f;
  VoiceSlot probe = level_probe(voice);
  return static_cast<float>(std::sqrt(read_start_level(probe, output_rate, window).power));
}

ReleaseHandover held_voice_handover(const VoiceManager& vm, const VoiceSlot& voice, std::uint8_t note) {
  if (voice.id != 0) {
    for (const MeasuredLevel& m : vm.measured_levels) {
      if (m.voice_id != voice.id) continue;
      // The voice has played on since its copy was taken: carry the power forward along its fall
      // (no further than the two windows measured).
      const double window = static_cast<double>(std::max<std::size_t>(m.window, 1));
      const double since = vm.frames_rendered > m.frames_at ? static_cast<double>(vm.frames_rendered - m.frames_at) : 0.0;
      const double power = m.power * std::pow(m.fall, std::min(since, 2.0 * window) / window);
      const double gain = m.gain_at > 0.0f ? static_cast<double>(voice.gain) / m.gain_at : 0.0;
      ReleaseHandover h;
      h.level = static_cast<float>(std::sqrt(power) * gain);
      h.measured_release = m.release.get();
      h.measured_ratio = m.release_ratio;
      h.release_level = m.release_level;
      if (m.period > 0.0) {
        if (since <= kCrossingSeconds * static_cast<double>(vm.output_rate)) {
          // The held voice is `since` frames further on in its waveform: so is the release's
          // start, within one period, its level read along its fall.
          h.release_offset = std::fmod(m.release_offset + since, m.period);
          h.release_level = static_cast<float>(
              m.release_level * std::pow(m.release_fall, 0.5 * (h.release_offset - m.release_offset) / window));
          h.equal_power = m.equal_power;
        } else {
          // Too long since to follow its phase: the release keeps its place and the two are
          // crossed as unrelated sounds.
          h.release_offset = m.release_offset;
          h.equal_power = true;
        }
      }
      return h;
    }
  }
  return ReleaseHandover{sample_voice_start_level(voice, vm.output_rate, level_window_frames(vm.output_rate, note)), 0.0f};
}

float release_rate_ratio(const VoiceManager& vm, const sample_loader::loading::DecodedSample& S, std::uint8_t note) {
  return sample_pitch_ratio(vm, S, note) * static_cast<float>(S.sample_rate) / vm.output_rate;
}

VoiceCore release_voice_for(const VoiceManager& vm, Tone t, Sample S, std::uint8_t note, std::uint8_t velocity,
                            std::uint8_t group, std::uint8_t bus) {
  VoiceCore v;
  v.kind = kSampleVoice;
  v.position = S->start_trim;
  const float fin = 0.002f * vm.output_rate;
  v.fade_in = Ramp{true, fin, fin};
  v.rate_ratio = release_rate_ratio(vm, *S, note);
  v.gain = 1.0f;
  v.started_at = vm.now();
  v.tone = t.variant_index();
  v.tone_code = t.dynamic_code();
  v.released = 1;
  v.note = note;
  v.velocity = velocity;
  v.group = group;
  v.bus = bus;
  v.end_sync = tone::tone_flag_for_render(t);
  v.pair_partner = tone::tone_pair_partner(t);
  v.sample = std::move(S);
  return v;
}

namespace {

/// A held voice copied under the lock, to be measured off it with the release sample that would
/// take over from it.
struct LevelProbe {
  MeasuredLevel level;
  SoundingCopy held;
  float output_rate = 48000.0f;
  std::uint8_t note = 0;
  /// A note-off (the two cross), not a restrike.
  bool crossing = false;
};

// The voice whose level each want's operation will ask for, as note-off and note-on choose it:
// note-off captures the first sample voice of the note that is not fading (none when a one-shot
// voice of the note sounds); a restrike takes the first sample voice of the note that is not a
// release voice, on a tone that plays its release sample on a restrike. One pass over the pool
// answers every want (`found` gets one entry per want, null for none), so a chord costs one walk
// over the large voice records rather than one per note.
struct WantedVoice {
  VoiceSlot* voice = nullptr;
  bool settled = false;
};
void wanted_voices(VoiceManager& vm, const std::vector<LevelWant>& wants, std::vector<WantedVoice>& found) {
  found.assign(wants.size(), WantedVoice{});
  std::size_t open = wants.size();
  const auto& keys = current_voice_keys(vm);
  for (std::size_t s = 0; s < keys.size(); ++s) {
    if (open == 0) break;
    const VoiceKey& k = keys[s];
    if (k.free() || k.released) continue;
    for (std::size_t i = 0; i < wants.size(); ++i) {
      const LevelWant& want = wants[i];
      WantedVoice& f = found[i];
      if (f.settled || k.note != want.note || k.group != want.group) continue;
      VoiceSlot& v = vm.voice_slots[s];
      if (want.restrike) {
        if (!k.is_sample()) continue;
        f.voice = tone::tone_flag_for_note_events(v.tone_value()) ? &v : nullptr;
        f.settled = true;
        --open;
      } else if (k.one_shot) {
        f.voice = nullptr;
        f.settled = true;
        --open;
      } else if (!f.voice && k.is_sample() && !v.fade_out.active) {
        f.voice = &v;
      }
    }
  }
}

bool is_measured(const std::vector<MeasuredLevel>& measured, std::uint64_t id) {
  return id != 0 && std::any_of(measured.begin(), measured.end(), [id](const MeasuredLevel& m) { return m.voice_id == id; });
}

// Under the lock: copies of the wanted voices that have no measured level yet and will hand over
// to a release sample, with the release voice each would start.
// Stops before a further copy once `until` has passed (one copy is always taken), and returns
// how many wants it went through.
std::size_t collect_probes(VoiceManager& vm, const std::vector<LevelWant>& wants,
                           const std::vector<MeasuredLevel>& measured, std::vector<WantedVoice>& found,
                           std::vector<LevelProbe>& probes, std::optional<core::Instant> until = std::nullopt) {
  if (!vm.sample_source) return wants.size();
  wanted_voices(vm, wants, found);
  std::size_t copies = 0;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const LevelWant& want = wants[i];
    VoiceSlot* v = found[i].voice;
    if (!v || is_measured(measured, v->id)) continue;
    const Tone tone = v->tone_value();
    if (want.chord_change) {
      const ToneFacts facts = tone_facts(tone);
      if (facts.known && facts.suppress_release_on_chord_change) continue;
    }
    Sample release = vm.sample_source->release_sample(tone, want.note, v->velocity);
    if (!release) continue;
    if (until && copies > 0 && core::mono_now() >= *until) return i;
    ++copies;
    if (v->id == 0) v->id = ++vm.next_voice_id;
    LevelProbe& p = probes.emplace_back();
    p.level.voice_id = v->id;
    p.level.frames_at = vm.frames_rendered;
    p.level.gain_at = v->gain;
    p.held = sounding_copy(*v);
    p.level.release_ratio = release_rate_ratio(vm, *release, want.note);
    p.level.release = std::move(release);
    p.output_rate = vm.output_rate;
    p.note = want.note;
    p.crossing = !want.restrike;
  }
  return wants.size();
}

/// Renders `frames` stereo frames of a probe (interleaved).
std::vector<float> render_probe(VoiceSlot probe, float output_rate, std::size_t frames) {
  std::vector<float> out(2 * frames);
  render_sample_voice_block(probe, output_rate, frames, out.data());
  return out;
}

struct Crossing {
  double offset = 0.0;
  double similarity = 1.0;
};

/// Where the release's start is most like the held voice's continuation over a crossing of
/// `frames` frames: the offset (0 to `search` frames) of the highest normalised correlation of the
/// two, both channels, each frame weighted by the product of the linear crossing's weights there
/// (where a sum of opposite phases would cancel). Similarity 1 when either renders silence (there
/// is nothing to cancel). Both sums over every offset are correlations, taken through the FFT:
/// the held frames (left + i right, weighted) against the release's, and the weights against the
/// release's power.
// An FFT of size n for the crossing search. Making a plan costs far more than running it (and is
// done under one process-wide planner lock), and every crossing at one output rate has the same
// size, so each thread keeps the one it made last.
platform::fft::ComplexFft* crossing_fft(std::size_t n) {
  thread_local std::optional<platform::fft::ComplexFft> kept;
  if (!kept || kept->size() != n) {
    kept.reset();
    auto made = platform::fft::ComplexFft::create(n);
    if (!made) return nullptr;
    kept.emplace(std::move(*made));
  }
  return &*kept;
}

Crossing best_crossing(const std::vector<float>& held, const std::vector<float>& release, std::size_t frames,
                       std::size_t search) {
  Crossing best;
  std::size_t n = 1;
  while (n < frames + search) n <<= 1;
  platform::fft::ComplexFft* fft = crossing_fft(n);
  if (!fft) return best;
  std::vector<std::complex<float>> cross(n), power(n), rel(n), pw(n);
  double held_power = 0.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(frames);
    const double w = t * (1.0 - t);
    const double l = held[2 * i], r = held[2 * i + 1];
    held_power += w * (l * l + r * r);
    cross[i] = {static_cast<float>(w * l), static_cast<float>(w * r)};
    power[i] = {static_cast<float>(w), 0.0f};
  }
  if (!(held_power > 1e-20)) return best;
  for (std::size_t i = 0; i < frames + search; ++i) {
    const float l = release[2 * i], r = release[2 * i + 1];
    rel[i] = {l, r};
    pw[i] = {l * l + r * r, 0.0f};
  }
  // c(o) = sum_i conj(a_i) b_(i+o): its real part sums left times left and right times right.
  for (auto* v : {&cross, &power, &rel, &pw}) fft->forward(v->data(), v->data());
  for (std::size_t k = 0; k < n; ++k) {
    cross[k] = std::conj(cross[k]) * rel[k];
    power[k] = std::conj(power[k]) * pw[k];
  }
  fft->inverse(cross.data(), cross.data());
  fft->inverse(power.data(), power.data());
  // The inverse is unnormalised: n times the sums.
  const double scale = 1.0 / static_cast<double>(n);
  double loudest = 0.0;
  for (std::size_t o = 0; o <= search; ++o) loudest = std::max(loudest, scale * power[o].real());
  if (!(loudest > 1e-20)) return best;
  bool any = false;
  for (std::size_t o = 0; o <= search; ++o) {
    const double e = scale * power[o].real();
    if (!(e > 1e-4 * loudest)) continue;  // the release has ended there
    const double similarity = std::clamp(scale * cross[o].real() / std::sqrt(held_power * e), -1.0, 1.0);
    if (!any || similarity > best.similarity) best = Crossing{static_cast<double>(o), similarity};
    any = true;
  }
  return any ? best : Crossing{};
}

// From this similarity up the crossing is linear. In the middle of a crossing of two sounds at one
// level and similarity s the linear sum sits at (1 + s) / 2 of the power, the equal-power one at
// 1 + s. A lift over the held note is heard as a blip at the key-up, so the line is drawn where
// the equal-power one stays under 0.8 dB over it; the linear one then sinks at most 2.2 dB.
constexpr double kLinearFrom = 0.2;
// The release starts at most this far into its sample to meet the held voice's phase.
constexpr double kMaxOffsetSeconds = 0.025;

MeasuredLevel measure_probe(LevelProbe& p) {
  MeasuredLevel m = std::move(p.level);
  m.window = level_window_frames(p.output_rate, p.note);
  VoiceSlot held = level_probe(p.held);
  const LevelReading reading = read_start_level(held, p.output_rate, m.window);
  m.power = reading.power;
  m.fall = reading.fall;
  // The release voice as it starts, without its fade-in (its gain is what is being found).
  VoiceSlot release;
  release.kind = kSampleVoice;
  release.sample = m.release;
  release.position = m.release->start_trim;
  release.rate_ratio = m.release_ratio;
  if (p.crossing && m.power > 1e-20 && p.output_rate > 0.0f) {
    // The release takes up the held voice where their waveforms agree best, within one period of
    // the note, so the crossing does not cancel; whatever unlikeness is left chooses its shape.
    const double rate = static_cast<double>(p.output_rate);
    const double hz = 440.0 * std::pow(2.0, (static_cast<double>(p.note) - 69.0) / 12.0);
    const auto frames = static_cast<std::size_t>(std::llround(kCrossingSeconds * rate));
    const auto search = static_cast<std::size_t>(std::min(std::ceil(rate / hz), std::round(kMaxOffsetSeconds * rate)));
    if (frames > 0) {
      const std::vector<float> continuation = render_probe(level_probe(p.held), p.output_rate, frames);
      const std::vector<float> start = render_probe(release, p.output_rate, frames + search);
      const Crossing c = best_crossing(continuation, start, frames, search);
      m.release_offset = c.offset;
      m.period = rate / hz;
      m.equal_power = c.similarity < kLinearFrom;
      release.position += c.offset * static_cast<double>(release.rate_ratio);
    }
  }
  const LevelReading own = read_start_level(release, p.output_rate, m.window);
  m.release_level = static_cast<float>(std::sqrt(own.power));
  m.release_fall = own.fall;
  return m;
}

// The first round and at most two more for voices that started between two of them.
constexpr int kMeasureRounds = 3;

}  // namespace

namespace {

std::atomic<std::uint64_t> g_stepped_run{0}, g_stepped_split{0};

// Between two sections of a stepped operation: when the audio callback is trying for the lock,
// wait (a short while at most) until it has it, so this thread does not take it straight back.
void let_the_callback_in(VoiceManagerShared& shared) {
  constexpr std::chrono::nanoseconds kLongest{200'000};
  if (!shared.audio_waiting.load(std::memory_order_relaxed)) return;
  const core::Instant start = core::mono_now();
  while (shared.audio_waiting.load(std::memory_order_relaxed) && core::mono_now() - start < kLongest) {
#if defined(__SSE__) || defined(__x86_64__)
    _mm_pause();
#endif
  }
}

}  // namespace

SteppedCounts stepped_counts() noexcept {
  return {g_stepped_run.load(std::memory_order_relaxed), g_stepped_split.load(std::memory_order_relaxed)};
}

void with_measured_levels_in_steps(VoiceManagerShared& shared, const std::vector<LevelWant>& wants,
                                   const SteppedOp& op) {
  std::vector<MeasuredLevel> measured;
  std::vector<LevelProbe> probes;
  std::vector<WantedVoice> found;
  std::vector<LevelWant> rest;
  // Room for every round up front: nothing below grows under the lock.
  measured.reserve(kMeasureRounds * wants.size());
  probes.reserve(wants.size());
  found.reserve(wants.size());
  rest.reserve(wants.size());
  std::size_t next = 0;       // the first step not run yet
  std::size_t collected = 0;  // the wants this round has looked at (copies taken where needed)
  int rounds = 0;
  bool first = true;
  std::uint64_t first_step_at = 0;  // frames rendered when the first step ran
  try {
    for (;;) {
      bool copying = false;
      {
        auto guard = shared.write();
        VoiceManager& vm = *guard;
        const core::Instant from = core::mono_now();
        // The copies, too, are taken a few at a time: a round goes on in the next section until
        // every want of the steps left has been looked at.
        if (rounds < kMeasureRounds && collected < wants.size()) {
          rest.assign(wants.begin() + static_cast<std::ptrdiff_t>(collected), wants.end());
          collected += collect_probes(vm, rest, measured, found, probes, from + op.budget);
          copying = collected < wants.size();
        }
        if (!copying && probes.empty()) {
          vm.measured_levels.swap(measured);
          if (op.enter) op.enter(vm, first);
          first = false;
          if (next == 0) first_step_at = vm.frames_rendered;
          // At least one step a section; then as many as fit in the budget.
          while (next < op.steps) {
            op.step(vm, next++);
            if (core::mono_now() - from >= op.budget) break;
          }
          const bool last = next >= op.steps;
          if (last && op.steps >= 2) {
            g_stepped_run.fetch_add(1, std::memory_order_relaxed);
            if (vm.frames_rendered != first_step_at) g_stepped_split.fetch_add(1, std::memory_order_relaxed);
          }
          if (op.leave) op.leave(vm, last);
          vm.measured_levels.swap(measured);
          if (last) return;  // the guard unlocks first; the measured levels (and their samples) go after it
          // The next section looks again at the wants of the steps left (a voice may have started
          // in between); those measured already are passed over.
          collected = next;
        }
      }
      if (!copying && !probes.empty()) {
        ++rounds;
        for (LevelProbe& p : probes) measured.push_back(measure_probe(p));
        probes.clear();
        collected = next;
      }
      let_the_callback_in(shared);
    }
  } catch (...) {
    // A step that threw leaves the operation's state in the manager (a press's flags, its held
    // back voices, the measured levels): end it in a section of its own, then pass the error on.
    if (!first) {
      auto guard = shared.write();
      guard->measured_levels.clear();
      if (op.leave) op.leave(*guard, true);
    }
    throw;
  }
}

void with_measured_levels(VoiceManagerShared& shared, const std::vector<LevelWant>& wants,
                          const std::function<void(VoiceManager&)>& op) {
  // The whole operation as one step: every want is measured before it, and it runs in one section.
  SteppedOp whole;
  whole.steps = 1;
  whole.step = [&](VoiceManager& vm, std::size_t) { op(vm); };
  with_measured_levels_in_steps(shared, wants, whole);
}

void note_off_all(VoiceManagerShared& shared, const std::vector<std::uint8_t>& notes, bool trigger_release,
                  bool is_chord_change, std::uint8_t voice_group, std::optional<float> fade_ms) {
  std::vector<LevelWant> wants;
  if (trigger_release) {
    for (std::uint8_t n : notes) wants.push_back(LevelWant{n, voice_group, false, is_chord_change});
  }
  SteppedOp op;
  op.steps = notes.size();
  op.step = [&](VoiceManager& vm, std::size_t i) {
    note_off(vm, notes[i], trigger_release, is_chord_change, voice_group, fade_ms);
  };
  with_measured_levels_in_steps(shared, wants, op);
}

void note_off(VoiceManager& vm, std::uint8_t note, bool trigger_release, bool is_chord_change,
              std::uint8_t voice_group, std::optional<float> fade_ms) {
  note_stopped();
  const core::Instant now = vm.now();
  if (voice_group != 0 && voice_group != 4) {
    GroupLegato& rec = vm.group_legato[std::min<std::uint8_t>(voice_group, 2)];
    if (rec.active && rec.last_note == note && !rec.released_at) rec.released_at = now;
  }
  const auto& keys = current_voice_keys(vm);
  if (voice_group == 2 && core::log::enabled(core::log::Level::Debug, kNoteOffTarget)) {
    const VoiceSlot* first = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (matches(keys[i], note, voice_group)) {
        first = &vm.voice_slots[i];
        break;
      }
    }
    const std::string tail =
        first ? fmt::format("auto_bass={} companion_seen={} fading={}", false, false, first->is_sample() && first->fade_out.active)
              : std::string("no matching voice");
    core::log::debug(kNoteOffTarget, "[BASS-DBG] note_off midi={} trigger_release={} is_chord_change={} voice_group={} {}",
                     note, trigger_release, is_chord_change, voice_group, tail);
  }
  for (const VoiceKey& k : keys) {
    if (matches(k, note, voice_group) && k.one_shot) return;
  }
  const VoiceSlot* H = nullptr;
  bool looping = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!matches(keys[i], note, voice_group) || !keys[i].is_sample()) continue;
    const VoiceSlot& v = vm.voice_slots[i];
    if (!H) H = &v;
    if (v.loop.present && v.loop.loop_passes > 0) looping = true;
  }
  Tone h_tone{};
  std::uint8_t h_velocity = 0;
  Sample h_sample;
  if (H) {
    h_tone = H->tone_value();
    h_velocity = H->velocity;
    h_sample = H->sample;
    if (h_tone.variant() != ToneVariant::Solfege && core::log::enabled(core::log::Level::Debug, kNoteOffTarget)) {
      core::log::debug(kNoteOffTarget, "[NOTE STOP] {}", note_name_text(note));
    }
  }
  bool chord_ok = !is_chord_change;
  bool no_release_sample = false;
  if (H && vm.sample_source) {
    if (is_chord_change) {
      const ToneFacts facts = tone_facts(h_tone);
      chord_ok = !facts.known || !facts.suppress_release_on_chord_change;
    }
    if (trigger_release) no_release_sample = !vm.sample_source->release_sample(h_tone, note, h_velocity);
  }
  bool release_point_mode =
      trigger_release && H && vm.sample_source && no_release_sample && h_sample->release_point && chord_ok;
  float fade = 0.05f;
  if (looping) {
    fade = fade_ms ? *fade_ms / 1000.0f : 0.05f;
    release_point_mode = false;
  } else {
    fade = fade_ms ? *fade_ms / 1000.0f : (release_point_mode ? 0.01f : 0.05f);
  }
  const float F = std::max(1.0f, fade * vm.output_rate);
  const bool tails_allowed = trigger_release && !release_point_mode && H && vm.sample_source && no_release_sample && chord_ok;

  std::size_t count = 0;
  std::optional<std::uint8_t> release_bus;
  struct Captured {
    Tone tone;
    std::uint8_t velocity;
    float gain;
    Sample sample;
    std::uint64_t elapsed;
  };
  std::optional<Captured> R;
  std::optional<ReleaseHandover> handover;
  const bool releases_with_sample = vm.sample_source && !no_release_sample && chord_ok;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!matches(keys[i], note, voice_group)) continue;
    VoiceSlot& v = vm.voice_slots[i];
    ++count;
    if (!release_bus) release_bus = v.bus;
    if (v.is_synth()) {
      if (is_chord_change) {
        force_synth_release(v.synth, 0.2f * v.synth.sample_rate);
      } else {
        synth::synth_voice_release_velocity(v.synth);
      }
    } else if (v.is_sample()) {
      const bool was_fading = v.fade_out.active;
      const bool captured = trigger_release && !R && !was_fading;
      if (captured) {
        R = Captured{v.tone_value(), v.velocity, v.gain, v.sample, elapsed_ms(v.started_at, now)};
        // The release sample takes over from this voice: its level now, before the fade starts.
        if (releases_with_sample && !release_point_mode) handover = held_voice_handover(vm, v, note);
      }
      merge_fade(v.fade_out, F);
      if (captured && handover) {
        handover->crossfade_frames = v.fade_out.total;
        v.fade_out.equal_power = handover->equal_power;
      }
      if (tails_allowed && !was_fading && v.tail_ring) capture_release_tail(vm, *v.tail_ring, v.tail_reverb, v.bus);
    }
  }
  if (!release_bus) {
    release_bus = (voice_group == 0 || voice_group == 3 || voice_group >= 5) ? voice_group : 0;
  }
  if (count >= 1) core::log::debug(kNoteOffTarget, "[voice] note_off: Fading {} voice(s) for midi_note {}", count, note);

  if (release_point_mode && R) {
    const Sample& S = h_sample;
    const std::uint32_t rp = *S->release_point;
    const std::size_t L = S->length();
    if (rp >= L) {
      core::log::warn(kNoteOffTarget, "release_point out of range for {}: rp={} len={}", S->name, rp, L);
      return;
    }
    std::size_t start = rp;
    if (tone::tone_flag_for_note_events(h_tone)) {
      const double t = 0.3 * static_cast<double>(S->sample_rate);
      const auto tail = static_cast<std::size_t>(t >= 4294967295.0 ? 4294967295.0 : t);
      start = std::max<std::size_t>(rp, L - std::min(L, tail));
    }
    const float pitch = sample_pitch_ratio(vm, *S, note);
    const float rate_ratio = pitch * static_cast<float>(S->sample_rate) / vm.output_rate;
    const auto idx = find_free_voice_slot(vm);
    if (!idx) return;
    VoiceSlot v;
    v.kind = kSampleVoice;
    v.sample = S;
    v.position = static_cast<double>(start);
    const float fin = static_cast<float>(frames_of(vm, 0.01f));
    v.fade_in = Ramp{true, fin, fin};
    if (S->release_fade) {
      const float frames = static_cast<float>(L - start) / std::max(rate_ratio, 0.000001f);
      v.fade_out = Ramp{true, frames, frames};
    }
    v.rate_ratio = rate_ratio;
    v.gain = R->gain;
    v.loop_released = 1;
    v.started_at = now;
    v.tone = h_tone.variant_index();
    v.tone_code = h_tone.dynamic_code();
    v.released = 1;
    v.note = note;
    v.velocity = h_velocity;
    v.group = voice_group;
    v.bus = *release_bus;
    v.end_sync = tone::tone_flag_for_render(h_tone);
    v.pair_partner = tone::tone_pair_partner(h_tone);
    install_voice(vm, *idx, std::move(v));
  } else if (R) {
    spawn_release_sample(vm, R->tone, note, R->gain, std::move(R->sample), R->elapsed, R->velocity, voice_group,
                         *release_bus, is_chord_change, true, handover);
  }
}

void spawn_release_sample(VoiceManager& vm, Tone t, std::uint8_t note, float held_gain, Sample held_sample,
                          std::uint64_t elapsed_ms_value, std::uint8_t velocity, std::uint8_t group, std::uint8_t bus,
                          bool is_chord_change, bool with_noise, std::optional<ReleaseHandover> handover) {
  const ToneFacts facts = tone_facts(t);
  if (is_chord_change && facts.known && facts.suppress_release_on_chord_change) return;
  if (!vm.sample_source) return;
  const auto& keys = current_voice_keys(vm);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const VoiceKey& k = keys[i];
    if (k.free() || !k.released || k.note != note || k.group != group) continue;
    VoiceSlot& v = vm.voice_slots[i];
    v.note = 255;
    if (v.is_sample()) merge_fade(v.fade_out, std::max(1.0f, 0.05f * vm.output_rate));
    sync_voice_key(vm, i);
  }
  const auto new_voice = [&](Sample S, float gain) {
    VoiceCore v = release_voice_for(vm, t, std::move(S), note, velocity, group, bus);
    v.gain = gain;
    return v;
  };
  const auto start_voice = [&](VoiceCore&& v) {
    const auto idx = find_free_voice_slot(vm);
    if (!idx) return;
    install_voice(vm, *idx, std::move(v));
  };
  if (Sample P = vm.sample_source->release_sample(t, note, velocity)) {
    VoiceCore release = new_voice(std::move(P), 1.0f);
    // Level match. With a handover the release is matched to what the held voice sounded at the
    // moment of release against the release's own level at its first frame, both as rendered.
    // (The held sample's level list read by elapsed time misses where a looping or transposed
    // voice really is, and the release's first 50 ms block averages a start that falls fast,
    // which puts the release several dB above the held note.)
    std::optional<float> ratio;
    if (handover) {
      release.fade_in = Ramp{};
      const bool measured =
          handover->measured_release == release.sample.get() && handover->measured_ratio == release.rate_ratio;
      const float own = measured ? handover->release_level
                                 : sample_voice_start_level(release, vm.output_rate, level_window_frames(vm.output_rate, note));
      if (own > 1e-7f) ratio = handover->level / std::max(own * held_gain, 1e-6f);
      const float fin = std::max(handover->crossfade_frames, 0.002f * vm.output_rate);
      release.fade_in = Ramp{true, fin, fin};
      if (measured && handover->crossfade_frames > 0.0f) {
        // Starts where its waveform takes up the held voice's, crossing with the same shape.
        release.position += handover->release_offset * static_cast<double>(release.rate_ratio);
        release.fade_in.equal_power = handover->equal_power;
      }
    }
    if (!ratio) {
      float e = 0.0f;
      if (held_sample && !held_sample->rms_blocks.empty()) {
        const std::size_t n = held_sample->rms_blocks.size();
        e = held_sample->rms_blocks[std::min<std::uint64_t>(elapsed_ms_value / 50, n - 1)];
      }
      ratio = e / std::max(release.sample->first_block_rms, 0.000001f);
    }
    float m = std::clamp(*ratio, 0.0f, 2.0f);
    if (t.variant() == ToneVariant::Pianet) {
      float d = m > 0.000001f ? 20.0f * std::log10(m) : -40.0f;
      d = d > -10.0f ? (d + 10.0f) * 0.25f - 10.0f : std::max(d, -40.0f);
      m = std::pow(10.0f, d / 20.0f);
    }
    float gain = (facts.known ? clamped_db_gain(facts.release_gain_db) : 1.0f) * m * held_gain;
    if (auto it = vm.instrument_gain_slots.find(t); it != vm.instrument_gain_slots.end() && it->second[kGainRelease]) {
      gain *= *it->second[kGainRelease];
    }
    if (core::log::enabled(core::log::Level::Debug, kNoteOffTarget)) {
      core::log::debug(kNoteOffTarget,
                       "[voice] Spawning release sample for midi_note {} tone {} (elapsed={}ms, gain={:.3f})", note,
                       tone::tone_debug_name(t), elapsed_ms_value, gain);
    }
    release.gain = gain;
    start_voice(std::move(release));
  }
  if (with_noise) {
    std::size_t sounding = 0;
    for (const VoiceKey& k : current_voice_keys(vm)) sounding += k.free() ? 0 : 1;
    if (2 * sounding < vm.max_voices) {
      if (Sample Q = vm.sample_source->release_stab_sample(t, note)) {
        float level = -37.0f + 30.0f * (static_cast<float>(velocity) / 127.0f - 1.0f) -
                      2.0f * static_cast<float>(elapsed_ms_value) / 1000.0f;
        if (velocity <= 19) level += (20.0f - static_cast<float>(std::max<std::uint8_t>(velocity, 1))) * (-15.0f / 19.0f);
        start_voice(new_voice(std::move(Q), std::pow(10.0f, level / 20.0f)));
      }
    }
  }
  // `held_sample` is released here, on the caller's (command) thread.
}

void play_articulation_sample(VoiceManager& vm, Tone t, Sample sample, std::uint8_t velocity) {
  if (!sample) return;
  const ToneFacts facts = tone_facts(t);
  float a = facts.known ? clamped_db_gain(facts.mute_gain_db) : 1.0f;
  const auto trims = vm.instrument_gain_slots.find(t);
  const bool has_trims = trims != vm.instrument_gain_slots.end();
  if (has_trims && trims->second[kGainMute]) a *= *trims->second[kGainMute];
  float var = 1.0f;
  if (vm.gain_variation_enabled) {
    auto [it, inserted] = vm.gain_variation_states.try_emplace(t);
    if (inserted) it->second = GainVariation::for_tone(stored_code(t));
    var = std::pow(10.0f, next_gain_variation_db(it->second) / 20.0f);
  }
  float b = static_cast<float>(velocity) / 127.0f * clamped_db_gain(tone::tone_main_gain_db(t));
  if (has_trims && trims->second[kGainMain]) b *= *trims->second[kGainMain];
  std::optional<TailCapture> capture = vm.plain_playback ? std::nullopt : new_tail_capture(t, vm.output_rate, vm.tail_ring_stock);
  const auto idx = find_free_voice_slot(vm);
  if (!idx) return;
  VoiceSlot v;
  v.kind = kSampleVoice;
  v.tail_reverb = capture ? capture->size_index : 0;
  v.tail_ring = std::move(capture);
  v.position = sample->start_trim;
  const float fin = 0.002f * vm.output_rate;
  v.fade_in = Ramp{true, fin, fin};
  v.rate_ratio = static_cast<float>(sample->sample_rate) / vm.output_rate;
  v.gain = var * (a * b);
  v.pan = sample->pan;
  v.loop_released = 1;
  v.started_at = vm.now();
  v.tone = t.variant_index();
  v.tone_code = t.dynamic_code();
  v.one_shot = 1;
  v.note = 1;
  v.velocity = velocity;
  v.group = 0;
  v.bus = 0;
  v.end_sync = tone::tone_flag_for_render(t);
  v.pair_partner = tone::tone_pair_partner(t);
  v.sample = std::move(sample);
  install_voice(vm, *idx, std::move(v));
}

bool start_pedal_down_voice(VoiceManager& vm, Tone t, Sample sample) {
  if (!sample || !(vm.output_rate > 0.0f)) return false;
  const auto idx = find_free_voice_slot(vm);
  if (!idx) return false;
  VoiceSlot v;
  v.kind = kSampleVoice;
  v.sample = std::move(sample);
  v.position = 0.0;
  v.rate_ratio = static_cast<float>(v.sample->sample_rate) / vm.output_rate;
  v.gain = 0.1f;
  v.pan = 0.0f;
  const float fin = 0.002f * vm.output_rate;
  v.fade_in = Ramp{true, fin, fin};
  v.loop_released = 0;
  v.one_shot = 1;
  v.note = 0;
  v.group = 0;
  v.bus = 0;
  v.started_at = vm.now();
  v.tone = t.variant_index();
  v.tone_code = t.dynamic_code();
  v.pedal_down = true;
  // A free slot can still hold the record of a finished voice: it is destroyed off the lock.
  install_voice(vm, *idx, std::move(v));
  return true;
}

std::optional<std::uint8_t> loudest_recent_start(const VoiceManager& vm, core::Instant now) {
  std::optional<std::uint8_t> loudest;
  for (const RecentNoteStart& s : vm.recent_note_starts) {
    const auto age = now > s.at ? now - s.at : core::Instant{0};
    if (age <= kRecentStartWindow) loudest = std::max(loudest.value_or(0), s.velocity);
  }
  return loudest;
}

}  // namespace velmora::voice_manager
