#pragma once
// Free-chord play: the managed state `FreeVoiceState`, presses and their endings with minimum
// holds, the release timer, takes and the looper, and the take's export as a Standard MIDI File.
//
// Every operation holds the state's mutex for its whole batch, so the actions of one operation
// reach the voice engine and the MIDI output before the next starts. Lock order: the state's
// mutex, then the FreeMidiOut mutex or the voice engine's lock, never the other way round.
//
// Commands of the page and the functions that serve them:
//   free_press                -> free_press(state, args)
//   free_press_end            -> free_press_end(state, id, finish, synth)
//   free_press_finish         -> free_press_finish(state, ids, synth, immediate)
//   free_press_finish_all     -> free_finish_connection(state, connection, synth) (press_owners.hpp):
//                                the calling page's presses; free_press_finish_all(state, synth) ends all
//   free_kill_all             -> free_kill_all(state)
//   free_chord_view           -> free_chord_view(token, high)            (table.hpp)
//   free_take_start           -> free_take_start(state)
//   free_take_stop            -> free_take_stop(state)                   (json "armed", true, false)
//   free_loop_stop            -> free_loop_stop(state)
//   free_take_save            -> free_take_save(state, recordings, filename, key, folder)
//   free_set_midi_out_channel -> free_set_midi_out_channel(*free_midi_out(), channel) (midi_out.hpp)
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "free_chords/engine.hpp"
#include "free_chords/ledger.hpp"
#include "free_chords/looper.hpp"
#include "free_chords/midi_out.hpp"
#include "free_chords/press.hpp"
#include "free_chords/press_owners.hpp"

namespace velmora::free_chords {

/// Whole milliseconds since a process-wide instant fixed at the first reading (monotonic clock).
std::uint64_t free_clock_ms();

struct FreeTake {
  std::vector<TakeEvent> events;
  std::optional<std::vector<TakeEvent>> last_take;
  double loop_ms = 0.0;
  std::optional<core::Instant> started_at;
  bool armed = false;
};

class ReleaseTimer;

struct FreeVoiceState {
  /// The state of free-chord play over this engine and MIDI-out record; starts its release timer.
  static std::shared_ptr<FreeVoiceState> create(std::shared_ptr<FreeNoteEngine> engine,
                                                std::shared_ptr<FreeMidiOut> midi_out = free_midi_out());
  ~FreeVoiceState();

  std::mutex mutex;
  // Guarded by `mutex`:
  std::optional<std::uint64_t> armed_release_deadline;
  std::optional<LooperHandle> looper;
  PressLedger ledger;
  FreeTake take;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> pending_releases;
  std::unordered_map<std::uint8_t, std::uint64_t> hold_until;
  std::optional<std::vector<std::uint8_t>> last_chord_notes;
  std::shared_ptr<FreeMidiOut> midi_out;

  std::shared_ptr<FreeNoteEngine> engine;
  std::unique_ptr<ReleaseTimer> timer;
  /// The page connections' press ids (own mutex; the commands translate through it).
  PressOwners owners;
};

/// Minimum hold of `note` in ms for [low, high].
std::uint64_t min_hold_ms(std::uint8_t note, const MinHold& hold);

/// The shared note API: records the take and plays the batch in order (caller holds the mutex).
void play_notes(FreeNoteEngine& engine, FreeTake& take, const std::vector<PressAction>& actions,
                const std::optional<SustainHint>& hint);

/// Minimum holds, pending releases and the MIDI mirror of one batch (caller holds the mutex);
/// returns the actions to play.
std::vector<PressAction> schedule_press_actions(FreeVoiceState& state, std::vector<PressAction> actions, std::uint64_t now,
                                                const std::optional<MinHold>& min_hold, bool immediate,
                                                const std::vector<std::uint8_t>& kept);
/// Arms the release timer for the earliest pending release (caller holds the mutex).
void arm_free_release_timer(FreeVoiceState& state);
/// The body of a timer wake-up for `deadline`: releases what is due and re-arms. Takes the mutex.
void free_release_worker(FreeVoiceState& state, std::uint64_t deadline);

// ---- commands ----
/// Resolves the notes of a press (steps before the lock): notes and their velocities.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> resolve_press(const FreePressArgs& args);
void free_press(FreeVoiceState& state, const FreePressArgs& args);
void free_press_end(FreeVoiceState& state, std::uint32_t id, bool finish, bool synth);
void free_press_finish(FreeVoiceState& state, const std::vector<std::uint32_t>& ids, bool synth, bool immediate);
void free_press_finish_all(FreeVoiceState& state, bool synth);
void free_kill_all(FreeVoiceState& state);
/// The reset of free-chord play (caller holds the mutex): stops the looper, empties the ledger,
/// the holds and the pending releases and silences the MIDI output; the take is kept.
void reset_free_voices(FreeVoiceState& state);

void free_take_start(FreeVoiceState& state);
/// "armed", true or false.
nlohmann::json free_take_stop(FreeVoiceState& state);
void free_loop_stop(FreeVoiceState& state);
/// Ends a take being played without looping it (the program's exit): what was played becomes the
/// last take, which free_take_save writes. Nothing when no take was started.
void free_take_finish(FreeVoiceState& state);

/// The Standard MIDI File of a take (format 0, 120 BPM, 128 ticks per quarter).
std::string encode_take_midi(std::vector<TakeEvent> events, double loop_ms, std::string_view key_name);
/// (sharps or flats, minor) of a key name such as "E♭" or "F♯m".
std::pair<std::int8_t, std::uint8_t> key_signature(std::string_view key_name);

/// Writes the last take into `recordings` (or a take folder directly inside it); the path, none
/// when there is nothing to save, or an error text. A failed save keeps the take.
core::Result<std::optional<std::string>> free_take_save(FreeVoiceState& state, const std::filesystem::path& recordings,
                                                        const std::string& filename, const std::string& key,
                                                        const std::optional<std::string>& folder);

/// The one persistent release-timer thread of a state. It holds the state only weakly, so nothing
/// it touches can outlive the state.
class ReleaseTimer {
 public:
  explicit ReleaseTimer(std::weak_ptr<FreeVoiceState> state);
  ~ReleaseTimer();
  /// False when the thread could not be started (the caller then releases at once).
  bool running() const { return running_; }
  /// Wakes the thread at `deadline` (free-chord clock ms).
  void schedule(std::uint64_t deadline);
  /// Wakes the thread now to re-read the clock (tests that move a manual clock).
  void poke();

 private:
  void run();
  struct Inner {
    std::mutex mutex;
    std::condition_variable cv;
    std::multiset<std::uint64_t> deadlines;
    bool stop = false;
    bool poked = false;
    std::thread::id thread_id;
  };
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
  std::weak_ptr<FreeVoiceState> state_;
  core::Thread thread_;
  bool running_ = false;
};

}  // namespace velmora::free_chords
