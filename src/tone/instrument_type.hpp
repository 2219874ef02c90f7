#pragma once
// InstrumentType: the kind of an instrument, one byte, stored in instrument.json "type" as one of
// the exact, case-sensitive text names below.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::tone {

enum class InstrumentType : std::uint8_t {
  Piano = 0,            // "piano"
  Epiano = 1,           // "epiano"
  Organ = 2,            // "organ"
  Guitar = 3,           // "guitar"
  Harp = 4,             // "harp"
  Mallet = 5,           // "mallet"
  Synth = 6,            // "synth"
  Strings = 7,          // "strings"
  Wind = 8,             // "wind"
  BassGuitar = 9,       // "bassguitar"
  StringsSection = 10,  // "strings_section"
  WindSection = 11,     // "wind_section"
  Voice = 12,           // "voice"
  Choir = 13,           // "choir"
  DoubleBass = 14,      // "doublebass"
  Harmonica = 15,       // "harmonica"
  Unknown = 0xFF,       // no kind; has no text name
};

/// The exact text name of a kind; none for `Unknown` and for any byte that names no kind.
std::optional<std::string_view> instrument_type_name(InstrumentType type) noexcept;

/// Reads a "type" text: the exact name gives its kind, any other text (different letter case,
/// surrounding white space, empty) gives `Unknown`.
InstrumentType parse_instrument_type(std::string_view text) noexcept;

}  // namespace velmora::tone
