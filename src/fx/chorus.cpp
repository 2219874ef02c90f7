/*
 * Gathers the input between ticks, sends it through the modulated delay lines once per tick, and
 * draws a smooth curve through the last three tick results to get back to the full rate. process
 * runs this loop in place on interleaved stereo, reading the parameters once per block and fading
 * step, level and wet weight from the previous block's values. tick does the delay work through
 * read and write, and its feedback is used one tick later. All state lives in the object, and
 * reset returns it to silence.
 */
#include "fx/chorus.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fx/vmath.hpp"

namespace velmora::fx {
namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kStep20 = 0.3490658503988659;
constexpr int kLeft[3][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
constexpr int kLeftSine[3][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}};
constexpr int kRight[3][3] = {{11, 14, 17}, {10, 13, 16}, {9, 12, 15}};
constexpr int kRightSine[3][3] = {{2, 5, 8}, {1, 4, 7}, {0, 3, 6}};

// cos(k x step) and sin(k x step) for the nine phase offsets of the modulation.
struct StepTable {
  double c[9], s[9];
};
const StepTable& step_table() {
  static const StepTable t = [] {
    StepTable v{};
    for (int k = 0; k < 9; ++k) {
      v.c[k] = std::cos(k * kStep20);
      v.s[k] = std::sin(k * kStep20);
    }
    return v;
  }();
  return t;
}
// Built before the first block, never on the audio thread.
[[maybe_unused]] const StepTable& step_table_ready = step_table();

// Limits peaks near 0.99 with a memory of the previous output z; the flags tell whether that
// output was limited. From rest, an input held at 2 gives 0.79, then 0.955, then 0.981, settling
// near 0.986 instead of jumping to a flat top.
double clip_stage(double x, double& z, bool& hi, bool& lo) {
  if (hi) z = x < z ? 0.2 * x + 0.79 : 0.79 * z + 0.2;
  hi = false;
  if (x > 0.99) {
    hi = true;
    x = 0.2 * z + 0.79;
  }
  if (lo) z = z < x ? 0.2 * x - 0.79 : 0.79 * z - 0.2;
  lo = false;
  if (x < -0.99) {
    lo = true;
    x = 0.2 * z - 0.79;
  }
  z = x;
  return x;
}
}  // namespace

// The lines start zeroed by their allocation; only the state is set here.
Chorus::Chorus(float rate) : cells(kLines * kCells) { reset_state(rate); }

void Chorus::reset(float rate) {
  std::fill(cells.begin(), cells.end(), 0.0);
  reset_state(rate);
}

void Chorus::reset_state(float rate) {
  pos.fill(1);
  fb_in.fill(0);
  smooth_l = smooth_r = 0;
  newest = middle = oldest = prev_in = acc = prev_acc = prev_y = {0, 0};
  // Starting at 1 makes the first step pass the threshold, so the first frame after a reset
  // already runs a tick.
  tick_phase = 1.0;
  osc_phase = 0;
  speed_factor = 0.4294967295;
  smoothed_depth = 0;
  prev_step = cur_step = 0.5;
  prev_level = 1.0;
  cur_level = output;
  prev_wet = 1.0;
  cur_wet = 1.0 - (1.0 - dry_wet) * (1.0 - dry_wet);
  clip_z = {0, 0};
  clip_flags.fill(false);
  line_len = 8192;
  sample_rate = rate;
}

void Chorus::restart_crossfades() {
  prev_level = cur_level;
  cur_level = output;
  prev_wet = cur_wet;
  cur_wet = 1.0 - (1.0 - dry_wet) * (1.0 - dry_wet);
}

void chorus_sines(double phase, double (&out)[9]) {
  // sin(phase + k step) by the angle sum: one sine and one cosine instead of nine sines.
  const StepTable& t = step_table();
  double sp, cp;
  vmath::sincos_moderate(phase, sp, cp);
  out[0] = sp;
  for (int k = 1; k < 9; ++k) out[k] = sp * t.c[k] + cp * t.s[k];
}

// Positions run from 0 to line_len inclusive, so a line holds line_len + 1 cells. After the
// advance pos points at the oldest cell, which read relies on. If the line has just shortened
// below pos, the next write wraps it to 0.
[[gnu::always_inline]] inline void Chorus::write(int i, double v) {
  cell(i, static_cast<std::size_t>(pos[i])) = v;
  if (++pos[i] > line_len) pos[i] = 0;
}

