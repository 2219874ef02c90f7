#pragma once
// The per-tone behaviour table: one `ToneInfo` record per instrument, condensed from its
// instrument.json by the library registry, kept process-wide in `TONE_INFO_TABLE` behind a
// readers-writer lock. The loader, the voice engine and the commands read it many times per
// second from several threads; they never read instrument.json for these values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "tone/instrument_type.hpp"
#include "tone/tone.hpp"

namespace velmora::tone {

/// Which of the voice engine's three release-tail reverbs an instrument's tails go through,
/// from the shortest to the longest.
enum class ReleaseTailSize : std::uint8_t { Short = 0, Medium = 1, Large = 2 };

/// The reverb of a melody instrument whose reverb mode is "normal". The defaults are the values
/// such a reverb takes when its sidecar sets none of them.
struct MelodyReverb {
  float decay_secs = 1.8f;  ///< seconds, at least 0.05; sets the comb feedback of the mono reverb
  float wet = 0.25f;        ///< 0..4
  float damping = 0.58f;    ///< 0..1

  friend bool operator==(const MelodyReverb&, const MelodyReverb&) = default;
};

/// One instrument's behaviour. The record does not hold its own tone (the table key does).
/// Each field is named after the instrument.json member it comes from; defaults are the values
/// of an instrument whose sidecar sets nothing.
struct ToneInfo {
  /// Relative to the library root for the main library, absolute for the second location.
  std::filesystem::path folder;
  /// Category folder name under "chords", else the role folder name ("melody", "bass").
  std::string category;
  std::optional<std::string> slide_style;
  std::array<std::optional<float>, 4> layer_gain_db{};  ///< gain1..gain4, dB
  std::array<std::optional<float>, 4> layer_pan{};      ///< pan1..pan4
  std::optional<MelodyReverb> melody_reverb;
  std::optional<std::uint32_t> min_hold_ms_low;
  std::optional<std::uint32_t> min_hold_ms_high;
  std::optional<float> bend_range_semis;
  std::optional<float> mpe_press_db;
  std::optional<Tone> layer_split_partner;
  float gain_db = 0.0f;  ///< main gain, dB
  float release_gain = 0.0f;  ///< dB
  float mute_gain = 0.0f;     ///< dB
  float brightness = 0.0f;    ///< dB
  float vary_tune_cents = 0.0f;
  /// When false no release tail is rendered for the instrument.
  bool release_reverb_on = false;
  ReleaseTailSize release_reverb_size = ReleaseTailSize::Short;
  bool piano_family = false;
  bool tail_not_smooth = false;
  bool supports_pedal_down = false;
  bool uses_phrase_start_dyn1 = false;
  bool dyn1_staccato = false;
  bool suppress_release_on_chord_change = false;
  bool sustain_common_tones_on_chord_change = false;
  bool extend_didod = false;
  std::optional<bool> swell;
  std::optional<bool> mpe_glide;
  std::optional<bool> mpe_slide;
  std::optional<bool> mpe_press;
  std::optional<bool> mpe_lift;
  std::optional<bool> hammer_ons;
  InstrumentType kind = InstrumentType::Unknown;

  friend bool operator==(const ToneInfo&, const ToneInfo&) = default;
};

using ToneInfoMap = std::unordered_map<Tone, ToneInfo>;

/// Result of `ToneInfoTable::merge`.
struct MergeCounts {
  std::size_t added = 0;     ///< tones that had no record before
  std::size_t replaced = 0;  ///< tones whose old record was dropped for the new one

  friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

/// A readers-writer lock over an optional map from `Tone` to `ToneInfo`. The map is absent
/// until the first registry is installed; readers treat an absent map like a map without the
/// tone. Readers never block each other; writers hold the exclusive lock for a whole replace,
/// merge or patch, so readers see the table either before or after it. Every member may be
/// called from any thread.
class ToneInfoTable {
 public:
  constexpr ToneInfoTable() noexcept = default;
  ToneInfoTable(const ToneInfoTable&) = delete;
  ToneInfoTable& operator=(const ToneInfoTable&) = delete;

