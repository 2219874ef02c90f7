#pragma once
// The press ledger: which press owns which sounding notes, the chord-group notes the synthesiser
// keeps ringing until the next chord change, and the actions queued by the operation in progress.
#include <cstdint>
#include <vector>

#include "free_chords/press.hpp"

namespace velmora::free_chords {

struct PressEntry {
  std::vector<std::uint8_t> notes;
  std::uint32_t id = 0;
  PressGroup group = PressGroup::Chord;
  bool held = true;
  bool mono = false;
  bool chord_change = false;
};

struct PressLedger {
  std::vector<PressEntry> presses;
  std::vector<std::uint8_t> lingering_synth_notes;
  std::vector<PressAction> actions;

  /// The first entry with this id, or null.
  PressEntry* find(std::uint32_t id);
  /// Whether any entry owns the note.
  bool owns(std::uint8_t note) const;
};

/// Removes the first entry of each id (in order) and queues the release of their notes that no
/// remaining entry owns: one ChordRelease with `chord_change`, else one Release (with `synth`, the
/// released chord-group notes are remembered as lingering).
void ledger_take_presses(PressLedger& ledger, const std::vector<std::uint32_t>& ids, bool synth, bool chord_change);

/// Removes duplicate values, keeping first occurrences in order.
std::vector<std::uint8_t> unique_in_order(const std::vector<std::uint8_t>& notes);

}  // namespace velmora::free_chords
