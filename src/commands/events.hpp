#pragma once
// Emitters of the events the back end pushes to the page. Each runs on its caller's thread, never
// blocks on anything but the event sink, and returns the sink's error (callers may ignore it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_sink.hpp"
#include "core/result.hpp"
#include "tone/tone.hpp"

namespace velmora::commands {

/// Writes the `tone` key of a payload: the tone's 16-bit code (a built-in tone's first code in
/// 0..255, a library tone's own code).
void ser_tone_field(nlohmann::json& object, tone::Tone tone);

/// "recording-interrupted" {takeId: text or null, files: [texts], error: text or null}.
core::Result<void> emit_recording_interrupted(core::EventSink& sink, const std::optional<std::string>& take_id,
                                              const std::vector<std::string>& files,
                                              const std::optional<std::string>& error);

/// "recording-write-failed" {stem, diskFull, keptMs, error}: a writer of the running take
/// stopped because a write failed; its file keeps the first `keptMs` of audio.
core::Result<void> emit_recording_write_failed(core::EventSink& sink, const std::string& stem, bool disk_full,
                                               std::uint64_t kept_ms, const std::string& error);

/// "midi-ports-changed" {inputs, outputs}.
core::Result<void> emit_midi_ports_changed(core::EventSink& sink, const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs);

/// An event whose payload is one bare number 0..255 ("lightpad-mode-changed",
/// "lightpad-index-discovered").
core::Result<void> emit_u8_event(core::EventSink& sink, std::string_view name, std::uint8_t value);

/// "instrument-load-failed" {tone, found}; a delivery failure is dropped.
void emit_instrument_load_failed(core::EventSink& sink, tone::Tone tone, std::uint64_t found);

}  // namespace velmora::commands
