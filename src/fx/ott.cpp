/*
 * Splits stereo into three bands, raises quiet and lowers loud passages in each, and sums them
 * through a soft clipper. Ott::process works in short runs: split_bands fills the band buffers,
 * OttBand::process_three scales them in place, and the mix overwrites the input block. Depths, mix
 * gains and crossover frequencies move through ramps or glides that process advances, while
 * thresholds, ratios and ranges are read afresh in each run. A new sample rate clears the signal
 * state and recomputes every coefficient. The three-band vector path has to match the single-band
 * scalar path operation for operation.
 */
#include "fx/ott.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "fx/kernels.hpp"

namespace velmora::fx {
namespace {
constexpr double kSqrt2 = 1.4142135623730951;

// Feedback factor of a one-pole smoother: the nearer to 1, the slower. 1 ms at 48 kHz gives
// exp(-1/48), about 0.979. The floor on the time avoids a division by zero.
float coeff(float rate, double seconds) {
  return static_cast<float>(std::exp(-1.0 / (static_cast<double>(rate) * std::max(seconds, 0.00001))));
}

// The crossover over a run of frames: both channels of a section as one vector of two doubles,
// the seven sections' states kept in registers for the run. Each lane does OttSection::tick's
// operations.
typedef double V2 __attribute__((vector_size(16)));
// Lane 0 is the left channel and lane 1 the right. tick must compute both outputs from the old ic1
// and ic2 before it updates them.
struct Section2 {
  V2 ic1, ic2, a1, a2, a3;
  void tick(V2 x, V2& lp, V2& bp) {
    const V2 d = x - ic2;
    bp = a1 * ic1 + a2 * d;
    lp = ic2 + a2 * ic1 + a3 * d;
    ic1 = 2.0 * bp - ic1;
    ic2 = 2.0 * lp - ic2;
  }
};
// These derive the high-pass and all-pass outputs from one tick, so x must be the same input that
// tick was given.
inline V2 hp_of(V2 x, V2 lp, V2 bp) { return x - kSqrt2 * bp - lp; }
inline V2 ap_of(V2 x, V2 bp) { return x - 2.0 * kSqrt2 * bp; }

// Sections 0 to 2 work at the lower crossover and 3 to 6 at the upper one. Each band edge passes
// through two second-order sections in series. Coefficients are copied on entry and stay fixed for
// the run, so the caller must end a run wherever they change.
void split_bands(std::array<OttSection, 7>& s, const float* blk, std::size_t len, float* low, float* mid, float* high) {
  Section2 q[7];
  for (int k = 0; k < 7; ++k) {
    q[k] = {V2{s[k].ic1[0], s[k].ic1[1]}, V2{s[k].ic2[0], s[k].ic2[1]}, V2{s[k].a1, s[k].a1}, V2{s[k].a2, s[k].a2},
            V2{s[k].a3, s[k].a3}};
  }
  for (std::size_t i = 0; i < len; ++i) {
    const V2 x{blk[2 * i], blk[2 * i + 1]};
    V2 lp1, bp1, lp2, bp2, lp3, bp3, lp4, bp4, lp5, bp5, lp6, bp6, lp7, bp7;
    q[0].tick(x, lp1, bp1);
    // The first section serves both sides of the lower split: its low-pass feeds the low band and
    // its high-pass feeds the other two.
    const V2 hp1 = hp_of(x, lp1, bp1);
    q[1].tick(lp1, lp2, bp2);
    q[2].tick(hp1, lp3, bp3);
    const V2 hp3 = hp_of(hp1, lp3, bp3);
    q[3].tick(hp3, lp4, bp4);
    const V2 hp4 = hp_of(hp3, lp4, bp4);
    q[4].tick(lp4, lp5, bp5);
    q[5].tick(hp4, lp6, bp6);
    const V2 hp6 = hp_of(hp4, lp6, bp6);
    // The low band skips the upper split, so an all-pass at that frequency gives it the phase
    // shift the mid and high bands pick up there. Without it the bands would not sum flat around
    // the lower crossover.
    q[6].tick(lp2, lp7, bp7);
    const V2 ap7 = ap_of(lp2, bp7);
    for (int ch = 0; ch < 2; ++ch) {
      low[2 * i + ch] = static_cast<float>(ap7[ch]);
      mid[2 * i + ch] = static_cast<float>(lp5[ch]);
      high[2 * i + ch] = static_cast<float>(hp6[ch]);
    }
  }
  // Stores the filter states so that the next run continues without a break.
  for (int k = 0; k < 7; ++k) {
    s[k].ic1[0] = q[k].ic1[0], s[k].ic1[1] = q[k].ic1[1];
    s[k].ic2[0] = q[k].ic2[0], s[k].ic2[1] = q[k].ic2[1];
  }
}

// Leaves values up to 1 alone and bends larger ones towards a limit of 1.25, with slope 1 at the
// join so there is no corner. An input of 2 gives about 1.245.
float clip(float y) {
  float a = std::fabs(y);
  if (a <= 1.0f) return y;
  return std::copysign(1.25f - 0.25f * std::exp(-4.0f * (a - 1.0f)), y);
}
}  // namespace

// The state is updated last, since all outputs depend on its old values. The results are low-pass,
// band-pass, high-pass and all-pass, in that order; any change here belongs in Section2 too.
OttSection::Out OttSection::tick(int ch, double x) {
  double d = x - ic2[ch];
  double bp = a1 * ic1[ch] + a2 * d;
  double lp = ic2[ch] + a2 * ic1[ch] + a3 * d;
  ic1[ch] = 2.0 * bp - ic1[ch];
  ic2[ch] = 2.0 * lp - ic2[ch];
  return {lp, bp, x - kSqrt2 * bp - lp, x - 2.0 * kSqrt2 * bp};
}

// The attack and release times are read here and not while processing, so a change to them takes
// effect at the next call.
void OttBand::set_rate(float rate) {
  h = m = coeff(rate, attack_ms * 0.001);
  o = coeff(rate, release_ms * 0.001 * release_factor);
  l = coeff(rate, 0.0002);
  r = coeff(rate, 0.001);
  g = coeff(rate, 0.1);
  for (GainRamp* rp : {&input_gain, &output_gain, &comp_depth, &lift_depth, &depth}) {
    rp->length = ramp_length_for(rate);
    rp->rest();
  }
}

void OttBand::clear_signal() {
  H = E = K = J = lift_gain = 0;
  // G is a level in dB, so silence is -100; zero would mean full scale and would hold the detector
  // up until it decayed.
  G = -100;
  reduction_meter = lift_meter = 0;
}

void OttBand::process(float* buf, std::size_t samples) {
  std::size_t frames = samples / 2;
  // The work arrays in process_run hold kRun frames, so longer buffers are cut into runs.
  for (std::size_t f = 0; f < frames; f += kRun) process_run(buf + 2 * f, std::min(kRun, frames - f));
}

// One run of up to kRun frames. The detectors' recurrences run as short scalar passes with plain
// arithmetic; the logarithms and powers between them work on whole arrays (vector kernels). The
// transient test's comparisons of the envelope in dB are made on the powers themselves
// (log10 is increasing), so the envelope's own recurrence needs no logarithm.
void OttBand::process_run(float* buf, std::size_t frames) {
  const kernels::Ops& k = kernels::ops();
  float Ia[kRun], Ba[kRun], Ca[kRun], WWo[kRun], Pa[kRun], pa[kRun], Ga[kRun], Ha[kRun], Ka[kRun];
  float Xa[kRun], Ya[kRun];
  for (std::size_t f = 0; f < frames; ++f) {
    float I = depth.advance(), B = comp_depth.advance(), C = lift_depth.advance();
    float D = input_gain.advance(), F = output_gain.advance();
    // Depth blends each gain towards 1: at depth 0 both are 1, at depth 1 they apply in full.
    float W = 1 + (D - 1) * I, Wo = 1 + (F - 1) * I;
    float L = buf[2 * f], R = buf[2 * f + 1];
    // The louder channel sets the level for both, so both get the same gain and the stereo balance
    // holds.
    float pk = std::max(std::fabs(W * L), std::fabs(W * R));
    Ia[f] = I;
    Ba[f] = B;
    Ca[f] = C;
    WWo[f] = W * Wo;
    Pa[f] = pk > 1e-30f ? pk : 1e-30f;  // below 1e-30 (and zero) the level floors at -100 dB
    pa[f] = std::max((W * L) * (W * L), (W * R) * (W * R));
  }
  k.log10(Pa, Pa, frames);
  for (std::size_t f = 0; f < frames; ++f) Pa[f] = std::max(20.0f * Pa[f], -100.0f);
  for (std::size_t f = 0; f < frames; ++f) {
    const float P = Pa[f], p = pa[f];
    // The peak level in dB jumps up at once and falls back slowly through g.
    G = P > G ? P : P * (1 - g) + G * g;
    H = H * h + p * (1 - h);
    Ga[f] = G;
    Ha[f] = H;
  }
  // Xa: 1 where the transient test passes on the peak envelope against its slow follower J.
  if (transient) {
    for (std::size_t f = 0; f < frames; ++f) {
      // A faster average of the same power than H, used below to catch short peaks.
      K = K * l + pa[f] * (1 - l);
      Ka[f] = K;
    }
    // The level goes back from dB to amplitude because J averages amplitudes, not decibels.
    for (std::size_t f = 0; f < frames; ++f) Xa[f] = Ga[f] / 20.0f;
    k.exp10(Xa, Xa, frames);
    for (std::size_t f = 0; f < frames; ++f) {
      J = J * m + Xa[f] * (1 - m);
      Xa[f] = J;
    }
    for (std::size_t f = 0; f < frames; ++f) Ya[f] = Xa[f] > 1e-30f ? Xa[f] : 1e-30f;
    k.log10(Ya, Ya, frames);
    for (std::size_t f = 0; f < frames; ++f) {
      const float Jd = Xa[f] > 0 ? 20.0f * Ya[f] : -100.0f;
      // Passes when the peak level is more than 10 dB above its slow average.
      Xa[f] = Ga[f] - Jd > 10.0f ? 1.0f : 0.0f;
    }
  }
  // The envelope in dB is 10 log10(max(E, 1e-10)) + 3.0103; "G > Ed + 0.5" holds while
  // max(E, 1e-10) < 10^((G - 3.5103) / 10), and "Ed - Hd > 6" while it exceeds
  // max(H, 1e-10) 10^0.6.
  float T1[kRun];
  if (transient) {
    for (std::size_t f = 0; f < frames; ++f) T1[f] = (Ga[f] - 3.5103f) / 10.0f;
    k.exp10(T1, T1, frames);
  }
  // This is the power that reads as exactly lift_range once it is converted to dB below. Holding E
  // at it while the peak level is at or below -70 dB makes the distance to lift_range zero, so
  // near silence asks for no lift.
  const float fl = std::pow(10.0f, (lift_range - 3.0103f) / 20.0f), floor_power = fl * fl;
  float Ea[kRun];
  for (std::size_t f = 0; f < frames; ++f) {
    const float Hf = Ha[f];
    float a = Hf;
    if (transient) {
      const float Em = std::max(E, 1e-10f);
      const bool hold = Em < T1[f] && Em > std::max(Hf, 1e-10f) * 3.9810717f;
      // On a transient the envelope follows the larger of the slow power and half the fast one, so
      // it reacts before H has caught up.
      if (Xa[f] != 0.0f || hold) a = std::max(Hf, 0.5f * Ka[f]);
    }
    // Rises at once and falls back with the release factor.
    E = E < a ? a : a * (1 - o) + E * o;
    if (Ga[f] <= -70.0f) E = std::max(E, floor_power);
    Ea[f] = std::max(E, 1e-10f);
  }
  k.log10(Ea, Ea, frames);
  // Turns a ratio into the share of the distance that is corrected: 1 gives 0, 100 gives 0.99, and
  // an infinite ratio gives 1.
  const float u = std::isfinite(lift_ratio) ? 1.0f - 1.0f / std::max(lift_ratio, 1.0f) : 1.0f;
  const float q = std::isfinite(comp_ratio) ? 1.0f - 1.0f / std::max(comp_ratio, 1.0f) : 1.0f;
  float M = 0, down = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float Gf = Ga[f], I = Ia[f];
    const float N = 10.0f * Ea[f] + 3.0103f;
    // Fades the lift out as the peak level drops from -60 to -70 dB, so noise is not raised; -65
    // gives 0.5.
    float w = std::clamp((Gf + 70.0f) / 10.0f, 0.0f, 1.0f);
    // The smaller of two distances wins, one from the peak level less 18 dB and one from the
    // envelope. With lift_range -40.8, G at -50 and N at -55 they are 27.2 and 14.2, so 14.2 is
    // used before scaling.
    float up = std::min(std::max(0.0f, lift_range - (Gf - 18.0f)) * u * w, std::max(0.0f, lift_range - N) * u * w);
    // Lift grows at once but falls back smoothly through r.
    lift_gain = up >= lift_gain ? up : up * (1 - r) + lift_gain * r;
    M = std::min(lift_gain * Ca[f] * I, 36.0f);
    // With a threshold of -30.3 dB, a ratio of 100 and full depth, an envelope at -20.3 dB gives a
    // cut of 9.9 dB. The cut is capped at 40 dB and the lift at 36.
    down = std::min(std::max(0.0f, N - comp_threshold) * q * Ba[f] * I, 40.0f);
    // Ga changes meaning here, from the peak level to the exponent of the gain, so the level has
    // to be read first.
    Ga[f] = (M - down) / 20.0f;
  }
  k.exp10(Ga, Ga, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float gain = WWo[f] * Ga[f];
    buf[2 * f] *= gain;
    buf[2 * f + 1] *= gain;
  }
  // The meters show the last frame of the run; an empty run leaves them as they were.
  if (frames > 0) {
    reduction_meter = -down;
    lift_meter = M;
  }
}