[[gnu::always_inline]] inline double Chorus::read(int i, double s) const {
  const double* c = cells.data() + i;  // cell j of this line is c[j * kLines]
  double L = line_len;
  // The offset counts forward from the oldest cell, so a larger one means a shorter delay. The
  // sine s spans -1 to 1, giving 0 to 2 x smoothed_depth x L; at full depth smoothed_depth settles
  // at 0.5 and the sweep covers the whole line.
  double o = (s + 1.0) * smoothed_depth * L;
  double p = static_cast<double>(pos[i]) + o;
  if (o >= 0.0 && p < 1073741824.0) {
    // The usual case in integers: for non-negative values floor is truncation, and whole numbers
    // below 2^30 wrap and compare exactly as the doubles below do.
    const auto fl = static_cast<std::int64_t>(p);
    const double frac = o - static_cast<double>(static_cast<std::int64_t>(o));
    const std::int64_t len = line_len;
    auto wrap = [len](std::int64_t v) {
      // With len 256, pos 200 and an offset of 60.25, p is 260.25: cells 260 and 261 wrap to 3 and
      // 4, weighted 0.75 and 0.25.
      if (v > len) v -= len + 1;
      if (v < 0) return std::size_t{0};
      if (v > static_cast<std::int64_t>(kCells - 1)) return kCells - 1;
      return static_cast<std::size_t>(v);
    };
    const std::size_t i0 = wrap(fl), i1 = wrap(fl + 1);
    return c[i0 * kLines] * (1.0 - frac) + c[i1 * kLines] * frac;
  }
  // Negative, huge and NaN offsets end up here, where casting first would be undefined. The
  // negated test in wrap sends NaN to cell 0.
  double fl = std::floor(p);
  double frac = o - std::floor(o);
  auto wrap = [&](double v) {
    if (v > L) v -= L + 1.0;
    if (!(v >= 0.0)) return std::size_t{0};
    if (v > static_cast<double>(kCells - 1)) return kCells - 1;
    return static_cast<std::size_t>(v);
  };
  std::size_t i0 = wrap(fl), i1 = wrap(fl + 1.0);
  return c[i0 * kLines] * (1.0 - frac) + c[i1 * kLines] * frac;
}

void Chorus::tick(const TickConstants& k) {
  double cin[2];
  for (int ch = 0; ch < 2; ++ch) {
    double e = (prev_acc[ch] + acc[ch]) * 0.25;
    prev_acc[ch] = acc[ch];
    cin[ch] = e > kPi / 2 ? 1.0 : vmath::sin_moderate(std::max(e, -kPi / 2));
  }
  osc_phase += k.phase_step * speed_factor;
  if (osc_phase > 2 * kPi) {
    osc_phase -= 2 * kPi;
    double r = 0.99 * rando * rando * rando;
    // A new factor is taken once per turn of the oscillator, between 1 at rando 0 and 0.505 at
    // rando 1.
    speed_factor = r * 0.5 + (1.0 - r);
  }
  // The leak of 0.99 multiplies a steady target by 100, so depth 0.6 settles at 100 x 0.0018 =
  // 0.18.
  smoothed_depth = k.depth_target + smoothed_depth * 0.99;
  const std::int32_t target = k.length_target;
  if (line_len < target) ++line_len;
  else if (line_len > target) --line_len;
  double s[9];
  chorus_sines(osc_phase, s);

  auto fb = [&](int idx) { return std::clamp(fb_in[idx] * regen * 0.0625, -kPi, kPi); };
  write(0, fb(0) + cin[0]);
  write(1, fb(1) + cin[0]);
  write(2, fb(2) + cin[0]);
  write(11, fb(3) + cin[1]);
  write(14, fb(4) + cin[1]);
  write(17, fb(5) + cin[1]);

  double v[18];  // every line's value is read below before it is used
  auto run_chain = [&](const int (&lines)[3][3], const int (&sines)[3][3]) {
    for (int st = 0; st < 3; ++st) {
      double vals[3];
      for (int j = 0; j < 3; ++j) vals[j] = v[lines[st][j]] = read(lines[st][j], s[sines[st][j]]);
      if (st < 2) {
        for (int j = 0; j < 3; ++j) {
          // Own value minus twice the other two is an orthogonal matrix times 3, so each pass
          // raises the level threefold. The later factors 1/32 and 0.0625 bring it down again.
          double others = vals[(j + 1) % 3] + vals[(j + 2) % 3];
          write(lines[st + 1][j], vals[j] - 2.0 * others);
        }
      }
    }
  };
  run_chain(kLeft, kLeftSine);
  run_chain(kRight, kRightSine);

  double qL = v[6] - 2.0 * (v[0] + v[3]);
  double qR = v[17] - 2.0 * (v[16] + v[15]);
  fb_in[1] = fb_in[2] = qR;
  fb_in[4] = fb_in[5] = qL;
  smooth_r = (std::fabs(smooth_r) + 3.0 * qR) / 4.0;
  smooth_l = (std::fabs(smooth_l) + 3.0 * qL) / 4.0;
  fb_in[0] = smooth_r;
  fb_in[3] = smooth_l;

  double o[2] = {std::clamp((v[6] + v[7] + v[8]) / 32.0, -4.0, 4.0), std::clamp((v[9] + v[12] + v[15]) / 32.0, -4.0, 4.0)};
  for (int ch = 0; ch < 2; ++ch) {
    double x = clip_stage(o[ch], clip_z[ch], clip_flags[2 * ch], clip_flags[2 * ch + 1]);
    x = std::asin(std::clamp(0.7 * x, -1.0, 1.0));
    oldest[ch] = middle[ch];
    middle[ch] = newest[ch];
    newest[ch] = x;
  }
}

