/*
 * Runs the engine on one frame, then compares its state with what the front end was last told and
 * sends the differences. That memory (`announced_mode`, `mute_latch`, `announced_notes`) lives in
 * the engine, so whoever replaces the engine must end the announced notes itself.
 */
#pragma once
// Template body of process_engine_frame (included by trackpad_events.hpp).
#include <vector>

namespace velmora::trackpad_viz {

inline bool sounding(const TouchState* s) {
  return s != nullptr && (s->state == kStateStruck || s->state == kStatePlucked);
}

template <typename Send>
void process_engine_frame(TrackpadEngine& engine, const TouchFrame& frame, Send&& send) {
  const std::vector<GestureItem> items = trackpad_engine_step(engine, frame);

  // Announced codes are not mode numbers: autospread is mode 1 but is remembered as 3.
  const std::uint8_t code = announced_code(engine.mode);
  if (code != engine.announced_mode) {
    engine.announced_mode = code;
    send(TrackpadEvent{ModeEvent{engine.mode}});
  }

  bool muting = false;
  for (const auto& c : frame.contacts) {
    const TouchState* s = finger_state(engine, c.id);
    if (s != nullptr && s->state == kStateMute) {
      muting = true;
      break;
    }
  }
  // The latch lets one mute through until a frame has no muting finger.
  if (muting && !engine.mute_latch) {
    engine.mute_latch = true;
    send(TrackpadEvent{MuteEvent{}});
  } else if (!muting) {
    engine.mute_latch = false;
  }

  // Ids are collected first, because erasing inside the loop would invalidate its iterator.
  std::vector<std::uint32_t> changed;
  for (const auto& [id, note] : engine.announced_notes) {
    const TouchState* s = finger_state(engine, id);
    if (sounding(s) && !same_note(s->identity, note)) changed.push_back(id);
  }
  // Erasing the old note also frees the finger to claim its new one among the items below.
  for (std::uint32_t id : changed) {
    auto it = engine.announced_notes.find(id);
    const NoteIdentity note = it->second;
    engine.announced_notes.erase(it);
    send(TrackpadEvent{note_off(id, note)});
  }

  for (const auto& item : items) {
    if (const auto* hit = std::get_if<AutospreadHit>(&item)) {
      send(TrackpadEvent{AutospreadEvent{hit->zone, hit->level, hit->down,
                                         static_cast<std::int32_t>(hit->id), frame.time * 1000.0}});
      continue;
    }
    // A `NoteOn` names no finger, so it goes to the first contact that sounds this note and has
    // none announced. Without a match `tid` stays -1 and no note-off will follow.
    const NoteIdentity& note = std::get<NoteOn>(item).note;
    std::int32_t tid = -1;
    for (const auto& c : frame.contacts) {
      if (engine.announced_notes.count(c.id) != 0) continue;
      const TouchState* s = finger_state(engine, c.id);
      if (sounding(s) && same_note(s->identity, note)) {
        tid = static_cast<std::int32_t>(c.id);
        engine.announced_notes[c.id] = note;
        break;
      }
    }
    send(TrackpadEvent{NoteEvent{note.level, note.button, note.cmd, true, note.octave != 0, tid}});
  }

  // Only absence from the frame ends a note here; a finger that is still listed but no longer
  // sounding keeps its note.
  std::vector<std::uint32_t> lifted;
  for (const auto& [id, note] : engine.announced_notes) {
    bool present = false;
    for (const auto& c : frame.contacts) present = present || c.id == id;
    if (!present) lifted.push_back(id);
  }
  for (std::uint32_t id : lifted) {
    auto it = engine.announced_notes.find(id);
    const NoteIdentity note = it->second;
    engine.announced_notes.erase(it);
    send(TrackpadEvent{note_off(id, note)});
  }
}

}  // namespace velmora::trackpad_viz
