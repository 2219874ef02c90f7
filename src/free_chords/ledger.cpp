/*
 * Records which press owns which notes, in press order, and works out which notes may stop when
 * presses end. The entries live in a list, with counters and ordered maps beside it to answer
 * lookups. Whenever an entry changes or goes, index() first takes its old state out of those, and
 * a changed entry is then put back in its new state. ledger_take_presses builds on this to remove
 * a batch and queue one release for the notes left without an owner.
 */
#include "free_chords/ledger.hpp"

#include <algorithm>
#include <bitset>

namespace velmora::free_chords {

namespace {
bool has(const std::vector<std::uint8_t>& v, std::uint8_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }
}  // namespace

const PressEntry* PressLedger::find(std::uint32_t id) const {
  auto it = by_id_.find(id);
  // Points into a list node, so it stays valid while other entries come and go, until this one is
  // removed.
  return it == by_id_.end() ? nullptr : &*it->second.it;
}

bool PressLedger::chord_owns(std::uint8_t note, std::uint32_t except) const {
  std::uint32_t own = 0;
  // The excluded entry's share is subtracted per occurrence, as index() counts it: if it lists 60
  // twice and chord_owners_[60] is 3, then 3 > 2 shows that another chord entry owns 60.
  if (const PressEntry* e = find(except); e && e->group == PressGroup::Chord)
    own = static_cast<std::uint32_t>(std::count(e->notes.begin(), e->notes.end(), note));
  return chord_owners_[note] > own;
}

bool PressLedger::held_chord_change_other_than(std::uint32_t except) const {
  const PressEntry* e = find(except);
  const bool self = e && e->group == PressGroup::Chord && e->chord_change && e->held;
  return held_chord_changes_ > (self ? 1u : 0u);
}

// Adds (+1) or takes out (-1) one entry in the counters and maps. The -1 call must see the same
// notes and flags as the +1 call before it, otherwise counts drift and stale ids stay behind.
void PressLedger::index(const Slot& s, int delta) {
  const PressEntry& e = *s.it;
  const bool chord = e.group == PressGroup::Chord;
  for (auto n : e.notes) {
    owners_[n] += delta;
    if (chord) chord_owners_[n] += delta;
  }
  auto mark = [&](std::map<std::uint64_t, std::uint32_t>& set) {
    if (delta > 0) set.emplace(s.seq, e.id);
    else set.erase(s.seq);
  };
  if (!e.held) {
    if (e.notes.empty()) mark(released_empty_);
    std::bitset<256> seen;
    for (auto n : e.notes)
      if (!seen.test(n)) {
        seen.set(n);
        mark(released_by_note_[n]);
      }
  }
  if (e.mono) mark(mono_);
  if (chord && (!e.held || e.chord_change)) mark(chord_ending_);
  if (chord && e.chord_change && e.held) held_chord_changes_ += delta;
}

void PressLedger::add(PressEntry entry) {
  // A repeated id loses its old place and gets a fresh seq, so pressing again moves it to the end.
  remove(entry.id);
  entries_.push_back(std::move(entry));
  Slot s{std::prev(entries_.end()), next_seq_++};
  by_id_.emplace(s.it->id, s);
  index(s, +1);
}

std::optional<PressEntry> PressLedger::remove(std::uint32_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  ++examined_;
  // A copy, because erasing from by_id_ destroys the stored slot while its list iterator is still
  // needed.
  const Slot s = it->second;
  index(s, -1);
  by_id_.erase(it);
  PressEntry out = std::move(*s.it);
  entries_.erase(s.it);
  return out;
}

bool PressLedger::release(std::uint32_t id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end() || !it->second.it->held) return false;
  ++examined_;
  index(it->second, -1);
  it->second.it->held = false;
  index(it->second, +1);
  return true;
}

bool PressLedger::drop_notes(std::uint32_t id, const std::vector<std::uint8_t>& notes) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return false;
  ++examined_;
  index(it->second, -1);
  std::erase_if(it->second.it->notes, [&](std::uint8_t n) { return has(notes, n); });
  index(it->second, +1);
  return it->second.it->notes.empty();
}

std::vector<std::uint32_t> PressLedger::ids_of(const std::map<std::uint64_t, std::uint32_t>& set) const {
  std::vector<std::uint32_t> out;
  out.reserve(set.size());
  for (const auto& [seq, id] : set) out.push_back(id);
  examined_ += set.size();
  return out;
}

std::vector<std::uint32_t> PressLedger::released_touching(const std::vector<std::uint8_t>& notes) const {
  // Keyed by seq, so an entry found under several notes appears once and the result comes out in
  // ledger order.
  std::map<std::uint64_t, std::uint32_t> found(released_empty_);
  std::bitset<256> seen;
  for (auto n : notes) {
    if (seen.test(n)) continue;
    seen.set(n);
    found.insert(released_by_note_[n].begin(), released_by_note_[n].end());
    examined_ += released_by_note_[n].size();
  }
  return ids_of(found);
}

std::vector<std::uint32_t> PressLedger::mono_ids() const { return ids_of(mono_); }

std::vector<std::uint32_t> PressLedger::chord_ending_ids(std::uint32_t except) const {
  auto out = ids_of(chord_ending_);
  std::erase(out, except);
  return out;
}

std::vector<std::uint32_t> PressLedger::ids() const {
  std::vector<std::uint32_t> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.id);
  examined_ += entries_.size();
  return out;
}

std::vector<std::uint32_t> PressLedger::in_ledger_order(const std::vector<std::uint32_t>& ids) const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed;
  keyed.reserve(ids.size());
  for (auto id : ids)
    if (auto it = by_id_.find(id); it != by_id_.end()) keyed.emplace_back(it->second.seq, id);
  examined_ += keyed.size();
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

std::vector<std::uint8_t> unique_in_order(const std::vector<std::uint8_t>& notes) {
  std::vector<std::uint8_t> out;
  std::bitset<256> seen;
  for (auto n : notes)
    if (!seen.test(n)) {
      seen.set(n);
      out.push_back(n);
    }
  return out;
}

void ledger_take_presses(PressLedger& ledger, const std::vector<std::uint32_t>& ids, bool synth, bool chord_change) {
  std::vector<std::uint8_t> gathered;
  std::bitset<256> from_chord;
  // All ids are removed before ownership is tested, so notes shared only within the batch are
  // released too. Taking {60, 64} and {64, 67} while another entry owns 67 gathers 60, 64, 64, 67
  // and releases 60 and 64, once each.
  for (auto id : ids) {
    auto e = ledger.remove(id);
    if (!e) continue;
    gathered.insert(gathered.end(), e->notes.begin(), e->notes.end());
    if (e->group == PressGroup::Chord)
      for (auto n : e->notes) from_chord.set(n);
  }
  std::vector<std::uint8_t> released;
  for (auto n : unique_in_order(gathered))
    if (!ledger.owns(n)) released.push_back(n);
  if (released.empty()) return;
  if (chord_change) {
    ledger.actions.push_back(action::ChordRelease{released});
    return;
  }
  // Only notes that came from a chord-group entry can linger, and the has() test keeps duplicates
  // from being added.
  if (synth)
    for (auto n : released)
      if (from_chord.test(n) && !has(ledger.lingering_synth_notes, n)) ledger.lingering_synth_notes.push_back(n);
  ledger.actions.push_back(action::Release{released});
}

}  // namespace velmora::free_chords
