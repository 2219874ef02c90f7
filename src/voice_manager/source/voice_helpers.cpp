/*
 * Implements the loop-extension set-up, the per-frame low-pass cascade and two text helpers for
 * note and file names. The set-up turns the sample's settings into gains and frequencies scaled to
 * the played note. The cascade keeps its filter memories in the caller's `VoiceLowpass`, so frames
 * have to be passed in playing order.
 */
#include "voice_manager/source/voice_helpers.hpp"

#include <array>
#include <cmath>
#include <string>

namespace velmora::voice_manager {
namespace {

// Note 69 is 440 Hz and 12 notes double it; note 60 gives about 261.63 Hz.
float note_hz(int note) { return 440.0f * std::pow(2.0f, static_cast<float>(note - 69) / 12.0f); }

bool positive_finite(float x) { return std::isfinite(x) && x > 0.0f; }

}  // namespace

void init_loop_extension(LoopExtension& ext, const sample_loader::loading::ExtendSettings& s, std::uint8_t played,
                         std::uint8_t recorded) noexcept {
  // Resetting first means that each early return leaves the extension inactive, with no values
  // from an earlier use.
  ext = LoopExtension{};
  const float db = s.loop_decay_db;
  if (!std::isfinite(db) || !(db < 0.0f)) return;
  const float d = std::pow(10.0f, db / 20.0f);
  // A very large decay underflows to 0 and a tiny one can round to 1; both are refused before the
  // division 1 / d. At -6 dB, d is about 0.501.
  if (!(std::isnormal(d) && d > 0.0f && d < 1.0f)) return;

  const float f_played = note_hz(played);
  const float f_recorded = note_hz(recorded);
  const float r = std::isnormal(f_recorded) && f_recorded > 0.0f ? f_played / f_recorded : 1.0f;

  const std::size_t count = std::min<std::size_t>(s.dip_count, s.loop_dips.size());
  for (std::size_t i = 0; i < count; ++i) {
    const float rate = s.loop_dips[i].first * r;
    const float depth = s.loop_dips[i].second;
    // The count advances only for a kept dip, which packs them at the front. Played an octave
    // above its recording, r is 2 and a 0.5 Hz dip runs at 1 Hz.
    if (positive_finite(rate) && positive_finite(depth)) ext.dips[ext.dip_count++] = {rate, depth};
  }
  ext.lowpass_hz = s.loop_lpf_hz * r;
  ext.lowpass_valid = positive_finite(ext.lowpass_hz);
  ext.pass_gain = d;
  ext.inverse_pass_gain = 1.0f / d;
  ext.running_gain = 1.0f;
  ext.note_hz = f_played;
  ext.dip_width_hz = f_played / 3.0f;
  ext.active = true;
}

std::pair<float, float> voice_lowpass_tick(VoiceLowpass& lp, float left, float right) noexcept {
  const std::size_t stages = lp.stages > 8 ? 8 : lp.stages;  // more than 8 is a caller error
  for (std::size_t i = 0; i < stages; ++i) {
    // Each stage moves its memory by the share k towards its input and feeds the next: with k =
    // 0.5 and cleared memories, an input of 1 leaves two stages as 0.25.
    lp.left[i] += lp.k * (left - lp.left[i]);
    left = lp.left[i];
    lp.right[i] += lp.k * (right - lp.right[i]);
    right = lp.right[i];
  }
  return {left, right};
}

std::string note_name_text(std::uint8_t note) {
  static constexpr std::array<const char*, 12> kNames{"C", "Cs", "D", "Ds", "E", "F", "Fs", "G", "Gs", "A", "As", "B"};
  return std::string(kNames[note % 12]) + std::to_string(static_cast<int>(note) / 12 - 1);
}

// The result views the caller's characters, so it is valid only as long as they are. Only the last
// dot counts: "a.b.wav" gives "a.b".
std::string_view audio_file_stem(std::string_view name) noexcept {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return name;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view known : {"wav", "aif", "mp3", "ogg", "ncw", "aiff", "flac"}) {
    if (ext == known) return name.substr(0, dot);
  }
  return name;
}

}  // namespace velmora::voice_manager