void OttBand::process_three(std::array<OttBand, 3>& bands, float* const (&bufs)[3], std::size_t samples) {
  // The vector path takes one transient setting for all lanes, so bands that differ go one at a
  // time.
  if (bands[0].transient != bands[1].transient || bands[0].transient != bands[2].transient) {
    for (int b = 0; b < 3; ++b) bands[b].process(bufs[b], samples);
    return;
  }
  const std::size_t frames = samples / 2;
  for (std::size_t f = 0; f < frames; f += kRun) {
    float* const run[3] = {bufs[0] + 2 * f, bufs[1] + 2 * f, bufs[2] + 2 * f};
    process_run_three(bands, run, std::min(kRun, frames - f));
  }
}

// process_run for three bands at once: the bands sit in the lanes of four-float vectors (the
// fourth lane repeats band 0 and is discarded), so each detector recurrence is one vector
// recurrence. Every lane does exactly the float operations of process_run, in the same order, and
// the selects are written to give what std::min, std::max and std::clamp give, NaN included.
namespace {
typedef float V4 __attribute__((vector_size(16)));
// Holds the result of comparing two V4 values: all bits set in lanes where the test is true, zero
// elsewhere.
typedef std::int32_t M4 __attribute__((vector_size(16)));

inline V4 splat(float v) { return V4{v, v, v, v}; }
inline V4 sel(M4 m, V4 a, V4 b) { return m ? a : b; }
// The operand order matters for NaN: a failed comparison returns a, so a NaN in b is dropped and
// one in a is kept.
inline V4 vmax(V4 a, V4 b) { return sel(a < b, b, a); }  // std::max(a, b)
inline V4 vmin(V4 a, V4 b) { return sel(b < a, b, a); }  // std::min(a, b)
}  // namespace

