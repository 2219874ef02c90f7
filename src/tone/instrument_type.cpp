/*
 * Converts between an instrument kind and its text through one sixteen-entry table, so both
 * directions agree and a text's position is its stored byte value.
 */
#include "tone/instrument_type.hpp"

#include <array>

namespace velmora::tone {
namespace {

// Indexed by the kind's byte value 0..15.
constexpr std::array<std::string_view, 16> kNames{
    "piano", "epiano",     "organ",           "guitar",       "harp",  "mallet", "synth",      "strings",
    "wind",  "bassguitar", "strings_section", "wind_section", "voice", "choir",  "doublebass", "harmonica",
};

}  // namespace

std::optional<std::string_view> instrument_type_name(InstrumentType type) noexcept {
  const auto value = static_cast<std::uint8_t>(type);
  // The bound turns 16..255 away, so Unknown (0xFF) gives no name instead of indexing past the
  // table.
  if (value < kNames.size()) return kNames[value];
  return std::nullopt;
}

InstrumentType parse_instrument_type(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<InstrumentType>(i);
  }
  return InstrumentType::Unknown;
}

}  // namespace velmora::tone
