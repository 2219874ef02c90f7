#pragma once
// Seeded generators that give sampled notes the irregularity of a played instrument: accents,
// gain variation, per-sample brightness variation and tuning variation. One record of each per
// tone, kept by the voice manager and used under its lock. Deterministic for a seed and call
// sequence (xorshift64*).
#include <cstdint>
#include <string>
#include <unordered_map>

namespace velmora::voice_manager {

/// xorshift64 step: x ^= x >> 12; x ^= x << 25; x ^= x >> 27.
std::uint64_t xorshift_step(std::uint64_t x) noexcept;
/// xorshift64* output of a stepped state: x * 0x2545F4914F6CDD1D (wrapping).
std::uint64_t xorshift_output(std::uint64_t stepped) noexcept;
/// Uniform [0, 1) from an output: (output >> 40) * 2^-24.
float xorshift_uniform(std::uint64_t output) noexcept;

/// Louder / softer accents of a run of notes.
struct AccentPattern {
  std::uint64_t state = 1;
  std::int32_t louder_counter = 0;
  std::int32_t softer_counter = 0;
  std::int32_t louder_threshold = 3;
  std::int32_t softer_threshold = 6;
  bool just_fired = false;
  /// Seeded with 3 + tone_code * 0x9E3779B97F4A7C15; draws both thresholds.
  static AccentPattern for_tone(std::uint16_t tone_code) noexcept;
  static AccentPattern from_seed(std::uint64_t seed) noexcept;
};
/// -1 (louder layer), 0 (none) or +1 (softer layer); a louder note every 3..5 notes, a softer
/// one every 6..10, never two accents in a row.
int next_accent(AccentPattern& pattern) noexcept;

struct GainVariation {
  std::uint64_t state = 1;
  std::uint8_t small_draws = 0;
  /// Seeded with 7 + tone_code * G, bit 0 set.
  static GainVariation for_tone(std::uint16_t tone_code) noexcept;
};
/// A gain variation in dB within [-2, 2]; after one beyond +-1 the next two are at most 0.4.
float next_gain_variation_db(GainVariation& variation) noexcept;

struct BrightnessVariation {
  std::uint64_t state = 1;
  std::unordered_map<std::string, std::uint8_t> last;  ///< sample name -> last value 0..5
  /// Seeded with 13 + tone_code * G, bit 0 set.
  static BrightnessVariation for_tone(std::uint16_t tone_code);
};
/// 0 for a sample name seen the first time; later minus a value 0..5 at least 3 away from the
/// last one given for that name. Allocates once per new name.
float next_brightness_variation_db(BrightnessVariation& variation, const std::string& sample_name);

struct TuningVariation {
  std::uint64_t state = 1;
  float velocity_average = 0.0f;
  bool has_average = false;
  float previous = 0.0f;
  std::uint8_t previous_note = 0;
  bool has_previous = false;
  std::uint8_t small_draws = 0;
  /// Seeded with 1 + tone_code * G, bit 0 set.
  static TuningVariation for_tone(std::uint16_t tone_code) noexcept;
};
/// Inputs of one tuning draw.
struct TuningDraw {
  float amount = 0.0f;          ///< A: the tone's tuning-variation amount, cents
  float kept_deviation = 0.0f;  ///< b: the sample's tune offset clamped to [-c, c]
  float threshold = 0.0f;       ///< c: the tuning threshold, cents
  bool loud_layer = false;      ///< the note plays from velocity layer 0
  std::uint8_t velocity = 0;
  std::uint8_t note = 0;
  bool chord_offset_in_force = false;
  float chord_offset = 0.0f;    ///< h, cents
};
/// A deviation in cents within [-A, A] such that b + deviation stays within c + 2; 0 (record
/// untouched) when A <= 0.
float next_tuning_variation_cents(TuningVariation& variation, const TuningDraw& draw) noexcept;

/// The per-tone records of the voice manager.
struct HumanisationRecords {
  AccentPattern accent;
  GainVariation gain;
  BrightnessVariation brightness;
  TuningVariation tuning;
  static HumanisationRecords for_tone(std::uint16_t tone_code);
};

}  // namespace velmora::voice_manager
