#pragma once
// The voice engine: the pool of voice slots, the settings the commands change, the per-tone
// memories of note-on, the three synth roles and two synth effect chains, the release-tail
// machinery, the melody reverb and the render buffers; note-on, note-off, stealing, resets and the
// per-block renderer.
//
// Threads and locks. One `VoiceManager` exists, shared as a `VoiceManagerHandle` behind one
// readers-writer lock (`VoiceManagerShared::lock`). Every function below that takes
// `VoiceManager&` expects the caller to hold that lock exclusively for the whole call:
//   - `render_block` runs on the audio thread (the audio callback locks once per device block);
//     it never allocates, frees, logs or blocks in the steady state (blocks up to 4096 frames);
//   - note-on (`note_on_entry`, `note_on_internal`), `note_off`, `spawn_release_sample`,
//     `play_articulation_sample`, `release_all_voices`, `apply_max_voices`,
//     `set_synth_role_params`, `set_master_tune_cents`, `set_tuning` run on command, free-chord,
//     MIDI or watchdog threads.
// Lock through `VoiceManagerShared::write()`: its guard releases sample handles and tail buffers
// that the audio thread parked only after the lock is released. The audio callback only tries the
// lock, so every holder keeps it for tens of microseconds at most: a release sample that takes
// over from a held voice needs that voice's level, and `with_measured_levels` (and `note_off_all`)
// measure it on a copy before the lock is taken for the note-off or the note-on, instead of
// rendering under it. A chord's press and its note-offs run a few notes a section
// (`with_measured_levels_in_steps`), so the callback never waits behind a whole chord. A press's
// fresh notes are held back until its last section (`VoiceCore::held_back`) and start in one
// block; when a block falls between two sections, a note struck again over its own sounding voice
// and the note-offs of a release reach the later notes a block on. `set_output_sample_rate` takes
// the lock itself (it builds the new chains and reverbs before locking).
// Lock order: the VoiceManager lock, then (briefly, one lookup at a time) the ToneInfo read lock
// or the sample source's own locks. The renderer takes no other lock.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "sample_loader/loading/sample_data.hpp"
#include "synth/fx_chain.hpp"
#include "synth/fx_units.hpp"
#include "synth/noise.hpp"
#include "synth/voice.hpp"
#include "synth_params/synth_params.hpp"
#include "tone/tone.hpp"
#include "voice_manager/source/humanisation.hpp"
#include "voice_manager/source/release_tails.hpp"
#include "voice_manager/source/sample_source.hpp"
#include "voice_manager/source/voice_helpers.hpp"

