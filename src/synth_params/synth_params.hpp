/*
 * Declares the preset record and the functions that carry it between JSON and memory. One macro
 * list of fields is the source for the record's members, the reader, the writer and the
 * compile-time count, so a field is described once and the four stay in step. A command's
 * arguments enter through deserialize_synth_params, which hands the params value to
 * read_synth_params; an answer leaves through synth_params_response, which uses write_synth_params
 * in its compact style. Enumeration values are numbers in memory and words in JSON, and word_of
 * gives the same words to other callers.
 */
#pragma once
// The synth preset record: one complete setting of the built-in synthesiser for one role, its
// equaliser bands, the enumerations held as variant numbers, and its JSON forms.
//
// The record checks no ranges (the synthesiser's sanitiser does). Reading accepts the object form
// (keys exact, unknown keys skipped, missing keys at their defaults) and the array form (values in
// declaration order, at most 163). Writing gives one object with every key in declaration order;
// 32-bit floats in their shortest round-trip digits, plain from 1e-6 up to but excluding 1e13,
// scientific outside ("1e-7", "1e+13"), whole values with ".0", non-finite as null.
//
// Plain value type; pure functions, any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::synth_params {

// The numbers index the word table in the source file, so an enumerator and its word must sit at
// the same position. The last one also stands in for unknown words, which matters for
// osc2_waveform: a missing key leaves its default Triangle, while an unknown word such as "pulse"
// gives Saw. In the other enumeration fields the default and the fallback are the same value.
enum class OscWaveform : std::uint8_t { Square = 0, Triangle = 1, Sine = 2, Saw = 3 };
// Sine is 1 here but 2 in OscWaveform, so a cast between the two changes the meaning:
// OscWaveform::Triangle would turn into Sine. Words such as "saw" and "triangle" are unknown to
// this type and read as Sine.
enum class SubWaveform : std::uint8_t { Square = 0, Sine = 1 };
// White is last and so the fallback: {"noise_type": "brown"} reads as White, without an error. A
// value that is neither a string nor an object, such as 1, is an error instead.
enum class NoiseType : std::uint8_t { Pink = 0, White = 1 };
// Reading takes one word more than there are variants: "saw" gives RampUp, which is then written
// as "ramp_up", so such a text changes on its first round trip while the value stays the same.
// Square is 3 here and 0 in OscWaveform, so numbers can't be shared between the two. A variant
// added after Sine would become the new fallback for unknown words.
enum class LfoShape : std::uint8_t { Triangle = 0, RampUp = 1, RampDown = 2, Square = 3, Sh = 4, Random = 5, Sine = 6 };
// Lp24 stands after the high-pass entries because the last place is the fallback; sorting it in
// beside Lp12 would make Hp48 the result for unknown words. The numbers never appear in JSON, so
// inserting a variant before Lp24 leaves saved texts readable as long as the word table gets the
// new word at the same place.
enum class FilterType : std::uint8_t { Lp12 = 0, Lp48 = 1, Hp12 = 2, Hp24 = 3, Hp48 = 4, Lp24 = 5 };
// Words are matched whole, so "hardfold" is neither Hard nor Fold and becomes Soft, the last
// entry. The number alone decides the word that is written: 2 gives "crush", and 5 or more gives
// "soft".
enum class DistortionStyle : std::uint8_t { Hard = 0, Fold = 1, Crush = 2, Down = 3, Soft = 4 };
// The order is Chorus2 first and Chorus1 last, so that a plain "chorus", which matches no word,
// reads as Chorus1. Swapping the two to follow their digits, in the table as well, would turn such
// presets into Chorus2.
enum class ModFxMode : std::uint8_t { Chorus2 = 0, Flanger = 1, Phaser = 2, Chorus1 = 3 };

/// One band of the synth equaliser. Texts are kept as given; the sanitiser normalises them.
struct SynthEqBand {
  // The member order here is also the order for positional initialisation, as in
  // SynthEqBand{"hpf", 270.0f}, so moving a member silently changes such code where the types
  // still fit. Reading needs a JSON string but takes any text, and a missing key leaves "peak".
  std::string type = "peak";
  // Second element of a band's array form: ["hpf", 80] sets 80.0 here. Reading does no range
  // check, so zero and negative numbers are stored as they come.
  float freq = 1000.0f;
  // A whole JSON number is accepted and held as a float, so 3 is written back as 3.0. A string
  // such as "3" is a type error that fails the entire preset, not just this band.
  float gain = 0.0f;
  // Stays 1.0 when the key is missing or when an array form stops before its fourth element, as
  // ["hpf", 80] does.
  float q = 1.0f;
  // Kept as plain text and not as an enumeration, so an unknown word survives a round trip
  // unchanged; the enumeration fields of SynthParams replace theirs with a fallback.
  std::string mode = "filter";
  // Sixth in the array form, so it can be set there only when the five elements before it are
  // given too. An empty string is kept and does not bring back "stereo".
  std::string channel = "stereo";
  // Reading takes only true or false; the number 1 is a type error. A band with this set to false
  // still stays in the list and is written out.
  bool enabled = true;
  // Last of the eight members, so an array form with a ninth element is refused. A member added
  // after it keeps older array forms valid, since they simply end earlier.
  bool hidden = false;

