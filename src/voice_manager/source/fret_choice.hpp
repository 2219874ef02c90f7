#pragma once
// Choosing where a note is played on a fretted instrument: the string (fret-position layer) and
// the recorded note on it. Pure functions over the tone's string records; the per-tone string
// memory lives in the sample source.
//
// Notes are compared as int distances (never in 8-bit arithmetic). "Nearest offered note" always
// means the smallest absolute difference, the lower note on a tie.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "sample_loader/loading/sample_store.hpp"

namespace velmora::voice_manager {

using sample_loader::loading::ChordFretMap;
using sample_loader::loading::StringRecord;

/// A choice: (string position = layer index, recorded sample note).
using StringChoice = std::pair<std::uint64_t, std::uint8_t>;

/// One or more ASCII digits with a value of at most 65535 (leading zeros allowed); else none.
std::optional<std::uint16_t> parse_digits_u16(std::string_view text) noexcept;

/// Per record, the sorted distinct notes that have a main sample in any of its four layers
/// (round robins add none). Also known as the layer candidates.
std::vector<std::vector<std::uint8_t>> string_offered_notes(const std::vector<StringRecord>& records);
inline std::vector<std::vector<std::uint8_t>> layer_candidates(const std::vector<StringRecord>& records) {
  return string_offered_notes(records);
}

/// Nearest note of an ascending list to `note` (ties: lower); none for an empty list.
std::optional<std::uint8_t> nearest_offered(const std::vector<std::uint8_t>& offered, int note);

/// The first string whose nearest offered note lies within 3 semitones, else the string with the
/// smallest distance (earlier position on ties); none only when no string offers a note.
std::optional<StringChoice> first_close_string(const std::vector<std::vector<std::uint8_t>>& offered,
                                               std::uint8_t note);
inline std::optional<StringChoice> first_layer_near(const std::vector<std::vector<std::uint8_t>>& offered,
                                                    std::uint8_t note) {
  return first_close_string(offered, note);
}

/// Within a hand of one or two layers: the nearest note of each; the second wins when the first
/// has none, is farther, or on equal distance has a higher index (then a higher note).
std::optional<StringChoice> choose_in_hand(const std::vector<std::vector<std::uint8_t>>& candidates,
                                           const std::vector<std::uint64_t>& hand, std::uint8_t note);

/// Cost of fingering `notes` with the hand (a, b): per note d = the nearer of the two layers'
/// nearest distances; 200 when neither layer has candidates, d + 100 when d > 4, d + 1 when
/// d == 4, d below.
std::uint32_t hand_cost(const std::vector<std::vector<std::uint8_t>>& candidates, std::uint64_t a, std::uint64_t b,
                        const std::vector<std::uint8_t>& notes);

/// The chord context of a chord on the tone's string records: bass layer (three passes), hand
/// (down pair unless the up pair is cheaper by more than 3), per-note choice with the move up the
/// neck and the neighbour refinement, all in capo space (notes lowered by the capo, saturating at
/// 0); keys are the capo-space notes plus the capo (saturating at 255). Empty without candidates.
ChordFretMap compute_chord_fret_map(const std::vector<StringRecord>& records, std::uint8_t bass,
                                    const std::vector<std::uint8_t>& notes, std::uint8_t capo);

/// One string evaluated for the memory rules: when there are at least 3 strings, position 1 only
/// considers notes at or below the wanted note; the last position only notes at or above it
/// (all notes when the wanted note is above every offered note); others all notes. Gives the
/// chosen note and its distance, or none.
std::optional<std::pair<std::uint8_t, int>> evaluate_string(const std::vector<std::vector<std::uint8_t>>& offered,
                                                            std::uint64_t position, std::uint8_t note);

/// The string choice of the fret path. `memory` is the tone's string memory (at most two
/// positions, most recent last), read and updated only when `track_strings` is set; the caller
/// holds the memory's mutex. Rules: an exact chord-context entry (tracking off); the chord
/// strings; the remembered strings and the last one's neighbours (a neighbour must be at least 2
/// semitones nearer); the middle strings on an empty memory; `first_close_string`.
std::optional<StringChoice> choose_string(const std::vector<StringRecord>& records, const ChordFretMap* context,
                                          std::uint8_t note, bool prefer_chord_strings, bool track_strings,
                                          std::vector<std::uint64_t>* memory);

}  // namespace velmora::voice_manager
