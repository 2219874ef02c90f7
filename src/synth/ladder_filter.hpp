#pragma once
// The voice's resonant filter: four zero-delay-feedback one-pole stages with global feedback and a
// tanh on the input sum, a second non-resonant ladder for the 48 dB responses, six responses, and
// a 5 ms smoothstep crossfade when the response changes.
#include <cmath>
#include <cstdint>

namespace velmora::synth {

/// Response codes, as `filter_type` holds them.
enum class LadderResponse : std::uint8_t { Lp12 = 0, Lp48 = 1, Hp12 = 2, Hp24 = 3, Hp48 = 4, Lp24 = 5 };

struct LadderFilter {
  float s[4] = {0, 0, 0, 0};
  float z[4] = {0, 0, 0, 0};
  float rate = 48000.0f;
  float cutoff = 0.0f;
  float G = 0.0f;
  float H = 1.0f;
  float k = 0.0f;
  float drive = 1.0f;
  float makeup = 1.0f;
  std::uint32_t crossfade_counter = 0;
  std::uint32_t crossfade_length = 1;
  float crossfade_step = 1.0f;
  std::uint8_t response = 5;
  std::uint8_t previous_response = 5;

  /// Sets up the filter at `rate` with cut-off `hz` (already limited to 0.45 x rate), resonance
  /// 0..1, drive 0..24 dB and a response code (unknown codes act as lp24).
  void init(float sample_rate, float hz, float resonance, float drive_db, std::uint8_t response_code);
  /// Installs a new cut-off when it differs by more than 0.1 % from the present one.
  void retune(float hz) {
    if (!(std::fabs(hz - cutoff) > 0.001f * cutoff)) return;
    install_cutoff(hz);
  }
  /// Installs `hz` unconditionally (one tangent).
  void install_cutoff(float hz);
  void set_resonance(float resonance);
  void set_drive_db(float db);
  /// Starts the crossfade to a new response.
  void change_response(std::uint8_t response_code);
  void clear();
};

float ladder_filter_tick(LadderFilter& f, float x);

}  // namespace velmora::synth