// The arrays are indexed by frame, then band, so one frame loads as one vector and the kernels see
// a flat run of floats. WWo is by band first because only scalar loops use it.
void OttBand::process_run_three(std::array<OttBand, 3>& bd, float* const (&bufs)[3], std::size_t frames) {
  const kernels::Ops& k = kernels::ops();
  const bool transient = bd[0].transient;
  alignas(16) float Ia[kRun][4], Ba[kRun][4], Ca[kRun][4], Pa[kRun][4], pa[kRun][4], Ga[kRun][4], Ha[kRun][4];
  alignas(16) float Ka[kRun][4], Xa[kRun][4], Ya[kRun][4], T1[kRun][4], Ea[kRun][4];
  float WWo[3][kRun];
  auto lanes = [](const float (&a)[4]) { V4 v; std::memcpy(&v, a, sizeof v); return v; };
  auto store = [](float (&a)[4], V4 v) { std::memcpy(a, &v, sizeof v); };
  auto per_band = [&](auto&& get) { return V4{get(bd[0]), get(bd[1]), get(bd[2]), get(bd[0])}; };
  // The ramps belong to the bands and advance one frame at a time, so this part stays scalar.
  for (int b = 0; b < 3; ++b) {
    OttBand& B = bd[b];
    const float* buf = bufs[b];
    for (std::size_t f = 0; f < frames; ++f) {
      float I = B.depth.advance(), Bc = B.comp_depth.advance(), C = B.lift_depth.advance();
      float D = B.input_gain.advance(), F = B.output_gain.advance();
      float W = 1 + (D - 1) * I, Wo = 1 + (F - 1) * I;
      float L = buf[2 * f], R = buf[2 * f + 1];
      float pk = std::max(std::fabs(W * L), std::fabs(W * R));
      Ia[f][b] = I;
      Ba[f][b] = Bc;
      Ca[f][b] = C;
      WWo[b][f] = W * Wo;
      Pa[f][b] = pk > 1e-30f ? pk : 1e-30f;
      pa[f][b] = std::max((W * L) * (W * L), (W * R) * (W * R));
    }
  }
  // The kernels read all four lanes, so the spare one must hold defined values.
  for (std::size_t f = 0; f < frames; ++f) {
    Ia[f][3] = Ia[f][0], Ba[f][3] = Ba[f][0], Ca[f][3] = Ca[f][0], Pa[f][3] = Pa[f][0], pa[f][3] = pa[f][0];
  }
  const std::size_t n4 = 4 * frames;
  k.log10(&Pa[0][0], &Pa[0][0], n4);
  {
    V4 G = per_band([](const OttBand& B) { return B.G; });
    V4 H = per_band([](const OttBand& B) { return B.H; });
    V4 K = per_band([](const OttBand& B) { return B.K; });
    const V4 g = per_band([](const OttBand& B) { return B.g; }), h = per_band([](const OttBand& B) { return B.h; });
    const V4 l = per_band([](const OttBand& B) { return B.l; });
    const V4 g1 = 1 - g, h1 = 1 - h, l1 = 1 - l;
    for (std::size_t f = 0; f < frames; ++f) {
      const V4 P = vmax(20.0f * lanes(Pa[f]), splat(-100.0f)), p = lanes(pa[f]);
      G = sel(P > G, P, P * g1 + G * g);
      H = H * h + p * h1;
      store(Ga[f], G);
      store(Ha[f], H);
      if (transient) {
        K = K * l + p * l1;
        store(Ka[f], K);
      }
    }
    // Detector state returns to the three bands here; the spare lane is dropped.
    for (int b = 0; b < 3; ++b) bd[b].G = G[b], bd[b].H = H[b], bd[b].K = K[b];
  }
  if (transient) {
    for (std::size_t f = 0; f < frames; ++f) store(Xa[f], lanes(Ga[f]) / 20.0f);
    k.exp10(&Xa[0][0], &Xa[0][0], n4);
    V4 J = per_band([](const OttBand& B) { return B.J; });
    const V4 m = per_band([](const OttBand& B) { return B.m; }), m1 = 1 - m;
    for (std::size_t f = 0; f < frames; ++f) {
      J = J * m + lanes(Xa[f]) * m1;
      store(Xa[f], J);
    }
    for (int b = 0; b < 3; ++b) bd[b].J = J[b];
    for (std::size_t f = 0; f < frames; ++f) {
      const V4 x = lanes(Xa[f]);
      store(Ya[f], sel(x > 1e-30f, x, splat(1e-30f)));
    }
    k.log10(&Ya[0][0], &Ya[0][0], n4);
    for (std::size_t f = 0; f < frames; ++f) {
      const V4 Jd = sel(lanes(Xa[f]) > 0.0f, 20.0f * lanes(Ya[f]), splat(-100.0f));
      store(Xa[f], sel(lanes(Ga[f]) - Jd > 10.0f, splat(1.0f), splat(0.0f)));
      // Ga still holds the peak level at this point; the gain stage overwrites it later.
      store(T1[f], (lanes(Ga[f]) - 3.5103f) / 10.0f);
    }
    k.exp10(&T1[0][0], &T1[0][0], n4);
  }
  {
    V4 E = per_band([](const OttBand& B) { return B.E; });
    const V4 o = per_band([](const OttBand& B) { return B.o; }), o1 = 1 - o;
    const V4 floor_power = per_band([](const OttBand& B) {
      const float fl = std::pow(10.0f, (B.lift_range - 3.0103f) / 20.0f);
      return fl * fl;
    });
    const V4 tiny = splat(1e-10f);
    for (std::size_t f = 0; f < frames; ++f) {
      const V4 Hf = lanes(Ha[f]);
      V4 a = Hf;
      if (transient) {
        const V4 Em = vmax(E, tiny);
        // Lane masks need the bitwise operator, so both tests are evaluated for every lane.
        const M4 hold = (Em < lanes(T1[f])) & (Em > vmax(Hf, tiny) * 3.9810717f);
        a = sel((lanes(Xa[f]) != 0.0f) | hold, vmax(Hf, 0.5f * lanes(Ka[f])), Hf);
      }
      E = sel(E < a, a, a * o1 + E * o);
      E = sel(lanes(Ga[f]) <= -70.0f, vmax(E, floor_power), E);
      store(Ea[f], vmax(E, tiny));
    }
    for (int b = 0; b < 3; ++b) bd[b].E = E[b];
  }
  k.log10(&Ea[0][0], &Ea[0][0], n4);
  {
    const V4 u = per_band([](const OttBand& B) {
      return std::isfinite(B.lift_ratio) ? 1.0f - 1.0f / std::max(B.lift_ratio, 1.0f) : 1.0f;
    });
    const V4 q = per_band([](const OttBand& B) {
      return std::isfinite(B.comp_ratio) ? 1.0f - 1.0f / std::max(B.comp_ratio, 1.0f) : 1.0f;
    });
    const V4 r = per_band([](const OttBand& B) { return B.r; }), r1 = 1 - r;
    const V4 range = per_band([](const OttBand& B) { return B.lift_range; });
    const V4 thr = per_band([](const OttBand& B) { return B.comp_threshold; });
    V4 lift = per_band([](const OttBand& B) { return B.lift_gain; });
    V4 M = splat(0.0f), down = splat(0.0f);
    const V4 zero = splat(0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
      const V4 Gf = lanes(Ga[f]), I = lanes(Ia[f]);
      const V4 N = 10.0f * lanes(Ea[f]) + 3.0103f;
      V4 w = (Gf + 70.0f) / 10.0f;
      w = sel(w < 0.0f, zero, sel(1.0f < w, splat(1.0f), w));  // std::clamp(w, 0, 1)
      const V4 up = vmin(vmax(zero, range - (Gf - 18.0f)) * u * w, vmax(zero, range - N) * u * w);
      lift = sel(up >= lift, up, up * r1 + lift * r);
      M = vmin(lift * lanes(Ca[f]) * I, splat(36.0f));
      down = vmin(vmax(zero, N - thr) * q * lanes(Ba[f]) * I, splat(40.0f));
      store(Ga[f], (M - down) / 20.0f);
    }
    k.exp10(&Ga[0][0], &Ga[0][0], n4);
    for (int b = 0; b < 3; ++b) {
      OttBand& B = bd[b];
      B.lift_gain = lift[b];
      float* buf = bufs[b];
      for (std::size_t f = 0; f < frames; ++f) {
        const float gain = WWo[b][f] * Ga[f][b];
        buf[2 * f] *= gain;
        buf[2 * f + 1] *= gain;
      }
      if (frames > 0) {
        B.reduction_meter = -down[b];
        B.lift_meter = M[b];
      }
    }
  }
}

