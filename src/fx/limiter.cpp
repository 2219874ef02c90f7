/*
 * Processes interleaved stereo audio in place with one of two algorithms held in a variant, to
 * which Limiter forwards its calls. Tapehack2 applies drive, blends the signal with a short moving
 * average according to how far it jumps, bends it through a polynomial curve, then blends and
 * clamps again. Mastering2 thins the lows of the side signal, splits each channel into four bands
 * with separate gains, then clamps, averages two samples and limits the slew. Ramps, rings and
 * filter states carry over between blocks, so blocks must arrive in order.
 */
#include "fx/limiter.hpp"

#include <algorithm>
#include <cmath>

namespace velmora::fx {
namespace {
constexpr double kCurveLimit = 2.305929007734908;
// Each length divides 32, so the write slot cycle % S stays in step when the frame counter wraps
// from 31 to 0.
constexpr std::size_t kSizes[5] = {32, 16, 8, 4, 2};
}  // namespace

Tapehack2::Tapehack2(float rate) { set_sample_rate(rate); }

// Clears the averaging history and restarts the counter; the drive and output settings and the
// clipped flag stay as they are.
void Tapehack2::set_sample_rate(float rate) {
  sample_rate = rate;
  for (GainRamp* r : {&drive_ramp, &output_ramp}) {
    r->length = ramp_length_for(rate);
    r->rest();
  }
  for (auto& s : pre) for (auto& c : s) c.fill(0.0);
  for (auto& s : post) for (auto& c : s) c.fill(0.0);
  prev_avg = {0.0, 0.0};
  cycle = 0;
}

namespace {

// Both channels side by side: every lane does the scalar double operations of the saturator.
typedef double V2 __attribute__((vector_size(16)));
typedef std::int64_t M2 __attribute__((vector_size(16)));
typedef std::uint64_t U2 __attribute__((vector_size(16)));
using Rings = std::array<std::array<std::array<double, 2>, 32>, 5>;

inline V2 vabs(V2 v) { return (V2)((U2)v & U2{0x7fffffffffffffffULL, 0x7fffffffffffffffULL}); }
inline V2 vload(const std::array<double, 2>& a) { return V2{a[0], a[1]}; }
inline void vstore(std::array<double, 2>& a, V2 v) { a[0] = v[0], a[1] = v[1]; }
// std::clamp(v, -limit, limit) lane by lane.
inline V2 vclamp(V2 v, double limit) {
  const V2 lo{-limit, -limit}, hi{limit, limit};
  return (v < lo) ? lo : ((hi < v) ? hi : v);
}
// Comparison lanes are all ones or all zeros, so the OR is nonzero when either channel matched.
inline bool any(M2 m) { return (m[0] | m[1]) != 0; }

// The averaging rings from stage `First` on (sizes 32, 16, 8, 4, 2), unrolled: the rate fixes the
// first stage, so each rate range gets its own copy of the loop with constant ring sizes.
template <std::size_t First>
V2 average_rings(Rings& rings, std::uint64_t cycle, V2 v) {
  if constexpr (First < 5) {
    constexpr std::size_t S = kSizes[First];
    auto& ring = rings[First];
    vstore(ring[cycle % S], v);
    V2 sum{0.0, 0.0};
    // Summed afresh for each frame rather than kept as a running sum, so rounding errors do not
    // pile up over time.
    for (std::size_t k = 0; k < S; ++k) sum += vload(ring[k]);
    return average_rings<First + 1>(rings, cycle, sum * (1.0 / static_cast<double>(S)));
  } else {
    return v;
  }
}

template <std::size_t First>
void tapehack_run(Tapehack2& t, float* block, std::size_t frames, double scale) {
  V2 prev = vload(t.prev_avg);
  bool clipped = false;
  for (std::size_t f = 0; f < frames; ++f) {
    t.drive_ramp.advance();
    t.output_ramp.advance();
    if (t.cycle > 31) t.cycle = 0;
    const double drive = static_cast<double>(t.drive_ramp.current);
    const double out_gain = static_cast<double>(t.output_ramp.current);
    const V2 in{static_cast<double>(block[2 * f]), static_cast<double>(block[2 * f + 1])};
    // The factor 10 makes a drive of 0.1 unity gain.
    const V2 x = in * drive * 10.0;
    const V2 v = average_rings<First>(t.pre, t.cycle, x);
    // The blend weight grows with the distance between the input and the previous frame's average.
    // It reaches 2, not 1, so the blend can overshoot the average: at s = 2, y is 2v - x. On a
    // steady input v equals x and the weight has no effect.
    V2 s = vabs(prev - x) * 0.12 * scale;
    s = ((V2{1.0, 1.0} < s) ? V2{1.0, 1.0} : s) * 2.0;  // std::min(..., 1.0)
    prev = v;
    V2 y = v * s + x * (1.0 - s);
    clipped = clipped || any(vabs(y) > kCurveLimit);
    // Keeps the polynomial within its intended input range. At this limit it yields about 1.077,
    // which is why z needs its own clamp to 1 further down.
    y = vclamp(y, kCurveLimit);
    const V2 y2 = y * y;
    const V2 y3 = y2 * y, y5 = y3 * y2, y7 = y5 * y2, y9 = y7 * y2, y11 = y9 * y2;
    const V2 p = y - y3 / 6.0 + y5 / 69.0 - y7 / 2530.08 + y9 / 224985.6 - y11 / 9979200.0;
    const V2 w = average_rings<First>(t.post, t.cycle, p);
    V2 z = w * s + p * (1.0 - s);
    clipped = clipped || any(vabs(z) > 1.0);
    z = vclamp(z, 1.0);
    const V2 out = z * out_gain * 0.9239;
    block[2 * f] = static_cast<float>(out[0]);
    block[2 * f + 1] = static_cast<float>(out[1]);
    ++t.cycle;
  }
  vstore(t.prev_avg, prev);
  // Only ever raised here, so the flag outlasts the block that clipped.
  if (clipped) t.clipped = 1;
}

}  // namespace

// Gains are read from the two ramps, not from the drive and output fields; whoever changes a field
// must also retarget its ramp.
void Tapehack2::process(float* block, std::size_t n) {
  std::size_t frames = n / 2;
  if (frames == 0) return;
  double scale = static_cast<double>(sample_rate) / 44100.0;
  double nsz = std::clamp(std::floor(2.0 * scale), 2.0, 32.0);
  // Finds the longest ring that fits the rate; the shorter ones follow it in the chain. At 48 kHz
  // nsz is floor(2.18) = 2, so only the 2-slot ring runs; at 96 kHz it is 4, giving rings of 4 and
  // 2.
  std::size_t first = 0;
  while (first < 4 && static_cast<double>(kSizes[first]) > nsz) ++first;
  drive_ramp.snap = output_ramp.snap = 0;
  switch (first) {
    case 0: tapehack_run<0>(*this, block, frames, scale); break;
    case 1: tapehack_run<1>(*this, block, frames, scale); break;
    case 2: tapehack_run<2>(*this, block, frames, scale); break;
    case 3: tapehack_run<3>(*this, block, frames, scale); break;
    default: tapehack_run<4>(*this, block, frames, scale); break;
  }
}

Mastering2::Mastering2(float rate) {
  sample_rate = rate;
  scale = static_cast<double>(rate) / 44100.0;
  drive_ramp.length = ramp_length_for(rate);
  skronk_set(skronk);
}

// Redesigns all six filters for the current rate. The low-pass corner falls from 350 Hz at 0 to
// 120 Hz at 1. Writing the skronk field directly would change the band gain in process but not
// this corner.
void Mastering2::skronk_set(float value) {
  skronk = std::clamp(value, 0.0f, 1.0f);
  double fs = sample_rate;
  biquad_highpass(hp_l, fs, 4000.0, 0.7071);
  biquad_highpass(hp_r, fs, 4000.0, 0.7071);
  double f = std::max((1.0 - static_cast<double>(skronk)) * 230.0 + 120.0, 20.0);
  biquad_lowpass(skronk_l, fs, f, 0.7071);
  biquad_lowpass(skronk_r, fs, f, 0.7071);
  biquad_lowpass(lp60_l, fs, 60.0, 0.7071);
  biquad_lowpass(lp60_r, fs, 60.0, 0.7071);
}

// The filters depend on the rate, so they are redesigned through skronk_set with the setting kept,
// then their histories are cleared.
void Mastering2::set_sample_rate(float rate) {
  sample_rate = rate;
  scale = static_cast<double>(rate) / 44100.0;
  drive_ramp.retarget(m2_drive);
  drive_ramp.length = ramp_length_for(rate);
  drive_ramp.rest();
  side_a = side_b = side_c = slew_l = slew_r = prev_l = prev_r = 0.0;
  flip = 0;
  skronk_set(skronk);
  for (Biquad* b : {&hp_l, &hp_r, &skronk_l, &skronk_r, &lp60_l, &lp60_r}) b->clear_state();
}

void Mastering2::process(float* block, std::size_t n) {
  // Each tone control maps 0.5 to a gain of 1 with a signed square around it: 0 gives 0.75 and 1
  // gives 1.25. For scope and girth, boosts are then raised to a power that grows with the rate,
  // while cuts stay as they are.
  double sc = static_cast<double>(scope) - 0.5;
  double A = std::fabs(sc) * sc + 1.0;
  double At = A > 1.0 ? std::pow(A, std::sqrt(scale) + 3.0) : A;
  double g = static_cast<double>(girth) - 0.5;
  double B = std::fabs(g) * g + 1.0;
  double Bt = B > 1.0 ? std::pow(B, std::sqrt(scale) + 2.0) : B;
  // The band below 60 Hz follows girth boosts but is never cut.
  double Bs = std::max(Bt, 1.0);
  double k = static_cast<double>(skronk) - 0.5;
  double K = std::fabs(k) * k + 1.0;
  double sp = sidepass;
  // Cubing gives fine control at low settings; at sidepass 0 the coefficient is 0, so with cleared
  // states the side signal passes unchanged.
  double c1 = (0.1 / scale) * sp * sp * sp, k1 = 1.0 - c1;
  double u = 1.0 - static_cast<double>(glue);
  double c2 = (0.333 * u + 0.25) / scale;
  // g2 and k2 add up to 1 and weight the slew-limited and the plain signal. Glue 1 uses only the
  // limited one, glue 0 only the plain one.
  double g2 = 1.0 - u * u, k2 = 1.0 - g2;
  drive_ramp.retarget(m2_drive);
  std::size_t frames = n / 2;
  // Splits by subtraction, so the four bands add back up to x when all gains are 1. Only the first
  // member of the pair carries the result.
  auto band = [&](Biquad& hp, Biquad& sk, Biquad& lp, double x) {
    double hi = static_cast<float>(hp.tick(static_cast<float>(x)));
    double rest = x - hi;
    double a = static_cast<float>(sk.tick(static_cast<float>(rest)));
    double b = static_cast<float>(lp.tick(static_cast<float>(a)));
    return std::pair<double, double>{b * Bs + (a - b) * Bt + (rest - a) * K + hi * At, 0.0};
  };
  for (std::size_t f = 0; f < frames; ++f) {
    drive_ramp.snap = 0;
    drive_ramp.advance();
    double e = static_cast<double>(drive_ramp.current) - 0.5;
    double L = block[2 * f] * (e + 1.0), R = block[2 * f + 1] * (e + 1.0);
    double side = L - R, mid = L + R;
    double t;
    // Two first-stage smoothers take alternate frames and feed one shared second stage. The sine
    // of that slow signal is then subtracted, which removes lows from the side.
    if (flip == 1) {
      side_a = c1 * side + k1 * side_a;
      t = side_a;
    } else {
      side_b = c1 * side + k1 * side_b;
      t = side_b;
    }
    side_c = c1 * t + k1 * side_c;
    side -= std::sin(side_c);
    flip ^= 1;
    L = (mid + side) / 2.0;
    R = (mid - side) / 2.0;
    // Partly offsets the input drive: at m2_drive 1, e is 0.5, so the input is scaled by 1.5 and
    // the output by 0.75.
    double gain = 1.0 - std::fabs(e) * e;
    double outs[2] = {band(hp_l, skronk_l, lp60_l, L).first * gain, band(hp_r, skronk_r, lp60_r, R).first * gain};
    double* prev[2] = {&prev_l, &prev_r};
    double* slew[2] = {&slew_l, &slew_r};
    for (int ch = 0; ch < 2; ++ch) {
      // The ceiling is set here. The steps after it only average or interpolate between values
      // already inside it, so with glue in 0 to 1 they cannot exceed it.
      double out = std::clamp(outs[ch], -0.9549, 0.9549);
      double avg = (*prev[ch] + out) / 2.0;
      *prev[ch] = out;
      double res = avg;
      if (g2 > 0.001) {
        double& sl = *slew[ch];
        // sl stays within 0.9549, so the cosine stays above 0.6 and the step is always positive.
        double lim = std::cos(sl * sl) * c2;
        if (std::fabs(avg - sl) > lim) sl += avg > sl ? lim : -lim;
        else sl = avg;
        res = avg * k2 + sl * g2;
      }
      block[2 * f + ch] = static_cast<float>(res);
    }
  }
}

float Limiter::sample_rate() const {
  return std::visit([](const auto& a) { return a.sample_rate; }, algo);
}

void Limiter::set_type(std::string_view name) {
  // Read before emplace, which destroys the active algorithm along with its rate.
  float rate = sample_rate();
  if (name == "tapehack2") algo.emplace<Tapehack2>(rate);
  else if (name == "mastering2") algo.emplace<Mastering2>(rate);
}

void Limiter::set_sample_rate(float rate) {
  std::visit([rate](auto& a) { a.set_sample_rate(rate); }, algo);
}

void Limiter::process(float* block, std::size_t n) {
  std::visit([&](auto& a) { a.process(block, n); }, algo);
}

}  // namespace velmora::fx
