#pragma once
// The stuck-note watchdog: finds looped sample voices and sustaining synth voices that have
// sounded for 9 s or more, asks the page which of them are still held ("stuck-note-query"), and
// releases the others through note_off.
//
// Threads: `StuckNoteWatchdog::run_cycle` runs on the watchdog's own thread (started once by the
// application set-up through `start_stuck_note_watchdog`). The scan takes the voice-manager lock
// shared, the release phase exclusively; `StuckNoteVouchState` has its own mutex and is never
// held together with the voice-manager lock. `stuck_note_vouch` (the command) may be called from
// any thread.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/event_sink.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::voice_manager {

struct StuckNoteCandidate {
  std::uint8_t note = 0;
  std::uint8_t group = 0;
  std::uint64_t age_ms = 0;
  bool operator==(const StuckNoteCandidate&) const = default;
};

/// The pages' answers to the current query. Every page connected to the program answers for the
/// keys it holds, so the answers of one query are joined; an answer to another query is ignored.
class StuckNoteVouchState {
 public:
  using Pairs = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
  /// The `stuck_note_vouch` command: when `query_id` is the current query, adds the pairs
  /// notes[i], groups[i] (as many as the shorter list has) to its answer; otherwise nothing.
  void vouch(std::uint64_t query_id, const std::vector<std::uint8_t>& notes, const std::vector<std::uint8_t>& groups);
  /// Starts query `query_id`: drops any stored answer; answers to this id are stored from now on.
  void begin(std::uint64_t query_id);
  /// Drops any stored answer.
  void clear();
  /// Takes the stored answer (leaving none): the query id and the joined pairs of all its answers.
  std::optional<std::pair<std::uint64_t, Pairs>> take();

 private:
  std::mutex mutex_;
  std::uint64_t query_id_ = 0;
  std::optional<Pairs> pairs_;
  std::bitset<65536> seen_;  // the (note, group) keys in pairs_
};

/// Whether a voice is sustaining and has sounded for at least 9 whole seconds at `now`.
bool qualifies_as_stuck(const VoiceSlot& voice, core::Instant now);
/// One candidate per (note, group) in first-met slot order, keeping the largest age.
std::vector<StuckNoteCandidate> collect_stuck_candidates(const VoiceManager& vm, core::Instant now);

class StuckNoteWatchdog {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  /// `sleep` defaults to a real sleep and `clock` to the process clock; tests inject both.
  StuckNoteWatchdog(VoiceManagerHandle manager, std::shared_ptr<StuckNoteVouchState> vouch, core::EventSink& events,
                    Sleep sleep = {}, const core::MonotonicClock* clock = nullptr);
  /// One cycle: sleep 500 ms, scan, and with candidates query, sleep 1 s and release the keys
  /// that were not vouched for.
  void run_cycle();
  std::uint64_t query_counter() const { return counter_; }

 private:
  core::Instant now() const;
  VoiceManagerHandle manager_;
  std::shared_ptr<StuckNoteVouchState> vouch_;
  core::EventSink& events_;
  Sleep sleep_;
  const core::MonotonicClock* clock_;
  std::uint64_t counter_ = 0;
};

/// Starts the unnamed watchdog thread, which runs cycles forever. False when it cannot start.
bool start_stuck_note_watchdog(VoiceManagerHandle manager, std::shared_ptr<StuckNoteVouchState> vouch,
                               std::shared_ptr<core::EventSink> events);

}  // namespace velmora::voice_manager
