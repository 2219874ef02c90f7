/*
 * Turns event records into the name and JSON payload the front end receives and hands them to a
 * sink. The note-off builder and the finger lookup serve the frame processing, which decides when
 * an event is due. Nothing here keeps state.
 */
#include "trackpad_viz/trackpad_events.hpp"

namespace velmora::trackpad_viz {
namespace {

constexpr std::string_view kButtons[] = {"S", "L", "D", "R"};
constexpr std::string_view kCmds[] = {"none", "above", "below"};
constexpr std::string_view kModes[] = {"piano", "autospread", "guitar", "fingerpick"};

// An index past the end falls back to entry 0, so button 9 would read as "S" rather than reach
// beyond the table.
template <std::size_t N>
std::string_view lookup(const std::string_view (&table)[N], std::uint8_t i) {
  return table[i < N ? i : 0];
}

}  // namespace

const TouchState* finger_state(const TrackpadEngine& engine, std::uint32_t id) {
  if (engine.mode == kModeAutospread) return nullptr;
  auto it = engine.touches.find(id);
  // Points into the engine's own map, so it must not be kept past a step that may erase the entry.
  return it == engine.touches.end() ? nullptr : &it->second;
}

// Copies the remembered identity, so the note-off equals its note-on in all fields but `down`.
NoteEvent note_off(std::uint32_t tid, const NoteIdentity& note) {
  return NoteEvent{note.level, note.button, note.cmd, false, note.octave != 0,
                   static_cast<std::int32_t>(tid)};
}

std::pair<std::string_view, nlohmann::json> trackpad_event_json(const TrackpadEvent& event) {
  if (const auto* n = std::get_if<NoteEvent>(&event)) {
    nlohmann::json j = nlohmann::json::object();
    j["down"] = n->down;
    j["tid"] = static_cast<std::int64_t>(n->tid);
    j["button"] = lookup(kButtons, n->button);
    j["octave"] = n->octave;
    j["cmd"] = lookup(kCmds, n->cmd);
    j["velocity"] = static_cast<std::uint64_t>(n->velocity);
    return {"trackpad-note", std::move(j)};
  }
  if (const auto* a = std::get_if<AutospreadEvent>(&event)) {
    nlohmann::json j = nlohmann::json::object();
    j["down"] = a->down;
    j["tid"] = static_cast<std::int64_t>(a->tid);
    j["zone"] = static_cast<std::uint64_t>(a->zone);
    j["velocity"] = static_cast<std::uint64_t>(a->velocity);
    j["timestamp"] = a->timestamp;
    return {"trackpad-autospread", std::move(j)};
  }
  if (const auto* m = std::get_if<ModeEvent>(&event)) {
    return {"trackpad-mode", nlohmann::json(lookup(kModes, m->mode))};
  }
  // Of the four alternatives just `MuteEvent` is left; a new one without its own branch would go
  // out as a mute.
  return {"trackpad-mute", nlohmann::json(nullptr)};
}

void emit_trackpad_event(core::EventSink* app, const TrackpadEvent& event) {
  if (app == nullptr) return;
  auto [name, payload] = trackpad_event_json(event);
  (void)app->emit(name, payload);
}

}  // namespace velmora::trackpad_viz
