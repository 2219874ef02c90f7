#pragma once
// One sounding note of the synthesiser: creation from a preset, per-sample rendering (mono, or
// stereo with a unison stack), modulation, expression and release.
//
// A voice lives in a voice slot of the voice engine and is re-filled in place at every note-on;
// its unison stack is part of the record, so a note-on allocates nothing. All functions run under
// the voice engine's lock on the audio thread (creation and release on whichever thread holds it).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "note_expression/expression.hpp"
#include "synth/ladder_filter.hpp"
#include "synth/modulation.hpp"
#include "synth/noise.hpp"
#include "synth/oscillator.hpp"
#include "synth/sanitize.hpp"

namespace velmora::synth {

inline constexpr int kMaxUnison = 8;

/// Positions x_k of n unison voices (2..8) in slot order, centre-out, negative side first.
std::array<float, kMaxUnison> unison_positions(int n);

/// Equal-power pan gains (sqrt2 cos, sqrt2 sin); (1, 1) for pan 0.
std::array<float, 2> pan_gains(float pan);

struct UnisonVoice {
  SynthOsc osc1, osc2a, osc2b;
  Xorshift64 gen;
  float wander = 0.0f;
  float osc1_base = 0.0f;
  float osc2_base = 0.0f;
  float x = 0.0f;
  float left = 1.0f, right = 1.0f;
};

struct UnisonStack {
  std::array<UnisonVoice, kMaxUnison> slots{};
  int count = 0;  ///< filled slots; 0 = no stack
  SmoothedParam detune;
  SmoothedParam spread;
  LadderFilter right_filter;
  float gain = 1.0f;
  std::uint32_t refresh_counter = 256;
};

struct SynthVoice {
  SynthOsc osc1, osc2a, osc2b, sub;
  SynthAdsr amp_env, filter_env;
  VoiceModState mod;
  SmoothedParam osc1_level, osc2_level, sub_level;
  NoiseSource noise;
  SmoothedParam noise_level;
  UnisonStack unison;
  SmoothedParam log2_cutoff, resonance, drive, env_amount, filter_wet, pitch;
  LadderFilter filter;
  float base_cutoff = 632.0f;
  float env_sweep = 0.0f;
  float env_power_arg = 0.0f;  ///< cache of 2^(envelope x sweep) for the argument it was computed for
  float env_power = 1.0f;
  float sample_rate = 48000.0f;
  float lift_to_release = 0.0f, lift_to_cutoff = 0.0f;
  float lift_cutoff_offset = 0.0f;
  float base_log2_cutoff = 0.0f;
  float level_coef = 1.0f, control_coef = 1.0f;
  float pan = 0.0f;
  float note_pitch = 60.0f;
  float glide_coef = 1.0f;
  float tuning_ratio = 1.0f;
  float tuning_cents = 0.0f;
  bool osc2_pair = false;
  bool sync = false;
  bool filter_running = false;
  bool active = false;
  bool modulation_applied = false;
  std::uint8_t note = 60;

  bool has_unison() const { return unison.count >= 2; }
};

/// Fills `voice` for a note-on (see the header comment). `rate` must exceed 44.44 Hz.
void synth_voice_new(SynthVoice& voice, std::uint8_t note, std::uint8_t velocity, float rate,
                     const SynthParams& params, const ExpressionSource& source, std::uint64_t voice_index,
                     const NoiseSample* noise_clip, std::optional<std::int32_t> osc2_semi_override,
                     const note_expression::MidiExpressionTable& table = note_expression::expression_table());

/// Tuning offset of the note in cents (tuning system plus master tuning); rewrites the tuning
/// multipliers.
void synth_voice_set_tuning(SynthVoice& voice, float cents);
/// Starts a glide from `previous_pitch` (clamped to 0..127) over 0.25 x min(glide_time, 5) s.
void synth_voice_start_glide(SynthVoice& voice, float previous_pitch, float glide_time);

float synth_voice_tick_mono(SynthVoice& voice);
std::array<float, 2> synth_voice_tick_stereo(SynthVoice& voice);
/// One stereo sample as the voice engine places it: the tick for the voice's kind, then its pan.
std::array<float, 2> synth_voice_render(SynthVoice& voice);

/// Which lane kernels the block renderer uses: Auto takes the AVX2 kernels where the processor
/// has them and renders frame by frame where it does not (faster there than the baseline
/// kernels); Baseline runs the baseline kernels everywhere; asking for AVX2 where it is missing
/// gives the baseline kernels.
enum class SynthLanes : std::uint8_t { Auto = 0, Baseline = 1, Avx2 = 2 };
/// Whether the AVX2 + FMA kernels run on this processor.
bool synth_avx2_lanes_available();

/// Renders `frames` frames of `count` voices and adds each voice's stereo output, placed as
/// synth_voice_render places it, into its interleaved buffer outs[k] (2 x frames floats). Voices
/// without a unison stack are rendered eight at a time across vector lanes, a unison stack's slots
/// across the lanes; the output follows frame-by-frame synth_voice_render to float rounding.
/// Denormals are flushed while it runs. Allocates nothing.
void synth_voices_render_block(SynthVoice* const* voices, float* const* outs, std::size_t count, std::size_t frames,
                               SynthLanes lanes = SynthLanes::Auto);
/// The same for one voice.
void synth_voice_render_block(SynthVoice& voice, float* out, std::size_t frames, SynthLanes lanes = SynthLanes::Auto);

/// Live parameter change on a sounding voice: new targets for its smoothed values (levels,
/// detunes, widths, unison, cut-off with key tracking and lift, resonance, drive, envelope amount,
/// filter wet, sustains, LFO rates, analog amount, routing amounts), the bend range and lift
/// amounts, and a response crossfade when the filter type changes. Nothing jumps.
void synth_voice_retarget(SynthVoice& voice, const SynthParams& params);

/// Note-off, with the release velocity (lift) of the key when it has one.
void synth_voice_release_velocity(SynthVoice& voice);

VoiceModFrame synth_mod_step(SynthVoice& voice);

}  // namespace velmora::synth
