#pragma once
// Module 11: one of two limiter algorithms, chosen by name. `tapehack2` is a tape-style soft
// saturator with rate-scaled averaging; `mastering2` a four-band mid/side shaper with a hard
// ceiling of 0.9549, a two-tap smoother and a slew limiter. Both live inline (no allocation).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fx/biquad.hpp"
#include "fx/gain_ramp.hpp"

namespace velmora::fx {

struct Tapehack2 {
  // Rings per stage of size 32, 16, 8, 4, 2; each slot holds the left and the right value side by
  // side, so both channels run as one vector.
  std::array<std::array<std::array<double, 2>, 32>, 5> pre{};
  std::array<std::array<std::array<double, 2>, 32>, 5> post{};
  std::array<double, 2> prev_avg{};
  std::uint64_t cycle = 0;
  float sample_rate = 48000.0f;
  float drive = 0.1f;
  float output = 1.0f;
  GainRamp drive_ramp{0.1f};
  GainRamp output_ramp{1.0f};
  std::uint8_t clipped = 0;

  explicit Tapehack2(float rate);
  void set_sample_rate(float rate);
  void process(float* block, std::size_t n);
};

struct Mastering2 {
  Biquad hp_l, hp_r, skronk_l, skronk_r, lp60_l, lp60_r;
  double scale = 48000.0 / 44100.0;
  double side_a = 0, side_b = 0, side_c = 0, slew_l = 0, slew_r = 0, prev_l = 0, prev_r = 0;
  float sample_rate = 48000.0f;
  float sidepass = 0.5f, glue = 1.0f, scope = 0.65f, skronk = 1.0f, girth = 0.6f, m2_drive = 1.0f;
  GainRamp drive_ramp{1.0f};
  std::uint8_t flip = 0;

  explicit Mastering2(float rate);
  void set_sample_rate(float rate);
  void skronk_set(float value);
  void process(float* block, std::size_t n);
};

struct Limiter {
  std::variant<Tapehack2, Mastering2> algo{Tapehack2(48000.0f)};

  float sample_rate() const;
  /// "tapehack2" or "mastering2" rebuilds that variant with its defaults (also when it is the
  /// active one); any other name changes nothing.
  void set_type(std::string_view name);
  void set_sample_rate(float rate);
  void process(float* block, std::size_t n);
  Tapehack2* tapehack() { return std::get_if<Tapehack2>(&algo); }
  Mastering2* mastering() { return std::get_if<Mastering2>(&algo); }
};

}  // namespace velmora::fx
