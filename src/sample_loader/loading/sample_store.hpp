#pragma once
// The one shared store of decoded samples and the requests that fill it.
//
// Every field of SampleLibrary is read and written only while `lock` is held (shared for lookups,
// exclusive for map updates). Writers hold it only for map updates, never while decoding,
// touching disk or freeing a tone's samples. Samples are shared handles: a voice that still plays
// a sample keeps it alive after the store drops it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tone/tone.hpp"
#include "tone/tone_info.hpp"
#include "core/channel.hpp"
#include "core/event_sink.hpp"
#include "sample_loader/loading/load_plan.hpp"
#include "sample_loader/loading/sample_data.hpp"

namespace velmora::sample_loader::loading {

using tone::Tone;

inline constexpr std::string_view kLoadingTarget = "velmora::sample_loader::loading";

/// The four velocity-layer rows of a tone: layer 0 ("_dyn1", loudest) .. 3 ("_dyn4").
struct ToneSampleTable {
  std::array<std::map<std::uint8_t, SampleHandle>, 4> layers;
};

struct LoadState {
  enum class Kind : std::uint8_t { Partial, Complete };
  Kind kind = Kind::Partial;
  std::uint64_t count = 0;  ///< samples inserted (Partial)
  static LoadState partial(std::uint64_t n) { return {Kind::Partial, n}; }
  static LoadState complete() { return {Kind::Complete, 0}; }
  bool is_complete() const { return kind == Kind::Complete; }
  bool operator==(const LoadState&) const = default;
};

struct LoadRequest {
  enum class Kind : std::uint8_t { Load, CancelPreloads, LoadSolfege, Shutdown };
  Kind kind = Kind::Load;
  Tone tone;  ///< Load: the tone; CancelPreloads: the tone to keep
  LoadDepth depth = LoadDepth::Full;
  static LoadRequest load(Tone t, LoadDepth d) { return {Kind::Load, t, d}; }
  static LoadRequest cancel_preloads(Tone keep) { return {Kind::CancelPreloads, keep, LoadDepth::Full}; }
  static LoadRequest load_solfege() { return {Kind::LoadSolfege, Tone{}, LoadDepth::Full}; }
  static LoadRequest shutdown() { return {Kind::Shutdown, Tone{}, LoadDepth::Full}; }
};

/// One planned gap note: `target` made from the real note `source` by `shift` semitones.
struct GapNote {
  std::uint64_t layer = 0;
  std::uint8_t target = 0;
  std::uint8_t source = 0;
  std::int8_t shift = 0;
  auto operator<=>(const GapNote&) const = default;
};

struct GapFillPlan {
  std::array<std::map<std::uint8_t, GapNote>, 4> layers;
  std::set<std::pair<std::uint64_t, std::uint8_t>> requested;
};

/// A request to render a planned gap note (sent by the sample lookup to the gap-fill thread).
struct GapFillRequest {
  std::uint64_t layer = 0;
  Tone tone;
  std::uint8_t target = 0;
};

/// The cached file scan of the memory estimate.
struct RamScanRecord {
  std::uint64_t pack_generation = 0;
  bool folder_present = false;
  std::int64_t folder_mtime_ns = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> file_rates;
  std::uint64_t file_float_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t gap_bytes = 0;
};

/// Solfege tables: six syllable tables (C hi, C lo, E hi, E lo, G# hi, G# lo) keyed by
/// (note, alteration class), two AH tables (hi, lo) keyed by note; every sample sits in all four
/// layer maps.
struct SyllableTable {
  std::array<std::map<std::pair<std::uint8_t, std::uint8_t>, SampleHandle>, 4> layers;
};
struct AhTable {
  std::array<std::map<std::uint8_t, SampleHandle>, 4> layers;
};
struct SolfegeTables {
  std::array<SyllableTable, 6> syllables;
  std::array<AhTable, 2> ah;
};

/// One string (fret-position) folder of a fretted instrument: a numbered sub-folder of the
/// instrument folder. Records of a tone are kept in ascending folder number; a record is addressed
/// by its index in that list (its string position). Filled by the fret-map warming of the voice
/// source; the store keeps them per tone so that unloading drops and counts them with the rest.
struct StringRecord {
  /// Main samples per velocity layer 0..3: sample note -> sample.
  std::array<std::map<std::uint8_t, SampleHandle>, 4> layers;
  /// The folder's number (its name read as digits).
  std::uint16_t number = 0;
  /// Round-robin variants: (sample note, layer 0..3) -> samples in name order.
  std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<SampleHandle>> round_robins;
};
using FretLayer = StringRecord;

/// The chord context of a fretted tone: played note -> (string position, recorded sample note).
using ChordFretMap = std::map<std::uint8_t, std::pair<std::uint64_t, std::uint8_t>>;

/// Articulation tables of a tone (filled by warming, never by the loader).
/// Muted strings: folder number (0 without string folders) -> string number 1..6 -> samples.
using MutedStringTable = std::map<std::uint16_t, std::map<std::uint8_t, std::vector<SampleHandle>>>;
/// Slap hits: one list per velocity layer 0..3.
using SlapTable = std::array<std::vector<SampleHandle>, 4>;
/// Palm mutes and harmonics: note -> samples in stem order.
using NoteSampleLists = std::map<std::uint8_t, std::vector<SampleHandle>>;
/// Ghost and staccato notes: note -> one list per velocity layer 0..3.
using LayeredNoteSamples = std::map<std::uint8_t, std::array<std::vector<SampleHandle>, 4>>;

/// The six articulation tables of one tone, stored together.
struct ArticulationSet {
  MutedStringTable muted_strings;
  SlapTable slap;
  NoteSampleLists palm_mutes;
  NoteSampleLists harmonics;
  LayeredNoteSamples ghost;
  LayeredNoteSamples staccato;
};

using LoadFailureNotifier = std::function<void(Tone, std::uint64_t planned_files)>;

struct SampleLibrary {
  mutable std::shared_mutex lock;

