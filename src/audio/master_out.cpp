/*
 * Shapes each block of interleaved stereo for the device and provides the volume glide that goes
 * with it. A block passes through the finite-value guard first, then the high-pass, the fade, the
 * soft clip and finally the stem and device writes, so stem and device get the same finished
 * samples. Two process-wide atomic flags link the exit path to the callback: quit_fade_wait raises
 * the request, and output_stage ramps down and answers once a block starts at zero gain.
 */
#include "audio/master_out.hpp"

#include "audio/block_ops.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace velmora::audio {

float master_volume_coeff(float rate) {
  // The negated comparison also catches NaN, so zero, negative, NaN and infinite rates all become
  // 48000.
  if (!(rate > 0.0f) || !std::isfinite(rate)) rate = 48000.0f;
  return 1.0f - std::exp(-1.0f / (0.005f * rate));
}

void master_volume_curve(MasterVolume& volume, float* curve, std::size_t frames) {
  float v = volume.current;
  const float t = volume.target, k = volume.coeff;
  if (v == t) {  // at rest: every frame is the target
    std::fill_n(curve, frames, t);
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const float d = t - v;
    // The approach alone would only creep towards the target. Near 0.5 the threshold is 1.5 * 2e-4
    // = 0.0003; inside it the value snaps, so later calls take the constant branch.
    if (std::fabs(d) > (1.0f + std::fabs(v)) * 2e-4f) v += k * d;
    else v = t;
    curve[i] = v;
  }
  volume.current = v;
}

float soft_clip(float x) {
  if (!std::isfinite(x)) return 0.0f;
  const float a = std::fabs(x);
  // The curve joins the identity at 0.89; an input of 1.0 gives 0.89 + 0.1 * tanh(1.1), about
  // 0.970.
  if (a > 0.89f) x = std::copysign(0.89f + 0.1f * std::tanh((a - 0.89f) / 0.1f), x);
  return std::clamp(x, -1.0f, 1.0f);
}

OutputFade OutputFade::for_rate(std::uint32_t rate) {
  const double r = rate == 0 ? 48000.0 : double(rate);
  OutputFade f;
  f.fade_in_length = static_cast<std::uint32_t>(std::max(1.0, std::round(0.01 * r)));
  f.quit_fade_step = 1.0f / static_cast<float>(std::max(1.0, std::round(0.005 * r)));
  return f;
}

std::atomic<bool>& quit_fade_request() {
  static std::atomic<bool> v{false};
  return v;
}
std::atomic<bool>& quit_fade_ack() {
  static std::atomic<bool> v{false};
  return v;
}

void output_stage(float* mix, std::size_t frames, fx::StereoBiquad& highpass, OutputFade& fade,
                  StemSender* master_stem, float* device, std::size_t channels) {
  const std::size_t n = 2 * frames;
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(mix[i])) mix[i] = 0.0f;
  {
    fx::StereoBiquad* f = &highpass;
    highpass_blocks(&f, &mix, 1, n);
  }

  if (quit_fade_request().load(std::memory_order_acquire)) {
    // Only a block that begins at zero gain acknowledges. The block that ramps down to zero still
    // holds audible samples, so its acknowledgement waits for the next call.
    if (fade.fade_gain <= 0.0f) {
      std::fill(mix, mix + n, 0.0f);
      quit_fade_ack().store(true, std::memory_order_release);
    } else {
      for (std::size_t i = 0; i < frames; ++i) {
        fade.fade_gain = std::max(fade.fade_gain - fade.quit_fade_step, 0.0f);
        mix[2 * i] *= fade.fade_gain;
        mix[2 * i + 1] *= fade.fade_gain;
      }
    }
  } else if (fade.fade_gain < 1.0f) {
    float g = 1.0f;
    for (std::size_t i = 0; i < frames; ++i) {
      g = fade.fade_in_position < fade.fade_in_length
              ? static_cast<float>(fade.fade_in_position) / static_cast<float>(fade.fade_in_length)
              : 1.0f;
      // Saturates instead of wrapping, since a wrap to 0 would start the fade-in again.
      if (fade.fade_in_position != 0xFFFFFFFFu) ++fade.fade_in_position;
      if (g < 1.0f) {
        mix[2 * i] *= g;
        mix[2 * i + 1] *= g;
      }
    }
    if (frames > 0) fade.fade_gain = g;
  }

  soft_clip_block(mix, frames);
  if (master_stem)
    for (std::size_t i = 0; i < frames; ++i) master_stem->send_frame(mix[2 * i], mix[2 * i + 1]);
  if (channels == 2) {
    std::memcpy(device, mix, n * sizeof(float));
  } else if (channels == 1) {
    for (std::size_t i = 0; i < frames; ++i) device[i] = (mix[2 * i] + mix[2 * i + 1]) * 0.5f;
  } else if (channels > 2) {
    for (std::size_t i = 0; i < frames; ++i) {
      float* out = device + i * channels;
      out[0] = mix[2 * i];
      out[1] = mix[2 * i + 1];
      for (std::size_t c = 2; c < channels; ++c) out[c] = 0.0f;
    }
  }
}

QuitFadeResult quit_fade_wait(const core::MonotonicClock& clock, const std::function<void()>& sleep_1ms) {
  // Cleared before the request goes up, or an acknowledgement left from an earlier wait would end
  // this one at once.
  quit_fade_ack().store(false, std::memory_order_release);
  quit_fade_request().store(true, std::memory_order_release);
  const core::Instant start = clock.now();
  for (;;) {
    auto e = clock.now() - start;
    if (e.count() < 0) e = core::Instant{0};
    const auto ns = static_cast<std::uint32_t>(e.count() % 1000000000);
    // The nanosecond part restarts each second: after 1.02 s it reads 20 ms, so the whole-second
    // test is needed too.
    if (e >= std::chrono::seconds(1) || ns >= 80000000u) return {quit_fade_ack().load(), ns};
    if (quit_fade_ack().load(std::memory_order_acquire)) return {true, ns};
    sleep_1ms();
  }
}

QuitFadeResult quit_fade_wait() {
  return quit_fade_wait(core::monotonic_clock(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
}

}  // namespace velmora::audio
