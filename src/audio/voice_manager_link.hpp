#pragma once
// The audio engine's link to the voice engine's `VoiceManager`: the callback locks it (trying, never
// waiting on a holder for long), renders
// its three buses, glides its master volume and reads its voice count; the recording tap's stream
// stem slots live here, under the same lock. When diagnostics are on, the renderer's SAMPLE_END
// reports go to the diagnostics queue.
#include <memory>

#include "audio/voice_link.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::audio {

class VoiceManagerLink final : public VoiceEngineLink {
 public:
  explicit VoiceManagerLink(voice_manager::VoiceManagerHandle shared);
  ~VoiceManagerLink() override;

  void lock_exclusive() override { shared_->lock.lock(); }
  /// A failed try tells the engine's command threads that the callback waits, so that an
  /// operation in steps lets it in between two of its sections.
  bool try_lock_exclusive() override {
    const bool taken = shared_->lock.try_lock();
    shared_->audio_waiting.store(!taken, std::memory_order_relaxed);
    return taken;
  }
  void lock_wait_over() override { shared_->audio_waiting.store(false, std::memory_order_relaxed); }
  void unlock_exclusive() override { shared_->lock.unlock(); }
  std::array<const float*, 3> render(std::size_t frames) override;
  std::size_t voices_in_use() const override;
  void volume_curve(float* curve, std::size_t frames) override;
  StreamStemSlots& stem_slots() override { return stems_; }
  std::uint64_t note_starts() const override { return voice_manager::note_start_count(); }
  std::uint64_t note_stops() const override { return voice_manager::note_stop_count(); }
  void set_output_sample_rate(std::uint32_t rate) override;
  void set_volume_target(float linear) override;

  const voice_manager::VoiceManagerHandle& handle() const { return shared_; }

 private:
  class DiagSink;
  voice_manager::VoiceManagerHandle shared_;
  StreamStemSlots stems_;
  std::unique_ptr<DiagSink> sink_;
};

}  // namespace velmora::audio
