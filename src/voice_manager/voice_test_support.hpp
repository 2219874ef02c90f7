/*
 * Sets up a voice manager that a test can drive step by step, with computed samples and time that
 * moves on request. A test builds samples and puts them in the tables of the fake source; the
 * manager reaches them through the `SampleSource` interface when a note is played. Some lookups
 * also write down what they were asked, so a test can check the request as well as the result.
 * `Rig` joins the parts and has to outlive any use of its manager, which keeps a pointer to the
 * rig's clock.
 */
#pragma once
// Test helpers of the voice manager: a sample source filled by the test, synthetic samples and a
// manager without the tail worker and with a manual clock.
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "core/clock.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::voice_manager::testing {

using sample_loader::loading::DecodedSample;
using sample_loader::loading::SampleData;

/// A sample of `frames` frames: a sine of `cycle` frames per period at `level`, mono unless
/// `stereo`.
inline std::shared_ptr<DecodedSample> make_sample(std::size_t frames, std::uint8_t root = 60, float level = 0.5f,
                                                  double cycle = 100.0, bool stereo = false) {
  auto s = std::make_shared<DecodedSample>();
  s->name = "test/C4.wav";
  std::vector<float> left(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // The default cycle of 100 frames is 480 Hz at 48000 frames per second; frame 25 is the first
    // peak and equals `level`.
    left[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / cycle));
  }
  // The right channel has to be made first, because the next line moves `left` away. Both channels
  // carry the same wave.
  if (stereo) s->right = SampleData::from_f32(left);
  s->left = SampleData::from_f32(std::move(left));
  s->sample_rate = 48000;
  s->root_note = root;
  // These loudness figures are fixed, not measured: a sine at level 0.5 has an RMS of about 0.354,
  // yet 0.3 is stored whatever `level` is. Loop points are not set here, so a test that needs a
  // loop adds them.
  s->rms_blocks = {0.3f, 0.3f, 0.3f};
  s->first_block_rms = 0.3f;
  return s;
}

/// A constant-valued sample (handy for exact gain checks).
inline std::shared_ptr<DecodedSample> make_dc_sample(std::size_t frames, float value, std::uint8_t root = 60) {
  auto s = std::make_shared<DecodedSample>();
  s->name = "test/dc.wav";
  // Mono, and unlike `make_sample` it sets no RMS figures, so those fields keep their defaults.
  s->left = SampleData::from_f32(std::vector<float>(frames, value));
  s->sample_rate = 48000;
  s->root_note = root;
  return s;
}

/// A sample source whose answers the test sets. Any tone gets the same tables.
class FakeSampleSource final : public SampleSource {
 public:
  std::map<std::uint8_t, Sample> notes;          ///< every velocity
  std::map<std::uint8_t, Sample> releases;       ///< release_sample
  std::map<std::uint8_t, Sample> release_stabs;  ///< numbered release
  std::map<std::uint8_t, Sample> stabs;
  // The pair has to match exactly; `note_pool` and `has_pool_near` both read this map, while
  // `pool_for_velocity` does not.
  std::map<std::pair<std::uint8_t, std::uint8_t>, SampleList> pools;  ///< (note, layer)
  Sample solfege;
  std::vector<Sample> pedals;                ///< pedal-down samples, by running index
  // Holds the raw index, before it is wrapped to the size of `pedals`.
  std::vector<std::uint64_t> pedal_indices;  ///< the indices asked for
  Sample slap;
  std::vector<std::uint8_t> slap_velocities;
  bool single_layer = false;
  float position = 1.0f;
  // Starts with all four layers false.
  std::array<bool, 4> rr_layers{};
  int clear_calls = 0;
  std::vector<std::uint8_t> probed_velocities;
  bool record_probed_velocities = true;  ///< off where a long run would grow the list without end

  // Matches the exact note: with just 60 filled in, 61 gives null, so a test has to fill in each
  // note it plays.
  static Sample nearest(const std::map<std::uint8_t, Sample>& m, std::uint8_t note) {
    auto it = m.find(note);
    return it == m.end() ? nullptr : it->second;
  }