  // Compares member by member, and SynthParams relies on it when it compares its eq_bands. Floats
  // follow the usual rules: 0.0 equals -0.0, and a band holding a NaN does not even equal a copy
  // of itself.
  bool operator==(const SynthEqBand&) const = default;
};

// The fields in declaration order: X(type, key, default). This order is the key order of every
// written text and the element order of the array form.
#define VELMORA_SYNTH_PARAMS_FIELDS(X)                                  \
  X(std::uint32_t, schema_version, 0)                                   \
  X(bool, osc1_enabled, true)                                           \
  X(bool, osc2_enabled, true)                                           \
  X(bool, filter_enabled, true)                                         \
  X(bool, distortion_enabled, false)                                    \
  X(bool, chorus_enabled, false)                                        \
  X(bool, delay_enabled, false)                                         \
  X(bool, reverb_enabled, true)                                         \
  X(bool, sub_enabled, true)                                            \
  X(bool, noise_enabled, true)                                          \
  X(bool, filt_env_enabled, true)                                       \
  X(bool, lfo1_enabled, true)                                           \
  X(bool, lfo2_enabled, true)                                           \
  X(bool, analog_enabled, true)                                         \
  X(bool, mod_env1_enabled, true)                                       \
  X(bool, mod_env2_enabled, true)                                       \
  X(OscWaveform, osc1_waveform, OscWaveform::Saw)                       \
  X(float, osc1_detune, 0.0f)                                           \
  X(float, osc1_level, 1.0f)                                            \
  X(float, osc1_pulse_width, 0.5f)                                      \
  X(std::int32_t, osc1_oct, 0)                                          \
  X(std::int32_t, osc1_semi, 0)                                         \
  X(OscWaveform, osc2_waveform, OscWaveform::Triangle)                  \
  X(std::int32_t, osc2_octave, 0)                                       \
  X(float, osc2_detune, 25.0f)                                          \
  X(float, osc2_level, 0.5f)                                            \
  X(float, osc2_pulse_width, 0.5f)                                      \
  X(std::int32_t, osc2_oct, 0)                                          \
  X(std::int32_t, osc2_semi, 0)                                         \
  X(bool, osc2_interval, true)                                          \
  X(bool, osc_sync, false)                                              \
  X(SubWaveform, sub_waveform, SubWaveform::Sine)                       \
  X(std::int32_t, sub_octave, -1)                                       \
  X(float, sub_level, 0.0f)                                             \
  X(NoiseType, noise_type, NoiseType::White)                            \
  X(float, noise_level, 0.0f)                                           \
  X(bool, noise_keytrack, false)                                        \
  X(std::string, noise_sample, "")                                      \
  X(std::uint8_t, unison_voices, 1)                                     \
  X(float, unison_detune, 0.0f)                                         \
  X(float, unison_spread, 1.0f)                                         \
  X(float, lfo1_rate, 5.0f)                                             \
  X(LfoShape, lfo1_shape, LfoShape::Sine)                               \
  X(float, lfo1_fade, 0.0f)                                             \
  X(std::string, lfo1_sync_div, "")                                     \
  X(float, lfo2_rate, 2.5f)                                             \
  X(LfoShape, lfo2_shape, LfoShape::Sine)                               \
  X(float, lfo2_fade, 0.0f)                                             \
  X(std::string, lfo2_sync_div, "")                                     \
  X(float, lfo1_to_pitch, 0.0f)                                         \
  X(float, lfo1_to_cutoff, 0.0f)                                        \
  X(float, lfo2_to_pwm, 0.0f)                                           \
  X(float, lfo2_to_pan, 0.0f)                                           \
  X(float, vel_to_amp, 1.0f)                                            \
  X(float, vel_to_cutoff, 0.0f)                                         \
  X(float, wheel_to_cutoff, 0.0f)                                       \
  X(float, wheel_to_vibrato, 0.0f)                                      \
  X(float, press_to_cutoff, 0.0f)                                       \
  X(float, press_to_amp, 0.0f)                                          \
  X(float, mod_env1_to_pitch, 0.0f)                                     \
  X(float, mod_env1_to_cutoff, 0.0f)                                    \
  X(float, mod_env1_to_pwm, 0.0f)                                       \
  X(float, mod_env2_to_pitch, 0.0f)                                     \
  X(float, mod_env2_to_cutoff, 0.0f)                                    \
  X(float, mod_env2_to_pwm, 0.0f)                                       \
  X(float, lfo1_to_amp, 0.0f)                                           \
  X(float, lfo1_to_pan, 0.0f)                                           \
  X(float, lfo1_to_osc1_pwm, 0.0f)                                      \
  X(float, lfo2_to_osc2_pitch, 0.0f)                                    \
  X(float, lfo2_to_osc2_pwm, 0.0f)                                      \
  X(float, lfo2_to_osc2_detune, 0.0f)                                   \
  X(float, lfo2_to_osc2_level, 0.0f)                                    \
  X(float, lfo2_to_sub_level, 0.0f)                                     \
  X(float, lfo2_to_noise_level, 0.0f)                                   \
  X(float, mod_env2_to_osc2_level, 0.0f)                                \
  X(float, mod_env2_to_sub_level, 0.0f)                                 \
  X(float, mod_env2_to_noise_level, 0.0f)                               \
  X(float, wheel_to_lfo1_depth, 0.0f)                                   \
  X(float, wheel_to_lfo2_depth, 0.0f)                                   \
  X(float, press_to_lfo1_depth, 0.0f)                                   \
  X(float, press_to_lfo2_depth, 0.0f)                                   \
  X(float, mod_env1_to_lfo1_depth, 0.0f)                                \
  X(float, mod_env1_to_lfo2_depth, 0.0f)                                \
  X(float, wheel_to_dist_drive, 0.0f)                                   \
  X(float, wheel_to_chorus_mix, 0.0f)                                   \
  X(float, wheel_to_delay_mix, 0.0f)                                    \
  X(float, wheel_to_reverb_mix, 0.0f)                                   \
  X(float, mod_env1_to_dist_drive, 0.0f)                                \
  X(float, mod_env1_to_chorus_mix, 0.0f)                                \
  X(float, mod_env1_to_delay_mix, 0.0f)                                 \
  X(float, mod_env1_to_reverb_mix, 0.0f)                                \
  X(float, press_to_dist_drive, 0.0f)                                   \
  X(float, vib_range_semis, 0.5f)                                       \
  X(float, lift_to_release, 0.0f)                                       \
  X(float, lift_to_cutoff, 0.0f)                                        \
  X(bool, glide_enabled, false)                                         \
  X(float, glide_time, 0.1f)                                            \
  X(bool, glide_legato, true)                                           \
  X(bool, glide_retrig, false)                                          \
  X(FilterType, filter_type, FilterType::Lp24)                          \
  X(float, filter_cutoff, 632.0f)                                       \
  X(float, filter_resonance, 0.5f)                                      \
  X(float, filter_env_amount, 0.0f)                                     \
  X(float, filter_drive, 0.0f)                                          \
  X(float, filter_keytrack, 0.0f)                                       \
  X(float, amp_attack, 0.001f)                                          \
  X(float, amp_decay, 0.3f)                                             \
  X(float, amp_sustain, 0.8f)                                           \
  X(float, amp_release, 0.15f)                                          \
  X(bool, amp_curve_log, false)                                         \
  X(float, filt_attack, 0.001f)                                         \
  X(float, filt_decay, 0.3f)                                            \
  X(float, filt_sustain, 0.5f)                                          \
  X(float, filt_release, 0.15f)                                         \
  X(bool, filt_curve_log, false)                                        \
  X(float, mod_env1_attack, 0.001f)                                     \
  X(float, mod_env1_decay, 0.3f)                                        \
  X(float, mod_env1_sustain, 0.5f)                                      \
  X(float, mod_env1_release, 0.15f)                                     \
  X(bool, mod_env1_curve_log, false)                                    \
  X(float, mod_env2_attack, 0.001f)                                     \
  X(float, mod_env2_decay, 0.3f)                                        \
  X(float, mod_env2_sustain, 0.5f)                                      \
  X(float, mod_env2_release, 0.15f)                                     \
  X(bool, mod_env2_curve_log, false)                                    \
  X(float, reverb_mix, 0.5f)                                            \
  X(float, reverb_size, 0.5f)                                           \
  X(float, reverb_tone, 0.5f)                                           \
  X(float, reverb_trim, 0.0f)                                           \
  X(float, delay_time, 0.5f)                                            \
  X(float, delay_feedback, 0.45f)                                       \
  X(float, delay_mix, 0.5f)                                             \
  X(bool, delay_ping_pong, false)                                       \
  X(std::string, delay_note, "")                                        \
  X(float, delay_trim, 0.0f)                                            \
  X(float, synth_in_trim, 0.0f)                                         \
  X(float, distortion_drive, 0.5f)                                      \
  X(float, distortion_tone, 0.5f)                                       \
  X(float, distortion_mix, 0.5f)                                        \
  X(DistortionStyle, distortion_style, DistortionStyle::Soft)           \
  X(bool, dist_post_fx, false)                                          \
  X(ModFxMode, modfx_mode, ModFxMode::Chorus1)                          \
  X(float, chorus_speed, 0.5f)                                          \
  X(float, chorus_depth, 0.5f)                                          \
  X(float, chorus_mix, 0.5f)                                            \
  X(float, morph_trim, 0.0f)                                            \
  X(bool, eq_enabled, false)                                            \
  X(std::vector<SynthEqBand>, eq_bands, {})                             \
  X(float, eq_trim, 0.0f)                                               \
  X(bool, ott_enabled, false)                                           \
  X(float, ott_depth, 0.5f)                                             \
  X(float, ott_up, 0.5f)                                                \
  X(float, ott_lo, 0.0f)                                                \
  X(float, ott_mid, 0.0f)                                               \
  X(float, ott_hi, 0.0f)                                                \
  X(float, ott_xover_lo, 350.0f)                                        \
  X(float, ott_xover_hi, 1000.0f)                                       \
  X(float, ott_trim, 0.0f)                                              \
  X(bool, tape_enabled, false)                                          \
  X(float, tape_drive, 0.1f)                                            \
  X(float, tape_trim, 0.0f)                                             \
  X(float, analog, 0.25f)                                               \
  X(float, auto_gain_db, 0.0f)

