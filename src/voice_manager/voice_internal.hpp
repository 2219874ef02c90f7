#pragma once
// Helpers shared by the voice manager's own files (not part of its interface).
#include <cstdint>
#include <optional>

#include "tone/tone_info.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::voice_manager {

void note_started() noexcept;
void note_stopped() noexcept;
/// Lifts the delay-feedback limit a reset set on both synth chains (a new synth note).
void lift_synth_feedback_limits(VoiceManager& vm);

/// The behaviour values of one tone that note-on and note-off read, copied in one lookup of the
/// tone table (no allocation). `known` false: the tone has no record; every value is its default.
struct ToneFacts {
  bool known = false;
  tone::InstrumentType kind = tone::InstrumentType::Unknown;
  float gain_db = 0.0f;
  float release_gain_db = 0.0f;
  float mute_gain_db = 0.0f;
  float brightness_db = 0.0f;
  bool orch = false;
  bool sustain_common_tones = false;
  bool suppress_release_on_chord_change = false;
  std::optional<bool> swell;
  std::optional<tone::MelodyReverb> melody_reverb;
};
ToneFacts tone_facts(tone::Tone tone);

/// The note-range split of the paired ensembles.
tone::Tone split_tone(tone::Tone tone, std::uint8_t note);

/// 10^(clamp(dB, -36, 36) / 20), a non-finite value counting as 0 dB.
float clamped_db_gain(float db);

/// Pitch ratio of a sample at a note: transposition, tuning system, the sample's own tuning
/// beyond the threshold, master tuning.
float sample_pitch_ratio(const VoiceManager& vm, const sample_loader::loading::DecodedSample& s, std::uint8_t note);

/// Frames over which a note's level is measured at a release: a whole number of periods of the
/// note, at least two and at least 10 ms, at most 50 ms (50 ms for notes below 20 Hz).
std::size_t level_window_frames(float output_rate, std::uint8_t note);

/// The level (RMS of both channels) a sample voice sounds at from its present position, as it
/// would go on with no end fade: a copy of the voice is rendered over two windows of `window`
/// frames and the power at the first frame is extrapolated from their ratio, so a sound that falls
/// fast reads at its start rather than at its mean. The voice itself is left as it is; 0 for a
/// voice that renders silence.
float sample_voice_start_level(const VoiceCore& voice, float output_rate, std::size_t window);

/// The fields of a sample voice that its rendering reads (no tail ring, no end fade): what a lock
/// holder copies for a level to be read off the lock (a fraction of a whole voice record).
struct SoundingCopy {
  std::int64_t kind = kFree;
  double stop_at = 0.0;
  std::uint8_t note = 0;
  std::uint8_t group = 0;
  Sample sample;
  double position = 0.0;
  float rate_ratio = 1.0f;
  float gain = 1.0f;
  float pan = 0.0f;
  Ramp fade_in, boost;
  std::uint8_t loop_released = 0;
  std::uint8_t has_wrapped = 0;
  bool shelf_enabled = false;
  std::array<double, 5> shelf_coefs{};
  std::array<double, 4> shelf_state{};
  LoopProcessing loop;
};
SoundingCopy sounding_copy(const VoiceCore& voice);
/// A voice made of such a copy, for the level reading to render.
VoiceSlot level_probe(const SoundingCopy& copy);
VoiceSlot level_probe(const VoiceCore& voice);
/// Start power of a probe (both channels) and the share of it left one window later (at most 1),
/// by the rule of `sample_voice_start_level`. Renders the probe; touches nothing else.
struct LevelReading {
  double power = 0.0;
  double fall = 1.0;
};
LevelReading read_start_level(VoiceSlot& probe, float output_rate, std::size_t window);
/// The rate ratio of a release sample played for `note` (its transposition and tuning).
float release_rate_ratio(const VoiceManager& vm, const sample_loader::loading::DecodedSample& sample, std::uint8_t note);
/// A release sample voice as `spawn_release_sample` starts it, before its gain and fade-in are set
/// (a sample voice: its core alone, installed with `install_voice`).
VoiceCore release_voice_for(const VoiceManager& vm, tone::Tone tone, Sample sample, std::uint8_t note,
                            std::uint8_t velocity, std::uint8_t group, std::uint8_t bus);
/// How a held voice hands over to its release sample: its level from `measured_levels` when a
/// level was measured for it off the lock (carried over the frames rendered since), otherwise
/// rendered on a copy now. `crossfade_frames` is left 0.
ReleaseHandover held_voice_handover(const VoiceManager& vm, const VoiceSlot& voice, std::uint8_t note);

/// Frames of `seconds` at the output rate, truncated (negative and NaN give 0, saturating).
std::uint32_t frames_of(const VoiceManager& vm, float seconds);

/// Whether the block renderer can take its AVX2 path for sample voices (else the baseline
/// x86-64 path runs). Both give the same samples.
bool render_wide_vectors_available() noexcept;
/// Keeps the block renderer on its baseline path (tests compare the two paths). Any thread.
void render_baseline_only(bool on) noexcept;

}  // namespace velmora::voice_manager
