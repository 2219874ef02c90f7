#pragma once
// Offsets of the tuning systems from 12-tone equal temperament. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::voice_manager {

enum class TuningSystem : std::uint8_t {
  TwelveTet = 0,
  Just5 = 1,
  Just7 = 2,
  Pythagorean = 3,
  MeantoneQuarter = 4,
  Werckmeister3 = 5,
  Kirnberger3 = 6,
  Vallotti = 7,
  Young2 = 8,
  Edo19 = 9,
  Edo31 = 10,
  Edo53 = 11,
  JustAdaptive = 12,
  MeantoneQuarterFixed = 13,
};

/// The system of an id; ids outside 0..13 give TwelveTet (as `set_tuning` stores them).
TuningSystem tuning_system_from_id(std::uint8_t id) noexcept;
/// The variant name ("TwelveTet", "Just5", ...), the text form used in log lines.
std::string_view tuning_system_name(TuningSystem system) noexcept;

/// Deviation in cents of `note` in the system from equal temperament, relative to the anchor
/// pitch class (reduced modulo 12; the fixed-key systems 5..8 and 13 always use 0). Ids above
/// 13 give 0.
float tuning_offset_cents(std::uint8_t system, std::uint8_t note, std::uint8_t anchor) noexcept;

}  // namespace velmora::voice_manager
