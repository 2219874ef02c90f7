#pragma once
// The press ledger: which press owns which sounding notes, the chord-group notes the synthesiser
// keeps ringing until the next chord change, and the actions queued by the operation in progress.
//
// The entries are kept in ledger order (the order of their latest press) with indexes beside
// them, so that a press, an end and a batch cost what they touch, never a walk of the whole
// ledger: by id, by note (every owner, and the chord-group owners), and the sets a press looks
// at (released entries by note and without notes, mono entries, the chord-group entries a chord
// change ends).
#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>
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

class PressLedger {
 public:
  PressLedger() = default;
  PressLedger(const PressLedger&) = delete;
  PressLedger& operator=(const PressLedger&) = delete;
  PressLedger(PressLedger&&) = default;
  PressLedger& operator=(PressLedger&&) = default;

  std::vector<std::uint8_t> lingering_synth_notes;
  std::vector<PressAction> actions;

  /// The entries in ledger order.
  const std::list<PressEntry>& presses() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

  /// The entry with this id, or null.
  const PressEntry* find(std::uint32_t id) const;
  /// Whether any entry owns the note.
  bool owns(std::uint8_t note) const { return owners_[note] > 0; }
  /// Whether a chord-group entry other than `except` owns the note.
  bool chord_owns(std::uint8_t note, std::uint32_t except) const;
  /// Whether a held chord-change chord-group entry other than `except` exists.
  bool held_chord_change_other_than(std::uint32_t except) const;

  /// Appends an entry at the end, replacing an entry of the same id.
  void add(PressEntry entry);
  /// Removes the entry of `id` (nothing when there is none); returns it.
  std::optional<PressEntry> remove(std::uint32_t id);
  /// Marks the entry released (held false); false when there is no held entry of `id`.
  bool release(std::uint32_t id);
  /// Removes `notes` from the entry of `id`; true when the entry is left without notes.
  bool drop_notes(std::uint32_t id, const std::vector<std::uint8_t>& notes);

  /// Released entries that own one of `notes` or own no note, in ledger order.
  std::vector<std::uint32_t> released_touching(const std::vector<std::uint8_t>& notes) const;
  /// Mono entries in ledger order.
  std::vector<std::uint32_t> mono_ids() const;
  /// Chord-group entries other than `except` that are released or chord changes, in ledger order.
  std::vector<std::uint32_t> chord_ending_ids(std::uint32_t except) const;
  /// Every id in ledger order.
  std::vector<std::uint32_t> ids() const;
  /// `ids` sorted into ledger order; ids without an entry are dropped.
  std::vector<std::uint32_t> in_ledger_order(const std::vector<std::uint32_t>& ids) const;

  /// Entries looked at by the ledger's operations since it was made (a measure of their work).
  std::uint64_t examined() const { return examined_; }

 private:
  using Iter = std::list<PressEntry>::iterator;
  struct Slot {
    Iter it;
    std::uint64_t seq;
  };
  void index(const Slot& s, int delta);
  std::vector<std::uint32_t> ids_of(const std::map<std::uint64_t, std::uint32_t>& set) const;

  std::list<PressEntry> entries_;
  std::unordered_map<std::uint32_t, Slot> by_id_;
  std::uint64_t next_seq_ = 0;
  std::array<std::uint32_t, 256> owners_{};        // entries owning each note (one per occurrence)
  std::array<std::uint32_t, 256> chord_owners_{};  // the same for chord-group entries
  std::array<std::map<std::uint64_t, std::uint32_t>, 256> released_by_note_;  // seq -> id
  std::map<std::uint64_t, std::uint32_t> released_empty_;
  std::map<std::uint64_t, std::uint32_t> mono_;
  std::map<std::uint64_t, std::uint32_t> chord_ending_;
  std::uint32_t held_chord_changes_ = 0;
  mutable std::uint64_t examined_ = 0;
};

/// Removes the entry of each id (in order) and queues the release of their notes that no
/// remaining entry owns: one ChordRelease with `chord_change`, else one Release (with `synth`, the
/// released chord-group notes are remembered as lingering).
void ledger_take_presses(PressLedger& ledger, const std::vector<std::uint32_t>& ids, bool synth, bool chord_change);

/// Removes duplicate values, keeping first occurrences in order.
std::vector<std::uint8_t> unique_in_order(const std::vector<std::uint8_t>& notes);

}  // namespace velmora::free_chords