namespace velmora::voice_manager {

inline constexpr std::string_view kNoteOnTarget = "velmora::voice_manager::note_on_internal";
inline constexpr std::string_view kNoteOnEntryTarget = "velmora::voice_manager::note_on_entry";
inline constexpr std::string_view kNoteOffTarget = "velmora::voice_manager::note_off";
inline constexpr std::string_view kSettingsTarget = "velmora::voice_manager::settings";
inline constexpr std::string_view kRenderTarget = "velmora::voice_manager::rendering";
inline constexpr std::string_view kWatchdogTarget = "velmora::voice_manager";

/// Blocks of up to this many frames render without growing any buffer.
inline constexpr std::size_t kMaxBlockFrames = 4096;
inline constexpr std::size_t kStartSlots = 64;
/// The highest voice limit `set_max_voices` accepts.
inline constexpr std::size_t kMaxVoiceLimit = 64;
/// Stolen voices kept past the voice limit for their short fade-out. When that many fade at once
/// the next steal cuts the quietest of them instead of adding a slot, so a storm of presses cannot
/// grow the pool (and the audio thread's work) without bound.
inline constexpr std::size_t kMaxFadingVoices = 32;
/// The pool never holds more slots than this; its storage is reserved once, up front, so note-on
/// never reallocates it under the lock.
inline constexpr std::size_t kMaxPoolSlots = kMaxVoiceLimit + kMaxFadingVoices;
inline constexpr std::size_t kRetiredCapacity = 128;
inline constexpr std::size_t kTailListCapacity = 64;
/// Rendered tails waiting for the audio thread (fixed ring between the worker and the renderer).
inline constexpr std::size_t kTailResultRing = 128;
/// Capture-ring buffers kept ready for note-on: more than the notes of any one press.
inline constexpr std::size_t kTailRingStock = 32;

enum VoiceKind : std::int64_t { kFree = -1, kSampleVoice = 0, kScheduledStop = 1, kSynthVoice = 3 };

/// A ramp in frames: {active, remaining, total}, linear unless `equal_power` (then its weight
/// follows the quarter sine of `cross_weights`).
struct Ramp {
  bool active = false;
  float remaining = 0.0f;
  float total = 0.0f;
  bool equal_power = false;
};

/// The weights of a crossing at progress `t` (0..1): the incoming sound's and the outgoing one's.
/// Linear weights sum to one, for two sounds that are alike (the same waveform in phase);
/// equal-power ones (sin, cos) keep the summed power of two sounds that are unrelated, which a
/// linear crossing leaves 3 dB down in its middle.
struct CrossWeights {
  float in = 0.0f;
  float out = 1.0f;
};
inline CrossWeights cross_weights(float t, bool equal_power) {
  if (!equal_power) return {t, 1.0f - t};
  return {std::sin(t * std::numbers::pi_v<float> / 2.0f), std::cos(t * std::numbers::pi_v<float> / 2.0f)};
}
/// The weight a running ramp (total > 0) gives now: a fade-in's at the share done, a fade-out's at
/// the share left.
inline float fade_in_weight(const Ramp& r) { return cross_weights(1.0f - r.remaining / r.total, r.equal_power).in; }
inline float fade_out_weight(const Ramp& r) { return cross_weights(r.remaining / r.total, r.equal_power).in; }

/// One band-pass section of the loop dips (64-bit).
struct DipSection {
  double b0 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double l1 = 0.0, l2 = 0.0, r1 = 0.0, r2 = 0.0;
  double mix = 1.0;
};
struct DipBank {
  bool active = false;
  std::uint8_t count = 0;
  std::array<DipSection, 6> sections{};
};
/// The per-pass low-pass cascade of a looping voice (`tone_filter` / `prev_tone_filter`).
struct LoopToneFilter {
  bool active = false;
  bool running = false;  ///< used on the previous-pass copy only
  VoiceLowpass eq;
};

/// Loop processing of an extended loop. `present` false: the voice has none at all.
struct LoopProcessing {
  bool present = false;
  LoopToneFilter tone_filter, prev_tone_filter;
  DipBank dips, prev_dips;
  bool lpf_record_present = false;
  std::uint8_t lpf_record_stages = 0;
  float lpf_record_hz = 0.0f;
  bool loop_lpf_enabled = false;
  float loop_lpf_hz = 0.0f;
  std::array<float, 6> dip_hz{};
  std::array<float, 6> dip_depth_db{};
  std::uint8_t dip_count = 0;
  float dip_width_hz = 0.0f;
  float loop_decay = 1.0f;
  float loop_tail_gain = 1.0f;
  float loop_gain = 1.0f;
  std::uint32_t loop_passes = 0;
};

/// Builds the loop processing of a voice from a sample's extension settings (played note, root).
LoopProcessing new_loop_state(const sample_loader::loading::ExtendSettings& settings, std::uint8_t note,
                              std::uint8_t root_note);

/// Everything of a voice but its synthesiser state: what every voice has and what a sample voice
/// plays from (about a quarter of the whole record).
struct VoiceCore {
  std::int64_t kind = kFree;
  double stop_at = 0.0;
  core::Instant started_at{0};
  std::uint16_t tone = 0;       ///< `Tone` variant index
  std::uint16_t tone_code = 0;  ///< code of a `Dynamic` tone
  std::uint8_t rendered = 0;
  std::uint8_t released = 0;
  std::uint8_t one_shot = 0;
  std::uint8_t note = 0;  ///< 255 = detached
  std::uint8_t velocity = 0;
  std::uint8_t group = 0;
  std::uint8_t bus = 0;
  bool pedal_down = false;  ///< started by the pedal-down command (never played through)
  /// Moved out of its slot by a steal and fading out: never chosen as a victim again.
  bool stolen = false;
  /// Nonzero while the press that started the voice is still setting up its other notes in later
  /// sections of the lock (the press's token): the renderer passes the voice over, so a chord's new
  /// notes all begin in the same block. The press's last section clears it.
  std::uint32_t held_back = 0;
  // Copies of the tone's behaviour taken at note-on, so the renderer never reads the tone table.
  bool end_sync = false;                    ///< `tone_flag_for_render`
  std::optional<tone::Tone> pair_partner;  ///< `tone_pair_partner`

  // Sample voice part (kinds 0 and 1).
  Sample sample;
  double position = 0.0;
  float rate_ratio = 1.0f;
  float gain = 1.0f;
  float pan = 0.0f;
  Ramp fade_in, fade_out, boost;
  std::uint8_t loop_released = 0;
  std::uint8_t has_wrapped = 0;
  std::optional<TailCapture> tail_ring;
  std::uint8_t tail_reverb = 0;
  bool shelf_enabled = false;
  std::array<double, 5> shelf_coefs{};  ///< b0, b1, b2, a1, a2 (normalised)
  std::array<double, 4> shelf_state{};  ///< left s1, s2, right s1, s2
  LoopProcessing loop;

  /// Identity of the voice for a level measured off the lock (0 until one is taken); a fresh
  /// record starts at 0, a stolen voice keeps its own.
  std::uint64_t id = 0;

  std::uint64_t synth_role = 0;  ///< of a synth voice

