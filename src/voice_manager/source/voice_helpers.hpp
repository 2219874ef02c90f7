#pragma once
// Small pieces of the note-on path and the voice renderer: the loop-extension set-up, the
// voice low-pass cascade, and the texts of the note-start debug line.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "sample_loader/loading/sample_data.hpp"

namespace velmora::voice_manager {

/// A voice's loop-extension state: a loss per loop pass, a pitch-following low-pass and up to six
/// level dips, scaled to the played pitch. The memories belong to the renderer.
struct LoopExtension {
  bool active = false;
  float pass_gain = 1.0f;          ///< d = 10^(decay dB / 20)
  float inverse_pass_gain = 1.0f;  ///< 1 / d
  float running_gain = 1.0f;
  float note_hz = 0.0f;            ///< f of the played note
  float dip_width_hz = 0.0f;       ///< f / 3
  float lowpass_hz = 0.0f;
  bool lowpass_valid = false;
  std::array<std::pair<float, float>, 6> dips{};  ///< (rate Hz, depth), valid ones packed
  std::uint8_t dip_count = 0;
  // Renderer memories (cleared at set-up).
  std::uint32_t passes = 0;
  std::array<float, 2> lowpass_state{};
  std::array<float, 6> dip_phase{};
  std::array<std::array<float, 4>, 6> dip_state{};
};

/// Fills `ext` from the sample's extension settings for a sample recorded at `recorded` played
/// at `played`, or marks it off (decay not a finite negative dB, or a pass gain that is not a
/// positive normal below 1). Invalid dips are dropped; a non-positive cut-off gives an invalid
/// low-pass while the rest stays active.
void init_loop_extension(LoopExtension& ext, const sample_loader::loading::ExtendSettings& settings,
                         std::uint8_t played, std::uint8_t recorded) noexcept;

/// A voice's cascade of identical one-pole low-pass stages.
struct VoiceLowpass {
  std::uint8_t stages = 0;  ///< 0..8
  float k = 1.0f;
  std::array<float, 8> left{};
  std::array<float, 8> right{};
};
/// One stereo frame through the cascade; 0 stages return the input and touch nothing.
std::pair<float, float> voice_lowpass_tick(VoiceLowpass& lp, float left, float right) noexcept;

/// "C4" for 60, "Cs4" for 61, "C-1" for 0.
std::string note_name_text(std::uint8_t note);
/// The name without its extension when that is exactly wav, aif, mp3, ogg, ncw, aiff or flac
/// (lower case); any other name unchanged.
std::string_view audio_file_stem(std::string_view name) noexcept;

}  // namespace velmora::voice_manager
