#pragma once
// A callback on buffers for the tests: three streams that each play a constant-amplitude signal
// at half the sample rate (the stream high-passes pass it at unity once settled), the effect host
// with every module bypassed, and the callback state at 48000 Hz.
#include <array>
#include <memory>
#include <vector>

#include "audio/audio_engine.hpp"
#include "fx/fx_host.hpp"

namespace velmora::audio::testing {

struct Rig {
  std::array<float, 3> amplitude{0.1f, 0.01f, 0.001f};
  std::size_t voices = 3;
  std::uint64_t phase = 0;
  std::shared_ptr<fx::FxShared> fx = std::make_shared<fx::FxShared>(kMaxBlockFrames);
  TapChannelPtr tap = make_tap_channel();
  std::shared_ptr<SimpleVoiceLink> link;
  std::unique_ptr<CallbackState> state;
  std::vector<float> device;

  explicit Rig(std::uint32_t rate = 48000) {
    link = std::make_shared<SimpleVoiceLink>([this](std::size_t frames, std::array<std::vector<float>, 3>& buses) {
      for (std::size_t i = 0; i < frames; ++i) {
        const float sign = ((phase + i) & 1) ? -1.0f : 1.0f;
        for (std::size_t k = 0; k < 3; ++k) {
          buses[k][2 * i] = amplitude[k] * sign;
          buses[k][2 * i + 1] = amplitude[k] * sign;
        }
      }
      phase += frames;
      return voices;
    });
    link->set_output_sample_rate(rate);
    fx::chain_set_sample_rate(*fx->chain, static_cast<float>(rate), kMaxBlockFrames);
    state = std::make_unique<CallbackState>(make_callback_state(rate, tap, link, fx));
  }

  /// One device buffer of `frames` frames; returns the buffer.
  const std::vector<float>& block(std::size_t frames, std::size_t channels = 2) {
    device.assign(frames * channels, -9.0f);
    audio_output_callback(*state, device.data(), device.size(), channels);
    return device;
  }
  void run_frames(std::size_t total, std::size_t frames = 256) {
    for (std::size_t done = 0; done < total; done += frames) block(frames);
  }
};

inline float meter(std::size_t i) {
  return std::bit_cast<float>(stream_peak_meters()[i].exchange(0));
}

}  // namespace velmora::audio::testing
