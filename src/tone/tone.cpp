#include "tone/tone.hpp"

#include <array>

#include <fmt/format.h>

namespace velmora::tone {
namespace {

struct BuiltIn {
  std::string_view name;
  std::uint16_t code;
};

// Variant order 0..150, with the stored code of each variant.
constexpr std::array<BuiltIn, kToneVariantCount - 1> kBuiltIns{{
#define VELMORA_TONE_VARIANT(name, code) {#name, code},
#include "tone/tone_variants.def"
#undef VELMORA_TONE_VARIANT
}};

// Assigned codes lie in 0..kCodeTableSize-1; codes from kFirstDynamicCode upward are dynamic.
constexpr std::uint16_t kCodeTableSize = 188;
constexpr std::uint16_t kFirstDynamicCode = 200;

constexpr std::array<ToneVariant, kCodeTableSize> build_code_table() {
  std::array<ToneVariant, kCodeTableSize> table{};
  table.fill(ToneVariant::Off);
  for (std::size_t v = 0; v < kBuiltIns.size(); ++v) table[kBuiltIns[v].code] = static_cast<ToneVariant>(v);
  return table;
}

constexpr auto kCodeTable = build_code_table();

constexpr bool codes_are_distinct_and_in_range() {
  for (std::size_t v = 0; v < kBuiltIns.size(); ++v) {
    if (kBuiltIns[v].code >= kCodeTableSize) return false;
    if (v > 0 && kBuiltIns[v].code <= kBuiltIns[v - 1].code) return false;
  }
  return true;
}

static_assert(kBuiltIns.size() == 151, "Off and the 150 built-in instruments");
static_assert(kBuiltIns[0].code == 0 && kBuiltIns[150].code == 187);
static_assert(codes_are_distinct_and_in_range(), "built-in codes must be distinct, ascending and below 188");

}  // namespace

Tone tone_from_code(std::uint16_t code) noexcept {
  if (code < kCodeTableSize) return Tone(kCodeTable[code]);
  if (code < kFirstDynamicCode) return Tone();
  return Tone::dynamic(code);
}

std::uint16_t tone_code(Tone tone) noexcept {
  if (tone.is_dynamic()) return tone.dynamic_code();
  // Each built-in variant has exactly one code, so the smallest code mapping to it is that code.
  const auto index = tone.variant_index();
  return index < kBuiltIns.size() ? kBuiltIns[index].code : 0;
}

std::string_view tone_variant_name(ToneVariant variant) noexcept {
  const auto index = static_cast<std::uint16_t>(variant);
  if (index < kBuiltIns.size()) return kBuiltIns[index].name;
  if (variant == ToneVariant::Dynamic) return "Dynamic";
  return "?";  // not a variant; only reachable through a cast of a bad number
}

std::string tone_debug_name(Tone tone) {
  if (tone.is_dynamic()) return fmt::format("Dynamic({})", tone.dynamic_code());
  return std::string(tone_variant_name(tone.variant()));
}

std::string tone_list_debug_name(std::span<const Tone> tones) {
  std::string out = "[";
  for (std::size_t i = 0; i < tones.size(); ++i) {
    if (i > 0) out += ", ";
    out += tone_debug_name(tones[i]);
  }
  out += ']';
  return out;
}

}  // namespace velmora::tone
