#pragma once
// Release tails: each sounding voice of a tone with release tails keeps the last 0.15 s of its
// output in a ring; at note end that audio runs through one of three fixed mono reverbs and the
// decaying reverb output becomes the tail that the voice renderer mixes in.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "synth/fx_units.hpp"
#include "tone/tone.hpp"
#include "tone/tone_info.hpp"

namespace velmora::voice_manager {

/// Decay times of the three tail reverbs, seconds (size index 0, 1, 2).
inline constexpr std::array<float, 3> kReleaseTailDecaySecs{0.4f, 1.1f, 2.0f};

/// A voice's capture ring: n = max(1, trunc(0.15 * rate)) zeroed samples.
struct TailCapture {
  std::vector<float> samples;
  std::size_t write_position = 0;
  std::size_t filled = 0;
  std::uint8_t size_index = 0;  ///< which tail reverb (0..2)

  /// One output frame of the voice: stores (left + right) / 2 and advances (no allocation).
  void push(float left, float right) noexcept;
  /// The captured samples in time order (the last `filled` frames, oldest first).
  std::vector<float> ordered() const;
};

/// A capture for a new voice of the tone, or none when the tone has no instrument entry or its
/// release tails are off. Reads the tone table under its shared lock (allocates the ring).
std::optional<TailCapture> new_tail_capture(tone::Tone tone, float output_rate,
                                            const tone::ToneInfoTable& table = tone::TONE_INFO_TABLE);
/// As above, the ring built in a buffer taken from `stock` when it holds one. The stock holds
/// zeroed buffers: one of the ring's size is taken as it is, another is refilled with zeros (with
/// room for the ring this allocates nothing). `stock` is left as it was when the tone has no
/// capture.
std::optional<TailCapture> new_tail_capture(tone::Tone tone, float output_rate, std::vector<std::vector<float>>& stock,
                                            const tone::ToneInfoTable& table = tone::TONE_INFO_TABLE);
/// A capture of the given size index for the rate (the ring of `new_tail_capture`), in
/// `storage` (its room is reused).
TailCapture make_tail_capture(std::uint8_t size_index, float output_rate, std::vector<float> storage = {});
/// Samples in the ring of a capture at `output_rate`.
std::size_t tail_capture_frames(float output_rate);

/// The three tail reverbs for a rate: mono Freeverb units, spread 0, damping 0.58 (pair 0.58 /
/// 0.42), comb feedback clamp(10^(-3 L / (fs T)), 0, 0.98) for T = 0.4, 1.1, 2.0 s.
using ReleaseTailReverbs = std::array<synth::Freeverb, 3>;
ReleaseTailReverbs build_release_tail_reverbs(float sample_rate);

/// Clears the reverb, runs the input followed by trunc(min(1.5 T, 3) * rate) zeros through it
/// and returns the output; with `trim` the output starts at its loudest sample (the last of
/// equal maxima) and fades in linearly over min(trunc(0.003 * rate), length) samples.
std::vector<float> render_release_tail(synth::Freeverb& reverb, const std::vector<float>& input, float decay_secs,
                                       float sample_rate, bool trim);

}  // namespace velmora::voice_manager
