#pragma once
// What the audio thread hands to ordinary threads instead of doing itself: objects whose last
// reference it would otherwise drop (a stem sender whose release could free its channel) go to a
// reclaim queue, and the few log lines of the callback go to a queue of fixed-size events. The
// supervisor thread drains both on every tick.
#include <cstdint>

#include "audio/rt_queue.hpp"
#include "audio/stem.hpp"

namespace velmora::audio {

/// Builds the queues (their storage is allocated once, before any audio thread uses them).
void prepare_audio_thread_queues();

/// Hands a stem sender to the reclaim queue (never frees on the calling thread unless the queue
/// is full, which the tap's message rate never reaches).
void retire_on_audio_thread(StemSender&& sender);
void retire_on_audio_thread(std::optional<StemSender>& sender);
/// Drops what the audio thread retired; returns how many objects it dropped. Any thread but the
/// audio thread.
std::size_t drain_reclaim_queue();

enum class RtLogKind : std::uint8_t { FirstCallback, CallbackTrace, ChainActiveAgain, ChainIdle };
struct RtLogEvent {
  RtLogKind kind = RtLogKind::FirstCallback;
  std::uint64_t a = 0, b = 0;
  float f = 0.0f;
};
/// Audio thread: queues one log event (dropped when the queue is full).
void post_rt_log(const RtLogEvent& event);
/// Formats and logs the queued events; returns how many. Any thread but the audio thread.
std::size_t drain_rt_logs();

}  // namespace velmora::audio