// Bands 0, 1 and 2 are low, mid and high. Times and ramps are set before set_sample_rate, which
// derives coefficients and ramp lengths from them.
Ott::Ott(float rate, float band_output, bool transient) : sample_rate(rate) {
  bands[1].comp_threshold = -30.3f;
  bands[1].comp_ratio = 100;
  bands[1].lift_range = -41.8f;
  bands[2].release_ms = 15;
  bands[2].comp_threshold = -35.5f;
  bands[2].comp_ratio = 100;
  bands[0].comp_threshold = -33.8f;
  for (auto& b : bands) {
    b.output_gain = GainRamp(band_output);
    b.transient = transient;
  }
  bands[2].lift_range = -40.8f;
  // Starting both glides at their targets lets the first filter design use the default
  // frequencies.
  x1.current = x1.target = low_mid_freq;
  x2.current = x2.target = mid_high_freq;
  set_sample_rate(rate);
}

void Ott::clear_signal() {
  for (auto& sec : s) sec.clear();
  for (auto& b : bands) b.clear_signal();
}

// Any glide is finished first, because design_crossovers reads the current frequencies.
void Ott::set_sample_rate(float rate) {
  sample_rate = rate;
  clear_signal();
  for (auto& b : bands) b.set_rate(rate);
  for (GainRamp* rp : {&low_gain, &mid_gain, &high_gain}) {
    rp->length = ramp_length_for(rate);
    rp->rest();
  }
  for (OttGlide* gl : {&x1, &x2}) {
    gl->current = gl->target;
    gl->factor = 1;
    gl->steps = 0;
  }
  update_counter = 16;
  // Until process next runs, frequency changes jump instead of gliding.
  crossover_snap = true;
  design_crossovers();
}

