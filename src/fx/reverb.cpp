/*
 * Turns interleaved stereo into reverb by running a delay network at a reduced rate and
 * interpolating its output back up. Each frame adds input to an accumulator; when tick_phase
 * passes 1, one network step consumes it and shifts a new value into a three-point output history.
 * The two tanks keep separate state and meet only through the feedback arrays, written at the end
 * of a step for the next one.
 */
#include "fx/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velmora::fx {
namespace {

constexpr std::size_t kGrid[25] = {371, 416, 557, 28,  316, 176, 432, 606, 313, 157, 567, 54, 40,
                                   467, 573, 31,  542, 147, 643, 59,  11,  518, 466, 465, 464};
constexpr double kPhi = 0.6180339887498949;
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Line index of stage s, position j.
int line_a(int s, int j) { return 5 * s + j; }
int line_b(int s, int j) { return 5 * j + 4 - s; }

struct Derived {
  double g, k, S, c;
};

}  // namespace

AlgoReverb::AlgoReverb(float rate) {
  for (Tank* t : {&a, &b}) {
    t->lines.reserve(25);
    for (std::size_t len : kGrid) t->lines.emplace_back(len);
  }
  reset(rate);
}

// Keeps regen and the line lengths, so it allocates nothing.
void AlgoReverb::reset(float rate) {
  for (Tank* t : {&a, &b}) {
    for (auto& l : t->lines) l.clear();
    t->feedback.fill(0);
    t->history.fill(0);
    t->sat.fill(0);
    t->ap_hist.fill(0);
  }
  a.phase = 0;
  b.phase = 0.7853981633974483;
  // The seeds must differ from zero, since xorshift never leaves zero.
  a.rng = 1000003;
  b.rng = 1000033;
  in_l.clear();
  in_r.clear();
  for (auto& s : shaper) s.fill(0);
  newest = middle = oldest = prev_in = acc = prev_acc = {0, 0};
  // Any positive step then passes 1, so the very first frame ticks.
  tick_phase = 1.0;
  sample_rate = rate;
}

