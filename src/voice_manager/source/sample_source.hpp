#pragma once
// The one interface through which the voice engine and the commands reach decoded samples.
//
// The voice engine never reads the shared sample store itself: every sample a voice plays and
// every question about what a tone holds goes through one of the 31 operations of SampleSource,
// in slot order below. `LibrarySampleSource` is the implementation over the shared SampleLibrary.
//
// No operation fails: a missing tone, table or sample gives an absent result, false, all-false
// flags or 1.0 (velocity_position); the caller falls back.
//
// Locks: each lookup holds the SampleLibrary read lock while it searches; round-robin counters,
// string memory and the play-slot tones are small mutexes of the source, taken only after the
// library lock (never before it). A load request for a tone not in memory is made before the read
// lock is taken and never waits for the store's write lock: when the store is busy the request is
// queued in the source and sent by the next operation (see `LibrarySampleSource::request_load`).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_data.hpp"
#include "sample_loader/loading/sample_store.hpp"
#include "tone/tone.hpp"

namespace velmora::voice_manager {

using tone::Tone;
using Sample = sample_loader::loading::SampleHandle;  ///< shared, never copied
using SampleList = std::vector<Sample>;
using sample_loader::loading::ChordFretMap;
using sample_loader::loading::StringRecord;
using sample_loader::loading::FretLayer;
using sample_loader::loading::ToneSampleTable;

/// The three play slots of `set_slot_tone`.
enum class PlaySlot : std::uint8_t { Main = 0, Bass = 1, Melody = 2 };
/// "main", "bass" and "melody" (exactly); none for any other name.
std::optional<PlaySlot> play_slot_from_name(std::string_view name) noexcept;

/// Velocity layer, 0 loudest: 96..127 -> 0, 71..95 -> 1, 50..70 -> 2, 0..49 -> 3.
std::uint8_t velocity_layer(std::uint8_t velocity) noexcept;
/// Inclusive velocity span of a layer 0..3 (layer 0: 96..127, 1: 71..95, 2: 50..70, 3: 0..49).
std::pair<std::uint8_t, std::uint8_t> velocity_layer_span(std::uint8_t layer) noexcept;
/// Release layer, the layer whose release a velocity asks for first: 96..127 -> 0, 71..95 -> 1,
/// 50..70 -> 2, 0..49 -> 3. An instrument without layer-2 releases plays its layer-1 release for
/// 50..70 (see `release_sample`), so for it 50..95 share one release.
std::uint8_t release_layer(std::uint8_t velocity) noexcept;

/// The four velocity rows of a note table (the same shape as a string record's layers).
using NoteRows = std::array<std::map<std::uint8_t, Sample>, 4>;

/// Nearest-sample search over four rows: the wanted row's nearest note when it lies within 4
/// semitones; otherwise the nearest over the wanted row and the fallback rows (row 0: 1,2,3;
/// row 1: 2,0,3; row 2: 1,3,0; row 3: 2,1,0), a later row winning only when strictly nearer, no
/// distance limit. With `first_layer_flag` (the tone's dyn1Staccato) row 0 has no fallback and
/// rows 1..3 skip row 0. Ties inside one row take the lower note. Null when all visited rows are
/// empty. Distances are computed in int.
Sample nearest_sample_in_row(const NoteRows& rows, std::uint8_t row, std::uint8_t note, bool first_layer_flag);

/// Round-robin pool of (note, layer): the list of (note, layer), then of (note-1, layer) when
/// note > 0, then of (note+1, layer) when note < 255; empty when (note, layer) itself is absent.
SampleList neighbour_key_lookup(const std::map<std::pair<std::uint8_t, std::uint64_t>, SampleList>& lists,
                                std::uint8_t note, std::uint64_t layer);

/// Candidates for a note chosen on a string: layers searched 0 -> [0], 3 -> [3], 1 and 2 ->
/// [1, 2]; for the key, key-1 and key+1 in that order, the main sample then the round robins of
/// each searched layer, skipping samples whose name was already taken; each key's samples sorted
/// by name. Empty when `position` is beyond the records.
SampleList collect_fret_candidates(const std::vector<StringRecord>& records, std::uint64_t position,
                                   std::uint8_t sample_note, std::uint8_t layer);

/// The round-robin pool of a fret layer at a recorded note for a velocity row (the same rules).
inline SampleList fret_layer_pool(const std::vector<StringRecord>& layers, std::uint64_t layer_index,
                                  std::uint8_t recorded_note, std::uint8_t velocity_row) {
  return collect_fret_candidates(layers, layer_index, recorded_note, velocity_row);
}

/// The interface: 31 operations in slot order. All may be called from any thread.
class SampleSource {
 public:
  virtual ~SampleSource() = default;

