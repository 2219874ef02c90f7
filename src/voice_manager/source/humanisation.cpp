/*
 * Draws the small irregularities of sampled notes from xorshift64* generators held in per-tone
 * records. A record is seeded from the tone code, and each next_ function then advances its state
 * in place, so results depend on the seed and on the order of calls. Besides the random state, the
 * records remember recent results, which lets a strong deviation be followed by restrained ones.
 * The functions take no lock, so calls on one record must be serialised by the caller.
 */
#include "voice_manager/source/humanisation.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora::voice_manager {
namespace {

// Odd, so multiplying by it modulo 2^64 maps different tone codes to different values.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

std::uint64_t tone_seed(std::uint64_t base, std::uint16_t tone_code) noexcept {
  return base + static_cast<std::uint64_t>(tone_code) * kGolden;
}

/// Steps the state in place and returns the uniform draw of the new output.
float step_uniform(std::uint64_t& state) noexcept {
  state = xorshift_step(state);
  return xorshift_uniform(xorshift_output(state));
}

}  // namespace

// Zero maps to zero and would stay there forever, which is why the seeds have bit 0 set. A nonzero
// state never becomes zero, as each line is invertible.
std::uint64_t xorshift_step(std::uint64_t x) noexcept {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x;
}

std::uint64_t xorshift_output(std::uint64_t stepped) noexcept { return stepped * 0x2545F4914F6CDD1Dull; }

float xorshift_uniform(std::uint64_t output) noexcept {
  // The shift leaves 24 bits, which a float holds exactly, so the largest result is
  // 16777215/16777216 and never rounds up to 1.
  return static_cast<float>(output >> 40) * (1.0f / 16777216.0f);
}

AccentPattern AccentPattern::from_seed(std::uint64_t seed) noexcept {
  AccentPattern p;
  const std::uint64_t x1 = xorshift_step(seed | 1u);
  p.louder_threshold = static_cast<std::int32_t>(xorshift_output(x1) % 3 + 3);
  const std::uint64_t x2 = xorshift_step(x1);
  p.softer_threshold = static_cast<std::int32_t>(xorshift_output(x2) % 5 + 6);
  p.state = x2;
  return p;
}

AccentPattern AccentPattern::for_tone(std::uint16_t tone_code) noexcept { return from_seed(tone_seed(3, tone_code)); }

// Both counters advance on quiet calls too, so an accent that falls due while blocked is delayed,
// not lost. With thresholds 3 and 6, and 3 drawn again, call 3 gives -1 and call 6 gives -1 again
// because louder is tested first; call 7 is quiet and call 8 gives the overdue +1.
int next_accent(AccentPattern& p) noexcept {
  ++p.louder_counter;
  ++p.softer_counter;
  if (p.just_fired) {
    p.just_fired = false;
    return 0;
  }
  if (p.louder_counter >= p.louder_threshold) {
    p.louder_counter = 0;
    p.state = xorshift_step(p.state);
    p.louder_threshold = static_cast<std::int32_t>(xorshift_output(p.state) % 3 + 3);
    p.just_fired = true;
    return -1;
  }
  if (p.softer_counter < p.softer_threshold) return 0;
  p.softer_counter = 0;
  p.state = xorshift_step(p.state);
  p.softer_threshold = static_cast<std::int32_t>(xorshift_output(p.state) % 5 + 6);
  p.just_fired = true;
  return 1;
}

GainVariation GainVariation::for_tone(std::uint16_t tone_code) noexcept {
  GainVariation g;
  g.state = tone_seed(7, tone_code) | 1u;
  return g;
}

float next_gain_variation_db(GainVariation& g) noexcept {
  const float u = step_uniform(g.state);
  float m;
  if (g.small_draws > 0) {
    --g.small_draws;
    m = u * 0.4f;
  } else {
    // Cubing keeps most draws small: u = 0.5 gives 0.25 dB, and 1 dB is passed only above u of
    // about 0.79.
    m = 2.0f * u * u * u;
  }
  const float sign_draw = step_uniform(g.state);
  const float value = std::clamp(sign_draw < 0.5f ? -m : m, -2.0f, 2.0f);
  if (std::fabs(value) > 1.0f) g.small_draws = 2;
  return value;
}

