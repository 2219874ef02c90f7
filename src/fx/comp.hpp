#pragma once
// Module 1: a compressor of one of three kinds at a time: `multi` (two-band), `vintage`
// (program-dependent waveshaper) or `digital` (dB-domain feed-forward with soft knee).
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fx/gain_ramp.hpp"

namespace velmora::fx {

struct CompMulti {
  struct ChannelState {
    double A1 = 0, A2 = 0, A3 = 0, P1 = 0, P2 = 0, Q1 = 0, Q2 = 0, R1 = 0, R2 = 0, k = 0, E = 0;
  };
  ChannelState ch[2];
  double fire[2] = {1, 1};
  double stone[2] = {1, 1};
  double fire_threshold = 0.5, fire_attack = 0.207, fire_release = 0.0, fire_gain = 0.5;
  double stone_threshold = 0.5, stone_attack = 0.43, stone_release = 0.635, stone_gain = 0.5;
  double dual_crossover = 0.5, dual_ratio = 1.0;
  double input_gain = 1.0, output_gain = 1.0;
  float sample_rate = 48000.0f;

  void reset(float rate);
  void process(float* block, std::size_t n);
};

struct CompVintage {
  double level = 0;
  double prev[2] = {0, 0};
  float sample_rate = 48000.0f;
  float vintage_input = 3.0f, vintage_speed = 1.0f, vintage_output = 0.0f;
  float meter = 0.0f;  ///< dB of gain reduction of the last block, never below -120

  void reset(float rate);
  void process(float* block, std::size_t n);
};

struct CompDigital {
  float sample_rate = 48000.0f;
  float digital_threshold = -15.0f, digital_ratio = 4.0f, digital_attack = 1.0f, digital_release = 50.0f;
  float digital_makeup = 0.0f, digital_knee = 5.0f;
  float attack_coeff = 0.0f, release_coeff = 0.0f;
  float gain_change = 0.0f;
  float meter = 0.0f;
  GainRamp makeup{1.0f};

  explicit CompDigital(float rate = 48000.0f);
  void compute_coeffs();
  void reset(float rate);
  void set_attack(float ms);
  void set_release(float ms);
  void process(float* block, std::size_t n);
  /// The static curve: output level for input level `d` dB.
  float curve(float d) const;
};

struct Compressor {
  std::variant<CompMulti, CompVintage, CompDigital> kind{CompMulti{}};

  float sample_rate() const;
  /// "multi", "vintage" or "digital" rebuilds that kind with defaults; other names do nothing.
  void set_type(std::string_view name);
  void reset(float rate);
  void process(float* block, std::size_t n);
  /// The two values the meters report: multi (fire dB, stone dB); digital and vintage
  /// (digital meter or 0, vintage meter or 0).
  std::pair<float, float> meters() const;
};

}  // namespace velmora::fx