  tone::Tone tone_value() const;
  bool is_sample() const { return kind == kSampleVoice || kind == kScheduledStop; }
  bool is_synth() const { return kind == 2 || kind == kSynthVoice; }
};

/// One voice: a fixed-size record, so the pool never allocates per voice at render time. The
/// synthesiser state is meaningful only while the record holds a synth voice (kinds 2 and 3):
/// records are moved between slots with `move_record`, which carries it only then, so moving a
/// sample voice costs its core alone.
struct VoiceSlot : VoiceCore {
  // Synth voice part (kind 3).
  synth::SynthVoice synth;
};
/// Moves `from` into `to`: the core always, the synthesiser state only when `from` is a synth
/// voice (otherwise `to` keeps a synthesiser state of no meaning). `from` is left free, with no
/// sample and no tail ring.
void move_record(VoiceSlot& to, VoiceSlot& from);

/// The fields of a voice that note-on, note-off and stealing choose voices by, one small record
/// per slot in `VoiceManager::voice_keys` (index for index with `voice_slots`). The command-thread
/// scans read these instead of the large records, so a scan touches a few cache lines rather than
/// every record; the records are read only for the voices a scan has picked out. A key is always
/// made from its record by `voice_key_of` and written only by `sync_voice_key` /
/// `sync_voice_keys` / `install_voice`, so a key never says anything its record does not.
enum VoiceKeyClass : std::uint8_t { kKeyFree = 0, kKeySample = 1, kKeySynth = 2, kKeyOther = 3 };
struct VoiceKey {
  core::Instant started_at{0};
  std::uint16_t tone = 0;
  std::uint16_t tone_code = 0;
  std::uint32_t held_back = 0;
  std::uint8_t cls = kKeyFree;  ///< `VoiceKeyClass` of the record's kind
  std::uint8_t note = 0;
  std::uint8_t group = 0;
  std::uint8_t released = 0;
  std::uint8_t one_shot = 0;
  bool stolen = false;
  bool pedal_down = false;
  bool free() const { return cls == kKeyFree; }
  bool is_sample() const { return cls == kKeySample; }
  bool is_synth() const { return cls == kKeySynth; }
  bool operator==(const VoiceKey&) const = default;
};
VoiceKey voice_key_of(const VoiceSlot& voice);

struct GroupLegato {
  std::optional<core::Instant> released_at;
  bool active = false;
  std::uint8_t last_note = 0;
};

struct StrumRoundRobin {
  std::uint64_t rng = 1;
  std::uint64_t own_count = 0, up_count = 0, down_count = 0;
  std::uint32_t own_run = 0;
  std::uint8_t last_borrow = 0;    ///< 0 none, 1 up, 255 down
  std::uint8_t last_source = 255;  ///< 0 own, 1 up, 2 down, 255 none
};
/// Picks a source (0 own, 1 up, 2 down) with the entry's rules and random state.
std::uint8_t choose_source(StrumRoundRobin& entry, std::size_t n_own, std::size_t n_up, std::size_t n_down);

/// Seven live gain trims per tone (linear): main, layers 0..3, release, mute.
enum GainSlot : std::size_t { kGainMain = 0, kGainLayer0 = 1, kGainRelease = 5, kGainMute = 6 };
using GainTrims = std::array<std::optional<float>, 7>;

struct ReleaseTailJob {
  std::vector<float> frames;
  core::Instant enqueued_at{0};
  std::uint64_t tail_reverb = 0;
  float output_rate = 48000.0f;
  std::uint8_t bus = 0;
};
struct ReleaseTailResult {
  std::vector<float> samples;
  std::uint64_t position = 0;
  float gain = 1.0f;
  std::uint8_t bus = 0;
  core::Instant enqueued_at{0};
};
/// A release tail taken from a voice's capture ring under the lock (a plain copy of the ring into
/// a stock buffer), to be put in time order, faded and handed to the worker after the lock is
/// released.
struct PendingTail {
  TailCapture ring;
  std::uint64_t tail_reverb = 0;
  std::uint8_t bus = 0;
  float output_rate = 48000.0f;
  core::Instant enqueued_at{0};
};
/// A tail being mixed.
struct ReleaseTail {
  std::vector<float> samples;
  std::uint64_t position = 0;
  float gain = 1.0f;
  std::uint8_t bus = 0;
};

/// Fixed single-producer (the tail worker) single-consumer (the renderer) ring of rendered tails.
/// Neither side allocates, frees or blocks: the producer moves a result in (dropping it when the
/// ring is full), the consumer moves one out.
class TailResultRing {
 public:
  bool push(ReleaseTailResult&& result);
  bool pop(ReleaseTailResult& out);
  bool empty() const {
    return head_.load(std::memory_order_relaxed) == tail_.load(std::memory_order_acquire);
  }
  /// Whether the worker side is gone (set by the worker when it ends).
  std::atomic<bool> closed{false};