/// One synth preset. Default-constructed, every field holds its default.
struct SynthParams {
// Turns an entry such as X(float, lfo1_rate, 5.0f) into the member float lfo1_rate = 5.0f; so the
// defaults live in the list alone. The preprocessor splits arguments at commas even inside <> and
// {}, so a type like std::map<A, B> or a default like {1, 2} can't be put into the list directly;
// an alias for the type or a named constant for the default gets round that.
#define VELMORA_SP_DECLARE(type, key, def) type key = def;
  // Members come out in list order, which is also the order of the array form: [3, true] sets
  // schema_version and osc1_enabled. Inserting an entry in the middle shifts every later element
  // of stored array forms, whereas appending one at the end leaves them valid; object forms go by
  // key and don't mind either. A new entry also needs kSynthParamsFieldCount raised, or the source
  // file won't compile.
  VELMORA_SYNTH_PARAMS_FIELDS(VELMORA_SP_DECLARE)
#undef VELMORA_SP_DECLARE

  bool operator==(const SynthParams&) const = default;
};

/// Number of named fields (163).
inline constexpr std::size_t kSynthParamsFieldCount = 163;

// The writer tests only for Pretty, so a further style added here would come out as Compact until
// write_synth_params handles it.
enum class WriteStyle { Compact, Pretty };