void Ott::design_crossovers() {
  // An unusable rate leaves the existing coefficients in place.
  if (!(sample_rate > 0.0f) || !std::isfinite(sample_rate)) return;
  auto design = [&](double fc, std::size_t first, std::size_t last) {
    if (!std::isfinite(fc)) return;
    // The tangent grows without bound at half the sample rate, so the frequency is held at 0.45 of
    // it. At 48 kHz, 1000 Hz gives gg of about 0.0655 and a1 of about 0.912.
    double f = std::clamp(fc, 1.0, 0.45 * static_cast<double>(sample_rate));
    double gg = std::tan(std::numbers::pi * f / sample_rate);
    double a1 = 1.0 / (1.0 + gg * (gg + kSqrt2));
    double a2 = gg * a1, a3 = gg * a2;
    for (std::size_t i = first; i <= last; ++i) {
      s[i].a1 = a1;
      s[i].a2 = a2;
      s[i].a3 = a3;
    }
  };
  design(x1.current, 0, 2);
  design(x2.current, 3, 6);
}

void Ott::start_glides() {
  std::uint32_t n = 0;
  if (!crossover_snap) {
    // Counts the 16-frame steps in 100 ms: 48000 * 0.1 / 16 is 300.
    double v = std::round(static_cast<double>(sample_rate) * 0.1 * 0.0625);
    n = v < 1.0 ? 1 : static_cast<std::uint32_t>(v);
  }
  bool immediate = false;
  auto go = [&](OttGlide& gl, double target) {
    // An unchanged target leaves a running glide alone, so moving one frequency does not restart
    // the other.
    if (target == gl.target) return;
    gl.target = target;
    if (n > 0 && gl.current != target) {
      // Equal ratios per step make the glide even in pitch: doubling over 300 steps multiplies by
      // about 1.0023 each time. A glide interrupted midway starts from where it is.
      gl.factor = std::pow(target / gl.current, 1.0 / n);
      gl.steps = n;
    } else {
      gl.current = target;
      gl.factor = 1;
      gl.steps = 0;
      immediate = true;
    }
  };
  go(x1, low_mid_freq);
  go(x2, mid_high_freq);
  if (immediate || n == 0) design_crossovers();
}

