/*
 * Implements the chorus, flanger and phaser nodes, one sample in and one out. On each tick a node
 * steps its ControlSampler, which reads the shared phase and depth only when a segment begins and
 * glides linearly in between. The resulting control value sets delay times for the chorus and
 * flanger, or all-pass coefficients for the phaser. A node is built, prepared for the sample rate,
 * then reset; reset restores the seed, so the same input and shared values reproduce the same
 * output.
 */
#include "synth/synth_modfx.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "synth/noise.hpp"

namespace velmora::synth {
namespace {

// Truncation keeps the sign, so -0.25 stays -0.25. The sine is periodic, so that gives the same
// result as 0.75.
float frac(float v) { return v - std::trunc(v); }

float lfo_sine(const SharedValue& phase, float offset) {
  return std::sin(2.0f * std::numbers::pi_v<float> * frac(*phase + offset));
}

float clamped_depth(const SharedValue& depth) { return std::clamp(*depth, 0.0f, 1.0f); }

// Odd multipliers and xor-shifts can each be undone, so different inputs always give different
// seeds.
std::uint64_t mix_m(std::uint64_t x) {
  x *= 0x517cc1b727220a95ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

std::uint64_t mix_s(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

// The state is hashed, not used directly, and the top 53 bits are scaled by 2^-53 to give a value
// in [0, 1).
double jitter_uniform(std::uint64_t state) {
  std::uint64_t z = (state ^ 0x5555555555555555ULL) * 0x9e3779b97f4a7c15ULL;
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ULL;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<double>(z >> 11) * 0x1p-53;
}

// One control sample for all lanes; `control` evaluates the node's control function.
template <class F>
void control_step(ControlSampler& c, std::size_t lanes, F&& control) {
  // A new segment starts where the last one ended, in time and in value, so the control has no
  // jumps. After a reset both times are 0, so the first call always lands here and fills current
  // and slope.
  if (c.t >= c.segment_end) {
    c.segment_start = c.segment_end;
    c.start_value = c.end_value;
    const float u = static_cast<float>(jitter_uniform(c.state));
    // The length varies from 0.75 to 1.25 times the base: with 0.002 s, u = 0.5 gives 0.002 and u
    // = 0 gives 0.0015.
    const float L = (0.75f * (1.0f - u) + 1.25f * u) * c.base_length;
    c.segment_end = c.segment_end + L;
    // The fresh reading becomes the segment's end point, so a change of phase or depth is reached
    // gradually, one segment late.
    c.end_value = control();
    c.state = c.state * 0x5851f42d4c957f2dULL + 1;
    // The clock usually passes the boundary by part of a sample. Starting at that fraction, rather
    // than at 0, also discards rounding errors built up by the repeated slope additions.
    const float a = (c.t - c.segment_start) / L;
    for (std::size_t i = 0; i < lanes; ++i) {
      c.current[i] = (1.0f - a) * c.start_value[i] + a * c.end_value[i];
      // L / dt is the segment length in samples, 96 for 0.002 s at 48 kHz, so the slope is the
      // change per sample.
      c.slope[i] = (c.end_value[i] - c.start_value[i]) / (L / c.dt);
    }
  }
}

void control_advance(ControlSampler& c, std::size_t lanes) {
  for (std::size_t i = 0; i < lanes; ++i) c.current[i] += c.slope[i];
  c.t += c.dt;
}

// Equal start and end values make the first glide leave from the present control value. dt and the
// base length are kept, since they belong to the prepared rate.
void sampler_reset(ControlSampler& c, const std::array<float, 4>& now) {
  c.t = c.segment_start = c.segment_end = 0.0f;
  c.state = c.seed;
  c.start_value = c.end_value = now;
  c.current = {};
  c.slope = {};
}

ControlSampler make_sampler(std::uint64_t seed, float base_length, const std::array<float, 4>& now) {
  ControlSampler c;
  c.seed = c.state = seed;
  c.base_length = base_length;
  c.start_value = c.end_value = now;
  return c;
}

// The length must be a power of two, because tap wraps its indices with a mask.
DelayLine make_line(float min_s, float max_s, std::size_t length) {
  DelayLine d;
  d.buffer.assign(length, 0.0f);
  d.rate = 44100.0f;
  d.min_delay = min_s;
  d.max_delay = max_s;
  // A delay of just over one sample is the shortest allowed: the interpolation also reads one
  // sample newer than the tap, and that must not lie ahead of the write position.
  d.eff_min = std::max(min_s, 1.00001f / 44100.0f);
  d.eff_max = std::max(max_s, 1.00001f / 44100.0f);
  return d;
}

}  // namespace

void DelayLine::prepare(float sample_rate) {
  // At an unchanged rate the old contents and write position survive; clearing them is the job of
  // node_reset.
  if (sample_rate == rate) return;
  rate = sample_rate;
  eff_min = std::max(min_delay, 1.00001f / sample_rate);
  eff_max = std::max(max_delay, 1.00001f / sample_rate);
  // The ten spare samples cover the interpolation's extra neighbours. For 0.06 s at 48 kHz the
  // need is about 2890, which rounds up to 4096.
  const std::size_t need = static_cast<std::size_t>(std::ceil(sample_rate * max_delay)) + 10;
  std::size_t n = 1;
  while (n <= need) n <<= 1;
  buffer.assign(n, 0.0f);
  write = 0;
}

// Expects the newest sample to be stored at write already, with write not yet advanced.
float DelayLine::tap(float seconds) const {
  const std::size_t mask = buffer.size() - 1;
  float D = std::clamp(seconds, eff_min, eff_max) * rate;
  if (!(D >= 0.0f)) D = eff_min * rate;  // a NaN control value reads the shortest delay
  const std::size_t l = static_cast<std::size_t>(std::floor(D));
  const float f = D - static_cast<float>(l);
  const std::size_t base = write + buffer.size() * 4;  // keeps the index arithmetic non-negative
  const float r = buffer[(base - l) & mask];
  const float t1 = buffer[(base - l - 1) & mask];
  const float u1 = buffer[(base - l - 2) & mask];
  const float o = buffer[(base - l + 1) & mask];
  // A cubic through four neighbours: r and t1 enclose the tap, o is newer and u1 older. It returns
  // r at f = 0 and approaches t1 as f nears 1.
  return r + 0.5f * f * ((t1 - o) + f * ((4.0f * t1 - 5.0f * r + 2.0f * o - u1) + f * (3.0f * (r - t1) + u1 - o)));
}

std::array<float, 4> chorus_control(const ChorusNode& n) {
  const float q = clamped_depth(n.depth);
  const float p = *n.phase;
  const float dep = 0.002f + 0.01f * q;
  const std::uint64_t s = n.voice_seed;
  const std::array<std::uint64_t, 4> seeds{s, mix_m(s ^ 0x5555555555555555ULL), mix_s(s),
                                           mix_m(s ^ 0x5555555555ab89efULL)};
  std::array<float, 4> d{};
  for (int k = 0; k < 4; ++k) {
    // The voices sit at 12, 24, 36 and 48 ms, each with its own noise path. At full depth the
    // sweep adds up to 12 ms, so the last voice reaches the line's 60 ms limit.
    d[k] = 0.012f * static_cast<float>(k + 1) + dep * (0.5f + 0.5f * fractal_noise(seeds[k], p));
  }
  return d;
}

float flanger_control(const FlangerNode& n) {
  // At depth 0 the delay rests at 1 ms; at full depth it sweeps between 1 and 10 ms.
  return 0.001f + 0.009f * clamped_depth(n.depth) * (0.5f + 0.5f * lfo_sine(n.phase, n.phase_offset));
}

float phaser_control(const PhaserNode& n) {
  const float m =
      std::clamp(0.05f + 0.9f * clamped_depth(n.depth) * (0.5f + 0.5f * lfo_sine(n.phase, n.phase_offset)), 0.0f, 1.0f);
  // With m between 0.05 and 0.95 the result runs from 2.9 to 19.1, inside the nominal 2..20.
  return (1.0f - m) * 2.0f + m * 20.0f;
}

ChorusNode chorus_node_new(std::uint64_t voice_seed, SharedValue phase, SharedValue depth) {
  ChorusNode n;
  n.line = make_line(0.012f, 0.06f, 4096);
  n.phase = std::move(phase);
  n.depth = std::move(depth);
  n.voice_seed = voice_seed;
  // The shared pointers and the seed must be in place by now, because chorus_control dereferences
  // them.
  n.control = make_sampler(0x5678b78c6251a644ULL, 0.01f, chorus_control(n));
  return n;
}

FlangerNode flanger_node_new(float phase_offset, SharedValue phase, SharedValue depth) {
  FlangerNode n;
  n.line = make_line(0.001f, 0.01f, 512);
  n.phase = std::move(phase);
  n.depth = std::move(depth);
  n.phase_offset = phase_offset;
  n.control = make_sampler(0x07c8cb8267ecab3eULL, 0.002f, {flanger_control(n), 0, 0, 0});
  return n;
}

PhaserNode phaser_node_new(float phase_offset, SharedValue phase, SharedValue depth) {
  PhaserNode n;
  n.phase = std::move(phase);
  n.depth = std::move(depth);
  n.phase_offset = phase_offset;
  n.control = make_sampler(0x9328e993ba17ce56ULL, 0.002f, {phaser_control(n), 0, 0, 0});
  return n;
}

// Sets the time step and resizes the delay line if the rate changed. Feedback, phaser stages and
// sampler position are left as they are, so a reset should follow.
void node_prepare(ModFxNode& node, double rate) {
  const float r = static_cast<float>(rate);
  std::visit(
      [&](auto& n) {
        n.control.dt = 1.0f / r;
        if constexpr (std::is_same_v<std::decay_t<decltype(n)>, PhaserNode>) {
          n.rate = r;
        } else {
          n.line.prepare(r);
        }
      },
      node);
}

void node_reset(ModFxNode& node) {
  std::visit(
      [](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ChorusNode>) {
          // The starting point is taken from the shared values at this moment, so repeatable
          // output needs the same phase and depth at each reset.
          sampler_reset(n.control, chorus_control(n));
          std::fill(n.line.buffer.begin(), n.line.buffer.end(), 0.0f);
          n.line.write = 0;
        } else if constexpr (std::is_same_v<T, FlangerNode>) {
          sampler_reset(n.control, {flanger_control(n), 0, 0, 0});
          std::fill(n.line.buffer.begin(), n.line.buffer.end(), 0.0f);
          n.line.write = 0;
          n.feedback = 0.0f;
        } else {
          sampler_reset(n.control, {phaser_control(n), 0, 0, 0});
          for (auto& s : n.stages) s = PhaserStage{};
          n.feedback = 0.0f;
        }
      },
      node);
}

float node_tick(ModFxNode& node, float x) {
  return std::visit(
      [x](auto& n) -> float {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ChorusNode>) {
          control_step(n.control, 4, [&] { return chorus_control(n); });
          // Copied before the advance, which already moves current on to the next sample.
          const auto d = n.control.current;
          control_advance(n.control, 4);
          n.line.buffer[n.line.write] = x;
          float y = 0.0f;
          for (int k = 0; k < 4; ++k) y += n.line.tap(d[k]);
          n.line.write = (n.line.write + 1) & (n.line.buffer.size() - 1);
          // The dry signal and four taps make five parts, so 0.2 returns their average.
          return (x + y) * 0.2f;
        } else if constexpr (std::is_same_v<T, FlangerNode>) {
          control_step(n.control, 1, [&] { return std::array<float, 4>{flanger_control(n), 0, 0, 0}; });
          const float d = n.control.current[0];
          control_advance(n.control, 1);
          n.line.buffer[n.line.write] = x + n.feedback;
          const float y = n.line.tap(d);
          n.line.write = (n.line.write + 1) & (n.line.buffer.size() - 1);
          // tanh holds the feedback within +-1, so the loop cannot grow without bound.
          n.feedback = std::tanh(0.7f * y);
          return x + y;
        } else {
          control_step(n.control, 1, [&] { return std::array<float, 4>{phaser_control(n), 0, 0, 0}; });
          const float v = n.control.current[0];
          control_advance(n.control, 1);
          float e = x + n.feedback;
          for (int k = 0; k < 10; ++k) {
            PhaserStage& s = n.stages[k];
            const float w = v + 0.1f * static_cast<float>(k + 1);
            // This is a first-order all-pass stage: it shifts phase and leaves the level alone.
            // Since w is positive, the coefficient stays between -1 and 1 and the stage is stable;
            // w = 3 gives -0.5.
            s.coefficient = (1.0f - w) / (1.0f + w);
            const float y = s.coefficient * (e - s.previous_out) + s.previous_in;
            s.previous_in = e;
            s.previous_out = y;
            e = y;
          }
          // The halved output is both the wet signal and the feedback for the next sample.
          const float a = 0.5f * e;
          n.feedback = a;
          return x + a;
        }
      },
      node);
}

DenormalGuard::DenormalGuard() {
#if defined(__SSE__)
  // The control register belongs to the current thread, so the guard has to be destroyed on the
  // thread that created it. Without SSE the class does nothing.
  saved_ = _mm_getcsr();
  _mm_setcsr(saved_ | 0x8040u);  // flush-to-zero and denormals-are-zero
#endif
}

DenormalGuard::~DenormalGuard() {
#if defined(__SSE__)
  _mm_setcsr(saved_);
#endif
}

}  // namespace velmora::synth
