/*
 * Applies incoming MIDI messages to the shared expression table. Each handler clamps or decodes
 * its message and stores the result with relaxed atomics for the audio thread. The process-wide
 * last values are written before the port and channel are looked up, so they change even when no
 * entry exists. Bend range changes take several controller messages, whose selection is kept
 * between calls in a plain array that only the writer thread may use.
 */
#include "note_expression/expression.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::note_expression {
namespace {
constexpr std::uint16_t kNoRpn = 0x3FFF;
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

MidiExpressionTable& expression_table() {
  static MidiExpressionTable table;
  return table;
}

void MidiExpressionTable::set_mpe_bend_limit(float semis) {
  mpe_bend_limit.store(std::isfinite(semis) && semis > 0.0f ? semis : kDefaultMpeBendLimit, kRelaxed);
}

// The array starts out as zeros, but 0 selects the bend range, so without this fill a data entry
// with no selection before it would change the range. The indexes are unchecked: callers must have
// got an entry from find first.
std::uint16_t& MidiExpressionTable::rpn(std::uint64_t port, std::uint8_t channel) {
  if (!rpn_initialised_) {
    for (auto& row : rpn_) row.fill(kNoRpn);
    rpn_initialised_ = true;
  }
  return rpn_[port][channel];
}

void MidiExpressionTable::note_on(std::uint64_t port, std::uint8_t channel, std::uint8_t note,
                                  std::uint8_t velocity) {
  auto* e = find(port, channel);
  if (!e) return;
  if (velocity == 0) {
    note_off(port, channel, note, kNeutralReleaseVelocity);
    return;
  }
  // A new note starts unbent, so a bend meant for it has to arrive after the note-on.
  e->pitch_bend.store(kBendCentre, kRelaxed);
  e->cc74_at_note.store(e->cc74.load(kRelaxed), kRelaxed);
  const std::uint64_t bit = std::uint64_t{1} << (note & 63);
  // Note 69 sets bit 5 of word 1. The & 1 keeps the index inside the two words for any byte.
  e->held[(note >> 6) & 1].fetch_or(bit, kRelaxed);
}

void MidiExpressionTable::note_off(std::uint64_t port, std::uint8_t channel, std::uint8_t note,
                                   std::uint8_t velocity) {
  auto* e = find(port, channel);
  if (!e) return;
  e->release_velocity.store(velocity, kRelaxed);
  e->cc74_at_note.store(e->cc74.load(kRelaxed), kRelaxed);
  const std::uint64_t bit = std::uint64_t{1} << (note & 63);
  e->held[(note >> 6) & 1].fetch_and(~bit, kRelaxed);
}

void MidiExpressionTable::pitch_bend(std::uint64_t port, std::uint8_t channel, std::uint16_t value) {
  value = std::min<std::uint16_t>(value, 16383);
  last_pitch_bend.store(value, kRelaxed);
  if (auto* e = find(port, channel)) e->pitch_bend.store(value, kRelaxed);
}

void MidiExpressionTable::pressure(std::uint64_t port, std::uint8_t channel, std::uint8_t value) {
  value = std::min<std::uint8_t>(value, 127);
  last_pressure.store(value, kRelaxed);
  if (auto* e = find(port, channel)) e->pressure.store(value, kRelaxed);
}

void MidiExpressionTable::controller(std::uint64_t port, std::uint8_t channel, std::uint8_t number,
                                     std::uint8_t value) {
  value = std::min<std::uint8_t>(value, 127);
  if (number == 1) last_mod_wheel.store(value, kRelaxed);
  auto* e = find(port, channel);
  if (!e) return;
  auto& selected = rpn(port, channel);
  switch (number) {
    case 1: e->mod_wheel.store(value, kRelaxed); break;
    case 74: e->cc74.store(value, kRelaxed); break;
    // Controllers 101 and 100 each replace seven bits of the selection and keep the others. From
    // 0x3FFF, 101 = 0 gives 0x007F and 100 = 0 then gives 0, the bend range. Sending 127 to both
    // deselects it again.
    case 101: selected = static_cast<std::uint16_t>((selected & 0x7F) | (value << 7)); break;
    case 100: selected = static_cast<std::uint16_t>((selected & 0x3F80) | value); break;
    case 6:  // data entry MSB: whole semitones
      // Drops cents set earlier, so controller 38 has to follow: 6 = 2 stores 200, then 38 = 50
      // makes 250.
      if (selected == 0) e->bend_range_cents.store(static_cast<std::uint16_t>(value * 100), kRelaxed);
      break;
    case 38:  // data entry LSB: cents added to the hundreds
      if (selected == 0) {
        const std::uint16_t hundreds = static_cast<std::uint16_t>(e->range_cents() / 100 * 100);
        // The cap at 99 keeps the cents from running into the semitones.
        e->bend_range_cents.store(static_cast<std::uint16_t>(hundreds + std::min<std::uint8_t>(value, 99)), kRelaxed);
      }
      break;
    case 120:
    case 123:
      e->held[0].store(0, kRelaxed);
      e->held[1].store(0, kRelaxed);
      break;
    default: break;
  }
}

}  // namespace velmora::note_expression
