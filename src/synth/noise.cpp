/*
 * Produces a voice's noise one sample at a time, and a separate fractal noise curve. The choice
 * between playing a clip and generating noise is made once, when the source is built; the tick
 * then follows that mode and keeps its position or filter state in the source. The fractal curve
 * keeps nothing between calls: it derives its random values from the seed and the position through
 * the integer mixers.
 */
#include "synth/noise.hpp"

#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace velmora::synth {

NoiseSource make_noise_source(std::uint8_t note, std::uint8_t velocity, std::uint8_t noise_type, bool keytrack,
                              std::string_view sample_name, const NoiseSample* sample) {
  NoiseSource n;
  const bool named = !core::trim(sample_name).empty();
  if (sample && sample->frames && sample->frames->size() >= 2 && (keytrack || named)) {
    n.mode = NoiseSource::Mode::Clip;
    n.clip = sample->frames;
    // Equal temperament: 12 notes above the root gives 2 frames per sample, 12 below gives 0.5.
    n.step = std::exp2((static_cast<double>(note) - static_cast<double>(sample->root_note)) / 12.0);
    return n;
  }
  // The same note and velocity repeat the same noise. The key's low 16 bits are zero and the
  // constant's are not, so the state cannot start at 0, which a xorshift generator never leaves.
  n.gen.state = 0x9E3779B97F4A7C15ULL ^ note_key(note, velocity);
  n.pink = noise_type == 0;
  return n;
}

float synth_noise_tick(NoiseSource& n) {
  if (n.mode == NoiseSource::Mode::Clip) {
    const auto& c = *n.clip;
    if (c.size() < 2) return 0.0f;
    // Staying below size - 1 keeps c[i + 1] in range. The negated tests also turn away NaN, and as
    // the position no longer moves, the clip stays silent once over.
    if (!(n.position < static_cast<double>(c.size() - 1)) || !(n.position >= 0.0)) return 0.0f;
    const std::size_t i = static_cast<std::size_t>(n.position);
    const float f = static_cast<float>(n.position - static_cast<double>(i));
    const float out = c[i] + (c[i + 1] - c[i]) * f;
    n.position += n.step * static_cast<double>(n.mod_multiplier * n.tuning_multiplier);
    return out;
  }
  const float w = n.gen.bipolar();
  if (!n.pink) return w;
  // Three leaky sums with long, medium and short memory, plus some direct white noise, approximate
  // the falling spectrum of pink noise.
  n.b0 = 0.99765f * n.b0 + 0.0990460f * w;
  n.b1 = 0.96300f * n.b1 + 0.2965164f * w;
  n.b2 = 0.57000f * n.b2 + 1.0526913f * w;
  return (n.b0 + n.b1 + n.b2 + 0.1848f * w) * 0.3375f;
}

namespace {

// Leaves out the final fold because its callers fold differently: mix by 32 bits, fractal_noise
// within the top 53.
inline std::uint64_t g_mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  x *= 0xD6E8FEB86659FD93ULL;
  return x;
}
inline std::uint64_t mix(std::uint64_t x) {
  const std::uint64_t g = g_mix(x);
  return g ^ (g >> 32);
}

inline float lattice(std::uint64_t i, std::uint64_t key) {
  std::uint64_t h = (i ^ key) * 0x517CC1B727220A95ULL;
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ULL;
  h = (h ^ (h >> 32)) * 0xD6E8FEB86659FD93ULL;
  // The 54-bit value times 2^-53 spans 0 to 2, and subtracting 1 centres it on -1..1.
  return static_cast<float>(static_cast<double>((h >> 10) ^ (h >> 42)) * 0x1p-53 - 1.0);
}

}  // namespace

float fractal_noise(std::uint64_t seed, float x) {
  using u128 = unsigned __int128;
  const u128 multiplier = (u128{1} << 64) + 0xDF77A66A374E300DULL;
  // An odd increment gives the generator its full period, and a different one for each seed.
  const u128 increment = u128{seed} * 2 + 1;
  u128 state = u128{~seed};
  float sum = 0.0f, weights = 0.0f, weight = 1.0f, freq = 1.0f;
  for (int k = 0; k < 8; ++k) {
    state = state * multiplier + increment;
    const std::uint64_t o1 = mix(static_cast<std::uint64_t>(state >> 64));
    state = state * multiplier + increment;
    const std::uint64_t o2 = mix(static_cast<std::uint64_t>(state >> 64));
    const std::uint64_t g2 = g_mix(o2);
    // Shifts the octave by a random offset; without it the octaves would share a lattice point at
    // x = 0.
    const float phi = static_cast<float>(static_cast<double>(o1) * 0x1p-64) +
                      static_cast<float>(static_cast<double>((g2 >> 11) ^ (g2 >> 43)) * 0x1p-53);
    const std::uint64_t key = (o2 << 5) | (o2 >> 59);
    const float X = x * freq + phi;
    const float fl = std::floor(X);
    std::int64_t n = 0;
    // Converting NaN or an out-of-range float to an integer is undefined, so these cases are
    // settled first.
    if (!(fl == fl)) {
      n = 0;
    } else if (fl >= 9.2233720368547758e18f) {
      n = std::numeric_limits<std::int64_t>::max();
    } else if (fl <= -9.2233720368547758e18f) {
      n = std::numeric_limits<std::int64_t>::min();
    } else {
      n = static_cast<std::int64_t>(fl);
    }
    const float t = X - static_cast<float>(n);
    const std::uint64_t un = static_cast<std::uint64_t>(n);  // neighbours wrap like 64-bit integers
    const float lm1 = lattice(un - 1, key), l0 = lattice(un, key), l1 = lattice(un + 1, key), l2 = lattice(un + 2, key);
    // Catmull-Rom cubic: it passes through l0 at t = 0 and l1 at t = 1, and its slopes match
    // across cells.
    const float v = l0 + 0.5f * t * ((l1 - lm1) + t * (2.0f * lm1 - 5.0f * l0 + 4.0f * l1 - l2 + t * (3.0f * (l0 - l1) + l2 - lm1)));
    // The cubic can overshoot: lattice values -1, 1, 1, -1 give 1.25 at t = 0.5, which 0.8 brings
    // back to 1.
    sum += weight * 0.8f * v;
    weights += weight;
    weight *= 0.45f;
    freq *= 2.0f;
  }
  return sum / weights;
}

}  // namespace velmora::synth