  SolfegeTables solfege;
  std::shared_ptr<LoadFailureNotifier> load_failure_notifier;
  std::unordered_map<Tone, ToneSampleTable> tone_tables;
  std::unordered_map<Tone, std::set<std::uint8_t>> muted_strings;
  std::unordered_map<Tone, std::map<std::uint8_t, SampleHandle>> stab_samples;
  std::unordered_map<Tone, std::map<std::pair<std::uint8_t, std::optional<std::uint64_t>>, SampleHandle>> release_samples;
  std::unordered_map<Tone, std::map<std::uint8_t, SampleHandle>> numbered_release_samples;
  std::unordered_map<Tone, std::vector<SampleHandle>> pedal_samples;
  std::unordered_map<Tone, std::map<std::pair<std::uint8_t, std::uint64_t>, std::vector<SampleHandle>>> round_robin_lists;
  std::unordered_map<Tone, LoadState> load_states;
  /// No entry: not warmed; an empty list: warmed, no string folders.
  std::unordered_map<Tone, std::vector<StringRecord>> fret_layer_maps;
  std::unordered_map<Tone, MutedStringTable> muted_string_samples;
  std::unordered_map<Tone, SlapTable> slap_samples;
  std::unordered_map<Tone, NoteSampleLists> palm_mute_samples;
  std::unordered_map<Tone, NoteSampleLists> harmonic_samples;
  std::unordered_map<Tone, LayeredNoteSamples> ghost_samples;
  std::unordered_map<Tone, LayeredNoteSamples> staccato_samples;
  std::unordered_map<Tone, ChordFretMap> fret_chord_contexts;
  std::unordered_map<Tone, DecodeOptions> decode_plans;
  std::unordered_map<Tone, RamScanRecord> ram_scan_cache;
  std::unordered_set<Tone> approved_tones;
  std::unordered_set<Tone> confirm_pending;
  bool gap_fill_enabled = true;
  std::unordered_map<Tone, GapFillPlan> gap_plans;
  bool solfege_requested = false;

  /// The per-tone table that decoding and the partner lookups read (the process table by default).
  const tone::ToneInfoTable* tones = &tone::TONE_INFO_TABLE;
};

/// The values shared between the sample-source handle and the loader thread.
struct LoaderShared {
  std::atomic<bool> cancel_flag{false};
  std::atomic<std::uint8_t> sustain_flag{0};
  mutable std::shared_mutex protected_lock;  ///< never held together with the store's lock
  std::vector<Tone> protected_tones;