void Chorus::process(float* block, std::size_t n) {
  const double os = static_cast<double>(sample_rate) / 44100.0;
  prev_step = cur_step;
  double k;
  double x;
  const bool low = 2.0 * derez <= 1.0;
  if (low) {
    x = std::clamp(2.0 * derez / os, 0.0005, 1.0);
    double i = std::trunc(1.0 / x);
    k = i / (i + 1.0);
  } else {
    x = std::clamp((2.0 - 2.0 * derez) / os, 0.0005, 1.0);
    double q = x / (2.0 / std::pow(os, 0.5 - 0.0375 * (os - 1.0))) * 0.5;
    k = 1.0 - std::pow(q, 1.0 / q);
  }
  cur_step = x;
  restart_crossfades();
  // The length runs from 256 cells at buffer 0 to 32766 at buffer 1, which still fits in kCells. A
  // non-finite value falls back to 256 because converting it to an integer is undefined.
  const double tgt = buffer * buffer * buffer * 32510.0;
  const TickConstants tk{std::pow(speed, 5) * 0.1, depth * depth * 0.005,
                         (std::isfinite(tgt) ? static_cast<std::int32_t>(std::trunc(tgt)) : 0) + 256};
  const std::size_t N = n / 2;
  for (std::size_t f = 0; f < N; ++f) {
    // This falls to 0 on the last frame, so a block ends exactly on the new settings and the next
    // one can start from them.
    double a = static_cast<double>(N - 1 - f) / static_cast<double>(std::max<std::size_t>(N, 1));
    double step = prev_step * a + cur_step * (1.0 - a);
    double level = prev_level * a + cur_level * (1.0 - a);
    double w = prev_wet * a + cur_wet * (1.0 - a);
    double in[2] = {block[2 * f], block[2 * f + 1]};
    tick_phase += step;
    for (int ch = 0; ch < 2; ++ch) {
      acc[ch] += (prev_in[ch] + in[ch]) * step;
      prev_in[ch] = in[ch];
    }
    if (tick_phase > 1.0) {
      // In the low half the surplus is dropped, so ticks fall a whole number of frames apart:
      // derez 0.5 at 48 kHz steps by 0.919 and ticks every second frame. The high half carries the
      // surplus over and keeps the average rate.
      tick_phase = low ? 0.0 : tick_phase - 1.0;
      tick(tk);
      acc = {0, 0};
    }
    double u = tick_phase * k, v = 1.0 - u;
    for (int ch = 0; ch < 2; ++ch) {
      // At u = 1 the curve reaches newest + middle, and at u = 0 it starts from middle + oldest.
      // The shift in tick turns the first pair into the second, so the segments can join.
      double y = -0.25 * (u * (u * newest[ch] + v * middle[ch]) + v * (u * middle[ch] + v * oldest[ch]) + middle[ch]);
      double wet = (y + prev_y[ch]) * level * 1.4962356560944348;
      prev_y[ch] = y;
      double out = w == 1.0 ? wet : wet * w + in[ch] * (1.0 - w);
      block[2 * f + ch] = static_cast<float>(out);
    }
  }
}

}  // namespace velmora::fx
