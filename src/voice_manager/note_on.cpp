// Note-on: the press-wide entry, the single-note set-up, sample choice with strum round robins,
// the level, tone and pitch of sample voices, solfege voices and synth voices with glide and
// legato.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "core/log.hpp"
#include "voice_manager/source/strum_realism.hpp"
#include "voice_manager/source/tuning.hpp"
#include "voice_manager/voice_internal.hpp"

namespace velmora::voice_manager {

using tone::Tone;
using tone::ToneVariant;
using sample_loader::loading::DecodedSample;

namespace {

// Odd multiplier that spreads neighbouring stored tone codes over all 64 bits when press_steps
// seeds a tone's first tuning-variation state.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// Layers count down in loudness: 96 and up is 0, 71 to 95 is 1, 50 to 70 is 2 and the rest is 3.
// The velocities choose_sample substitutes for accents (110 and 85) must stay inside layers 0 and
// 1 here.
std::uint8_t layer_of(std::uint8_t v) {
  if (v >= 96) return 0;
  if (v >= 71) return 1;
  if (v >= 50) return 2;
  return 3;
}

// Leaves the low 32 bits clear, so that note_key can put the note at bit 8 and note_layer_key the
// layer in the lowest byte without overlap.
std::uint64_t tone_key_bits(Tone t) {
  return (static_cast<std::uint64_t>(t.variant_index()) << 48) | (static_cast<std::uint64_t>(t.dynamic_code()) << 32);
}
std::uint64_t note_key(Tone t, std::uint8_t note) { return tone_key_bits(t) | (std::uint64_t{note} << 8); }
std::uint64_t note_layer_key(Tone t, std::uint8_t note, std::uint8_t layer) { return note_key(t, note) | layer; }

// A key whose stored parts do not form a tone is compared as the default Tone, so it can match
// only that one.
bool same_tone(const VoiceKey& k, Tone t) { return Tone::from_parts(k.tone, k.tone_code).value_or(Tone{}) == t; }

/// One xorshift64* draw in [0, 1), stepping the state.
float draw_uniform(std::uint64_t& state) {
  state = xorshift_step(state);
  return xorshift_uniform(xorshift_output(state));
}

// Only decisions treat group 4 as group 0. The voice itself keeps the raw group, and same-note
// matching compares the raw group, so a note in group 4 does not replace one in group 0.
std::uint8_t group_for_decisions(std::uint8_t group) { return group == 4 ? 0 : group; }

// Groups 1, 2 and 4 share bus 0; group 0, group 3 and groups above 4 use the bus with their own
// number.
std::uint8_t bus_for_group(std::uint8_t g) { return (g == 0 || g == 3 || g > 4) ? g : 0; }

/// Far more starts than any player makes in 2 s; keeps the list bounded whatever the clock does.
constexpr std::size_t kMaxRecentStarts = 1024;

void remember_note_start(VoiceManager& vm, core::Instant now, std::uint8_t velocity) {
  auto& starts = vm.recent_note_starts;
  // The test for a later clock comes before the subtraction, so a clock that steps back does not
  // age entries. Trimming happens before the push, so the list holds at most kMaxRecentStarts
  // entries afterwards.
  while (!starts.empty() && (starts.size() >= kMaxRecentStarts ||
                             (now > starts.front().at && now - starts.front().at > kRecentStartWindow))) {
    starts.pop_front();
  }
  starts.push_back({now, velocity});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

ToneFacts tone_facts(Tone t) {
  // The needed fields are copied out inside the callback and returned by value, so callers keep no
  // reference into the table. A tone without an entry yields default facts with known left false.
  auto facts = tone::TONE_INFO_TABLE.read(t, [](const tone::ToneInfo& i) {
    ToneFacts f;
    f.known = true;
    f.kind = i.kind;
    f.gain_db = i.gain_db;
    f.release_gain_db = i.release_gain;
    f.mute_gain_db = i.mute_gain;
    f.brightness_db = i.brightness;
    f.orch = i.category == "orch";
    f.sustain_common_tones = i.sustain_common_tones_on_chord_change;
    f.suppress_release_on_chord_change = i.suppress_release_on_chord_change;
    f.swell = i.swell;
    f.melody_reverb = i.melody_reverb;
    return f;
  });
  return facts.value_or(ToneFacts{});
}

// The two halves of a pair overlap, so a note in the shared range stays on the tone that was asked
// for. Horns share 55 to 71: note 60 stays on either half, while 72 on HornsLo moves to HornsHi
// and 54 on HornsHi moves to HornsLo.
Tone split_tone(Tone t, std::uint8_t note) {
  switch (t.variant()) {
    case ToneVariant::HornsLo: return note >= 72 ? Tone(ToneVariant::HornsHi) : t;
    case ToneVariant::HornsHi: return note < 55 ? Tone(ToneVariant::HornsLo) : t;
    case ToneVariant::StringQuartetLo: return note >= 73 ? Tone(ToneVariant::StringQuartetHi) : t;
    case ToneVariant::StringQuartetHi: return note < 54 ? Tone(ToneVariant::StringQuartetLo) : t;
    default: return t;
  }
}

float clamped_db_gain(float db) {
  // NaN passes through std::clamp unchanged, so non-finite input becomes 0 dB first. The result
  // then lies between about 0.016 and 63.
  if (!std::isfinite(db)) db = 0.0f;
  return std::pow(10.0f, std::clamp(db, -36.0f, 36.0f) / 20.0f);
}

// Gives the pitch ratio alone; the caller still has to scale by sample rate over output rate. Only
// the part of the sample's tuning figure beyond the threshold is applied: with a threshold of 10
// cents, a figure of 14 adds 4 cents and a figure of 8 adds nothing.
float sample_pitch_ratio(const VoiceManager& vm, const DecodedSample& s, std::uint8_t note) {
  float ratio = std::exp2((static_cast<float>(note) - static_cast<float>(s.root_note)) / 12.0f);
  const float thr = vm.tuning_threshold_cents;
  const float t = static_cast<float>(s.tune_cents);
  const float c = tuning_offset_cents(vm.tuning_system, note, vm.tuning_anchor_pc) + (t - std::clamp(t, -thr, thr)) +
                  vm.master_tune_cents;
  if (c != 0.0f) ratio *= std::exp2(c / 1200.0f);
  return ratio;
}

std::uint32_t frames_of(const VoiceManager& vm, float seconds) {
  const float f = seconds * vm.output_rate;
  // Written as a negation so that NaN lands here too, along with zero and negative times. The next
  // test saturates because converting an out-of-range float to an integer is undefined.
  if (!(f > 0.0f)) return 0;
  if (f >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(f);
}

LoopProcessing new_loop_state(const sample_loader::loading::ExtendSettings& settings, std::uint8_t note,
                              std::uint8_t root_note) {
  // The checked set-up decides whether the loop extends at all: a decay whose pass gain is not a
  // positive normal number below 1 (0 dB, a rise, or an underflow of an absurd decay) leaves the
  // loop plain, so the tail gain 1/d can never become infinite.
  LoopExtension ext;
  init_loop_extension(ext, settings, note, root_note);
  LoopProcessing lp;
  // Returning with present unset tells the caller's voice to loop without decay, filter or dips.
  if (!ext.active) return lp;
  lp.present = true;
  lp.loop_decay = ext.pass_gain;
  lp.loop_tail_gain = ext.inverse_pass_gain;
  lp.loop_gain = ext.running_gain;
  lp.loop_passes = 0;
  lp.loop_lpf_hz = ext.lowpass_hz;
  lp.loop_lpf_enabled = ext.lowpass_valid;
  for (std::uint8_t i = 0; i < ext.dip_count; ++i) {
    lp.dip_hz[i] = ext.dips[i].first;
    lp.dip_depth_db[i] = ext.dips[i].second;
  }
  lp.dip_count = ext.dip_count;
  lp.dip_width_hz = ext.dip_width_hz;
  return lp;
}

// ---------------------------------------------------------------------------------------------
// Strum round robin

std::uint8_t choose_source(StrumRoundRobin& e, std::size_t n_own, std::size_t n_up, std::size_t n_down) {
  // Sources are 0 for the note's own samples, 1 for those above and 2 for those below. last_borrow
  // is 0 before the first borrow, then 1 for above or 255 for below. After a borrow, the opposite
  // side stays closed until two own samples have played, so the borrowed colour does not swing
  // straight from one side to the other.
  const bool free = e.last_borrow == 0 || e.own_run >= 2;
  const bool up_dir = free || e.last_borrow == 1;
  const bool down_dir = free || e.last_borrow == 255;
  // A source that was used last and holds a single sample is barred, since picking it would play
  // the same recording twice running. Sources with two or more samples move on by their counters.
  const bool up_rep = e.last_source != 1 || n_up != 1;
  const bool down_rep = e.last_source != 2 || n_down != 1;
  const bool own_rep = e.last_source != 0 || n_own != 1;
  const bool U = n_up > 0 && up_rep && up_dir;
  const bool D = n_down > 0 && down_rep && down_dir;
  const bool O = n_own > 0 && own_rep;
  const auto step = [&] { e.rng = xorshift_step(e.rng); };
  const auto third = [&] {
    step();
    return static_cast<int>(xorshift_output(e.rng) % 3);
  };
  const auto coin = [&] {
    step();
    return static_cast<std::uint8_t>((e.rng & 1) + 1);
  };
  // The note's own samples can play and at least one side is open: own wins two draws in three,
  // and the remaining third goes to the open side, or to a coin toss when both are open.
  if ((U && O) || (!U && O && D)) {
    if (third() < 2) return 0;
    if (U && D) return coin();
    return U ? 1 : 2;
  }
  if (U && !O) return D ? coin() : 1;
  if (!U && O && !D) return 0;
  if (!U && !O && D) return 2;
  // All three sources were refused above. The direction rule is dropped first, while the ban on
  // repeating a lone sample still holds for both sides.
  const bool U2 = n_up > 0 && up_rep;
  const bool D2 = n_down > 0 && down_rep;
  if (U2) return D2 ? coin() : 1;
  if (D2) return 2;
  // A repeat can no longer be avoided. For example, with one own sample, no neighbours and own
  // used last, the answer is 0 and the same recording plays again. With no samples at all the
  // answer is also 0, which strum_pick turns into the first candidate.
  if (n_up == 0) {
    if (n_own == 0) return n_down > 0 ? 2 : 0;
    if (n_down == 0) return 0;
    return third() < 2 ? 0 : 2;
  }
  if (n_own > 0) {
    if (third() < 2) return 0;
    return n_down > 0 ? coin() : 1;
  }
  return n_down > 0 ? coin() : 1;
}

namespace {

// Splits the candidates by root note into own, above and below, narrows the own ones to a tuning
// cluster, lets choose_source name the group and then walks that group by its own counter. The
// state is kept per tone, note and layer. The candidate list must not be empty, because its first
// entry is the fallback.
Sample strum_pick(VoiceManager& vm, Tone t, std::uint8_t note, std::uint8_t layer, bool pool, std::uint8_t g,
                  const SampleList& candidates) {
  // Pooled picks use one layer number, so layers 1 and 2 of a note share the same round-robin
  // state and seed.
  if (pool) layer = 1;
  const NoteSplit split = split_by_root_note(collect_root_notes(candidates), note);
  const std::uint64_t seed = strum_seed(layer, note, stored_code(t));
  const std::vector<std::size_t> cluster =
      choose_tune_cluster(collect_tune_cents(split.same, candidates), g != 1, seed);
  auto [it, inserted] = vm.strum_round_robins.try_emplace(note_layer_key(t, note, layer));
  StrumRoundRobin& e = it->second;
  // An xorshift generator stays at zero for ever once its state is zero; setting the low bit rules
  // that out.
  if (inserted) e.rng = seed | 1;
  const std::size_t n_own = cluster.empty() ? split.same.size() : cluster.size();
  std::size_t index = 0;
  switch (choose_source(e, n_own, split.above.size(), split.below.size())) {
    case 0:
      if (n_own == 0) return candidates.front();
      // Two levels of indices: cluster points into split.same, which points into candidates. An
      // empty cluster means that all the own samples take part. With two of them and own_count at
      // 3, 3 % 2 picks the second.
      index = cluster.empty() ? split.same[e.own_count % n_own] : split.same[cluster[e.own_count % n_own]];
      ++e.own_count;
      // Saturates instead of wrapping, because a wrap to 0 would close the side opposite the last
      // borrow again.
      if (e.own_run != 0xFFFFFFFFu) ++e.own_run;
      e.last_source = 0;
      break;
    case 1:
      if (split.above.empty()) return candidates.front();
      index = split.above[e.up_count % split.above.size()];
      ++e.up_count;
      e.last_borrow = 1;
      // Restarts the count of own picks that choose_source needs before it opens the other side.
      e.own_run = 0;
      e.last_source = 1;
      break;
    default:
      if (split.below.empty()) return candidates.front();
      index = split.below[e.down_count % split.below.size()];
      ++e.down_count;
      e.last_borrow = 255;
      e.own_run = 0;
      e.last_source = 2;
      break;
  }
  return candidates[index];
}

// The velocity and layer here are the ones after accents and pooling, and can differ from what was
// played. An empty sample means that nothing was found.
struct Choice {
  Sample sample;
  std::uint8_t layer_velocity = 0;
  std::uint8_t layer = 0;
};

// Settles the effective velocity and layer first (first-note lift, then repeat speed and accents),
// and only then asks the source for samples. Two or more candidates go through the round robin;
// fewer fall back to a plain lookup. It updates the repeat times and accent state, so it must run
// once per note.
Choice choose_sample(VoiceManager& vm, Tone t, std::uint8_t note, std::uint8_t velocity, std::uint8_t g) {
  SampleSource& src = *vm.sample_source;
  Choice c;
  std::uint8_t v = velocity;
  if (tone::tone_note_on_flag_b(t)) {
    const auto& keys = current_voice_keys(vm);
    // Released voices do not count as sounding, nor do those with note 255, the mark
    // note_on_internal puts on voices this note has just replaced.
    const bool sounding = std::any_of(keys.begin(), keys.end(), [&](const VoiceKey& k) {
      return !k.free() && same_tone(k, t) && !k.released && k.note != 255;
    });
    // With nothing of the tone held, the note is lifted to at least 100, which is layer 0: a
    // played 60 becomes 100, a played 120 stays.
    if (!sounding) v = std::max<std::uint8_t>(velocity, 100);
  }
  c.layer_velocity = v;
  c.layer = layer_of(v);
  // This mode returns before the repeat timer and the accent pattern, so neither is advanced by
  // it.
  if (vm.sustain_mode == 3) {
    c.sample = src.stab_sample(t, note);
    if (!c.sample) c.sample = src.sample_for_velocity(t, note, v);
    return c;
  }
  std::uint8_t L = layer_of(v);
  const core::Instant now = vm.now();
  bool fast = false;
  {
    auto [it, inserted] = vm.last_note_on_at.try_emplace(note_key(t, note), now);
    if (!inserted) {
      const core::Instant prev = it->second;
      // A repeat of the same tone and note within 180 ms is fast. A clock that ran backwards also
      // counts as fast, which avoids relying on a negative difference. A first strike is never
      // fast.
      fast = now < prev || (now - prev) < std::chrono::milliseconds(180);
      it->second = now;
    }
  }
  // The pattern is kept per tone while the timer is kept per note, so a first or slow strike of
  // one note restarts the accent counters for the whole tone.
  if (!fast) {
    auto it = vm.accent_states.find(t);
    if (it != vm.accent_states.end()) {
      it->second.louder_counter = 0;
      it->second.softer_counter = 0;
      it->second.just_fired = false;
    }
  }
  bool pool = fast && (L == 1 || L == 2);
  if (fast && vm.accent_enabled) {
    auto [it, inserted] = vm.accent_states.try_emplace(t);
    if (inserted) it->second = AccentPattern::for_tone(stored_code(t));
    const int a = next_accent(it->second);
    // -1 is an accent (255), +1 a softened note (1).
    const std::uint8_t code = a < 0 ? 255 : (a > 0 ? 1 : 0);
    if (code != 0) {
      // Places the current layer on a scale of loud 0, middle 1 and soft 2. The 8-bit sum then
      // names the layer to move to: an accent in the middle gives 255 + 1 = 0 (loud), an accent on
      // the soft layer 255 + 2 = 1 (middle), and a softened loud note 1 + 0 = 1 (middle). An
      // accent on a loud note gives 255 and changes nothing.
      const std::uint8_t off = L == 0 ? 0 : (L == 3 ? 2 : 1);
      const auto step = static_cast<std::uint8_t>(code + off);
      if (step == 0 && !tone::tone_flag_for_loading(t) && src.has_pool_near(t, note, 0)) {
        L = 0;
        // The velocity moves together with the layer, since setup_sample_voice derives brightness
        // and level from it.
        v = 110;
        pool = false;
      } else if (step == 1 && (src.has_pool_near(t, note, 1) || src.has_pool_near(t, note, 2))) {
        L = 1;
        v = 85;
        pool = true;
      } else {
        pool = L == 1 || L == 2;
      }
    }
  }
  c.layer_velocity = v;
  c.layer = L;
  const std::optional<SampleList> candidates = src.note_pool(t, note, L, pool);
  // One candidate leaves nothing to rotate. The plain lookup is also told whether a held, unfaded
  // group 0 sample voice of this tone exists.
  if (!candidates || candidates->size() < 2) {
    const auto& keys = current_voice_keys(vm);
    bool prefer_chord = false;
    for (std::size_t i = 0; i < keys.size() && !prefer_chord; ++i) {
      const VoiceKey& k = keys[i];
      prefer_chord = k.is_sample() && same_tone(k, t) && k.group == 0 && !k.released && !vm.voice_slots[i].fade_out.active;
    }
    c.sample = src.sample_full(t, note, v, prefer_chord, g == 1);
    return c;
  }
  if (vm.plain_playback) {
    // Plain playback: the first candidate recorded at this note, no round robin.
    const auto same = std::find_if(candidates->begin(), candidates->end(),
                                   [&](const Sample& s) { return s && s->root_note == note; });
    c.sample = same != candidates->end() ? *same : candidates->front();
  } else {
    c.sample = strum_pick(vm, t, note, L, pool, g, *candidates);
  }
  // A pooled sample reports layer 1 even when the note fell in layer 2, so both use the same
  // per-layer gain.
  if (pool) c.layer = 1;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Sample voice level, tone and pitch

void design_high_shelf(VoiceSlot& v, float eq_db, float fs) {
  // A second-order high shelf at 2 kHz. A is the square root of the linear gain, as the top of the
  // shelf reaches A squared: at 6 dB, A is about 1.41 and the top gain about 2, while low
  // frequencies keep a gain of 1.
  const double w0 = 2.0 * std::numbers::pi * 2000.0 / fs;
  const double A = std::pow(10.0, eq_db / 40.0);
  const double alpha = std::sin(w0) / 1.414;
  const double cw = std::cos(w0);
  const double sa = 2.0 * std::sqrt(A) * alpha;
  const double b0 = A * ((A + 1) + (A - 1) * cw + sa);
  const double b1 = -2.0 * A * ((A - 1) + (A + 1) * cw);
  const double b2 = A * ((A + 1) + (A - 1) * cw - sa);
  const double a0 = (A + 1) - (A - 1) * cw + sa;
  const double a1 = 2.0 * ((A - 1) - (A + 1) * cw);
  const double a2 = (A + 1) - (A - 1) * cw - sa;
  v.shelf_enabled = true;
  // Dividing by a0 makes the leading feedback coefficient 1, so only five values are stored, in
  // the order b0, b1, b2, a1, a2.
  v.shelf_coefs = {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
  v.shelf_state = {0, 0, 0, 0};
}

/// Fills the sample part of `v` for sample `S` (Part of note-on); returns false never.
void setup_sample_voice(VoiceManager& vm, VoiceSlot& v, Tone t, const Sample& S, std::uint8_t note,
                        std::uint8_t vel, std::uint8_t lv, std::uint8_t L) {
  // vel is the velocity as played and lv the one after accents: the soft cut follows vel, the tone
  // curves follow lv. The sample is read through S because the caller moves it into the voice only
  // after this returns.
  SampleSource& src = *vm.sample_source;
  const float fs = vm.output_rate;
  const ToneFacts facts = tone_facts(t);
  float ratio = std::exp2((static_cast<float>(note) - static_cast<float>(S->root_note)) / 12.0f);
  // std::clamp needs its lower bound to be no higher than its upper one, so a negative threshold
  // is raised to 0.
  const float thr = std::max(vm.tuning_threshold_cents, 0.0f);
  const float tc = static_cast<float>(S->tune_cents);
  const float kept = std::clamp(tc, -thr, thr);
  const float excess = tc - kept;
  const float system = tuning_offset_cents(vm.tuning_system, note, vm.tuning_anchor_pc);
  const float c = excess + system + vm.master_tune_cents;
  if (c != 0.0f) ratio *= std::exp2(c / 1200.0f);
  // Source frames to advance per output frame. An octave up from a 44100 Hz sample at 48000 Hz
  // output gives 2 × 0.91875 = 1.8375.
  v.rate_ratio = ratio * static_cast<float>(S->sample_rate) / fs;

  float d = 0.0f;
  const float V = tone::tone_note_on_value(t);
  if (V > 0.0f && vm.tuning_variation_enabled) {
    auto [it, inserted] = vm.tuning_variation_states.try_emplace(t);
    if (inserted) it->second = TuningVariation::for_tone(stored_code(t));
    TuningDraw draw;
    draw.amount = V;
    draw.kept_deviation = kept;
    draw.threshold = thr;
    draw.loud_layer = L == 0;
    draw.velocity = vel;
    draw.note = note;
    // The offset drawn by press_steps travels with a separate flag, so that a drawn offset of 0 is
    // not mistaken for a note without a chord offset.
    draw.chord_offset_in_force = vm.press_detune.has_value();
    draw.chord_offset = vm.press_detune.value_or(0.0f);
    d = next_tuning_variation_cents(it->second, draw);
    if (d != 0.0f) v.rate_ratio *= std::exp2(d / 1200.0f);
  }

  const bool single = src.is_single_layer_at(t, note);
  float soft_db = 0.0f, soft_gain = 1.0f;
  if (!single && vel <= 19) {
    // Extra cut for very soft notes on tones with more than one layer: velocity 19 loses about 0.8
    // dB and velocity 1 loses 15 dB. Velocity 0 is treated as 1.
    soft_db = (20.0f - static_cast<float>(std::max<std::uint8_t>(vel, 1))) * -15.0f / 19.0f;
    soft_gain = std::pow(10.0f, soft_db / 20.0f);
  }
  // A piano with a single layer has no softer or harder recording to switch to, so velocity bends
  // both brightness and gain around 71: 127 gives +5 dB of shelf and +3 dB of gain, 1 gives -10 dB
  // and -3 dB.
  const bool piano = (facts.kind == tone::InstrumentType::Piano || facts.kind == tone::InstrumentType::Epiano) && single;
  float vel_db = 0.0f, curve_gain = 1.0f;
  if (piano) {
    const float w = static_cast<float>(std::max<std::uint8_t>(lv, 1));
    float curve_db = 0.0f;
    if (lv >= 71) {
      const float k = (w - 71.0f) / 56.0f;
      vel_db = 5.0f * k;
      curve_db = 3.0f * k;
    } else {
      const float k = (71.0f - w) / 70.0f;
      vel_db = -10.0f * k;
      curve_db = -3.0f * k;
    }
    curve_gain = std::pow(10.0f, curve_db / 20.0f);
  } else {
    const float p = src.velocity_position(t, note, lv);
    // Other tones use the position within the layer: 0 gives -5 dB of shelf, 1 gives 0 dB, and
    // values outside that range are clamped.
    vel_db = (std::clamp(p, 0.0f, 1.0f) - 1.0f) * 5.0f;
  }
  const std::array<bool, 4> rr_layers = src.pool_layers(t);
  float bright_db = 0.0f, dark_db = 0.0f;
  if (lv >= 91) {
    // Brightness climbs from about 0.7 dB at 91 to 10 dB at 104 and then stays there. It is left
    // out when pool_layers reports the loud layer.
    bright_db = rr_layers[0] ? 0.0f : (static_cast<float>(std::min<std::uint8_t>(lv, 104)) - 90.0f) / 14.0f * 10.0f;
  } else {
    // Below 70 the shelf falls, reaching -10 dB at 44, unless pool_layers reports the soft layer.
    // From 29 down to 20 the next line takes off up to 10 dB more. Velocities 70 to 90 get
    // neither.
    if (lv <= 69 && !rr_layers[3]) bright_db = (70.0f - static_cast<float>(std::max<std::uint8_t>(lv, 44))) / 26.0f * -10.0f;
    if (lv <= 29) dark_db = (30.0f - static_cast<float>(std::max<std::uint8_t>(lv, 20))) / 10.0f * -10.0f;
  }
  float gv = 1.0f, colour_db = 0.0f;
  // Two separate per-tone states are advanced, one for level and one for colour. The first goes
  // into the gain, the second into the shelf.
  if (vm.gain_variation_enabled) {
    auto [git, gnew] = vm.gain_variation_states.try_emplace(t);
    if (gnew) git->second = GainVariation::for_tone(stored_code(t));
    gv = std::pow(10.0f, next_gain_variation_db(git->second) / 20.0f);
    auto [cit, cnew] = vm.sample_colour_states.try_emplace(t);
    if (cnew) cit->second = BrightnessVariation::for_tone(stored_code(t));
    colour_db = next_brightness_variation_db(cit->second, S->name);
  }
  // Limits the velocity and colour parts together before the larger layer and instrument terms are
  // added, so a random colour step cannot push a velocity curve past its range.
  const float level_db = std::clamp(vel_db + colour_db, -10.0f, 5.0f);
  float B = 0.0f;
  // An entry in instrument_brightness_db replaces the table's brightness; the two are not added.
  if (auto it = vm.instrument_brightness_db.find(t); it != vm.instrument_brightness_db.end()) {
    B = it->second;
  } else if (facts.known) {
    B = facts.brightness_db;
  }
  if (!std::isfinite(B)) B = 0.0f;
  float eq_db = std::clamp(bright_db + dark_db + level_db + std::clamp(B, -18.0f, 18.0f), -24.0f, 24.0f);
  // A shelf under a quarter of a decibel is skipped. This also matters when the voice is replaced:
  // zero_crossing_frames can search for a crossing only on a voice without a shelf.
  if (std::fabs(eq_db) < 0.25f) {
    eq_db = 0.0f;
    v.shelf_enabled = false;
  } else {
    design_high_shelf(v, eq_db, fs);
  }
  float main_db = tone::tone_main_gain_db(t);
  // The factor 80/127 lowers the level by about 4 dB.
  float gain = clamped_db_gain(main_db) * 80.0f / 127.0f;
  if (auto it = vm.instrument_gain_slots.find(t); it != vm.instrument_gain_slots.end()) {
    if (it->second[kGainMain]) gain *= *it->second[kGainMain];
    // The per-layer slots must follow kGainLayer0 in layer order. A slot that is not set leaves
    // the gain as it is.
    if (it->second[kGainLayer0 + L]) gain *= *it->second[kGainLayer0 + L];
  }
  gain *= curve_gain * soft_gain * gv;
  v.gain = gain;
  v.pan = S->pan;
  v.position = S->start_trim;
  // Extension needs the sample's settings, both loop points and the tone's flag; otherwise the
  // voice keeps its default loop state.
  if (S->extend && S->loop_start && S->loop_end && tone::tone_note_on_flag_a(t)) {
    v.loop = new_loop_state(*S->extend, note, S->root_note);
  }
  if (core::log::enabled(core::log::Level::Debug, kNoteOnTarget)) {
    core::log::debug(kNoteOnTarget,
                     "[NOTE START] {} ({} {:+}) | tune {:+.0f}c | gain {:+.0f}dB | eq {:+.0f}dB (amg {:+.0f}) | vel {} "
                     "soft {:+.0f}dB){}",
                     note_name_text(note), audio_file_stem(S->name),
                     static_cast<int>(note) - static_cast<int>(S->root_note), d + system + excess,
                     20.0f * std::log10(gv), eq_db, colour_db, vel, soft_db, "");
  }
  if (!vm.plain_playback) v.tail_ring = new_tail_capture(t, fs, vm.tail_ring_stock);
  // The ring may be absent, in plain playback or when new_tail_capture returns none, and the index
  // is then 0.
  v.tail_reverb = v.tail_ring ? v.tail_ring->size_index : 0;
}

// ---------------------------------------------------------------------------------------------
// Synth voices

struct SynthPlan {
  bool glide = false;
  // NaN means that no earlier pitch is known. build_synth_voice checks for it before starting a
  // glide.
  float from = std::numeric_limits<float>::quiet_NaN();
};

bool synth_voice_sounding(const VoiceSlot& s, std::uint8_t g, std::uint8_t note) {
  return s.kind == kSynthVoice && s.group == g && !s.released && s.note == note && s.synth.active &&
         s.synth.amp_env.stage != synth::AdsrStage::Off;
}

// Coefficient of a one-pole approach whose time constant is a quarter of the glide time, so about
// 98% of the distance is covered when that time is up. At 0.4 s and 48000 Hz, x is 4800 and the
// result about 0.00021. Times above 5 s are capped, and a zero time gives 1, a jump.
float glide_coef_for(float glide_time, float rate) {
  const float x = std::min(glide_time, 5.0f) * 0.25f * rate;
  return x > 0.0f ? 1.0f - std::exp(-1.0f / x) : 1.0f;
}

/// Legato decision; returns true when a sounding voice took the note over.
bool synth_legato(VoiceManager& vm, std::uint8_t note, std::uint8_t raw_group, std::uint8_t g, SynthPlan& plan,
                  core::Instant now) {
  // Inside a press the parameters come from role 0, whatever the group, while the legato record
  // stays with the group. build_synth_voice picks its role by the same rule, and the two must
  // agree.
  const std::uint64_t r = vm.in_press ? 0 : std::min<std::uint8_t>(g, 2);
  const synth::SynthParams& P = vm.synth_params[r];
  GroupLegato& rec = vm.group_legato[std::min<std::uint8_t>(g, 2)];
  bool differs = false;
  const auto& keys = current_voice_keys(vm);
  const auto candidate = [&](std::size_t i) {
    const VoiceKey& k = keys[i];
    return k.is_synth() && k.group == raw_group && !k.released && k.note == rec.last_note &&
           synth_voice_sounding(vm.voice_slots[i], raw_group, rec.last_note);
  };
  if (rec.active) {
    // Falls back to the last note's number, but prefers the current pitch of its voice, so a glide
    // interrupted halfway continues from where it had got to.
    float from = static_cast<float>(rec.last_note);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (candidate(i)) {
        from = vm.voice_slots[i].synth.pitch.current;
        break;
      }
    }
    plan.from = from;
    differs = std::fabs(from - static_cast<float>(note)) > 1.1920929e-7f;
  }
  // Notes count as connected while the last one is held or within 30 ms of its release, which
  // bridges the small gap between two keys. A clock reading before the release also counts as
  // connected.
  const bool recent = rec.active && (!rec.released_at || now < *rec.released_at ||
                                     (now - *rec.released_at) <= std::chrono::nanoseconds(30'000'000));
  if (!P.glide_enabled) {
    plan.glide = false;
  } else if (recent) {
    plan.glide = differs;
  } else {
    // After a gap, a glide happens only if the parameters do not restrict gliding to connected
    // notes.
    plan.glide = differs && !P.glide_legato;
  }
  // Only a connected note with glide on and retrigger off takes over the sounding voice. In the
  // other cases plan carries the glide decision to the new voice.
  if (!(P.glide_enabled && recent && !P.glide_retrig)) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!candidate(i)) continue;
    VoiceSlot& s = vm.voice_slots[i];
    // A voice that sustains at zero is passed over, as its envelope would carry the new note into
    // silence.
    if (!(s.synth.amp_env.sustain.target > 0.0f)) continue;
    s.note = note;
    s.started_at = now;
    // The keys mirror the slots and are what the searches read first, so a changed note must be
    // copied over at once.
    sync_voice_key(vm, i);
    synth::SynthVoice& sv = s.synth;
    for (synth::SynthAdsr* e : {&sv.amp_env, &sv.filter_env, &sv.mod.env1, &sv.mod.env2}) {
      // A voice caught in release returns to sustain from its present level, which avoids a jump,
      // and gets back the release value saved when that release began.
      if (e->stage != synth::AdsrStage::Release || !(e->sustain.target > 0.0f)) continue;
      e->stage = synth::AdsrStage::Sustain;
      e->counter = 0.0f;
      e->sustain.current = e->level;
      e->release = e->release_at_start;
    }
    if (sv.lift_cutoff_offset != 0.0f) {
      sv.lift_cutoff_offset = 0.0f;
      sv.log2_cutoff.target = sv.base_log2_cutoff;
    }
    sv.pitch.target = static_cast<float>(std::min<std::uint8_t>(note, 127));
    if (P.glide_time < 0.001f) {
      sv.pitch.current = sv.pitch.target;
    } else {
      sv.glide_coef = glide_coef_for(P.glide_time, sv.sample_rate);
    }
    const float tuning = tuning_offset_cents(vm.tuning_system, note, vm.tuning_anchor_pc) + vm.master_tune_cents;
    // A tuning that is not finite leaves the voice at its present one.
    synth::synth_voice_set_tuning(sv, std::isfinite(tuning) ? tuning : sv.tuning_cents);
    vm.group_legato[std::min<std::uint8_t>(g, 2)] = GroupLegato{std::nullopt, true, note};
    return true;
  }
  return false;
}

// Fits a third, fourth, fifth or sixth to the harmony by trying the two sizes a semitone apart,
// first against the chord and then against the scale. If both or neither fit at a level, the
// choice is not forced there. With semi 4 on note 62 and a chord holding pitch class 5 but not 6,
// the result is 3.
std::int32_t adapt_interval(std::int32_t semi, std::uint8_t note, std::uint16_t chord, std::uint16_t scale) {
  int a = 0, b = 0;
  switch (semi) {
    case -9: case -8: a = -8; b = -9; break;
    case -6: case -5: a = -5; b = -6; break;
    case 3: case 4: a = 4; b = 3; break;
    case 6: case 7: a = 7; b = 6; break;
    default: return semi;
  }
  const int n = note % 12;
  // The second modulo is needed because C++ keeps the sign of the dividend: 2 - 5 = -3 becomes 9.
  const int pa = ((n + a) % 12 + 12) % 12;
  const int pb = ((n + b) % 12 + 12) % 12;
  const auto has = [](std::uint16_t mask, int pc) { return ((mask >> pc) & 1u) != 0; };
  if (has(chord, pa)) return has(chord, pb) ? semi : a;
  if (has(chord, pb)) return b;
  if (has(scale, pa)) return has(scale, pb) ? semi : a;
  if (has(scale, pb)) return b;
  return semi;
}

void build_synth_voice(VoiceManager& vm, VoiceSlot& v, std::uint8_t note, std::uint8_t velocity, std::uint8_t g,
                       const SynthPlan& plan) {
  const std::uint64_t r = vm.in_press ? 0 : std::min<std::uint8_t>(g, 2);
  const synth::SynthParams& P = vm.synth_params[r];
  vm.synth_voice_counter += 1;
  lift_synth_feedback_limits(vm);
  // Effect chain 1 is shared by the melody's voices, so its parameters are loaded only when the
  // role in use changes, and the tail lengths are worked out again along with them.
  if (g == 1 && r != vm.melody_fx_role) {
    vm.melody_fx_role = r;
    synth::apply_synth_params(*vm.synth_fx_chains[1], P);
    update_synth_tail_lengths(vm);
  }
  const float tuning = tuning_offset_cents(vm.tuning_system, note, vm.tuning_anchor_pc) + vm.master_tune_cents;
  std::optional<std::int32_t> interval;
  if (P.osc2_interval) interval = adapt_interval(P.osc2_semi, note, vm.chord_mask, vm.scale_mask);
  const synth::NoiseSample* noise = vm.noise_sample ? &*vm.noise_sample : nullptr;
  synth::synth_voice_new(v.synth, note, velocity, vm.output_rate, P, synth::ExpressionSource{}, vm.synth_voice_counter,
                         noise, interval);
  if (std::isfinite(tuning) && tuning != v.synth.tuning_cents) synth::synth_voice_set_tuning(v.synth, tuning);
  // A glide shorter than 1 ms is skipped, the same limit at which synth_legato jumps to the new
  // pitch.
  if (plan.glide && P.glide_time >= 0.001f && std::isfinite(plan.from)) {
    synth::synth_voice_start_glide(v.synth, plan.from, P.glide_time);
  }
  v.synth_role = r;
}

// ---------------------------------------------------------------------------------------------
// Melody reverb

void tune_melody_reverb(VoiceManager& vm, const tone::MelodyReverb& rv) {
  const MelodyReverbSettings wanted{rv.decay_secs, rv.damping};
  // Retuning clears the reverb and so cuts off what is still ringing. It is therefore done only
  // when decay or damping changed; a change of the wet level alone leaves the tail intact.
  if (!vm.melody_reverb_settings || !(*vm.melody_reverb_settings == wanted)) {
    const float damp = std::clamp(rv.damping, 0.0f, 1.0f);
    for (auto& comb : vm.melody_reverb.combs) {
      // Feedback depends on each comb's own buffer length, so that combs of different lengths
      // decay over the same time.
      comb.feedback =
          synth::freeverb_comb_feedback(comb.buffer.size(), vm.melody_reverb.sample_rate, std::max(rv.decay_secs, 0.05f));
      comb.damp1 = damp;
      comb.damp2 = 1.0f - damp;
    }
    vm.melody_reverb.damping = damp;
    vm.melody_reverb.clear();
    vm.melody_reverb_settings = wanted;
  }
  vm.melody_reverb_enabled = true;
  vm.melody_reverb_wet = rv.wet;
}

/// Frames to the voice's next zero crossing (at most 2 ms), read with the renderer's interpolation.
float zero_crossing_frames(const VoiceSlot& v, float fs) {
  // With a shelf the raw sample no longer shows where the heard signal crosses zero, so a fixed 3
  // ms is used instead.
  if (v.shelf_enabled) return 0.003f * fs;
  const DecodedSample& s = *v.sample;
  const float limit_f = std::max(0.002f * fs, 0.0f);
  const auto limit = static_cast<std::uint32_t>(limit_f);
  const double end = static_cast<double>(s.length()) - 2.0;
  double pos = v.position;
  float prev = read_sample_frame(s, pos)[0];
  std::uint32_t steps = 0;
  // Each step is one output frame while pos moves by rate_ratio source frames, so the count can
  // serve directly as a fade length. The search stops two frames short of the sample's end to
  // leave room for interpolation.
  while (steps < limit) {
    pos += v.rate_ratio;
    ++steps;
    if (pos >= end) break;
    const float x = read_sample_frame(s, pos)[0];
    if ((prev > 0.0f && x <= 0.0f) || (prev < 0.0f && x >= 0.0f)) break;
    prev = x;
  }
  // At least one frame, since the result becomes the length of a fade.
  return static_cast<float>(std::max<std::uint32_t>(steps, 1));
}

// Copy of what the release sample needs from the struck voice, taken before that voice is faded
// and its slot possibly reused.
struct Restruck {
  Tone tone;
  std::uint8_t velocity = 0;
  std::uint8_t bus = 0;
  float gain = 0.0f;
  Sample sample;
  std::uint64_t age_ms = 0;
  /// The voice's level when struck again (before its gain is halved), when it has a release
  /// sample to hand over to.
  std::optional<ReleaseHandover> handover;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// note_on_internal

void note_on_internal(VoiceManager& vm, Tone tone_in, std::uint8_t note, std::uint8_t velocity, std::uint8_t group) {
  // These tones start no voice here, and the return comes before any shared state changes.
  if (tone_in.variant() == ToneVariant::Off || tone_in.variant() == ToneVariant::ModelledStrings) return;
  const Tone t = split_tone(tone_in, note);
  const bool is_synth = t.variant() == ToneVariant::SynthEngine;
  const bool is_solfege = t.variant() == ToneVariant::Solfege;
  const std::uint8_t g = group_for_decisions(group);
  if (!is_synth && !is_solfege) {
    if (!vm.sample_source) return;
    bool hit = false;
    // Tries the played velocity and then one from each layer. Doing this before anything is
    // recorded or faded means that a note the tone cannot play leaves the voices already sounding
    // alone.
    for (std::uint8_t probe : {velocity, std::uint8_t{110}, std::uint8_t{85}, std::uint8_t{60}, std::uint8_t{40}}) {
      if (vm.sample_source->fretted_sample_by_context(t, note, probe)) {
        hit = true;
        break;
      }
    }
    if (!hit && !(vm.sustain_mode == 3 && vm.sample_source->stab_sample(t, note))) return;
  }
  note_started();
  const std::uint8_t bus = bus_for_group(g);
  const core::Instant now = vm.now();
  remember_note_start(vm, now, velocity);
  SynthPlan plan;
  if (is_synth && g != 0) {
    // A takeover ends the note-on here: the sounding voice already carries the new note, so no
    // slot is allocated.
    if (synth_legato(vm, note, group, g, plan, now)) return;
  }
  if (g == 1) {
    if (is_synth) {
      const auto& keys = current_voice_keys(vm);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const VoiceKey& k = keys[i];
        if (!k.is_synth() || k.group != 1 || k.released) continue;
        VoiceSlot& s = vm.voice_slots[i];
        // The melody synth plays one note at a time, so its held voices get a 5 ms release. This
        // must come after synth_legato, which looks for a voice that is still held.
        if (s.kind == kSynthVoice) force_synth_release(s.synth, 0.005f * s.synth.sample_rate);
      }
    }
    const ToneFacts facts = tone_facts(t);
    if (facts.melody_reverb) {
      tune_melody_reverb(vm, *facts.melody_reverb);
    } else {
      vm.melody_reverb_enabled = false;
    }
  }

  // Same-note handling.
  std::optional<Restruck> restruck;
  bool replaces = false;  // a voice of the note sounded: the new one takes over from it
  {
    const bool s_flag = tone::tone_flag_for_note_events(t);
    bool tailless_known = false, tailless = true;
    // The release sample is looked up at most once per note-on, and only if a replaced voice has a
    // tail ring.
    const auto is_tailless = [&] {
      if (!tailless_known) {
        tailless = !vm.sample_source || !vm.sample_source->release_sample(t, note, velocity);
        tailless_known = true;
      }
      return tailless;
    };
    const float fs = vm.output_rate;
    const auto& keys = current_voice_keys(vm);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const VoiceKey& k = keys[i];
      if (k.free() || k.note != note || k.group != group) continue;
      // For tones with this flag, a voice already released keeps ringing out under the new note.
      if (s_flag && k.released) continue;
      replaces = true;
      VoiceSlot& s = vm.voice_slots[i];
      if (s.is_synth()) {
        force_synth_release(s.synth, 0.005f * s.synth.sample_rate);
      } else if (s.is_sample()) {
        if (s_flag) {
          // Only the first matching voice supplies the data, so a restrike produces one release
          // sample however many voices are faded.
          if (!restruck) {
            restruck = Restruck{s.tone_value(), s.velocity, s.bus, s.gain, s.sample,
                                core::whole_millis_between(s.started_at, now), std::nullopt};
            if (vm.sample_source && vm.sample_source->release_sample(restruck->tone, note, s.velocity)) {
              restruck->handover = held_voice_handover(vm, s, note);
            }
          }
          s.gain *= 0.5f;
          const float B = std::max(0.01f * fs, 1.0f);
          const float r = (s.boost.active && s.boost.total > 0.0f) ? std::max(0.0f, s.boost.remaining / s.boost.total) : 0.0f;
          // Makes up for the halved gain so the level does not jump, where a boost adds
          // remaining/total of the gain: half the gain times (1 + 1 + 2r) equals the old gain
          // times (1 + r). With no boost running, r is 0 and the ramp starts at its full 10 ms.
          s.boost = Ramp{true, B * (1.0f + 2.0f * r), B};
          merge_fade(s.fade_out, std::max(0.35f * fs, 1.0f));
        } else {
          // Without the flag the old voice ends at its next zero crossing, within about 2 ms, or 3
          // ms if it has a shelf.
          merge_fade(s.fade_out, zero_crossing_frames(s, fs));
        }
        if (s.tail_ring && is_tailless()) capture_release_tail(vm, *s.tail_ring, s.tail_reverb, s.bus);
      }
      // 255 takes the voice out of matching by note number while it fades, so another strike of
      // the note does not find it again.
      s.note = 255;
      sync_voice_key(vm, i);
    }
  }

  const std::size_t index = allocate_voice_slot(vm, note, group);
  // The voice is built aside and installed whole, so the slot never holds a half-filled one.
  VoiceSlot v;
  v.started_at = now;
  v.tone = t.variant_index();
  v.tone_code = t.dynamic_code();
  v.note = note;
  v.velocity = velocity;
  v.group = group;
  v.bus = bus;
  if (is_synth) {
    build_synth_voice(vm, v, note, velocity, g, plan);
    v.kind = kSynthVoice;
  } else if (is_solfege) {
    if (vm.sample_source) {
      // Twelve keys share three folders; the shift is the distance in semitones from the folder's
      // key. For key 2, folder 1 and shift -2 make note 60 look up 62, and the pitch ratio, taken
      // from the real note, brings the sample back down.
      static constexpr std::array<std::uint8_t, 12> kFolder{0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0};
      static constexpr std::array<int, 12> kShift{0, 1, -2, -1, 0, 1, -2, -1, 0, 1, -2, -1};
      const std::uint8_t key = std::min<std::uint8_t>(vm.solfege_key, 11);
      const std::uint8_t folder = kFolder[key];
      const auto lookup = static_cast<std::uint8_t>(std::clamp(static_cast<int>(note) - kShift[key], 0, 127));
      const std::uint8_t low = note < 60 ? 1 : 0;
      std::int8_t alt = 0;
      if (auto it = vm.solfege_alterations.find(static_cast<std::uint8_t>(note % 12)); it != vm.solfege_alterations.end()) {
        alt = it->second;
      }
      core::log::debug(kNoteOnTarget, "[voice] solfege voice: midi={} lookup={} range={} alt={} ah={} (map size={})", note,
                       lookup, low, alt, vm.solfege_ah_mode, vm.solfege_alterations.size());
      const auto query = [&](std::uint8_t range) {
        return vm.solfege_ah_mode ? vm.sample_source->solfege_ah_sample(range, lookup, velocity)
                                  : vm.sample_source->solfege_sample(folder, range, lookup, velocity, alt);
      };
      Sample S = query(low);
      // Tries the other range before giving up, so a note near the split at 60 can still sound.
      if (!S) S = query(static_cast<std::uint8_t>(1 - low));
      if (!S) {
        core::log::warn(kNoteOnTarget, "No solfege sample for note {} (key={}, folder={}, lookup={})", note,
                        vm.solfege_key, folder, lookup);
      } else {
        v.kind = kSampleVoice;
        v.rate_ratio = sample_pitch_ratio(vm, *S, note) * static_cast<float>(S->sample_rate) / vm.output_rate;
        v.gain = clamped_db_gain(tone::tone_main_gain_db(t)) * 80.0f / 127.0f;
        v.pan = 0.0f;
        v.position = S->start_trim;
        v.one_shot = vm.solfege_ah_mode ? 0 : 1;
        v.sample = std::move(S);
      }
    }
  } else {
    Choice c = choose_sample(vm, t, note, velocity, g);
    if (!c.sample) {
      core::log::warn(kNoteOnTarget, "No sample found for tone {} note {}", tone::tone_debug_name(t), note);
    } else {
      setup_sample_voice(vm, v, t, c.sample, note, velocity, c.layer_velocity, c.layer);
      // Moved only now because setup_sample_voice still reads the sample through c.
      v.sample = std::move(c.sample);
      v.kind = kSampleVoice;
    }
  }
  if (v.is_sample()) {
    const float ramp = 0.002f * vm.output_rate;
    // A 2 ms fade-in keeps a sample that starts away from zero from clicking.
    v.fade_in = Ramp{true, ramp, ramp};
    v.end_sync = tone::tone_flag_for_render(t);
    v.pair_partner = tone::tone_pair_partner(t);
  }
  if (v.kind == kFree) {
    // A failed build leaves the slot free; its old record (if any) is reclaimed off the lock.
    install_voice(vm, index, VoiceSlot{});
  } else {
    // A fresh note of a press in steps waits for the press's other notes. One that takes over
    // from a sounding voice of its note starts at once, as that voice's fade does.
    if (!replaces) v.held_back = vm.hold_back_token;
    install_voice(vm, index, std::move(v));
  }
  // Recorded even without a takeover, so that the next note of the group can glide from this one.
  if (is_synth && g != 0) vm.group_legato[std::min<std::uint8_t>(g, 2)] = GroupLegato{std::nullopt, true, note};
  if (restruck) {
    // Comes last, once the new voice holds its slot, and uses the level copied before the old
    // voice was halved.
    spawn_release_sample(vm, restruck->tone, note, restruck->gain, std::move(restruck->sample), restruck->age_ms,
                         restruck->velocity, group, restruck->bus, false, false, restruck->handover);
  }
}

// ---------------------------------------------------------------------------------------------
// note_on_entry

namespace {

// The pairing is checked from both sides, so a match is found even if only one of the two tones
// names the other as its partner.
bool tone_matches(Tone voice_tone, Tone t, const std::optional<Tone>& t_partner) {
  if (voice_tone == t) return true;
  if (t_partner && voice_tone == *t_partner) return true;
  const std::optional<Tone> vp = tone::tone_pair_partner(voice_tone);
  return vp && *vp == t;
}

bool soft_onset(const std::vector<float>& rms) {
  if (rms.size() < 3) return false;
  const float M = *std::max_element(rms.begin(), rms.end());
  if (M <= 1e-9f) return false;
  std::size_t j = 0;
  for (std::size_t i = 0; i < rms.size(); ++i) {
    if (rms[i] >= 0.05f * M) {
      j = i;
      break;
    }
  }
  float P = 0.0f;
  for (std::size_t i = j; i < std::min(j + 3, rms.size()); ++i) P = std::max(P, rms[i]);
  return P < 0.5f * M;
}

// Returns true when a voice of the note that is already sounding should carry on, in which case
// the caller starts nothing. A tone that sustains common tones needs only a matching voice.
// Otherwise the sample must still be looping and swell-like, and the tone orchestral or the press
// sustained.
bool adopt_common_tone(VoiceManager& vm, std::uint8_t note, std::uint8_t group) {
  const Tone t = split_tone(vm.current_tone, note);
  const std::optional<Tone> partner = tone::tone_pair_partner(t);
  const auto& keys = current_voice_keys(vm);
  // Sample voices of the note on the tone (or its pair) that are not fading.
  const auto matches = [&](std::size_t i) {
    const VoiceKey& k = keys[i];
    return k.is_sample() && k.note == note && k.group == group && !k.released &&
           tone_matches(vm.voice_slots[i].tone_value(), t, partner) && !vm.voice_slots[i].fade_out.active;
  };
  const ToneFacts facts = tone_facts(vm.current_tone);
  if (facts.known && facts.sustain_common_tones) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (matches(i)) return true;
    }
  }
  const VoiceSlot* found = nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!matches(i)) continue;
    const VoiceSlot& s = vm.voice_slots[i];
    if (!s.loop_released && s.sample && s.sample->loop_start && s.sample->loop_end) {
      found = &s;
      break;
    }
  }
  if (!found) return false;
  const std::vector<float> rms = found->sample->rms_blocks;
  bool swell_like = false;
  // A swell setting in the tone table, true or false, overrides the guess from the sample's
  // levels.
  if (facts.swell.has_value()) {
    swell_like = *facts.swell;
  } else {
    swell_like = soft_onset(rms);
  }
  if (!swell_like) return false;
  return facts.orch || vm.press_sustained;
}

}  // namespace

