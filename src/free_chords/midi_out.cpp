/*
 * Mirrors free-chord presses to a MIDI output as packed short messages. out.held records the notes
 * switched on, so note-offs are sent only for those, and a change of channel or sink first ends
 * them where they were started. The mirroring and note-off functions take no lock themselves;
 * those that replace the channel or sink hold out.mutex.
 */
#include "free_chords/midi_out.hpp"

#include <algorithm>

namespace velmora::free_chords {

std::shared_ptr<FreeMidiOut> free_midi_out() {
  static const std::shared_ptr<FreeMidiOut> out = std::make_shared<FreeMidiOut>();
  return out;
}

void all_held_notes_off(FreeMidiOut& out) {
  auto held = std::exchange(out.held, {});
  if (!out.sink) return;
  // Status sits in the low byte, then note, then velocity: on channel 0, note 60 off is 0x3C80,
  // and on at velocity 80 is 0x503C90.
  for (auto n : held) (*out.sink)((0x80u | out.channel) | std::uint32_t{n} << 8);
}

void midi_note_off_if_held(FreeMidiOut& out, std::uint8_t note) {
  if (!out.sink || !out.held.count(note)) return;
  out.held.erase(note);
  (*out.sink)((0x80u | out.channel) | std::uint32_t{note} << 8);
}

void mirror_actions_to_midi(FreeMidiOut& out, const std::vector<PressAction>& actions, const std::vector<std::uint8_t>& kept) {
  if (!out.sink || actions.empty()) return;
  for (const auto& a : actions) {
    if (auto* r = std::get_if<action::Release>(&a)) {
      for (auto n : r->notes) midi_note_off_if_held(out, n);
    } else if (auto* c = std::get_if<action::ChordRelease>(&a)) {
      for (auto n : c->notes) midi_note_off_if_held(out, n);
    } else if (auto* p = std::get_if<action::Play>(&a)) {
      for (std::size_t i = 0; i < p->notes.size(); ++i) {
        const std::uint8_t note = p->notes[i];
        const std::uint8_t m = note & 0x7F;
        // A kept note that is already sounding is left to ring instead of being struck again.
        if (std::find(kept.begin(), kept.end(), note) != kept.end() && out.held.count(m)) continue;
        midi_note_off_if_held(out, note);
        std::uint8_t velocity = i < p->velocities.size() ? p->velocities[i] : 80;
        // The lower bound matters: in MIDI a note-on with velocity 0 counts as a note-off.
        velocity = std::clamp<std::uint8_t>(velocity, 1, 127);
        (*out.sink)((0x90u | out.channel) | std::uint32_t{m} << 8 | std::uint32_t{velocity} << 16);
        out.held.insert(m);
      }
    }
  }
}

void free_set_midi_out_channel(FreeMidiOut& out, std::uint32_t channel) {
  const std::uint8_t next = channel >= 1 && channel <= 16 ? static_cast<std::uint8_t>(channel - 1) : 0;
  std::lock_guard lock(out.mutex);
  if (next == out.channel) return;
  // Comes before the assignment, because the note-offs are built from out.channel and must go to
  // the old one.
  all_held_notes_off(out);
  out.channel = next;
}

ShortMessageSink midi_short_message_sink(midi::MidiOutSender sender) {
  auto shared = std::make_shared<midi::MidiOutSender>(std::move(sender));
  return [shared](std::uint32_t m) {
    const std::uint8_t channel = m & 0x0F, note = (m >> 8) & 0xFF;
    if ((m & 0xF0) == 0x90)
      (void)shared->try_send(midi::cmd::NoteOn{channel, note, static_cast<std::uint8_t>((m >> 16) & 0xFF)});
    else
      (void)shared->try_send(midi::cmd::NoteOff{channel, note});
  };
}

void install_free_midi_sink(FreeMidiOut& out, midi::MidiOutSender sender) {
  std::lock_guard lock(out.mutex);
  auto sink = midi_short_message_sink(std::move(sender));
  // The held notes were started through the old sink, so it must get their note-offs before it is
  // replaced.
  all_held_notes_off(out);
  out.sink = std::move(sink);
}

}  // namespace velmora::free_chords