 private:
  std::array<ReleaseTailResult, kTailResultRing> slots_{};
  std::atomic<std::size_t> head_{0};  ///< next to pop
  std::atomic<std::size_t> tail_{0};  ///< next to push
};

/// A report of a sample voice cut off by the end of its data without a fade (audio diagnostics).
struct SampleEndRecord {
  std::uint8_t note = 0;
  std::uint8_t group = 0;
  float left = 0.0f;
  float right = 0.0f;
  bool fade_done = false;
};
/// Where the renderer sends SAMPLE_END records; implemented by the audio diagnostics. `try_send`
/// is called on the audio thread and must neither block nor allocate.
class SampleEndSink {
 public:
  virtual ~SampleEndSink() = default;
  virtual void try_send(const SampleEndRecord& record) noexcept = 0;
};

struct MelodyReverbSettings {
  float decay = 0.0f;
  float damping = 0.0f;
  bool operator==(const MelodyReverbSettings&) const = default;
};

/// One ensemble of the modelled strings: gain dB (-24..24), brightness (-18..18), loud and quiet
/// (-50..50).
struct ModelledStringsEntry {
  float gain = 0.0f;
  float brightness = 0.0f;
  std::int8_t loud = 0;
  std::int8_t quiet = 0;
  bool operator==(const ModelledStringsEntry&) const = default;
};
/// The six ensembles in the order chamber, chamber (SATB), orchestra, orchestra (SATB), soloist
/// (chamber), soloist (orch), with the values the engine starts with.
using ModelledStringsSettings = std::array<ModelledStringsEntry, 6>;
inline constexpr ModelledStringsSettings kDefaultModelledStrings{{
    {0.0f, -10.0f, 0, 0}, {0.0f, -10.0f, 0, 0}, {5.0f, -7.0f, 0, 0},
    {5.0f, -7.0f, 0, 0},  {0.0f, -10.0f, 0, 0}, {0.0f, -7.0f, 0, 0}}};

/// A note start that the slap-mute command looks back on (kept for 2 s).
struct RecentNoteStart {
  core::Instant at{0};
  std::uint8_t velocity = 0;
};
/// How far back the recent note starts reach.
inline constexpr std::chrono::seconds kRecentStartWindow{2};

/// The level a held sample voice sounds at from where a copy of it was taken, measured on that
/// copy off the lock, and the level of the release sample that takes over from it, measured the
/// same way. Note-off and a restrike use it in place of rendering under the lock.
struct MeasuredLevel {
  std::uint64_t voice_id = 0;
  /// `VoiceManager::frames_rendered` when the copy was taken.
  std::uint64_t frames_at = 0;
  /// The voice's gain then (the level follows a later change of it).
  float gain_at = 0.0f;
  /// Power (both channels) at the copy's position and the share of it left one window later
  /// (at most 1), so the level can be carried forward over the frames rendered since.
  double power = 0.0;
  double fall = 1.0;
  std::size_t window = 1;
  /// The release sample measured with it, at `release_ratio`; its level at its first frame.
  Sample release;
  float release_ratio = 0.0f;
  float release_level = 0.0f;
  /// How the release crosses with the held voice at a note-off (none measured for a restrike):
  /// `release_offset` output frames into the release (past its start trim) is where its waveform
  /// best takes up the held voice's for a crossing that begins at `frames_at`; `period` is the
  /// note's period in output frames (the offset moves on with the held voice); `release_level`
  /// is read there and `release_fall` is its power's share left one window later. `equal_power`:
  /// the two are unlike even so (their sum would sag in a linear crossing).
  double release_offset = 0.0;
  double period = 0.0;
  double release_fall = 1.0;
  bool equal_power = false;
};

struct VoiceManager {
  VoiceManager();
  ~VoiceManager();
  VoiceManager(const VoiceManager&) = delete;
  VoiceManager& operator=(const VoiceManager&) = delete;

  // Voice pool.
  std::vector<VoiceSlot> voice_slots;
  /// One key per slot (see `VoiceKey`); storage reserved with the pool's.
  std::vector<VoiceKey> voice_keys;
  /// How many voices the pool has room for. Shrinking the pool lowers it and moves no record: the
  /// slots a smaller pool would not have stay in `voice_slots` as free holes (the renderer and
  /// the scans skip free slots), and a voice takes a free slot only while fewer than this many
  /// sound. Set to the pool's size whenever `sync_voice_keys` finds the pool resized.
  std::size_t voice_room = kStartSlots;
  std::uint64_t max_voices = 64;
  std::vector<VoiceSlot> retired_voices;

  // Sample access and current instrument.
  std::shared_ptr<SampleSource> sample_source;
  tone::Tone current_tone{tone::ToneVariant::Piano};
  std::optional<synth::NoiseSample> noise_sample;

  // Tuning and expression settings.
  std::uint8_t tuning_system = 0;
  std::uint8_t tuning_anchor_pc = 0;
  float tuning_threshold_cents = 25.0f;
  float master_tune_cents = 0.0f;
  std::uint16_t scale_mask = 0;
  std::uint16_t chord_mask = 0;
  bool accent_enabled = true;
  bool tuning_variation_enabled = true;
  bool gain_variation_enabled = false;
  std::uint8_t sustain_mode = 0;
  /// When set, note-on takes the first same-note candidate without cycling, and no tail captures
  /// or pedal-down voices are made.
  bool plain_playback = false;
  /// Counts pedal presses, so successive presses cycle through the tone's pedal-down samples.
  std::uint64_t pedal_down_counter = 0;
  ModelledStringsSettings modelled_strings = kDefaultModelledStrings;
  bool solfege_ah_mode = false;
  std::uint8_t solfege_key = 0;

  // Press state (valid during one note-on entry or looper press).
  bool in_press = false;
  bool press_sustained = false;
  std::optional<float> press_detune;

  // Per-tone memories.
  std::unordered_map<std::uint8_t, std::int8_t> solfege_alterations;  ///< pitch class -> alteration
  std::unordered_map<std::uint64_t, StrumRoundRobin> strum_round_robins;  ///< key: tone, note, layer
  std::unordered_map<std::uint64_t, core::Instant> last_note_on_at;     ///< key: tone, note
  /// Every note started in the last 2 s (oldest first; older ones are dropped at the next start).
  std::deque<RecentNoteStart> recent_note_starts;
  std::unordered_map<tone::Tone, AccentPattern> accent_states;
  std::unordered_map<tone::Tone, TuningVariation> tuning_variation_states;
  std::unordered_map<tone::Tone, GainVariation> gain_variation_states;
  std::unordered_map<tone::Tone, BrightnessVariation> sample_colour_states;
  std::unordered_map<tone::Tone, GainTrims> instrument_gain_slots;
  std::unordered_map<tone::Tone, float> instrument_brightness_db;