  std::vector<Tone> protected_copy() const {
    std::shared_lock g(protected_lock);
    return protected_tones;
  }
};

/// What the request operations need: the store, the library root and the loader's channel.
struct SampleSourceHandle {
  std::shared_ptr<SampleLibrary> library;
  std::filesystem::path audio_root;
  mutable core::Sender<LoadRequest> loader;  // sending is thread-safe
  std::shared_ptr<LoaderShared> shared;
  /// The gap-fill thread's requests; only the sample lookup sends on it.
  mutable core::Sender<GapFillRequest> gap_fill;
};

/// Requests a tone once (lazily, from lookups): absent tones become Partial(0) and one Load(Full)
/// is sent; two threads racing for a new tone send one request.
void ensure_loaded(const SampleSourceHandle& handle, Tone tone);
/// The user chose a tone: logs what is in memory, stops a running load and asks for a full load.
void load_progressive(const SampleSourceHandle& handle, Tone tone);
/// The user chose a tone that plays from no samples (the synthesiser): a load in progress stops at
/// its next file, as for `load_progressive`, but nothing is requested.
void stop_running_load(const SampleSourceHandle& handle);
void request_solfege_load(const SampleSourceHandle& handle);

/// Command-side steps (the command layer converts the arguments).
void preload_instrument(const SampleSourceHandle* handle, std::uint16_t tone_code, std::int64_t depth);
void cancel_preloads(const SampleSourceHandle* handle, Tone current_tone);
/// Records the user's approval for the tone and its pair partner. Starts no load: the page selects
/// the tone right after (set_tone), and that load request then passes the memory gate.
void approve_instrument_ram(const SampleSourceHandle& handle, Tone tone);
void set_protected_tones(LoaderShared& shared, std::vector<Tone> tones);
void set_sustain_flag(LoaderShared& shared, std::uint8_t mode);

/// Files one decoded sample by its class (the caller holds the write lock).
void insert_decoded_sample(SampleLibrary& library, Tone tone, const SampleFileEntry& entry, SampleHandle sample);
/// Lends a layer-J sample of note n to layers 0..2 that lack the note (never layer 3; layer 0
/// kept apart in both directions when `first_layer_flag` is set).
void fill_missing_layers(ToneSampleTable& table, std::uint8_t note, std::uint64_t layer, const SampleHandle& sample,
                         bool first_layer_flag);

/// Tones holding samples, minus Solfege and the keep list (write lock held by the caller).
std::vector<Tone> collect_unload_candidates(const SampleLibrary& library, const std::vector<Tone>& keep);
/// Drops every map entry of the tone and returns the bytes of its distinct samples. The caller
/// holds the write lock; the removed handles are moved into `released` so that the caller can let
/// go of them (and free the audio) after releasing the lock.
std::uint64_t unload_tone(SampleLibrary& library, Tone tone, std::vector<SampleHandle>& released);
/// Stores the six articulation tables of a tone, replacing older ones (write lock held).
void store_articulation_set(SampleLibrary& library, Tone tone, ArticulationSet set);
/// Removes the tone's fret layer map and its six articulation tables (write lock held); the
/// removed handles are moved into `released`.
void remove_fret_entries(SampleLibrary& library, Tone tone, std::vector<SampleHandle>& released);

/// Unloads everything but the protected tones, the keep tone and its pair partner.
void unload_preloaded_tones(SampleLibrary& library, const LoaderShared& shared, Tone keep);

/// Frees the solfege tables when solfege is switched off.
void unload_solfege(SampleLibrary& library);
std::uint64_t solfege_bytes(const SolfegeTables& tables);

/// The number of notes in layer 1 (the figure log lines report).
std::size_t layer1_notes(const SampleLibrary& library, Tone tone);

/// Bytes of the distinct samples among `samples` (by identity).
std::uint64_t distinct_bytes(const std::vector<SampleHandle>& samples);

/// An elapsed time as log lines show it: "1.5s", "12.345ms", "250µs", "17ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace velmora::sample_loader::loading