/// The words of an enumeration value ("saw", "lp24", ...). An out-of-range code gives the
/// enumeration's fallback word.
std::string_view word_of(OscWaveform v);
// The returned view points at a string literal, so it stays valid for the whole run and needs no
// copy.
std::string_view word_of(SubWaveform v);
// The result depends only on the number: 0 gives "pink", while 1 and everything above give
// "white".
std::string_view word_of(NoiseType v);
// RampUp gives "ramp_up" and never "saw", although the reader takes both.
std::string_view word_of(LfoShape v);
// Casting 77 to FilterType is well defined because the underlying type is fixed, and the result
// here is "lp24".
std::string_view word_of(FilterType v);
// These overloads take scoped enumerations, so a bare integer matches none of them and must be
// cast to the intended type first.
std::string_view word_of(DistortionStyle v);
// A new enumeration needs its own overload here as well as a word table; the template behind them
// is local to the source file.
std::string_view word_of(ModFxMode v);

/// Reads a parsed JSON value (object or array form). Error texts as the typed reader gives them.
core::Result<SynthParams> read_synth_params(const nlohmann::json& value);

/// Reads the argument `params` of a command; failures come as
/// "invalid args `params` for command `<command>`: <detail>".
core::Result<SynthParams> deserialize_synth_params(std::string_view command, const nlohmann::json& args);

/// The record as JSON text: compact (no white space, no final line end) or pretty (two-space
/// indentation, line feeds, no line end after the final brace).
std::string write_synth_params(const SynthParams& params, WriteStyle style);

/// A command answer: the compact text of the record, or the error text unchanged.
core::Result<std::string> synth_params_response(const core::Result<SynthParams>& params);

/// An independent copy (texts and bands duplicated).
SynthParams clone_synth_params(const SynthParams& params);

}  // namespace velmora::synth_params