  // Synth voices.
  std::array<synth::SynthParams, 3> synth_params{};
  std::array<std::unique_ptr<synth::SynthFxChain>, 2> synth_fx_chains;
  std::uint64_t melody_fx_role = 1;
  std::uint64_t synth_voice_counter = 0;
  std::array<GroupLegato, 3> group_legato{};
  std::array<std::uint32_t, 2> synth_tail_frames{};
  std::array<std::uint32_t, 2> synth_hold_frames{};
  std::uint32_t synth_tail_length = 1024;
  std::uint32_t synth_hold_length = 384000;
  float bass_synth_level = 1.0f;
  float bass_synth_level_target = 1.0f;
  float level_smoothing_coef = 0.0f;

  // Master volume, glided by the audio callback (current, target, 5 ms coefficient).
  float master_volume = 1.0f;
  float master_volume_target = 1.0f;
  float master_volume_coef = 0.0f;
  /// Cleared by the audio callback before every block.
  std::uint32_t callback_marker = 0;
  /// Frames rendered so far (every block, also an idle one).
  std::uint64_t frames_rendered = 0;
  /// The last voice identity handed out.
  std::uint64_t next_voice_id = 0;
  /// Set by a press in steps while it runs (its token, `VoiceCore::held_back`): the fresh voices
  /// note-on starts are held back until the press's last section. The last token handed out.
  std::uint32_t hold_back_token = 0;
  std::uint32_t last_press_token = 0;
  /// Levels measured off the lock for the operation now running under it (`with_measured_levels`);
  /// empty otherwise.
  std::vector<MeasuredLevel> measured_levels;

  // Release tails, reverbs and render buffers.
  std::optional<core::Sender<ReleaseTailJob>> release_tail_jobs;
  std::shared_ptr<TailResultRing> release_tail_results;
  ReleaseTailReverbs release_tail_reverbs;
  std::vector<ReleaseTail> release_tails;
  std::vector<ReleaseTail> finished_tails;
  synth::Freeverb melody_reverb;
  bool melody_reverb_enabled = false;
  float melody_reverb_wet = 0.0f;
  std::optional<MelodyReverbSettings> melody_reverb_settings;
  std::array<std::vector<float>, 3> bus_buffers;
  /// Dry synth sums of buses 0, 1 (before their chains) and 2 (before the bass synth level).
  std::array<std::vector<float>, 3> synth_scratch;
  struct OneShotEntry {
    core::Instant started_at{0};
    std::size_t slot = 0;
    float duration = 0.0f;
    float rate_ratio = 1.0f;
    tone::Tone tone;
    std::optional<tone::Tone> partner;
  };
  struct ScheduledEntry {
    core::Instant started_at{0};
    double stop_at = 0.0;
    float rate_ratio = 1.0f;
    tone::Tone tone;
  };
  struct EnsembleEntry {
    core::Instant started_at{0};
    std::size_t slot = 0;
    std::uint8_t note = 0;
  };
  std::vector<OneShotEntry> scratch_one_shots;
  std::vector<ScheduledEntry> scratch_scheduled;
  std::vector<std::uint8_t> scratch_handled;  ///< per one-shot entry
  std::vector<std::size_t> scratch_trim;
  std::vector<EnsembleEntry> scratch_ensemble;
  std::vector<EnsembleEntry> scratch_group;
  float output_rate = 48000.0f;

  /// Audio diagnostics; null when not connected.
  SampleEndSink* sample_end_sink = nullptr;
  /// The clock note-on, note-off and the tail machinery read (tests install a manual one).
  const core::MonotonicClock* clock = nullptr;
  core::Instant now() const;

  // Where a command-thread operation leaves the records it took out of the parking lists, to be
  // destroyed by `VoiceManagerShared::WriteGuard` after the lock is released.
  std::vector<VoiceSlot> reclaim_voices;
  std::vector<ReleaseTail> reclaim_tails;
  /// Zeroed ring buffers the capture rings of new voices are built in, so note-on neither
  /// allocates one nor faults its pages in under the lock (room for `kTailRingStock`, reserved
  /// once). Refilled by the write guards off the lock.
  std::vector<std::vector<float>> tail_ring_stock;
  /// Set while a write guard holds the lock: release tails are then copied out raw into
  /// `pending_tails` (room for `kTailRingStock`, reserved once) and ordered, faded and submitted
  /// by the guard after it unlocks. Unset (a caller holding the lock by hand), they are made and
  /// submitted at once.
  bool defer_tails = false;
  std::vector<PendingTail> pending_tails;
};

/// The process-wide output rate (48000 until the first `set_output_sample_rate`).
std::uint32_t current_output_rate() noexcept;
/// Counters of started notes and note-off calls (audio diagnostics read them).
std::uint64_t note_start_count() noexcept;
std::uint64_t note_stop_count() noexcept;

struct VoiceManagerShared {
  mutable std::shared_mutex lock;
  VoiceManager manager;
  /// Set while the audio callback is trying for `lock` and has not got it yet.
  std::atomic<bool> audio_waiting{false};

