#pragma once
// The engine stretch of start-up: the voice engine and its sample source, the MIDI output thread
// and handle, the audio supervisor's first open (with a time limit, so a hanging driver cannot
// keep the window from ever showing), the start-up synth sound, the free-chord MIDI-out sink, and
// the restart hook the supervisor calls after each reopen.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_engine.hpp"
#include "audio/take_session.hpp"
#include "core/event_sink.hpp"
#include "free_chords/midi_out.hpp"
#include "free_chords/voices.hpp"
#include "midi/output.hpp"
#include "sample_loader/loading/noise_sample.hpp"
#include "sample_loader/loading/ram_estimate.hpp"
#include "sample_loader/loading/sample_store.hpp"
#include "synth_params/synth_params.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::app {

/// How long start-up waits for the audio supervisor's first open before it goes on without it.
inline constexpr std::chrono::seconds kFirstOpenLimit{10};

/// Installs a sample source over the store in the voice engine (under its lock).
void install_sample_source(const voice_manager::VoiceManagerHandle& voices,
                           const sample_loader::loading::SampleSourceHandle& store,
                           const sample_loader::loading::RamEnvironment& ram);

/// Reads `data_root`/modelled-strings.json over the defaults and stores the result in the voice
/// engine's modelled-strings settings (under its lock).
void install_modelled_strings(const voice_manager::VoiceManagerHandle& voices,
                              const std::optional<std::filesystem::path>& data_root);

/// The device rate the memory plan converts to: the engine's current output rate (48000 until
/// the first stream opens), read anew on every call.
std::function<std::uint32_t()> output_rate_source();

/// The MIDI output side: the command queue's sender and the connected port names.
struct MidiHandle {
  midi::MidiOutSender sender;
  std::shared_ptr<midi::SharedPortNames> port_names;
};

/// Creates the queue, starts the MIDI output thread over the system's ports and the thread that
/// logs the port count (only when info is on). A thread that cannot start stops the program.
MidiHandle start_midi_output();

/// The free-chord short-message sink: 0x9n becomes note-on, 0x8n note-off; every other status
/// is dropped. Commands are queued without blocking (dropped when the queue is full).
free_chords::ShortMessageSink note_message_sink(midi::MidiOutSender sender);

/// Turns the held free-chord notes off through the old sink and installs `note_message_sink`.
void install_note_message_sink(free_chords::FreeMidiOut& out, midi::MidiOutSender sender);

/// Starts "audio-supervisor" and waits for its first report at most `limit`; logs "Audio engine
/// started at {} Hz", "Failed to start audio engine: {}" or, when the limit passes, an error.
/// Returns the opened rate.
std::optional<std::uint32_t> start_audio_engine(audio::AudioEngineInputs inputs,
                                                std::chrono::milliseconds limit = kFirstOpenLimit);

/// The voice engine's noise clip from a loaded clip (none: no clip).
std::optional<synth::NoiseSample> to_engine_noise(const sample_loader::loading::NoiseHandle& clip);

/// The noise clip the synth parameters ask for, loaded at `rate` from the synth presets' "_samples".
sample_loader::loading::NoiseHandle load_params_noise(const synth_params::SynthParams& params,
                                                      const std::filesystem::path& synth_presets_dir, float rate);

/// Puts the start-up preset into role 0 and its noise clip into the engine (one lock hold).
void apply_startup_synth(const voice_manager::VoiceManagerHandle& voices, synth_params::SynthParams params,
                         const sample_loader::loading::NoiseHandle& noise);

/// The take being recorded and what the takes reach of the program (none: no recorder).
struct Recorder {
  std::shared_ptr<audio::RecordingState> state;
  std::shared_ptr<audio::RecordingContext> context;
};

/// Commits a take that a device rebuild or a window rebuild interrupted and tells the page with
/// "recording-interrupted" (the take's id and files, or the commit's error, logged as
/// "{log_prefix} interrupted take failed to commit: {}"). Returns whether a take was running.
bool end_interrupted_take(const Recorder& recorder, core::EventSink& events, std::string_view log_prefix,
                          std::string_view log_target);

/// The take of a window rebuild: an interrupted take is committed ("[ui-watchdog] recording ended:
/// take {}"); otherwise a take waiting to be finalised is kept on disk ("[ui-watchdog] pending
/// take kept as {}"); the page hears of either through "recording-interrupted".
void end_take_for_rebuild(const Recorder& recorder, core::EventSink& events);

/// The take at the program's exit (the loop has ended, the page is gone): a take being recorded is
/// committed as a take saved from the page is, in a take folder of its own with its audio and,
/// when notes were played, its MIDI file ("[shutdown] take {} committed"); a take waiting to be
/// finalised is kept on disk with its MIDI file ("[shutdown] pending take kept as {}"). The MIDI
/// file comes from the free-chord take of `played` (none: no MIDI file) and carries the key
/// signature of C major, the page's key being gone with the page. A failed commit is logged as an
/// error.
void end_take_at_exit(const Recorder& recorder, free_chords::FreeVoiceState* played = nullptr);

/// The restart hook: ends an interrupted take, emits "audio-engine-restarted" {device,
/// sampleRate} through `events`, then reloads the noise clip for the new rate on a detached thread.
audio::AudioRestartHook make_restart_hook(voice_manager::VoiceManagerHandle voices,
                                          std::shared_ptr<core::EventSink> events,
                                          std::filesystem::path synth_presets_dir, Recorder recorder = {});

/// The body of the reload thread (tests call it directly).
void reload_noise_sample(const voice_manager::VoiceManagerHandle& voices, const std::filesystem::path& synth_presets_dir,
                         float rate);

}  // namespace velmora::app
