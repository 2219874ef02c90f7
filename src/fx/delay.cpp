/*
 * Runs a stereo echo on two looped tapes, where one moving position per tape serves both recording
 * and playback. On each tick, process reads the cells under the heads as feedback; tape_step then
 * filters the input, moves the head backwards, fills the cells it passes and plays the one it
 * lands on, last written a revolution ago. At high sample rates the frames between ticks get
 * interpolated values. Heads, filter states and the tick counter carry over from block to block
 * until a reset clears them.
 */
#include "fx/delay.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "fx/vmath.hpp"

namespace velmora::fx {
namespace {

// Transposed direct form II with b1 fixed at 0. The state is passed in, so both tapes can share
// one set of coefficients.
struct BandPass {
  double b0, b2, a1, a2;
  double tick(double x, double& s1, double& s2) const {
    double y = b0 * x + s1;
    s1 = s2 - a1 * y;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The cell under a head position: floor(pos) mod the tape length. Head positions are kept in
// [0, length), where floor is truncation and the remainder is the value itself; anything else
// takes the general route.
std::size_t cell_of(double pos) {
  if (pos >= 0.0 && pos < static_cast<double>(Delay::kTape)) return static_cast<std::size_t>(pos);
  return static_cast<std::size_t>(static_cast<std::int64_t>(std::floor(pos))) % Delay::kTape;
}

// One tape step; returns the played sample.
double tape_step(DelayTape& t, double x, double z, double h, double o, double w, const BandPass& rec,
                 const BandPass& play, bool advance_phase) {
  const double N = static_cast<double>(Delay::kTape);
  const std::size_t head = cell_of(t.pos);
  // The speed, in cells per tick, swings between o and o + 2w. As w is about 0.0045 times o, the
  // wobble stays under 1% at every echo time.
  double G = (vmath::sin_moderate(t.phase) + 1.0) * w + o;
  if (advance_phase) {
    // The input's energy drives the wobble, so silence holds the speed where it is.
    t.phase += 0.05 * x * x;
    if (t.phase > kTwoPi) t.phase -= kTwoPi;
  }
  double v = rec.tick(x + h * z, t.rec_s1, t.rec_s2);
  double np = t.pos - G;
  if (np < 0) np += N;
  // Handles what one added length can't, such as a tiny negative like -1e-20, which plus N rounds
  // to N itself and must become 0.
  if (!(np >= 0 && np < N)) np = std::fmod(std::fmod(np, N) + N, N);
  if (!(np >= 0 && np < N)) np = 0;  // non-finite speed: park the head
  double slope = G > 0 ? (v - t.last) / G : 0.0;
  const std::size_t lo = cell_of(np);
  // From 10.0 at speed 2.5 the head lands on 7.5, so count is 3: cells 10, 9 and 8 are written and
  // 7 is played. Adding the length first keeps the unsigned difference valid across the wrap: 1 to
  // 88199 gives 2.
  std::size_t count = head + Delay::kTape - lo;
  if (count >= Delay::kTape) count -= Delay::kTape;
  std::size_t cell = head;
  for (std::size_t i = 0; i < count; ++i) {
    t.cells[cell] = t.last + static_cast<double>(i) * slope;
    cell = cell == 0 ? Delay::kTape - 1 : cell - 1;
  }
  t.last = v;
  t.pos = np;
  return play.tick(t.cells[lo], t.play_s1, t.play_s2);
}

}  // namespace

// The tapes start zeroed by their allocation; only the state is set here.
Delay::Delay(float rate) {
  a.cells.resize(kTape);
  b.cells.resize(kTape);
  reset_state(rate);
}

void Delay::reset(float rate) {
  for (DelayTape* t : {&a, &b}) std::fill(t->cells.begin(), t->cells.end(), 0.0);
  reset_state(rate);
}

void Delay::reset_state(float rate) {
  sample_rate = rate;
  wet.length = ramp_length_for(rate);
  wet.retarget(dry_wet);
  wet.rest();
  for (DelayTape* t : {&a, &b}) {
    t->last = t->pos = t->phase = 0;
    t->rec_s1 = t->rec_s2 = t->play_s1 = t->play_s2 = 0;
    t->prev_out = 0;
    t->interp.fill(0);
    t->smooth.fill(0);
  }
  counter = 0;
  double c = std::floor(static_cast<double>(rate) / 44100.0);
  // The cap of 4 keeps N - 1 within the three smooth stages; rates below 44.1 kHz tick on every
  // frame.
  cycle_length = c >= 4 ? 4 : c >= 1 ? static_cast<std::uint64_t>(c) : 1;
}

void Delay::process(float* block, std::size_t n) {
  const double f = 0.36 * 0.36 * 0.36 * 0.4 + 0.0001;
  const double K = std::tan(std::numbers::pi * f);
  const double Q = 0.5 * 0.5 + 0.01;
  auto make = [&](double q) {
    double norm = 1.0 / (1.0 + K / q + K * K);
    BandPass bp{(K / q) * norm, 0, 2.0 * (K * K - 1.0) * norm, (1.0 - K / q + K * K) * norm};
    bp.b2 = -bp.b0;
    return bp;
  };
  const BandPass rec = make(Q), play = make(Q * 1.618033988749895);
  const double tm = time;
  // A larger time moves the head faster and shortens the echo: time 1 gives about 26 cells per
  // tick, a revolution of some 3,377 ticks.
  const double o = 25.0 * tm * tm * tm * tm + 1.0;
  double g = static_cast<double>(feedback) * feedback;
  if (!ping_pong) g = std::min(g, 0.9);
  const double w = (f * 0.09 + 0.025) * std::pow(0.7, 5) * o;
  wet.retarget(dry_wet);
  const std::size_t frames = n / 2;
  const std::uint64_t N = cycle_length;
  for (std::size_t fr = 0; fr < frames; ++fr) {
    double l = block[2 * fr], r = block[2 * fr + 1];
    double wl, wr;
    ++counter;
    if (counter >= N) {
      double yl, yr;
      if (ping_pong) {
        // The crossed feedback needs both heads on the same cell, so b follows a's position and
        // phase, and b's own step leaves the phase alone.
        b.pos = a.pos;
        b.phase = a.phase;
        std::size_t head = cell_of(a.pos);
        // Read both cells before stepping, because a's step overwrites the one under its head.
        double zb = b.cells[head], za = a.cells[head];
        yl = tape_step(a, l + r, zb, g, o, w, rec, play, true);
        yr = tape_step(b, 0.0, za, 0.92, o, w, rec, play, false);
      } else {
        std::size_t ha = cell_of(a.pos);
        std::size_t hb = cell_of(b.pos);
        yl = tape_step(a, l, a.cells[ha], g, o, w, rec, play, true);
        yr = tape_step(b, r, b.cells[hb], g, o, w, rec, play, true);
      }
      counter = 0;
      double outs[2];
      DelayTape* tapes[2] = {&a, &b};
      double ys[2] = {yl, yr};
      for (int c = 0; c < 2; ++c) {
        DelayTape& t = *tapes[c];
        if (N == 1) {
          outs[c] = ys[c];
        } else {
          // A tick plays the previous result and later frames climb towards the new one, which
          // costs N frames of delay. With N = 4, interp holds the points 1/4, 2/4 and 3/4 of the
          // way.
          outs[c] = t.prev_out;
          for (std::uint64_t k = 1; k < N; ++k)
            t.interp[k - 1] = t.prev_out + (ys[c] - t.prev_out) * static_cast<double>(k) / static_cast<double>(N);
        }
        t.prev_out = ys[c];
      }
      wl = outs[0];
      wr = outs[1];
    } else {
      wl = a.interp[counter - 1];
      wr = b.interp[counter - 1];
    }
    if (N >= 2) {
      double* vals[2] = {&wl, &wr};
      DelayTape* tapes[2] = {&a, &b};
      for (int c = 0; c < 2; ++c) {
        double y = *vals[c];
        for (std::uint64_t k = 0; k + 1 < N; ++k) {
          double z = tapes[c]->smooth[k];
          tapes[c]->smooth[k] = y;
          y = (y + z) / 2.0;
        }
        *vals[c] = y;
      }
    }
    float level = wet.advance();
    // Both weights are 1 at level 0.5; below that only wet falls, above it only dry. The default
    // 0.2 gives wet 0.4 and dry 1.
    double wg = std::clamp(2.0 * level, 0.0, 1.0), dg = std::clamp(2.0 - 2.0 * level, 0.0, 1.0);
    block[2 * fr] = static_cast<float>(wl * wg + l * dg);
    block[2 * fr + 1] = static_cast<float>(wr * wg + r * dg);
    wet.snap = 0;
  }
}

}  // namespace velmora::fx