void AlgoReverb::tick() {
  const double R = regen;
  // The five unscaled reflections below each multiply the norm by 5, 3125 in all. With regen from
  // 0 to 1, g runs from 0.00023 to 0.00028, for a linear loop gain of about 0.72 to 0.875.
  const double g = (1.0 - (1.0 - R) * (1.0 - R)) * 0.00005 + 0.00023;
  const double k = -0.0000001 * (1.0 - R) * (1.0 - R) * (1.0 - R);
  const double S = 39.552 + 24.448 * R * R;
  const double c = (1.618 - R) * 0.25;
  std::array<double, 5> out_m[2];
  double tick_out[2];
  Tank* tanks[2] = {&a, &b};
  ReverbLine* inputs[2] = {&in_l, &in_r};
  for (int ch = 0; ch < 2; ++ch) {
    Tank& t = *tanks[ch];
    auto L = [&](int s, int j) -> ReverbLine& { return t.lines[ch == 0 ? line_a(s, j) : line_b(s, j)]; };
    // At 48 kHz a constant input x accumulates 4x per tick, so u = (4x + 4x) / 8 = x.
    double u = (prev_acc[ch] + acc[ch]) * 0.125;
    prev_acc[ch] = acc[ch];
    double y = u * 0.00187;
    for (int i = 0; i < 3; ++i) {
      double& q = shaper[ch][i];
      double h = std::fabs(y * 0.5) + 0.5;
      double yi = q + h * std::sin(q - y);
      q = h * yi;
      y = yi;
    }
    double w = 16.0 * std::clamp(-y, -0.25, 0.25);
    double wd = inputs[ch]->push(w);
    double e = u - w + 2.0 * wd;
    std::array<double, 5> p;
    for (int j = 0; j < 5; ++j) p[j] = L(0, j).push(e + g * t.feedback[j]);
    const int ap_pos = ch == 0 ? 0 : 4;
    double modulated = 0;
    for (int s = 0; s < 4; ++s) {
      double sum = p[0] + p[1] + p[2] + p[3] + p[4];
      std::array<double, 5> m;
      for (int j = 0; j < 5; ++j) m[j] = 3.0 * p[j] - 2.0 * (sum - p[j]);
      for (int j = 0; j < 5; ++j) {
        ReverbLine& line = L(s + 1, j);
        if (s == 3 && j == ap_pos) {
          // The all-pass needs the delayed value before it can compute what to store, so it peeks
          // here and pushes afterwards.
          double z = line.next();
          double d = m[j] - kPhi * z;
          line.push(d);
          double ap = kPhi * d + z;
          // The increment stays below 2^32 * 5e-14, about 0.000215 radians, so one subtraction is
          // enough to wrap.
          t.phase += static_cast<double>(t.rng) * 0.00000000000005;
          if (t.phase > kTwoPi) t.phase -= kTwoPi;
          double sn = std::sin(t.phase) + 1.0;
          // Upper half: crossfade toward the previous tick's output; lower half: the same toward
          // the output of the tick before it, so the value passes through `ap` at sn = 1.
          if (sn >= 1.0) modulated = (sn - 1.0) * t.ap_hist[0] + (2.0 - sn) * ap;
          else modulated = (1.0 - sn) * t.ap_hist[1] + sn * ap;
          t.ap_hist[1] = t.ap_hist[0];
          t.ap_hist[0] = ap;
          p[j] = modulated;
        } else {
          p[j] = line.push(m[j]);
        }
      }
    }
    double sum = p[0] + p[1] + p[2] + p[3] + p[4];
    tick_out[ch] = 0.0016 * sum;
    for (int j = 0; j < 5; ++j) {
      double m = 3.0 * p[j] - 2.0 * (sum - p[j]);
      double tt;
      if (std::fabs(m) < 2000.0) {
        m = m + 2.0 * m * m * t.sat[j];
        tt = (m - std::sin(m)) * k + t.sat[j];
      } else {
        tt = t.sat[j];
      }
      // For small values this keeps S / 64 of the state per tick: 0.618 at regen 0, all of it at
      // regen 1.
      t.sat[j] = S * std::sin(tt * 0.015625);
      out_m[ch][j] = m;
    }
  }
  // Feedback crosses over to the other tank and is used at the next tick.
  for (int ch = 0; ch < 2; ++ch) {
    Tank& src = *tanks[ch];
    Tank& dst = *tanks[1 - ch];
    for (int j = 0; j < 5; ++j) {
      dst.feedback[j] = c * src.history[j] + (1.0 - c) * out_m[ch][j];
      src.history[j] = out_m[ch][j];
    }
  }
  for (int ch = 0; ch < 2; ++ch) {
    oldest[ch] = middle[ch];
    middle[ch] = newest[ch];
    newest[ch] = tick_out[ch];
  }
}

void AlgoReverb::process(float* block, std::size_t n) {
  double r = 44100.0 / static_cast<double>(sample_rate);
  // The step is 1 at 48 kHz, 0.5 at 96 kHz and 0.25 at 192 kHz. As the phase must exceed 1, ticks
  // come every 2, 3 and 5 frames.
  double step = r < 0.0005 ? 0.0005 : r > 1.0 ? 1.0 : 1.0 / std::trunc(static_cast<double>(sample_rate) / 44100.0);
  std::size_t frames = n / 2;
  for (std::size_t f = 0; f < frames; ++f) {
    double x[2] = {block[2 * f], block[2 * f + 1]};
    tick_phase += step;
    for (int ch = 0; ch < 2; ++ch) {
      acc[ch] += (prev_in[ch] + x[ch]) * step;
      prev_in[ch] = x[ch];
    }
    if (tick_phase > 1.0) {
      tick_phase = 0.0;
      tick();
      acc = {0, 0};
    }
    double t = tick_phase;
    for (int ch = 0; ch < 2; ++ch) {
      double N = newest[ch], M = middle[ch], O = oldest[ch];
      // Quadratic blend that stays continuous across a tick: t = 1 gives (N + M) / 8, and after
      // the shift t = 0 gives the same sum as (M + O) / 8.
      double y = 0.125 * (t * ((1 - t) * M + t * N) + (1 - t) * ((1 - t) * O + t * M) + M);
      block[2 * f + ch] = static_cast<float>(std::clamp(y, -1.0, 1.0));
    }
    for (Tank* tk : {&a, &b}) {
      std::uint32_t s = tk->rng;
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      tk->rng = s;
    }
  }
}

}  // namespace velmora::fx
