/*
 * Connects the audio callback to the shared voice manager for rendering, voice counting and the
 * master volume glide. `render`, `volume_curve` and `voices_in_use` touch the shared state without
 * locking, so the caller must already hold the lock through the link's lock methods. The
 * constructor, the destructor and `set_volume_target` take a write guard themselves.
 */
#include "audio/voice_manager_link.hpp"

#include <mutex>

#include "audio/audio_diagnostics.hpp"

namespace velmora::audio {

class VoiceManagerLink::DiagSink final : public voice_manager::SampleEndSink {
 public:
  void try_send(const voice_manager::SampleEndRecord& r) noexcept override {
    DiagRecord d;
    d.kind = DiagRecord::Kind::SampleEnd;
    d.midi = r.note;
    d.group = r.group;
    d.fade_done = r.fade_done;
    d.discarded_l = r.left;
    d.discarded_r = r.right;
    send_diag_record(d);
  }
};

VoiceManagerLink::VoiceManagerLink(voice_manager::VoiceManagerHandle shared) : shared_(std::move(shared)) {
  if (diagnostics_on()) {
    sink_ = std::make_unique<DiagSink>();
    auto guard = shared_->write();
    guard->sample_end_sink = sink_.get();
  }
}

VoiceManagerLink::~VoiceManagerLink() {
  if (sink_) {
    auto guard = shared_->write();
    // Cleared only while it still points at this link's sink, so one installed later by another
    // owner stays. It runs before `sink_` is destroyed, so the manager keeps no dangling pointer.
    if (guard->sample_end_sink == sink_.get()) guard->sample_end_sink = nullptr;
  }
}

std::array<const float*, 3> VoiceManagerLink::render(std::size_t frames) {
  voice_manager::VoiceManager& vm = shared_->manager;
  vm.callback_marker = 0;
  voice_manager::render_block(vm, frames);
  return {vm.bus_buffers[0].data(), vm.bus_buffers[1].data(), vm.bus_buffers[2].data()};
}

std::size_t VoiceManagerLink::voices_in_use() const {
  std::size_t n = 0;
  for (const auto& v : shared_->manager.voice_slots)
    if (v.kind != voice_manager::kFree) ++n;
  return n;
}

void VoiceManagerLink::volume_curve(float* curve, std::size_t frames) {
  voice_manager::VoiceManager& vm = shared_->manager;
  MasterVolume v{vm.master_volume, vm.master_volume_target, vm.master_volume_coef};
  master_volume_curve(v, curve, frames);
  // Only the current level is stored back, so the next block's glide starts where this one ended.
  vm.master_volume = v.current;
}

void VoiceManagerLink::set_output_sample_rate(std::uint32_t rate) { voice_manager::set_output_sample_rate(*shared_, rate); }

void VoiceManagerLink::set_volume_target(float linear) {
  auto guard = shared_->write();
  guard->master_volume_target = linear;
}

}  // namespace velmora::audio
