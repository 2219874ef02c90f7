/*
 * Builds the JSON payload of each event and hands it to the caller's sink under a fixed name,
 * except that emit_u8_event takes the name from its caller. Payloads sent through emit_ordered
 * keep their keys in the order of assignment, so moving a line changes the text sent. Nothing is
 * stored between calls.
 */
#include "commands/events.hpp"

namespace velmora::commands {

// Adds to the caller's object and leaves its other keys alone; a "tone" already there is
// overwritten.
void ser_tone_field(nlohmann::json& object, tone::Tone t) { object["tone"] = tone::tone_code(t); }

core::Result<void> emit_recording_interrupted(core::EventSink& sink, const std::optional<std::string>& take_id,
                                              const std::vector<std::string>& files,
                                              const std::optional<std::string>& error) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  // A missing id is written as null instead of being left out, so the key is present either way.
  payload["takeId"] = take_id ? nlohmann::ordered_json(*take_id) : nlohmann::ordered_json(nullptr);
  payload["files"] = files;
  payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  return sink.emit_ordered("recording-interrupted", payload);
}

core::Result<void> emit_recording_write_failed(core::EventSink& sink, const std::string& stem, bool disk_full,
                                               std::uint64_t kept_ms, const std::string& error) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["stem"] = stem;
  payload["diskFull"] = disk_full;
  payload["keptMs"] = kept_ms;
  payload["error"] = error;
  return sink.emit_ordered("recording-write-failed", payload);
}

core::Result<void> emit_midi_ports_changed(core::EventSink& sink, const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs) {
  nlohmann::json payload = nlohmann::json::object();
  payload["inputs"] = inputs;
  payload["outputs"] = outputs;
  return sink.emit("midi-ports-changed", payload);
}

core::Result<void> emit_u8_event(core::EventSink& sink, std::string_view name, std::uint8_t value) {
  // An 8-bit value becomes a JSON number, not a character: 65 is sent as 65.
  return sink.emit(name, nlohmann::json(value));
}

void emit_instrument_load_failed(core::EventSink& sink, tone::Tone t, std::uint64_t found) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["tone"] = tone::tone_code(t);
  payload["found"] = found;
  (void)sink.emit_ordered("instrument-load-failed", payload);
}

}  // namespace velmora::commands
