#pragma once
// The free-chord MIDI output: one process-wide record of where the pads' notes go (`sink`), which
// notes are sounding there (`held`) and on which channel, behind its own mutex. Lock order: the
// FreeVoiceState mutex first, then this one.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "free_chords/press.hpp"
#include "midi/output.hpp"

namespace velmora::free_chords {

/// A packed short message: status in bits 0-7, data 1 in 8-15, data 2 in 16-23.
using ShortMessageSink = std::function<void(std::uint32_t)>;

struct FreeMidiOut {
  std::mutex mutex;
  // Guarded by `mutex`:
  std::optional<ShortMessageSink> sink;
  std::set<std::uint8_t> held;
  std::uint8_t channel = 0;
};

/// The process's record, created on first use.
std::shared_ptr<FreeMidiOut> free_midi_out();

// The functions below expect the record's mutex to be held.
/// Forgets every held note; with a sink, sends their Note Offs in ascending order first.
void all_held_notes_off(FreeMidiOut& out);
/// Note Off for a held note (with a sink); nothing otherwise.
void midi_note_off_if_held(FreeMidiOut& out, std::uint8_t note);
/// The MIDI messages of one batch; `kept` common tones already sounding are not struck again.
void mirror_actions_to_midi(FreeMidiOut& out, const std::vector<PressAction>& actions, const std::vector<std::uint8_t>& kept);

/// `free_set_midi_out_channel`: 1..16 select channels 0..15, anything else channel 0; held notes
/// are turned off on the old channel first. Takes the record's mutex.
void free_set_midi_out_channel(FreeMidiOut& out, std::uint32_t channel);

/// A sink that turns packed messages into NoteOn / NoteOff commands on the MIDI output queue
/// (try-send; a full queue drops the message).
ShortMessageSink midi_short_message_sink(midi::MidiOutSender sender);
/// Start-up: installs the sink over a new sender, silencing the old sink's notes first.
void install_free_midi_sink(FreeMidiOut& out, midi::MidiOutSender sender);

}  // namespace velmora::free_chords
