/*
 * Takes work off the audio thread through two fixed-size queues, one for stem senders to be
 * released and one for log events. The audio side only pushes, and the drain functions do the
 * releasing and the formatting on the caller's thread. The queues are built on first use, so the
 * prepare function has to run before the audio thread starts.
 */
#include "audio/audio_thread.hpp"

#include "core/log.hpp"

namespace velmora::audio {
namespace {

RtQueue<StemSender>& reclaim() {
  static RtQueue<StemSender> q(256);
  return q;
}
RtQueue<RtLogEvent>& rt_logs() {
  static RtQueue<RtLogEvent> q(64);
  return q;
}

}  // namespace

void prepare_audio_thread_queues() {
  reclaim();
  rt_logs();
}

void retire_on_audio_thread(StemSender&& sender) {
  if (!sender.valid()) return;
  if (!reclaim().try_push(sender)) {
    // The local takes over the sender and releases it at the end of this block, on the calling
    // thread.
    StemSender last_resort = std::move(sender);  // queue full: released here
  }
}

void retire_on_audio_thread(std::optional<StemSender>& sender) {
  if (sender) retire_on_audio_thread(std::move(*sender));
  sender.reset();
}

std::size_t drain_reclaim_queue() {
  std::size_t n = 0;
  StemSender s;
  while (reclaim().try_pop(s)) {
    // Releases each sender before the next one is popped.
    s = StemSender();
    ++n;
  }
  return n;
}

void post_rt_log(const RtLogEvent& event) {
  RtLogEvent copy = event;
  // The push result is ignored, so a full queue loses the event and the audio thread never waits.
  rt_logs().try_push(copy);
}

std::size_t drain_rt_logs() {
  std::size_t n = 0;
  RtLogEvent e;
  while (rt_logs().try_pop(e)) {
    ++n;
    switch (e.kind) {
      case RtLogKind::FirstCallback:
        core::log::debug("velmora::audio_engine", "First audio callback: {} frames, {} channels", e.a, e.b);
        break;
      case RtLogKind::CallbackTrace:
        core::log::trace("velmora::audio_engine", "Audio callback #{}, active voices: {}", e.a, e.b);
        break;
      case RtLogKind::ChainActiveAgain:
        core::log::debug("velmora::fx_host", "[fx] master chain active again");
        break;
      case RtLogKind::ChainIdle:
        core::log::debug("velmora::fx_host", "[fx] master chain idle after {:.1f} s quiet", e.f);
        break;
    }
  }
  return n;
}

}  // namespace velmora::audio
