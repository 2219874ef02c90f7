#include "synth/fx_units.hpp"

#include <algorithm>
#include <cmath>

#include "synth/smoothing.hpp"

namespace velmora::synth {
namespace {

std::size_t scaled_length(int base, int spread, float rate) {
  const float v = static_cast<float>(base + spread) * (rate / 44100.0f);
  if (!(v > 0.0f)) return 1;
  return std::max<std::size_t>(1, static_cast<std::size_t>(v));
}

}  // namespace

float freeverb_comb_feedback(std::size_t length, float rate, float seconds) {
  const float v = std::pow(10.0f, -3.0f * static_cast<float>(length) / (rate * seconds));
  return std::clamp(v, 0.0f, 0.98f);
}

Freeverb freeverb_new(float rate, int spread) {
  Freeverb r;
  r.sample_rate = rate;
  for (int base : kFreeverbCombLengths) {
    FreeverbComb c;
    c.buffer.assign(scaled_length(base, spread, rate), 0.0f);
    c.feedback = freeverb_comb_feedback(c.buffer.size(), rate, 2.0f);
    r.combs.push_back(std::move(c));
  }
  for (int base : kFreeverbAllPassLengths) {
    FreeverbAllPass a;
    a.buffer.assign(scaled_length(base, spread, rate), 0.0f);
    r.allpasses.push_back(std::move(a));
  }
  return r;
}

void Freeverb::set_decay(float seconds) {
  for (auto& c : combs) c.feedback = freeverb_comb_feedback(c.buffer.size(), sample_rate, seconds);
}

void Freeverb::clear() {
  for (auto& c : combs) {
    std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
    c.filter_store = 0.0f;
  }
  for (auto& a : allpasses) std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
}

float freeverb_tick(Freeverb& r, float x) {
  float sum = 0.0f;
  for (auto& c : r.combs) {
    const float out = c.buffer[c.position];
    c.filter_store = flush_tiny(c.filter_store * c.damp1 + out * c.damp2);
    c.buffer[c.position] = flush_tiny(x + c.filter_store * c.feedback);
    if (++c.position >= c.buffer.size()) c.position = 0;
    sum += out;
  }
  float y = sum / 8.0f;
  for (auto& a : r.allpasses) {
    const float b = a.buffer[a.position];
    a.buffer[a.position] = flush_tiny(y + b * a.feedback);
    if (++a.position >= a.buffer.size()) a.position = 0;
    y = b - y;
  }
  return y;
}

}  // namespace velmora::synth