  /// 0: the full lookup at velocity 80, both fret flags off.
  virtual Sample sample_for_note(Tone tone, std::uint8_t note) = 0;
  /// 1: the full lookup, both fret flags off.
  virtual Sample sample_for_velocity(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 2: the full lookup (`lookup_sample`): string choice and round robin on fret layers, else the
  /// note table; may ask the gap-fill thread for a nearer note. Requests loading.
  virtual Sample sample_full(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                             bool track_strings) = 0;
  /// 3: fret-aware lookup: `choose_string` with the chord context, then nearest_sample_in_row on
  /// that string's rows; else (no string, nothing found, no fret layers) operation 2. Advances
  /// no fret counter. Requests loading.
  virtual Sample fretted_sample(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                                bool track_strings) = 0;
  /// 4: deterministic fret-aware lookup without flags (chord context, else first_layer_near; the
  /// first candidate of the string's pool, else its rows; else the note table). Requests loading.
  virtual Sample fretted_sample_by_context(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 5: forgets the string memory of every tone (voice reset).
  virtual void clear_hand_cache() = 0;
  /// 6: nearest stab sample, any distance. Requests loading.
  virtual Sample stab_sample(Tone tone, std::uint8_t note) = 0;
  /// 7: palm mute nearest the note (round robin, selector 2000 + chosen note).
  virtual Sample palm_mute_sample(Tone tone, std::uint8_t note) = 0;
  /// 8: harmonic keyed nearest note + 12 (ties lower; round robin, selector 3000 + chosen note).
  virtual Sample harmonic_sample(Tone tone, std::uint8_t note) = 0;
  /// 9: ghost note: nearest note, the velocity layer's list only (selector 4000 + note).
  virtual Sample ghost_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 10: staccato note, as 9 with selector 5000 + note.
  virtual Sample staccato_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 11: nearest_sample_in_row on the note table, row 0, flag off. Requests loading.
  virtual Sample first_layer_sample(Tone tone, std::uint8_t note) = 0;
  /// 12: computes and stores the tone's ChordFretMap (removes it when the tone has no fret
  /// layers) and forgets the tone's string memory. Capo 0 when none.
  virtual void set_chord_context(Tone tone, std::uint8_t bass, const std::vector<std::uint8_t>& notes,
                                 std::uint8_t capo) = 0;
  /// 13: records the tone of a play slot (warming only builds slot tones while any slot is set).
  virtual void set_slot_tone(PlaySlot slot, Tone tone) = 0;
  /// 14: warms the tone's fret layer map and articulation tables (blocking; run it on a worker,
  /// see FretWarmer). Returns at once for a tone already warmed.
  virtual void prepare_fret_layers(Tone tone) = 0;
  /// 15: muted-string sample for string 1..6 at the hand's fret position (selector 1000 + S).
  virtual Sample muted_string_sample(Tone tone, std::uint8_t string_number) = 0;
  /// 16: the string numbers that have muted-string samples (from the loader's availability list).
  virtual std::vector<std::uint8_t> muted_string_list(Tone tone) = 0;
  /// 17: whether the instrument folder (or a string folder) holds a palm-mute sample name.
  virtual bool detect_palm_mutes(Tone tone) = 0;
  /// 18: slap hit of the velocity layer's list only (selector = layer).
  virtual Sample slap_mute_sample(Tone tone, std::uint8_t velocity) = 0;
  /// 19: release sample: layer keys release_layer(v) (after a missing layer 2: layer 1), none, 1,
  /// 0, 3, then the rest. Requests loading.
  virtual Sample release_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 20: release stab (numbered release) nearest the note, any distance. Requests loading.
  virtual Sample release_stab_sample(Tone tone, std::uint8_t note) = 0;
  /// 21: pedal-down sample number `index` modulo the list length.
  virtual Sample pedal_down_sample(Tone tone, std::uint64_t index) = 0;
  /// 22: whether the tone has pedal-down samples.
  virtual bool has_pedal_down(Tone tone) = 0;
  /// 23: note_pool with the velocity's layer, middle layers not merged.
  virtual std::optional<SampleList> pool_for_velocity(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 24: round-robin pool of (note, layer) with neighbours (and the other middle layer when
  /// merging), else the nearest key's list in that layer; none for fretted tones. Neighbours join
  /// only where the key or a neighbour holds several takes in the layer: a key of one take between
  /// keys of one take each keeps to its own. Requests loading.
  virtual std::optional<SampleList> note_pool(Tone tone, std::uint8_t note, std::uint8_t layer,
                                              bool merge_middle_layers) = 0;
  /// 25: whether round robins exist for (note, layer) or a neighbouring note. Requests loading.
  virtual bool has_pool_near(Tone tone, std::uint8_t note, std::uint8_t layer) = 0;
  /// 26: solfege syllable: first selector 0..2 (C, E, G#), second 0..1 (hi, lo); alteration picks
  /// the variant (0 natural, >0 raised, <0 lowered) with fallbacks. Requests the solfege samples.
  virtual Sample solfege_sample(std::uint8_t first, std::uint8_t second, std::uint8_t note, std::uint8_t velocity,
                                std::int8_t alteration) = 0;
  /// 27: solfege "ah" for selector 0..1 (hi, lo). Requests the solfege samples.
  virtual Sample solfege_ah_sample(std::uint8_t selector, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 28: where the velocity lies (0..1) in the span of layers sharing its sample; 1.0 when unknown.
  virtual float velocity_position(Tone tone, std::uint8_t note, std::uint8_t velocity) = 0;
  /// 29: whether all four layers resolve to the same sample at the note.
  virtual bool is_single_layer_at(Tone tone, std::uint8_t note) = 0;
  /// 30: per layer whether any round-robin key of the tone has that layer.
  virtual std::array<bool, 4> pool_layers(Tone tone) = 0;
};

/// The implementation over the shared sample store.
class LibrarySampleSource : public SampleSource {
 public:
  /// `ram` is the memory policy that warming consults before decoding a tone's string folders.
  explicit LibrarySampleSource(sample_loader::loading::SampleSourceHandle handle,
                               sample_loader::loading::RamEnvironment ram = {});

  Sample sample_for_note(Tone tone, std::uint8_t note) override;
  Sample sample_for_velocity(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  Sample sample_full(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                     bool track_strings) override;
  Sample fretted_sample(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                        bool track_strings) override;
  Sample fretted_sample_by_context(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  void clear_hand_cache() override;
  Sample stab_sample(Tone tone, std::uint8_t note) override;
  Sample palm_mute_sample(Tone tone, std::uint8_t note) override;
  Sample harmonic_sample(Tone tone, std::uint8_t note) override;
  Sample ghost_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  Sample staccato_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  Sample first_layer_sample(Tone tone, std::uint8_t note) override;
  void set_chord_context(Tone tone, std::uint8_t bass, const std::vector<std::uint8_t>& notes,
                         std::uint8_t capo) override;
  void set_slot_tone(PlaySlot slot, Tone tone) override;
  void prepare_fret_layers(Tone tone) override;
  Sample muted_string_sample(Tone tone, std::uint8_t string_number) override;
  std::vector<std::uint8_t> muted_string_list(Tone tone) override;
  bool detect_palm_mutes(Tone tone) override;
  Sample slap_mute_sample(Tone tone, std::uint8_t velocity) override;
  Sample release_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  Sample release_stab_sample(Tone tone, std::uint8_t note) override;
  Sample pedal_down_sample(Tone tone, std::uint64_t index) override;
  bool has_pedal_down(Tone tone) override;
  std::optional<SampleList> pool_for_velocity(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  std::optional<SampleList> note_pool(Tone tone, std::uint8_t note, std::uint8_t layer,
                                      bool merge_middle_layers) override;
  bool has_pool_near(Tone tone, std::uint8_t note, std::uint8_t layer) override;
  Sample solfege_sample(std::uint8_t first, std::uint8_t second, std::uint8_t note, std::uint8_t velocity,
                        std::int8_t alteration) override;
  Sample solfege_ah_sample(std::uint8_t selector, std::uint8_t note, std::uint8_t velocity) override;
  float velocity_position(Tone tone, std::uint8_t note, std::uint8_t velocity) override;
  bool is_single_layer_at(Tone tone, std::uint8_t note) override;
  std::array<bool, 4> pool_layers(Tone tone) override;

  /// The full lookup behind operations 0..2 (also the fallback of 3).
  Sample lookup_sample(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                       bool track_strings);
  Sample full_sample_lookup(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                            bool track_strings) {
    return lookup_sample(tone, note, velocity, prefer_chord_strings, track_strings);
  }

  /// Requests a background load of the tone unless it is loaded or requested. Never blocks on
  /// the store's write lock: when the store is busy the tone waits in the source's queue and the
  /// next call (of any operation that requests loading) sends it. The caller must not hold the
  /// store's lock.
  void request_load(Tone tone);
  /// Requests the solfege samples the same way (sent once).
  void request_solfege();

  /// The store and the loader channel this source reads.
  const sample_loader::loading::SampleSourceHandle& handle() const noexcept { return handle_; }
  const sample_loader::loading::RamEnvironment& ram_environment() const noexcept { return ram_; }
  /// The tones of the three play slots (none = unset).
  std::array<std::optional<Tone>, 3> slot_tones() const;
  /// The tone's string memory (most recent last), for inspection.
  std::vector<std::uint64_t> string_memory_of(Tone tone) const;

 private:
  std::uint64_t next_articulation_counter(Tone tone, std::uint32_t selector);
  std::uint64_t next_fret_counter(Tone tone, std::uint8_t note);
  void flush_pending_loads();

  sample_loader::loading::SampleSourceHandle handle_;
  sample_loader::loading::RamEnvironment ram_;

  mutable std::mutex fret_rr_mutex_;
  std::unordered_map<Tone, std::map<std::uint8_t, std::uint64_t>> fret_round_robin_counters_;
  mutable std::mutex art_rr_mutex_;
  std::unordered_map<Tone, std::map<std::uint32_t, std::uint64_t>> articulation_round_robin_counters_;
  mutable std::mutex string_memory_mutex_;
  std::unordered_map<Tone, std::vector<std::uint64_t>> string_memory_;
  mutable std::mutex slot_mutex_;
  std::array<std::optional<Tone>, 3> slot_tones_{};
  mutable std::mutex pending_mutex_;
  std::vector<Tone> pending_loads_;
  bool pending_solfege_ = false;
};

/// Builds the source over the store; shared by the voice manager and the commands.
std::shared_ptr<LibrarySampleSource> make_sample_source(sample_loader::loading::SampleSourceHandle handle,
                                                        sample_loader::loading::RamEnvironment ram = {});

}  // namespace velmora::voice_manager