BrightnessVariation BrightnessVariation::for_tone(std::uint16_t tone_code) {
  BrightnessVariation b;
  b.state = tone_seed(13, tone_code) | 1u;
  return b;
}

float next_brightness_variation_db(BrightnessVariation& b, const std::string& name) {
  auto it = b.last.find(name);
  if (it == b.last.end()) {
    b.last.emplace(name, std::uint8_t{0});
    return 0.0f;
  }
  const int p = it->second;
  std::array<std::uint8_t, 6> candidates{};
  std::size_t count = 0;
  for (int x = 0; x <= 5; ++x) {
    // At least one candidate exists for every p from 0 to 5, so the modulo below never divides by
    // zero. From 0 the choice is 3, 4 or 5; from 2 it is only 5, and from 3 only 0.
    if (std::abs(x - p) >= 3) candidates[count++] = static_cast<std::uint8_t>(x);
  }
  b.state = xorshift_step(b.state);
  const std::uint8_t pick = candidates[(xorshift_output(b.state) >> 33) % count];
  it->second = pick;
  return -static_cast<float>(pick);
}

TuningVariation TuningVariation::for_tone(std::uint16_t tone_code) noexcept {
  TuningVariation t;
  t.state = tone_seed(1, tone_code) | 1u;
  return t;
}

float next_tuning_variation_cents(TuningVariation& t, const TuningDraw& d) noexcept {
  const float a = d.amount;
  // Written as a negation so that a NaN amount also returns here.
  if (!(a > 0.0f)) return 0.0f;
  const float v = static_cast<float>(d.velocity);
  if (!t.has_average) {
    t.velocity_average = v;
    t.has_average = true;
  }
  float value;
  if (t.small_draws > 0) {
    --t.small_draws;
    const float m = step_uniform(t.state) * 0.2f * a;
    value = step_uniform(t.state) < 0.5f ? -m : m;
  } else {
    const float u = step_uniform(t.state);
    const float m = u * u * u * a;
    // A loud-layer note more than 12 above the running velocity average goes sharp with
    // probability 0.8 instead of 0.5.
    const float p = d.loud_layer && v > t.velocity_average + 12.0f ? 0.8f : 0.5f;
    value = step_uniform(t.state) < p ? m : -m;
  }
  const float limit = d.threshold + 2.0f;
  auto clamp_bounds = [&](float x) {
    x = std::clamp(x, -a, a);
    const float lo = -limit - d.kept_deviation, hi = limit - d.kept_deviation;
    // With threshold 3 and kept deviation 2 the bounds are -7 and 3. They cross only for a
    // threshold below -2, where std::clamp would be undefined.
    return lo <= hi ? std::clamp(x, lo, hi) : lo;
  };
  value = clamp_bounds(value);
  if (d.chord_offset_in_force) {
    value = std::clamp(value, d.chord_offset - 2.0f, d.chord_offset + 2.0f);
    // The chord pull can leave the allowed range, so the bounds are applied again and win: amount
    // 5 and offset 10 raise the value to 8, then cut it to at most 5.
    value = clamp_bounds(value);
  }
  if (t.has_previous && t.previous_note == d.note) {
    value = std::clamp(value, t.previous - 2.0f, t.previous + 2.0f);
  }
  if (std::fabs(value) > a * 0.5f) t.small_draws = 2;
  // Updated after use, so a note is compared with the earlier ones: from 80, velocity 100 moves
  // the average to 87.
  t.velocity_average += (v - t.velocity_average) * 0.35f;
  t.previous = value;
  t.previous_note = d.note;
  t.has_previous = true;
  return value;
}

HumanisationRecords HumanisationRecords::for_tone(std::uint16_t tone_code) {
  return {AccentPattern::for_tone(tone_code), GainVariation::for_tone(tone_code),
          BrightnessVariation::for_tone(tone_code), TuningVariation::for_tone(tone_code)};
}

}  // namespace velmora::voice_manager
