/*
 * Implements the voice engine interface over a plain render function, and holds the helpers that
 * work on any such link. Stem slots change under the exclusive lock that rendering also needs,
 * while the master sender travels separately through the tap queue.
 */
#include "audio/voice_link.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/log.hpp"

namespace velmora::audio {

SimpleVoiceLink::SimpleVoiceLink(RenderFn render) : render_(std::move(render)) {
  for (auto& b : buses_) b.assign(2 * kMaxBlockFrames, 0.0f);
  volume_.coeff = master_volume_coeff(48000.0f);
}

std::array<const float*, 3> SimpleVoiceLink::render(std::size_t frames) {
  // The buses are allocated once for kMaxBlockFrames, so a larger request is cut. The returned
  // pointers show this block only until the next render.
  frames = std::min(frames, kMaxBlockFrames);
  for (auto& b : buses_) std::fill_n(b.begin(), 2 * frames, 0.0f);
  voices_ = render_ ? render_(frames, buses_) : 0;
  return {buses_[0].data(), buses_[1].data(), buses_[2].data()};
}

void SimpleVoiceLink::set_output_sample_rate(std::uint32_t rate) {
  std::unique_lock lock(mutex_);
  rate_.store(rate);
  volume_.coeff = master_volume_coeff(static_cast<float>(rate));
}

void SimpleVoiceLink::set_volume_target(float linear) {
  std::unique_lock lock(mutex_);
  volume_.target = linear;
}

void install_recording_tap(VoiceEngineLink& voices, TapChannel& tap, RecordingTap recording) {
  // Declared outside the locked stretch so that the previous senders are destroyed after the
  // unlock, keeping the audio thread's wait short.
  StreamStemSlots old;
  voices.lock_exclusive();
  StreamStemSlots& s = voices.stem_slots();
  std::swap(old, s);
  for (std::size_t k = 0; k < 3; ++k) s.slots[k] = std::move(recording.slots[k]);
  s.has_tap = true;
  voices.unlock_exclusive();
  recording.slots[RecordingTap::Drums].reset();
  TapMessage msg = std::move(recording.slots[RecordingTap::Master]);
  tap.queue.try_push(msg);
}

void clear_recording_tap(VoiceEngineLink& voices, TapChannel& tap) {
  StreamStemSlots old;
  voices.lock_exclusive();
  std::swap(old, voices.stem_slots());
  voices.unlock_exclusive();
  TapMessage empty;
  tap.queue.try_push(empty);
}

void set_master_volume_db(VoiceEngineLink& voices, float db) {
  // std::clamp would pass NaN on into the volume.
  if (std::isnan(db)) return;
  const float c = std::clamp(db, -60.0f, 0.0f);
  // The formula alone would give 0.001 at -60 dB, so the floor is set to true silence; -20 dB
  // gives 0.1.
  const float target = c <= -60.0f ? 0.0f : std::pow(10.0f, c / 20.0f);
  voices.set_volume_target(target);
  core::log::debug("velmora::commands::playback", "set_volume {} dB -> {}", c, target);
}

}  // namespace velmora::audio