  /// Exclusive access; on destruction unlocks, then destroys what the operation reclaimed from
  /// the parking lists (sample handles, tail buffers), outside the lock.
  class WriteGuard {
   public:
    explicit WriteGuard(VoiceManagerShared& shared);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    VoiceManager& operator*() const { return shared_.manager; }
    VoiceManager* operator->() const { return &shared_.manager; }

   private:
    VoiceManagerShared& shared_;
    std::unique_lock<std::shared_mutex> lock_;
    core::Instant locked_at_{-1};  ///< when hold timing is on
    std::int64_t locked_cpu_ns_ = 0;
    std::size_t ring_frames_ = 0;  ///< capture-ring size at the output rate read under the lock
  };
  WriteGuard write() { return WriteGuard(*this); }

  /// Storage of the reclaim lists, kept (empty) between write guards so that an operation never
  /// grows them from nothing under the lock. Guarded by `spare_mutex`, which only write guards take
  /// (never the audio thread); a guard that finds it busy goes without.
  std::mutex spare_mutex;
  std::vector<VoiceSlot> spare_voices;
  std::vector<ReleaseTail> spare_tails;
  /// Capture-ring buffers for `VoiceManager::tail_ring_stock`, made (or taken from the rings of
  /// reclaimed voices) and zeroed by write guards after they unlock; also under `spare_mutex`.
  std::vector<std::vector<float>> spare_tail_rings;
  std::shared_lock<std::shared_mutex> read() const { return std::shared_lock(lock); }
};
using VoiceManagerHandle = std::shared_ptr<VoiceManagerShared>;

/// How long write guards held the exclusive lock, per thread, while hold timing is on
/// (benchmarks switch it on; off, a guard reads one flag and nothing else).
struct WriteHolds {
  std::uint64_t count = 0;
  std::int64_t longest_ns = 0;
  std::int64_t total_ns = 0;
  /// The longest in the thread's processor time (a hold that was preempted reads far shorter).
  std::int64_t longest_cpu_ns = 0;
  /// Each hold in the thread's processor time, the first `kKept` of them.
  static constexpr std::size_t kKept = 32;
  std::array<std::int64_t, kKept> cpu_ns{};
};
void time_write_holds(bool on) noexcept;
/// The holds of the calling thread's write guards since its last call; clears them.
WriteHolds take_write_holds() noexcept;

/// Builds the shared manager at 48000 Hz and starts the "release-tail-render" worker. When the
/// worker cannot start this is logged and release tails are left out (they are never rendered
/// under the voice-manager lock).
VoiceManagerHandle make_voice_manager(bool start_tail_worker = true);

// ---- voice keys ----
/// Rewrites key `index` from its record. When the key list does not match the pool in size (the
/// pool was resized by hand) every key is rewritten.
void sync_voice_key(VoiceManager& vm, std::size_t index);
/// Rewrites every key from its record (after the pool was resized or records were edited in bulk).
void sync_voice_keys(VoiceManager& vm);
/// The keys, made to match the pool in size first.
const std::vector<VoiceKey>& current_voice_keys(VoiceManager& vm);
/// Puts `voice` into slot `index` together with its key; the record it replaces goes to the
/// reclaim list (destroyed off the lock) when it holds a sample or a tail ring.
void install_voice(VoiceManager& vm, std::size_t index, VoiceSlot&& voice);
/// The same for a sample voice built as its core alone (the slot's synthesiser state is left as
/// it is, of no meaning for a sample voice).
void install_voice(VoiceManager& vm, std::size_t index, VoiceCore&& voice);
/// How many slots hold a voice, counted from the keys (a few cache lines) instead of the records,
/// for a reader under the shared lock; from the records while the keys do not match the pool in
/// size (the pool was resized by hand).
std::size_t voices_in_use(const VoiceManager& vm);
/// Whether every key equals the key of its record (the debug check of the tests).
bool voice_keys_in_step(const VoiceManager& vm);

// ---- allocation and stealing ----
std::optional<std::size_t> find_free_voice_slot(VoiceManager& vm);
std::size_t allocate_voice_slot(VoiceManager& vm, std::uint8_t incoming_note, std::uint8_t incoming_group);
/// Shrinks the room of the pool to the voice limit or the voices sounding, whichever is more,
/// without moving a record; free slots at the end of the pool past that room are dropped.
void apply_max_voices(VoiceManager& vm);
/// The `set_max_voices` command body: clamps to 4..64, grows the pool when raised, then compacts.
void set_max_voices(VoiceManager& vm, std::uint64_t requested);

/// How long one exclusive section of a stepped operation runs before it lets the lock go between
/// two of its steps, so that the audio callback waits behind one or two notes, never a whole chord.
inline constexpr std::chrono::nanoseconds kSectionBudget{5000};
/// An operation of `steps` steps (a note each), run by `with_measured_levels_in_steps`. `enter`
/// runs at the start of every exclusive section (`first` in the first one, before step 0) and
/// `leave` at its end (`last` once every step has run), so that state an operation keeps in the
/// manager (a press's flags) holds inside its sections and never between them, where another
/// thread may lock. With no steps, `enter` and `leave` run once.
struct SteppedOp {
  std::size_t steps = 0;
  /// How long a section runs before it lets the lock go between two steps (0: a step a section).
  std::chrono::nanoseconds budget = kSectionBudget;
  std::function<void(VoiceManager&, bool first)> enter;
  std::function<void(VoiceManager&, std::size_t step)> step;
  std::function<void(VoiceManager&, bool last)> leave;
};

// ---- note-on ----
/// One press in steps, for `with_measured_levels_in_steps`: a step a note of `notes` (note,
/// velocity), in order, on the tone current at the first section; `group` of the press,
/// `sustained_notes` the common tones carried over from the previous chord, `sustained` the
/// press's `press_sustained`. The tuning variation drawn for the chord holds for all its steps.
/// `before_first` runs in the first section before anything else (the caller's log line).
SteppedOp press_steps(std::vector<std::pair<std::uint8_t, std::uint8_t>> notes, std::uint8_t group,
                      std::vector<std::uint8_t> sustained_notes, bool sustained,
                      std::function<void(VoiceManager&)> before_first = {});
/// Lets the voices held back by the press of `token` sound from the next block on.
void start_held_back_voices(VoiceManager& vm, std::uint32_t token);
/// One press: `notes` (note, velocity) in order on `current_tone`, `group` of the press,
/// `sustained_notes` the common tones carried over from the previous chord.
void note_on_entry(VoiceManager& vm, const std::vector<std::pair<std::uint8_t, std::uint8_t>>& notes,
                   std::uint8_t group, const std::vector<std::uint8_t>& sustained_notes);
/// Starts one note of `tone` (variant index and dynamic code).
void note_on_internal(VoiceManager& vm, tone::Tone tone, std::uint8_t note, std::uint8_t velocity,
                      std::uint8_t group);

// ---- note-off, releases, articulations, reset ----
void note_off(VoiceManager& vm, std::uint8_t note, bool trigger_release, bool is_chord_change,
              std::uint8_t voice_group, std::optional<float> fade_ms);
/// How a released sample voice hands over to its release sample: the level it sounded at when it
/// was released (RMS of both channels, `sample_voice_start_level`) and the frames of its end fade.
/// The release sample is matched to that level and fades in over the same frames (at least 2 ms),
/// so the two cross without a jump in level and without a corner in the waveform.
struct ReleaseHandover {
  float level = 0.0f;
  float crossfade_frames = 0.0f;
  /// The release sample's own level when it was measured beforehand for this sample at this rate
  /// ratio (`MeasuredLevel`); otherwise the release is measured where it starts.
  const sample_loader::loading::DecodedSample* measured_release = nullptr;
  float measured_ratio = 0.0f;
  float release_level = 0.0f;
  /// With a measured release at a note-off: output frames into the release (past its start trim)
  /// where it starts, in phase with the held voice, and the shape of both fades of the crossing.
  double release_offset = 0.0;
  bool equal_power = false;
};
/// Without a handover the release sample is matched by the held sample's level list at
/// `elapsed_ms` against its own first level block, and fades in over 2 ms.
void spawn_release_sample(VoiceManager& vm, tone::Tone tone, std::uint8_t note, float held_gain, Sample held_sample,
                          std::uint64_t elapsed_ms, std::uint8_t velocity, std::uint8_t group, std::uint8_t bus,
                          bool is_chord_change, bool with_noise,
                          std::optional<ReleaseHandover> handover = std::nullopt);
void play_articulation_sample(VoiceManager& vm, tone::Tone tone, Sample sample, std::uint8_t velocity);

/// A voice whose level an operation will want at its release: the note-off of (note, group)
/// (`restrike` false; `chord_change` as the note-off's) or a new note-on of it (`restrike` true).
struct LevelWant {
  std::uint8_t note = 0;
  std::uint8_t group = 0;
  bool restrike = false;
  bool chord_change = false;
};
/// Runs `op` under the exclusive lock with the levels of the held voices that `wants` name
/// measured beforehand on copies, off the lock (`VoiceManager::measured_levels`). The lock is
/// taken to copy the voices (and look up their release samples; a few copies a section, see
/// `kSectionBudget`), released while they are measured, and taken again for `op`; a voice that appeared in between is copied and measured in
/// a further round (at most two more). Note-off and note-on read the measured level of a voice
/// instead of rendering it; only a voice still missing one after that is measured under the lock.
/// Call without the lock held (command, free-chord, MIDI and watchdog threads).
void with_measured_levels(VoiceManagerShared& shared, const std::vector<LevelWant>& wants,
                          const std::function<void(VoiceManager&)>& op);
/// As `with_measured_levels`, for an operation in steps: `wants` is empty or has one entry a step
/// (the voice whose level step i asks for); a single step may want any number. The steps run in order, in as few exclusive sections as
/// `kSectionBudget` allows; a later section copies and measures again, off the lock, a voice that
/// one of its steps wants and that appeared since (within the same limit of rounds). Between two
/// sections the audio callback, when it is waiting for the lock, takes it first.
void with_measured_levels_in_steps(VoiceManagerShared& shared, const std::vector<LevelWant>& wants,
                                   const SteppedOp& op);
/// Stepped operations of two or more steps run so far, and those among them with a block rendered
/// between their first and their last step (a release's later notes ended a block on; a press held
/// its fresh notes back over it).
struct SteppedCounts {
  std::uint64_t run = 0;
  std::uint64_t split = 0;
};
SteppedCounts stepped_counts() noexcept;
/// `note_off` of every note of `notes` in order, a step each (`with_measured_levels_in_steps`),
/// with their release levels measured off the lock.
void note_off_all(VoiceManagerShared& shared, const std::vector<std::uint8_t>& notes, bool trigger_release,
                  bool is_chord_change, std::uint8_t voice_group, std::optional<float> fade_ms);
/// Starts `sample` as the pedal-down noise of `tone`: a one-shot voice from the sample's start at
/// its recorded pitch, gain 0.1, centred, 2 ms fade-in, group and note 0, the pedal-down marker
/// set. Nothing when no slot is free (no voice is stolen). Returns whether a voice started.
bool start_pedal_down_voice(VoiceManager& vm, tone::Tone tone, Sample sample);
/// The highest velocity among the notes started at most 2 s before `now` (a start stamped later
/// than now counts as 0 s back), also of notes that have ended since; none without such starts.
std::optional<std::uint8_t> loudest_recent_start(const VoiceManager& vm, core::Instant now);
void release_all_voices(VoiceManager& vm, bool rearm_delay_limit);
/// A chord change: ducks the delay feedback of both synth chains by 3 dB for one delay time
/// (chains whose delay is silent are left alone).
void synth_chord_change_duck(VoiceManager& vm);

// ---- settings ----
/// `set_tuning`: system id, anchor pitch class and threshold; a non-finite threshold is refused
/// (false, nothing changed), a negative one counts as 0.
bool set_tuning(VoiceManager& vm, std::uint8_t system_id, std::uint8_t anchor_pc, float threshold_cents);
/// `set_master_tune_cents`: refuses non-finite values (false).
bool set_master_tune_cents(VoiceManager& vm, float cents);

// ---- release tails ----
/// Hands a captured tail (already faded in and out) to the worker; without a worker it is dropped.
void submit_release_tail(VoiceManager& vm, std::uint64_t tail_reverb, std::uint8_t bus, std::vector<float> frames);
/// The release tail of a voice from its capture ring (`faded_tail_copy`), submitted with
/// `tail_reverb` and `bus`: under a write guard the ring is copied into a stock buffer and the
/// rest is done after the guard unlocks; otherwise (or with no stock buffer left) at once.
void capture_release_tail(VoiceManager& vm, const TailCapture& ring, std::uint64_t tail_reverb, std::uint8_t bus);
/// Audio thread: moves finished renders into `release_tails` without blocking or allocating.
void drain_tail_results(VoiceManager& vm);
/// The worker body (thread "release-tail-render"); returns when every job sender is gone.
void release_tail_worker(core::Receiver<ReleaseTailJob> jobs, std::shared_ptr<TailResultRing> results,
                         const core::MonotonicClock* clock = nullptr);

// ---- synth roles and output rate ----
void set_synth_role_params(VoiceManager& vm, std::uint64_t role, synth::SynthParams params);
/// Brings the engine's noise clip in step with `params` (the clip its noise settings name, looked
/// up in `clip_folder`, the synth presets' "_samples" folder): clears it when none is named,
/// loads it at the engine's output rate when another one is named. Takes the lock itself, only
/// to read the current clip's name and rate and to swap the clip; never call it with the lock held.
void sync_noise_sample(VoiceManagerShared& shared, const synth::SynthParams& params,
                       const std::filesystem::path& clip_folder);
void update_synth_tail_lengths(VoiceManager& vm);
/// Rebuilds everything rate-dependent (chains built before the lock is taken) and publishes the
/// rate program-wide. Called by the audio supervisor after every stream open.
void set_output_sample_rate(VoiceManagerShared& shared, std::uint32_t rate);

// ---- rendering (audio thread, lock held by the caller) ----
/// Renders `frames` stereo frames into the first 2 x frames floats of `bus_buffers` 0..2.
void render_block(VoiceManager& vm, std::size_t frames);
/// One stereo frame of a sample voice (advances it).
std::array<float, 2> render_sample_voice_frame(VoiceSlot& voice, float output_rate, SampleEndSink* sink);
/// Renders `frames` stereo frames of a sample voice into `out` (interleaved) with the block
/// renderer (advances it); nothing is captured or reported.
void render_sample_voice_block(VoiceSlot& voice, float output_rate, std::size_t frames, float* out);
/// Renders `frames` frames of a sample voice (advances it) and returns their mean power, both
/// channels summed; nothing is captured or reported.
double render_sample_voice_power(VoiceSlot& voice, float output_rate, std::size_t frames);
/// Catmull-Rom read of both channels at a fractional position (right = left for mono).
std::array<float, 2> read_sample_frame(const sample_loader::loading::DecodedSample& sample, double position);

// ---- shared helpers of note-on and note-off ----
/// Starts or shortens an end fade to `frames` keeping the present fade level.
void merge_fade(Ramp& fade, float frames);
/// Puts every envelope that is not off into release from its start with `frames` of release.
void force_synth_release(synth::SynthVoice& voice, float frames);
/// A voice's tail ring copied oldest first with a 5 ms fade-in and a 50 ms fade-out.
std::vector<float> faded_tail_copy(const TailCapture& ring, float output_rate);
/// `tone_code` as note-on seeds use it (dynamic code, else the smallest code of the tone).
std::uint16_t stored_code(tone::Tone tone);

}  // namespace velmora::voice_manager