  Sample sample_for_note(Tone, std::uint8_t note) override { return nearest(notes, note); }
  Sample sample_for_velocity(Tone, std::uint8_t note, std::uint8_t) override { return nearest(notes, note); }
  Sample sample_full(Tone, std::uint8_t note, std::uint8_t, bool, bool) override { return nearest(notes, note); }
  Sample fretted_sample(Tone, std::uint8_t note, std::uint8_t, bool, bool) override { return nearest(notes, note); }
  Sample fretted_sample_by_context(Tone, std::uint8_t note, std::uint8_t v) override {
    // Noted before the lookup, so a probe for a note without a sample is listed too.
    if (record_probed_velocities) probed_velocities.push_back(v);
    return nearest(notes, note);
  }
  void clear_hand_cache() override { ++clear_calls; }
  Sample stab_sample(Tone, std::uint8_t note) override { return nearest(stabs, note); }
  // The articulations that return null here have no table, so the manager finds no such sample
  // whatever the test fills in.
  Sample palm_mute_sample(Tone, std::uint8_t) override { return nullptr; }
  Sample harmonic_sample(Tone, std::uint8_t) override { return nullptr; }
  Sample ghost_sample(Tone, std::uint8_t, std::uint8_t) override { return nullptr; }
  Sample staccato_sample(Tone, std::uint8_t, std::uint8_t) override { return nullptr; }
  Sample first_layer_sample(Tone, std::uint8_t note) override { return nearest(notes, note); }
  void set_chord_context(Tone, std::uint8_t, const std::vector<std::uint8_t>&, std::uint8_t) override {}
  void set_slot_tone(PlaySlot, Tone) override {}
  void prepare_fret_layers(Tone) override {}
  Sample muted_string_sample(Tone, std::uint8_t) override { return nullptr; }
  std::vector<std::uint8_t> muted_string_list(Tone) override { return {}; }
  bool detect_palm_mutes(Tone) override { return false; }
  Sample slap_mute_sample(Tone, std::uint8_t velocity) override {
    // Recorded even while `slap` is null, so a test can check the velocity without supplying a
    // sample.
    slap_velocities.push_back(velocity);
    return slap;
  }
  Sample release_sample(Tone, std::uint8_t note, std::uint8_t) override { return nearest(releases, note); }
  Sample release_stab_sample(Tone, std::uint8_t note) override { return nearest(release_stabs, note); }
  Sample pedal_down_sample(Tone, std::uint64_t index) override {
    pedal_indices.push_back(index);
    // Wraps around the list: with three samples, index 7 gives `pedals[1]`. The empty check also
    // keeps the modulo from dividing by zero.
    return pedals.empty() ? nullptr : pedals[index % pedals.size()];
  }
  bool has_pedal_down(Tone) override { return !pedals.empty(); }
  std::optional<SampleList> pool_for_velocity(Tone, std::uint8_t, std::uint8_t) override { return std::nullopt; }
  std::optional<SampleList> note_pool(Tone, std::uint8_t note, std::uint8_t layer, bool) override {
    auto it = pools.find({note, layer});
    // An absent pair gives no pool at all, which differs from a pool stored as an empty list.
    if (it == pools.end()) return std::nullopt;
    return it->second;
  }
  bool has_pool_near(Tone, std::uint8_t note, std::uint8_t layer) override { return pools.count({note, layer}) != 0; }
  Sample solfege_sample(std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t, std::int8_t) override { return solfege; }
  Sample solfege_ah_sample(std::uint8_t, std::uint8_t, std::uint8_t) override { return solfege; }
  float velocity_position(Tone, std::uint8_t, std::uint8_t) override { return position; }
  bool is_single_layer_at(Tone, std::uint8_t) override { return single_layer; }
  std::array<bool, 4> pool_layers(Tone) override { return rr_layers; }
};

/// A manager on a manual clock with a fake source installed (no tail worker).
struct Rig {
  // Starting at 100 s leaves room to date a voice back, for example by 12 s, without going below
  // zero. Being declared before `shared`, the clock is also destroyed after the rig's own handle
  // to the manager.
  core::ManualClock clock{core::Instant{std::chrono::seconds(100)}};
  std::shared_ptr<VoiceManagerShared> shared = make_voice_manager(false);
  std::shared_ptr<FakeSampleSource> source = std::make_shared<FakeSampleSource>();
  // Refers into `*shared`, so it has to stay declared after it.
  VoiceManager& vm = shared->manager;

  Rig() {
    // A plain pointer to this rig's member: a copied rig would share the manager, which would
    // still read the first rig's clock.
    vm.clock = &clock;
    vm.sample_source = source;
    // A test that needs tuning variation or accents switches them back on after construction.
    vm.tuning_variation_enabled = false;
    vm.accent_enabled = false;
  }
  void advance_ms(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
  // Counts slots in use, including voices that are fading out: a looping note just released still
  // counts as one.
  std::size_t sounding() const {
    std::size_t n = 0;
    for (const auto& v : vm.voice_slots) n += v.kind != kFree ? 1 : 0;
    return n;
  }
  const VoiceSlot* find(std::uint8_t note) const {
    for (const auto& v : vm.voice_slots) {
      // When several voices play the note, the one in the lowest slot is returned; null means none
      // does.
      if (v.kind != kFree && v.note == note) return &v;
    }
    return nullptr;
  }
};

}  // namespace velmora::voice_manager::testing
