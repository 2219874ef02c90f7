/*
 * Runs a resonant ladder filter one sample at a time. A tick solves the feedback loop for the
 * ladder's input, steps the four stages, and mixes their outputs into the chosen response; the 48
 * dB responses pass that mix through a second ladder. Setters only change coefficients or start a
 * fade, so they can be called between ticks without disturbing the stage memories.
 */
#include "synth/ladder_filter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "synth/smoothing.hpp"

namespace velmora::synth {
namespace {

std::uint8_t known_response(std::uint8_t code) { return code <= 5 ? code : 5; }

bool is_48(std::uint8_t r) { return r == 1 || r == 4; }
bool is_lowpass(std::uint8_t r) { return r == 0 || r == 1 || r == 5; }

}  // namespace

void LadderFilter::init(float sample_rate, float hz, float resonance, float drive_db, std::uint8_t response_code) {
  rate = sample_rate;
  // A zero cutoff makes retune's threshold zero, so a nonzero hz gets installed. The rate must
  // already be set, as the tangent divides by it.
  cutoff = 0.0f;
  retune(hz);
  if (cutoff != hz) {  // the first tuning always installs
    cutoff = hz;
    const float g = std::tan(std::numbers::pi_v<float> * hz / rate);
    H = 1.0f / (1.0f + g);
    G = g * H;
  }
  set_resonance(resonance);
  set_drive_db(drive_db);
  const long len = std::lround(0.005 * static_cast<double>(sample_rate));
  // 240 samples at 48000 Hz; the minimum of 1 keeps the step below finite.
  crossfade_length = static_cast<std::uint32_t>(std::max(1L, len));
  crossfade_step = 1.0f / static_cast<float>(crossfade_length);
  crossfade_counter = 0;
  response = previous_response = known_response(response_code);
  clear();
}

void LadderFilter::install_cutoff(float hz) {
  cutoff = hz;
  // The tangent grows without bound towards half the sample rate, so hz must stay below that. 1000
  // Hz at 48000 gives g of about 0.0655 and G of about 0.0615.
  const float g = std::tan(std::numbers::pi_v<float> * hz / rate);
  H = 1.0f / (1.0f + g);
  G = g * H;
}

void LadderFilter::set_resonance(float resonance) { k = 4.2f * std::clamp(resonance, 0.0f, 1.0f); }

void LadderFilter::set_drive_db(float db) {
  drive = std::pow(10.0f, std::clamp(db, 0.0f, 24.0f) / 20.0f);
  // Takes back 0.6 of the drive in decibels: 24 dB of drive gets 14.4 dB of cut.
  makeup = 1.0f / std::pow(drive, 0.6f);
}

void LadderFilter::change_response(std::uint8_t response_code) {
  const std::uint8_t code = known_response(response_code);
  if (code == response) return;
  previous_response = response;
  response = code;
  crossfade_counter = crossfade_length;
}

void LadderFilter::clear() {
  for (int i = 0; i < 4; ++i) s[i] = z[i] = 0.0f;
}

namespace {

// Four stages of the zero-delay one-pole with gain G; writes the stage outputs.
inline void ladder4(float* state, float G, float in, float* y) {
  float a = in;
  for (int i = 0; i < 4; ++i) {
    // v is half of the state's change: adding it once gives the output and twice the next state.
    const float v = (a - state[i]) * G;
    y[i] = state[i] + v;
    state[i] = y[i] + v;
    a = y[i];
  }
  for (int i = 0; i < 4; ++i) state[i] = flush_tiny(state[i]);
}

inline float base_of(std::uint8_t r, float u, const float* y) {
  switch (r) {
    case 0: return y[1];
    case 2: return u - 2.0f * y[0] + y[1];
    case 3:
    // Binomial weights give the fourth power of (1 - low-pass). On a settled constant the terms
    // cancel: 1 - 4 + 6 - 4 + 1 = 0.
    case 4: return u - 4.0f * y[0] + 6.0f * y[1] - 4.0f * y[2] + y[3];
    default: return y[3];  // lp24, lp48
  }
}

inline float second_out(std::uint8_t r, float base, const float* zy) {
  if (r == 1) return zy[3];
  if (r == 4) return base - 4.0f * zy[0] + 6.0f * zy[1] - 4.0f * zy[2] + zy[3];
  return base;
}

inline float gain_of(std::uint8_t r, float k) { return is_lowpass(r) ? 1.0f + 0.5f * k : 1.0f; }

}  // namespace

float ladder_filter_tick(LadderFilter& f, float x) {
  const float G = f.G;
  // S is the part of the fourth stage's output that comes from the stored states alone; the input
  // adds G^4 times u. Dividing by 1 + k G^4 then solves the loop without a sample of delay. It
  // must be read before ladder4 updates the states.
  const float S = (G * G * G * f.s[0] + G * G * f.s[1] + G * f.s[2] + f.s[3]) * f.H;
  const float u = fast_tanh((x * f.drive - f.k * S) / (f.k * G * G * G * G + 1.0f));
  float y[4];
  ladder4(f.s, G, u, y);

  if (f.crossfade_counter == 0) {
    const std::uint8_t r = f.response;
    const float base = base_of(r, u, y);
    float out = base;
    if (is_48(r)) {
      float zy[4];
      ladder4(f.z, G, base, zy);
      out = second_out(r, base, zy);
    }
    return out * gain_of(r, f.k) * f.makeup;
  }

  // Taken before the decrement, so the first faded sample is about all old response and the last
  // of 240 is at q = 239/240.
  const float q = 1.0f - static_cast<float>(f.crossfade_counter) * f.crossfade_step;
  const float sm = (3.0f - 2.0f * q) * q * q;
  --f.crossfade_counter;
  const std::uint8_t ro = f.previous_response, rn = f.response;
  const float old_base = base_of(ro, u, y);
  const float new_base = base_of(rn, u, y);
  // Both responses share one second ladder, so it is fed the blend rather than run twice.
  const float B = old_base + (new_base - old_base) * sm;
  float out = B;
  if (is_48(ro) || is_48(rn)) {
    float zy[4];
    ladder4(f.z, G, B, zy);
    const float old_side = second_out(ro, B, zy);
    const float new_side = second_out(rn, B, zy);
    out = old_side + (new_side - old_side) * sm;
  }
  const float go = gain_of(ro, f.k), gn = gain_of(rn, f.k);
  out *= (go + (gn - go) * sm) * f.makeup;
  if (f.crossfade_counter == 0) {
    f.previous_response = f.response;
    // The second ladder now stops being stepped; zeroing it lets a later fade into 48 dB start
    // from rest.
    if (!is_48(f.response)) {
      for (float& v : f.z) v = 0.0f;
    }
  }
  return out;
}

}  // namespace velmora::synth