  // ---- readers (shared lock, held for one lookup and the copy only) ----

  /// A copy of the tone's whole record; none when the tone has no record or the table is absent.
  std::optional<ToneInfo> clone(Tone tone) const;

  /// Runs `read` on the tone's record under the shared lock and returns its result; none when
  /// there is no record. `read` must only copy values out: no allocation when the caller is the
  /// audio thread, no calls into other subsystems, no other locks.
  template <typename Read>
  auto read(Tone tone, Read&& read) const -> std::optional<std::remove_cvref_t<std::invoke_result_t<Read&, const ToneInfo&>>> {
    std::shared_lock guard(lock_);
    if (!map_) return std::nullopt;
    const auto it = map_->find(tone);
    if (it == map_->end()) return std::nullopt;
    return read(it->second);
  }

  /// Whether a registry was ever installed (the map exists, possibly empty).
  bool installed() const;
  /// Number of records; 0 when the table is absent.
  std::size_t size() const;
  /// Visits every record in table order (unspecified) under the shared lock. Writers wait for
  /// the whole visit, so keep `visit` short.
  void for_each(const std::function<void(Tone, const ToneInfo&)>& visit) const;

  // ---- writers (exclusive lock) ----

  /// Installs a registry as a whole, dropping every previous record (start-up).
  void replace_all(ToneInfoMap records);
  /// Inserts records one by one, creating the map when absent; a record for a tone already
  /// present replaces it (second library location).
  MergeCounts merge(ToneInfoMap records);
  /// Inserts only the records whose tone has none yet, creating the map when absent; existing
  /// records stay unchanged. Returns how many were inserted.
  std::size_t add_missing(ToneInfoMap records);
  /// Changes one record in place under the exclusive lock; false (and `change` not called) when
  /// the tone has no record or the table is absent.
  bool patch(Tone tone, const std::function<void(ToneInfo&)>& change);
  /// Sets `gain_db` of every record whose `folder` equals `folder`, compared component by
  /// component (empty and "." components ignored). The caller passes the folder in the form the
  /// records hold it (relative to the library root for the main library). Returns the count set.
  std::size_t set_gain_db_for_folder(const std::filesystem::path& folder, float gain_db);

 private:
  mutable std::shared_mutex lock_;
  std::optional<ToneInfoMap> map_;
};

/// The process-wide table. Constant-initialised and never destroyed, so it may be used from
/// static initialisers and from detached threads that outlive `main`.
extern ToneInfoTable& TONE_INFO_TABLE;

// ---- accessors (default: the process-wide table) ----
// Each answers from the tone's record, or with the stated default when the tone has no record
// or the table is absent. The scalar accessors copy only the value they return, so they never
// allocate and are safe on the audio thread (which may still wait for a writer).

/// A copy of the whole record, or none.
std::optional<ToneInfo> clone_tone_info(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `dyn1_staccato`, else false. Sample loader, decoder, fret selection, note-on.
bool tone_flag_for_loading(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `piano_family`, else false. Note-on and note-off.
bool tone_flag_for_note_events(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `tail_not_smooth`, else false. Voice renderer, per voice and block.
bool tone_flag_for_render(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `gain_db`, else 0.0 (callers clamp to -36..36 dB).
float tone_main_gain_db(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `extend_didod`, else false. Note-on.
bool tone_note_on_flag_a(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `vary_tune_cents`, else 0.0. Note-on.
float tone_note_on_value(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `uses_phrase_start_dyn1`, else false. Note-on.
bool tone_note_on_flag_b(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);
/// `layer_split_partner`, else none. Memory estimate and loader.
std::optional<Tone> tone_pair_partner(Tone tone, const ToneInfoTable& table = TONE_INFO_TABLE);

}  // namespace velmora::tone
