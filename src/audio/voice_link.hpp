#pragma once
// What the audio engine needs of the voice engine, as one small interface: the voice-manager
// lock, the per-block render into the three voice buses, the master volume, the stem slots of
// the recording tap and the output rate. `SimpleVoiceLink` implements it over a render function
// (tests, benchmarks, and a program without a voice engine); the voice engine's adapter
// implements it over its `VoiceManager`.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <vector>

#include "audio/master_out.hpp"
#include "audio/stem.hpp"

namespace velmora::audio {

/// The largest block the engine processes at once; longer device buffers run in pieces.
inline constexpr std::size_t kMaxBlockFrames = 4096;

class VoiceEngineLink {
 public:
  virtual ~VoiceEngineLink() = default;

  // Audio thread, once per block.
  virtual void lock_exclusive() = 0;
  /// Takes the lock when it is free, without waiting; true when taken.
  virtual bool try_lock_exclusive() = 0;
  /// The callback stopped trying for the lock without taking it (it plays the block without it).
  virtual void lock_wait_over() {}
  virtual void unlock_exclusive() = 0;
  /// Under the lock: renders `frames` (at most kMaxBlockFrames) into the three voice buses
  /// (interleaved stereo, at least 2 x frames samples each) and returns them.
  virtual std::array<const float*, 3> render(std::size_t frames) = 0;
  /// Under the lock: voice slots in use after the render.
  virtual std::size_t voices_in_use() const = 0;
  /// Under the lock: the master volume glide for this block (one factor per frame), the last
  /// value stored back as the current volume.
  virtual void volume_curve(float* curve, std::size_t frames) = 0;
  /// Under the lock.
  virtual StreamStemSlots& stem_slots() = 0;

  /// The voice engine's note-start and note-stop counters (any thread).
  virtual std::uint64_t note_starts() const = 0;
  virtual std::uint64_t note_stops() const = 0;

  /// Supervisor thread: tells the voice engine the output rate (takes the lock itself).
  virtual void set_output_sample_rate(std::uint32_t rate) = 0;
  /// Command threads: the master volume target, linear (takes the lock itself).
  virtual void set_volume_target(float linear) = 0;
};

/// A voice engine made of a render function: `render(frames, buses)` fills the first 2 x frames
/// samples of each bus and returns the number of voices in use.
class SimpleVoiceLink final : public VoiceEngineLink {
 public:
  using RenderFn = std::function<std::size_t(std::size_t frames, std::array<std::vector<float>, 3>& buses)>;
  explicit SimpleVoiceLink(RenderFn render = {});

  void lock_exclusive() override { mutex_.lock(); }
  bool try_lock_exclusive() override { return mutex_.try_lock(); }
  void unlock_exclusive() override { mutex_.unlock(); }
  std::array<const float*, 3> render(std::size_t frames) override;
  std::size_t voices_in_use() const override { return voices_; }
  void volume_curve(float* curve, std::size_t frames) override { master_volume_curve(volume_, curve, frames); }
  void set_volume_target(float linear) override;
  /// Under the lock.
  MasterVolume& master_volume() { return volume_; }
  StreamStemSlots& stem_slots() override { return stems_; }
  std::uint64_t note_starts() const override { return note_starts_.load(); }
  std::uint64_t note_stops() const override { return note_stops_.load(); }
  void set_output_sample_rate(std::uint32_t rate) override;

  /// The lock, for commands (set_volume, the tap helpers) and tests.
  std::shared_mutex& mutex() { return mutex_; }
  std::uint32_t output_rate() const { return rate_.load(); }
  std::atomic<std::uint64_t> note_starts_{0}, note_stops_{0};

 private:
  RenderFn render_;
  std::shared_mutex mutex_;
  std::array<std::vector<float>, 3> buses_;
  std::size_t voices_ = 0;
  MasterVolume volume_;
  StreamStemSlots stems_;
  std::atomic<std::uint32_t> rate_{48000};
};

/// Installs a take's recording tap: the main, melody and bass senders into the voice engine's
/// stem slots under its lock (the drums slot is dropped), then the master sender as one message
/// on the tap channel.
void install_recording_tap(VoiceEngineLink& voices, TapChannel& tap, RecordingTap recording);
/// Removes the tap: empties the stem slots under the lock and sends an empty message.
void clear_recording_tap(VoiceEngineLink& voices, TapChannel& tap);
/// Sets the master volume target: -60..0 dB, -60 dB and below is silence.
void set_master_volume_db(VoiceEngineLink& voices, float db);

}  // namespace velmora::audio