void Ott::set_low_mid_freq(double v) {
  if (std::isnan(v)) return;
  low_mid_freq = std::clamp(v, 40.0, 2000.0);
  // Keeps the crossovers at least a factor of 1.2 apart by pushing the other one: raising this to
  // 2000 moves the upper one to 2400 if it was lower.
  if (mid_high_freq < 1.2 * low_mid_freq) mid_high_freq = std::clamp(1.2 * low_mid_freq, 500.0, 10000.0);
  start_glides();
}

void Ott::set_mid_high_freq(double v) {
  if (std::isnan(v)) return;
  mid_high_freq = std::clamp(v, 500.0, 10000.0);
  // The same rule from the other side: an upper crossover of 500 holds the lower one to about
  // 416.7.
  if (low_mid_freq > mid_high_freq / 1.2) low_mid_freq = std::clamp(mid_high_freq / 1.2, 40.0, 2000.0);
  start_glides();
}

void Ott::process(float* block, std::size_t n) {
  crossover_snap = false;
  std::size_t frames = n / 2;
  std::size_t f = 0;
  for (GainRamp* rp : {&low_gain, &mid_gain, &high_gain}) rp->snap = 0;
  for (auto& b : bands)
    for (GainRamp* rp : {&b.input_gain, &b.output_gain, &b.comp_depth, &b.lift_depth, &b.depth}) rp->snap = 0;
  while (f < frames) {
    bool gliding = x1.steps > 0 || x2.steps > 0;
    std::size_t len = std::min<std::size_t>(64, frames - f);
    // Ends the run at the next glide step, so coefficients change every 16 frames whatever the
    // block size. The counter carries over between calls.
    if (gliding) len = std::min<std::size_t>(len, update_counter);
    float* blk = block + 2 * f;
    split_bands(s, blk, len, low_buf.data(), mid_buf.data(), high_buf.data());
    float* const band_bufs[3] = {low_buf.data(), mid_buf.data(), high_buf.data()};
    OttBand::process_three(bands, band_bufs, 2 * len);
    for (std::size_t i = 0; i < len; ++i) {
      float lg = low_gain.advance(), mg = mid_gain.advance(), hg = high_gain.advance();
      for (int ch = 0; ch < 2; ++ch) {
        std::size_t k = 2 * i + ch;
        // Writing over the block is possible because split_bands has already read this whole run.
        blk[k] = clip(low_buf[k] * lg + mid_buf[k] * mg + high_buf[k] * hg);
      }
    }
    if (gliding) {
      update_counter -= static_cast<std::uint32_t>(len);
      if (update_counter == 0) {
        update_counter = 16;
        for (OttGlide* gl : {&x1, &x2}) {
          if (gl->steps == 0) continue;
          --gl->steps;
          // The last step takes the target itself, so rounding in the repeated products leaves no
          // error.
          gl->current = gl->steps == 0 ? gl->target : gl->current * gl->factor;
        }
        design_crossovers();
      }
    }
    f += len;
  }
  // An unpaired last float belongs to no frame, so it is only clipped.
  if (n % 2) block[n - 1] = clip(block[n - 1]);
}

