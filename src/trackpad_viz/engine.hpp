#pragma once
// The touch engine: pure computation over frames of finger contacts.
//
// The engine keeps per-finger state across frames and answers each frame with the notes that start
// now (piano, guitar strum, fingerpick) or the zone hits of the autospread grid. It plays nothing and
// calls nothing; the frame processing turns its answer and its per-finger state into events. The
// caller serialises every call on one engine (the process keeps it behind one mutex).
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <unordered_map>
#include <variant>
#include <vector>

#include "trackpad_io/touch_frame.hpp"

namespace velmora::trackpad_viz {

using trackpad_io::TouchContact;
using trackpad_io::TouchFrame;

/// Engine modes, in the order of the mode names.
inline constexpr std::uint8_t kModePiano = 0;
inline constexpr std::uint8_t kModeAutospread = 1;
inline constexpr std::uint8_t kModeGuitar = 2;
inline constexpr std::uint8_t kModeFingerpick = 3;

/// At most this many lifted piano keys are remembered; the oldest go first.
inline constexpr std::size_t kMaxKeyMemory = 64;

struct Vec2 {
  float x = 0;
  float y = 0;
};

/// The note a finger produced: octave 0/1 (one octave up), cmd 0 none / 1 above / 2 below,
/// button 0 S / 1 L / 2 D / 3 R (bass, low, middle, high part of the chord), level 1..4 (1 strongest).
struct NoteIdentity {
  std::uint8_t octave = 0;
  std::uint8_t cmd = 0;
  std::uint8_t button = 0;
  std::uint8_t level = 0;
};

/// Same note for matching purposes: octave, cmd and button (the level is not compared).
inline bool same_note(const NoteIdentity& a, const NoteIdentity& b) {
  return a.octave == b.octave && a.cmd == b.cmd && a.button == b.button;
}

inline constexpr std::uint8_t kStateNone = 255;
inline constexpr std::uint8_t kStateStruck = 1;
inline constexpr std::uint8_t kStatePlucked = 2;
inline constexpr std::uint8_t kStateMute = 4;

struct TouchState {
  double start_time = 0;
  Vec2 pos;
  Vec2 prev_pos;
  float vy = 0;
  float down_x = 0;
  std::int32_t slot = -1;
  float weight = 0;
  std::int8_t side = 0;
  std::uint8_t pluck_level = 2;
  std::uint8_t state = kStateNone;
  NoteIdentity identity;
  bool corner = false;
  std::uint8_t corner_kind = 0;
  bool struck = false;
  bool tip_seen = false;
  bool keyed = false;
  bool middle = false;
  bool strip_bass = false;
};

struct AutoTouch {
  double first_seen = 0;
  bool fired = false;
  std::uint8_t zone = 0;
  std::uint8_t level = 0;
};

/// A piano key that calibrates the column layout.
struct KeyRecord {
  Vec2 pos;
  std::int32_t column = 0;
  bool live = false;
  bool middle = false;
  bool strip_bass = false;
};

/// One column of the piano layout: id -1 left strip, 0..5 main columns, 6 right strip.
struct PianoColumn {
  std::int32_t id = 0;
  float lo = 0;  // inclusive
  float hi = 0;  // exclusive
  float top_split = 0;
  float bottom_split = 0;
  bool calibrated = false;
  bool inserted = false;  // the narrow bass column (id 0)
};

struct AutospreadHit {
  bool down = false;
  std::uint8_t zone = 0;   // 1..24
  std::uint8_t level = 0;  // 1..4
  std::uint32_t id = 0;
};

struct NoteOn {
  NoteIdentity note;
};

using GestureItem = std::variant<AutospreadHit, NoteOn>;

inline constexpr double kNever = -std::numeric_limits<double>::infinity();
inline constexpr std::uint32_t kNoPending = 0xFFFFFFFFu;

struct TrackpadEngine {
  std::uint8_t mode = kModePiano;
  std::uint8_t string_count = 6;
  std::map<std::uint32_t, TouchState> touches;
  std::map<std::uint32_t, AutoTouch> auto_touches;
  std::vector<KeyRecord> key_memory;
  std::vector<Vec2> pluck_trail;  // at most 4
  std::array<double, 9> strike_times{kNever, kNever, kNever, kNever, kNever,
                                     kNever, kNever, kNever, kNever};
  double last_interior_time = kNever;
  std::int32_t held_contact = -1;
  std::uint32_t pending_contact = kNoPending;
  std::int32_t click_frames = 0;
  bool modifier_down = false;
  bool fresh = true;
  std::uint8_t orientation = 2;
  bool release_memo = false;
  std::int32_t release_column = 0;

  // Kept by the frame processing only; the step never touches them.
  std::unordered_map<std::uint32_t, NoteIdentity> announced_notes;
  bool mute_latch = false;
  std::uint8_t announced_mode = 0;
};

/// The code the front end knows a mode by: 0 piano, 3 autospread, 1 guitar, 2 fingerpick.
std::uint8_t announced_code(std::uint8_t mode);

/// A fresh engine in `mode` (0..3; anything above 3 counts as piano).
TrackpadEngine trackpad_engine_new(std::uint8_t mode);

/// Switches the mode; entering or leaving autospread drops all finger state and key memory.
void set_piano_submode(TrackpadEngine& engine, std::uint8_t mode);

/// One frame: the notes (or zone hits) that start now, in the order produced.
std::vector<GestureItem> trackpad_engine_step(TrackpadEngine& engine, const TouchFrame& frame);

/// Slot table of piano columns and guitar strings (0 S, 1 L, 2 D, 3 R, 4..6 L/D/R one octave up).
NoteIdentity slot_note(std::int32_t slot, std::uint8_t cmd, std::uint8_t level);

/// Level from contact size: 0.8+ gives 1, 0.54+ 2, 0.3+ 3, else 4.
std::uint8_t level_from_size(float size);

/// The piano column layout for the given calibration records and weight (clamped to 0..1).
std::vector<PianoColumn> piano_columns(const std::vector<KeyRecord>& records, float w);

// Surfaces, run by the step (exposed for tests).
std::vector<GestureItem> autospread_step(TrackpadEngine& engine, const TouchFrame& frame);
void piano_surface(TrackpadEngine& engine, const TouchFrame& frame, bool modifier,
                   std::vector<GestureItem>& out);
void piano_release_pass(TrackpadEngine& engine, const TouchFrame& frame);
void guitar_strum(TrackpadEngine& engine, const TouchFrame& frame, std::vector<GestureItem>& out);
void fingerpick(TrackpadEngine& engine, const TouchFrame& frame, bool modifier,
                std::vector<GestureItem>& out);

/// Strum string positions (y) for `string_count` strings (clamped to 1..7).
std::vector<float> strum_string_positions(std::uint8_t string_count);

// Corner geometry.
std::uint8_t corner_kind_of(float x, float y);
bool in_switch_corner(float x, float y);

}  // namespace velmora::trackpad_viz
