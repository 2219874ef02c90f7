#pragma once
// Trackpad events: the records the frame processing sends, and their form for the front end.
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "trackpad_viz/engine.hpp"

namespace velmora::trackpad_viz {

struct AutospreadEvent {
  std::uint8_t zone = 0;      // 1..24
  std::uint8_t velocity = 0;  // level 1..4
  bool down = false;
  std::int32_t tid = 0;
  double timestamp = 0;  // milliseconds on the input thread's clock
};

struct NoteEvent {
  std::uint8_t velocity = 0;  // level 1..4
  std::uint8_t button = 0;    // 0..3
  std::uint8_t cmd = 0;       // 0..2
  bool down = false;
  bool octave = false;
  std::int32_t tid = -1;  // -1: the note belongs to no finger
};

struct ModeEvent {
  std::uint8_t mode = 0;  // engine mode 0..3
};

struct MuteEvent {};

using TrackpadEvent = std::variant<AutospreadEvent, NoteEvent, ModeEvent, MuteEvent>;

/// The event name and payload the front end receives for `event`: "trackpad-note",
/// "trackpad-autospread", "trackpad-mode" (the mode name) or "trackpad-mute" (null).
std::pair<std::string_view, nlohmann::json> trackpad_event_json(const TrackpadEvent& event);

/// Sends `event` through `app`; delivery failures are ignored. No handle: the event is dropped.
void emit_trackpad_event(core::EventSink* app, const TrackpadEvent& event);

/// The note-off of an announced note.
NoteEvent note_off(std::uint32_t tid, const NoteIdentity& note);

/// Runs one engine step and turns its answer into events, in the order mode, mute, note-offs of
/// changed notes, the items' events, note-offs of lifted fingers. `send` receives each event.
template <typename Send>
void process_engine_frame(TrackpadEngine& engine, const TouchFrame& frame, Send&& send);

/// The state of a finger as the events see it: its `TouchState` in modes 0, 2, 3; nothing in mode
/// 1, where no finger counts as sounding or muting.
const TouchState* finger_state(const TrackpadEngine& engine, std::uint32_t id);

}  // namespace velmora::trackpad_viz

#include "trackpad_viz/trackpad_events_impl.hpp"