void Ott::set_depth(float v) {
  // Clamping would let NaN through into the ramps, so the setters ignore it.
  if (std::isnan(v)) return;
  for (auto& b : bands) b.depth.retarget(std::clamp(v, 0.0f, 1.0f));
}
void Ott::set_comp_depth(float v) {
  if (std::isnan(v)) return;
  for (auto& b : bands) b.comp_depth.retarget(std::clamp(v, 0.0f, 1.0f));
}
void Ott::set_lift_depth(float v) {
  if (std::isnan(v)) return;
  for (auto& b : bands) b.lift_depth.retarget(std::clamp(v, 0.0f, 1.0f));
}
void Ott::set_mix_gain(int band, float db) {
  if (std::isnan(db)) return;
  float g = std::pow(10.0f, std::clamp(db, -24.0f, 24.0f) / 20.0f);
  // Any band number other than 0 or 1 selects the high band.
  GainRamp* rp = band == 0 ? &low_gain : band == 1 ? &mid_gain : &high_gain;
  rp->retarget(g);
}
void Ott::set_comp_threshold(float v) {
  if (std::isnan(v)) return;
  // One value goes to all three bands, replacing the separate thresholds from the constructor.
  for (auto& b : bands) b.comp_threshold = std::clamp(v, -80.0f, 0.0f);
}
void Ott::set_comp_ratio(float v) {
  if (std::isnan(v)) return;
  // Infinity is accepted and makes the band hold its envelope at the threshold when depth is full,
  // up to the 40 dB cap.
  for (auto& b : bands) b.comp_ratio = std::max(v, 1.0f);
}
void Ott::set_lift_range(float v) {
  if (std::isnan(v)) return;
  for (auto& b : bands) b.lift_range = std::clamp(v, -80.0f, 0.0f);
}
void Ott::set_lift_ratio(float v) {
  if (std::isnan(v)) return;
  for (auto& b : bands) b.lift_ratio = std::max(v, 1.0f);
}

}  // namespace velmora::fx
