#pragma once
// The pad chord table: lookup of a chord token into four note groups with spellings, the "high"
// transform, note naming and the chord view the page labels its riff pads with.
//
// Pure functions over constant data: no lock, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"

namespace velmora::free_chords {

/// One pad chord. The table covers key 0..23, chord 0..9, form 0..2, range 0..3.
struct ChordToken {
  std::uint8_t key = 0;
  std::uint8_t chord = 0;
  std::uint8_t form = 0;
  std::uint8_t range = 0;
  bool operator==(const ChordToken&) const = default;
};

/// key in bits 0-7, chord 8-15, form 16-23, range 24-31.
std::uint32_t pack_token(const ChordToken& token);

/// Four note groups (index 0 bass, 1 low, 2 mid, 3 high) and one spelling byte per note.
struct ChordVoicing {
  std::vector<std::uint8_t> bass, low, mid, high;
  std::vector<std::uint8_t> spelling;
  const std::vector<std::uint8_t>& group(std::size_t i) const;
  std::vector<std::uint8_t>& group(std::size_t i);
};

/// The voicing of a packed token; none outside the table or for a malformed record or entry.
std::optional<ChordVoicing> chord_table_lookup(std::uint32_t token, bool high);
/// The groups joined: bass, low, mid, high.
std::vector<std::uint8_t> concat_four(const ChordVoicing& voicing);

/// XORs `count` bytes with the keystream of (seed, tweak, index); scrambles and unscrambles.
void unscramble_chord_bytes(std::uint64_t seed, std::uint64_t tweak, std::uint64_t index, std::uint8_t* bytes,
                            std::size_t count);
std::uint64_t chord_table_seed();

/// "C4", "Bb3", "B#-2": the name of MIDI note `note` written with spelling byte `spelling`.
std::string note_name(std::uint8_t note, std::uint8_t spelling);

/// The `free_chord_view` answer: null, or four arrays of note names (bass, low, mid, high).
nlohmann::json free_chord_view(const ChordToken& token, bool high);

}  // namespace velmora::free_chords

namespace velmora::core::json {
/// An object {"key","chord","form","range"} (all required, other keys ignored) or an array of
/// exactly four integers.
template <>
struct Read<free_chords::ChordToken> {
  static free_chords::ChordToken read(Reader& r);
};
}  // namespace velmora::core::json
