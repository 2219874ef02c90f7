#include "free_chords/ledger.hpp"

#include <algorithm>

namespace velmora::free_chords {

namespace {
bool has(const std::vector<std::uint8_t>& v, std::uint8_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }
}  // namespace

PressEntry* PressLedger::find(std::uint32_t id) {
  for (auto& e : presses)
    if (e.id == id) return &e;
  return nullptr;
}

bool PressLedger::owns(std::uint8_t note) const {
  return std::any_of(presses.begin(), presses.end(), [&](const PressEntry& e) { return has(e.notes, note); });
}

std::vector<std::uint8_t> unique_in_order(const std::vector<std::uint8_t>& notes) {
  std::vector<std::uint8_t> out;
  for (auto n : notes)
    if (!has(out, n)) out.push_back(n);
  return out;
}

void ledger_take_presses(PressLedger& ledger, const std::vector<std::uint32_t>& ids, bool synth, bool chord_change) {
  std::vector<std::uint8_t> gathered, from_chord;
  for (auto id : ids) {
    auto it = std::find_if(ledger.presses.begin(), ledger.presses.end(), [&](const PressEntry& e) { return e.id == id; });
    if (it == ledger.presses.end()) continue;
    gathered.insert(gathered.end(), it->notes.begin(), it->notes.end());
    if (it->group == PressGroup::Chord) from_chord.insert(from_chord.end(), it->notes.begin(), it->notes.end());
    ledger.presses.erase(it);
  }
  std::vector<std::uint8_t> released;
  for (auto n : unique_in_order(gathered))
    if (!ledger.owns(n)) released.push_back(n);
  if (released.empty()) return;
  if (chord_change) {
    ledger.actions.push_back(action::ChordRelease{released});
    return;
  }
  if (synth)
    for (auto n : released)
      if (has(from_chord, n) && !has(ledger.lingering_synth_notes, n)) ledger.lingering_synth_notes.push_back(n);
  ledger.actions.push_back(action::Release{released});
}

}  // namespace velmora::free_chords