// Token 0 marks voices that are not held back, so it must never be searched for. Clearing the slot
// and then syncing its key lets the voice start.
void start_held_back_voices(VoiceManager& vm, std::uint32_t token) {
  if (token == 0) return;
  const auto& keys = current_voice_keys(vm);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].held_back != token) continue;
    vm.voice_slots[i].held_back = 0;
    sync_voice_key(vm, i);
  }
}

// Builds a press that can be run in several sections. Each section calls enter, some steps and
// leave; enter sets the press-wide fields of the manager and leave clears them, so work done
// between sections does not see them. The three functions share one Press record, which lives as
// long as any of them.
SteppedOp press_steps(std::vector<std::pair<std::uint8_t, std::uint8_t>> notes, std::uint8_t group,
                      std::vector<std::uint8_t> sustained_notes, bool sustained,
                      std::function<void(VoiceManager&)> before_first) {
  // What the chord keeps from its first section to its last: its tone, whether it plays at all,
  // and the tuning variation drawn for it.
  struct Press {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;
    std::vector<std::uint8_t> sustained_notes;
    std::function<void(VoiceManager&)> before_first;
    Tone tone;
    bool plays = false;
    std::optional<float> detune;
    std::uint32_t token = 0;
  };
  auto press = std::make_shared<Press>();
  press->notes = std::move(notes);
  press->sustained_notes = std::move(sustained_notes);
  press->before_first = std::move(before_first);
  SteppedOp op;
  op.steps = press->notes.size();
  op.enter = [press, group, sustained](VoiceManager& vm, bool first) {
    // Runs before the current tone is read below, so a change of tone made by it applies to this
    // press.
    if (first && press->before_first) press->before_first(vm);
    if (first) {
      press->token = ++vm.last_press_token;
      // When the counter wraps, 0 is skipped because it means "not held back".
      if (press->token == 0) press->token = ++vm.last_press_token;
    }
    vm.hold_back_token = press->token;
    vm.press_sustained = sustained;
    vm.in_press = true;
    if (!first) {
      // Later sections reuse the offset drawn in the first, so all notes of the chord share it.
      vm.press_detune = press->detune;
      return;
    }
    press->tone = vm.current_tone;
    press->plays = vm.current_tone.variant() != ToneVariant::ModelledStrings;
    vm.press_detune.reset();
    if (!press->plays) return;
    // A new press in group 2 ends the group's held voices: synth voices over 5 ms, samples over 20
    // ms.
    if (group == 2) {
      const auto& keys = current_voice_keys(vm);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].free() || keys[i].group != 2 || keys[i].released) continue;
        VoiceSlot& s = vm.voice_slots[i];
        if (s.is_synth()) {
          force_synth_release(s.synth, 0.005f * s.synth.sample_rate);
        } else if (s.is_sample()) {
          merge_fade(s.fade_out, std::max(0.02f * vm.output_rate, 1.0f));
        }
      }
    }
    // A chord-wide offset is drawn for two or more notes. A single note has none, and
    // setup_sample_voice passes that on.
    if (press->notes.size() >= 2 && vm.tuning_variation_enabled) {
      const float V = tone::tone_note_on_value(vm.current_tone);
      if (V > 0.0f) {
        auto [it, inserted] = vm.tuning_variation_states.try_emplace(vm.current_tone);
        if (inserted) {
          it->second = TuningVariation{};
          it->second.state = (static_cast<std::uint64_t>(stored_code(vm.current_tone)) * kGolden + 1) | 1;
        }
        const float u1 = draw_uniform(it->second.state);
        const float u2 = draw_uniform(it->second.state);
        // Cubing favours small offsets: a draw of 0.5 gives one eighth of V. The second draw picks
        // the sign.
        float detune = u1 * u1 * u1 * V;
        if (u2 < 0.5f) detune = -detune;
        vm.press_detune = std::clamp(detune, -V, V);
      }
    }
    press->detune = vm.press_detune;
  };
  op.step = [press, group](VoiceManager& vm, std::size_t i) {
    if (!press->plays) return;
    const auto [note, velocity] = press->notes[i];
    const auto& listed_notes = press->sustained_notes;
    const bool listed = std::find(listed_notes.begin(), listed_notes.end(), note) != listed_notes.end();
    // Only notes the caller listed may be kept from the previous chord; the others are struck
    // anew.
    if (listed && adopt_common_tone(vm, note, group)) {
      core::log::debug(kNoteOnEntryTarget, "[SUSTAIN-ADOPT] common tone midi={} kept looping through chord change", note);
      return;
    }
    // Uses the tone fixed in the first section, so a tone change between sections does not split
    // the chord.
    note_on_internal(vm, press->tone, note, velocity, group);
  };
  op.leave = [press](VoiceManager& vm, bool last) {
    vm.press_detune.reset();
    vm.in_press = false;
    vm.press_sustained = false;
    vm.hold_back_token = 0;
    // Only the last section releases the token, so the notes held back during the press start
    // together.
    if (last) start_held_back_voices(vm, press->token);
  };
  return op;
}

void note_on_entry(VoiceManager& vm, const std::vector<std::pair<std::uint8_t, std::uint8_t>>& notes,
                   std::uint8_t group, const std::vector<std::uint8_t>& sustained_notes) {
  // The same steps as a stepped press, all in the caller's one section.
  const SteppedOp op = press_steps(notes, group, sustained_notes, vm.press_sustained);
  op.enter(vm, true);
  for (std::size_t i = 0; i < op.steps; ++i) op.step(vm, i);
  op.leave(vm, true);
}

}  // namespace velmora::voice_manager
