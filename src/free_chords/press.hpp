#pragma once
// The press vocabulary the page sends (`PressGroup`, `PressSource`, `MinHold`) and the actions
// of one free-chord batch (`PressAction`, `SustainHint`).
#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/json_reader.hpp"
#include "free_chords/table.hpp"

namespace velmora::free_chords {

enum class PressGroup : std::uint8_t { Chord = 0, Melody = 1 };

struct ChordSource {
  ChordToken token;
  std::optional<std::vector<std::uint8_t>> pads;
  bool octave_up = false;
  bool high = false;
};
struct NoteSource {
  std::uint8_t note = 0;
};
struct SilentSource {};
/// JSON: {"kind":"chord","token":…,"pads":[…]|null,"octaveUp":bool,"high":bool},
/// {"kind":"note","note":n} or {"kind":"silent"}; other keys are ignored.
using PressSource = std::variant<ChordSource, NoteSource, SilentSource>;

/// Minimum hold [low ms, high ms]; absent means [100, 100].
using MinHold = std::array<std::uint32_t, 2>;
inline constexpr MinHold kDefaultMinHold{100, 100};

namespace action {
struct Play {
  std::vector<std::uint8_t> notes;
  std::vector<std::uint8_t> velocities;
  bool operator==(const Play&) const = default;
};
struct Release {
  std::vector<std::uint8_t> notes;
  bool operator==(const Release&) const = default;
};
struct ChordRelease {
  std::vector<std::uint8_t> notes;
  bool operator==(const ChordRelease&) const = default;
};
struct ChordChange {
  bool operator==(const ChordChange&) const = default;
};
}  // namespace action
using PressAction = std::variant<action::Play, action::Release, action::ChordRelease, action::ChordChange>;

struct SustainHint {
  std::vector<std::uint8_t> notes;
  bool chord_press_held = false;
};

/// The arguments of `free_press`, by JSON key: "id", "group", "source", "velocities",
/// "chordChange", "mono", "synth", "minHold" (optional).
struct FreePressArgs {
  std::uint32_t id = 0;
  PressGroup group = PressGroup::Chord;
  PressSource source = SilentSource{};
  std::vector<std::uint8_t> velocities;
  bool chord_change = false;
  bool mono = false;
  bool synth = false;
  std::optional<MinHold> min_hold;
};

}  // namespace velmora::free_chords

namespace velmora::core::json {
template <>
struct Read<free_chords::PressGroup> {
  static free_chords::PressGroup read(Reader& r);
};
template <>
struct Read<free_chords::PressSource> {
  static free_chords::PressSource read(Reader& r);
};
/// The whole argument object of `free_press` (the command layer reads key by key; this form is
/// for callers that have the object at hand).
template <>
struct Read<free_chords::FreePressArgs> {
  static free_chords::FreePressArgs read(Reader& r);
};
}  // namespace velmora::core::json
