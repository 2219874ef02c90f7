#pragma once
// Tone: the identity of an instrument throughout the back end (sample store, voice engine,
// behaviour table, commands, events). Outside the process a tone is always a 16-bit tone code.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::tone {

/// The 152 tone variants: `Off`, the 150 built-in instruments, and `Dynamic` (an instrument of
/// the user's library that carries its own 16-bit code).
enum class ToneVariant : std::uint16_t {
#define VELMORA_TONE_VARIANT(name, code) name,
#include "tone/tone_variants.def"
#undef VELMORA_TONE_VARIANT
  Dynamic,
};

/// Number of variants, `Dynamic` included (valid variant indices are 0..kToneVariantCount-1).
inline constexpr std::uint16_t kToneVariantCount = static_cast<std::uint16_t>(ToneVariant::Dynamic) + 1;

/// Small value type: a variant and, for `Dynamic` only, a 16-bit code. The code of every other
/// variant is kept at 0, so equality and hashing follow the tone key rule: equal variants, and
/// for `Dynamic` equal codes as well.
class Tone {
 public:
  /// `Off`.
  constexpr Tone() noexcept = default;
  /// A built-in variant (or `Off`). `ToneVariant::Dynamic` gives a dynamic tone with code 0.
  constexpr Tone(ToneVariant variant) noexcept : variant_(variant) {}  // NOLINT: implicit on purpose

  /// A library instrument carrying `code`.
  static constexpr Tone dynamic(std::uint16_t code) noexcept {
    Tone t(ToneVariant::Dynamic);
    t.code_ = code;
    return t;
  }

  /// Rebuilds a tone from its two stored halves (variant index and code), as voice records and
  /// channel messages keep them. The code is ignored unless the variant is `Dynamic`; a variant
  /// index outside 0..151 gives none.
  static constexpr std::optional<Tone> from_parts(std::uint16_t variant_index, std::uint16_t code) noexcept {
    if (variant_index >= kToneVariantCount) return std::nullopt;
    const auto v = static_cast<ToneVariant>(variant_index);
    return v == ToneVariant::Dynamic ? dynamic(code) : Tone(v);
  }

  constexpr ToneVariant variant() const noexcept { return variant_; }
  constexpr std::uint16_t variant_index() const noexcept { return static_cast<std::uint16_t>(variant_); }
  constexpr bool is_dynamic() const noexcept { return variant_ == ToneVariant::Dynamic; }
  /// The code carried by a `Dynamic` tone; 0 for every other variant. For the stored code of
  /// any tone use `tone_code`.
  constexpr std::uint16_t dynamic_code() const noexcept { return code_; }

  friend constexpr bool operator==(Tone a, Tone b) noexcept {
    return a.variant_ == b.variant_ && (a.variant_ != ToneVariant::Dynamic || a.code_ == b.code_);
  }

 private:
  ToneVariant variant_ = ToneVariant::Off;
  std::uint16_t code_ = 0;
};

/// Maps a stored 16-bit tone code to its tone; never fails. The 151 assigned codes (0..187) give
/// their built-in variant (code 0 gives `Off`); every other code below 200 gives `Off`; every
/// code from 200 to 65535 gives `Dynamic` carrying that code.
Tone tone_from_code(std::uint16_t code) noexcept;

/// The stored code of a tone: a `Dynamic` tone's own code; for any other tone the smallest code
/// 0..255 that `tone_from_code` maps to it, 0 when none does (the assigned code of the built-in
/// table; `Off` gives 0).
std::uint16_t tone_code(Tone tone) noexcept;

/// The variant's name exactly as in the enumeration ("Piano", "Dynamic", ...).
std::string_view tone_variant_name(ToneVariant variant) noexcept;

/// Text form of a tone for log lines: the variant name, or "Dynamic(<code>)" for a dynamic tone.
std::string tone_debug_name(Tone tone);

/// Text form of a list of tones for log lines: "[Piano, Dynamic(203)]"; "[]" when empty.
std::string tone_list_debug_name(std::span<const Tone> tones);

}  // namespace velmora::tone

template <>
struct std::hash<velmora::tone::Tone> {
  std::size_t operator()(velmora::tone::Tone t) const noexcept {
    return std::hash<std::uint32_t>{}((std::uint32_t{t.variant_index()} << 16) | t.dynamic_code());
  }
};
