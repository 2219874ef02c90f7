#pragma once
// The voice's noise oscillator (a loaded clip played once at a pitch-dependent rate, or generated
// white or pink noise) and the fractal value noise of the modulation-effect nodes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "synth/smoothing.hpp"

namespace velmora::synth {

/// The loaded synth noise clip the voice engine holds (filled by the sample loader): mono frames
/// at the output sample rate, shared by reference count, and the note at which it sounds
/// unchanged.
struct NoiseSample {
  std::shared_ptr<const std::vector<float>> frames;
  std::uint8_t root_note = 48;
  std::string name;  ///< the clip's name (what a preset names it by)
};

struct NoiseSource {
  enum class Mode : std::uint8_t { Generated, Clip };
  Mode mode = Mode::Generated;
  // Clip mode.
  std::shared_ptr<const std::vector<float>> clip;
  double position = 0.0;
  double step = 1.0;
  float mod_multiplier = 1.0f;
  float tuning_multiplier = 1.0f;
  // Generated mode.
  Xorshift64 gen;
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
  bool pink = false;
};

/// The note key of the seeds: velocity x 2^16 + note x 2^32.
inline std::uint64_t note_key(std::uint8_t note, std::uint8_t velocity) {
  return (static_cast<std::uint64_t>(velocity) << 16) + (static_cast<std::uint64_t>(note) << 32);
}

/// Builds the source of a voice: clip mode when `sample` holds at least 2 frames and either key
/// tracking is on or a clip name is given; generated mode otherwise (noise code 0 pink, else white).
NoiseSource make_noise_source(std::uint8_t note, std::uint8_t velocity, std::uint8_t noise_type, bool keytrack,
                              std::string_view sample_name, const NoiseSample* sample);

float synth_noise_tick(NoiseSource& n);

/// Smooth one-dimensional fractal value noise, about -1..1; the same (seed, x) always gives the
/// same value.
float fractal_noise(std::uint64_t seed, float x);

}  // namespace velmora::synth
