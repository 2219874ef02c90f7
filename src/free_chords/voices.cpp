/*
 * Turns presses and their endings into note actions and carries them to the voice engine, the MIDI
 * mirror and the take being recorded. An operation changes the ledger, which queues actions;
 * schedule_press_actions then applies minimum holds and mirrors what may go now, play_notes sends
 * that to the engine and the take, and arm_free_release_timer sets a wake-up for the releases held
 * back. The timer thread returns through free_release_worker under the same state mutex. The
 * events play_notes collects become the last take, from which free_take_stop builds a loop.
 */
#include "free_chords/voices.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmora::free_chords {
namespace {

bool has(const std::vector<std::uint8_t>& v, std::uint8_t n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// An instant still ahead of the clock counts as 0, so event times in a take are never negative.
double millis_since(core::Instant from) {
  const auto now = core::mono_now();
  if (now < from) return 0.0;
  return std::chrono::duration<double, std::milli>(now - from).count();
}

// Needed whenever a note is struck again or ended another way: its old deadline would otherwise
// cut the new sound or release the note twice.
void cancel_pending_releases(std::vector<std::pair<std::uint8_t, std::uint64_t>>& pending, const std::vector<std::uint8_t>& notes) {
  std::erase_if(pending, [&](const auto& p) { return has(notes, p.first); });
}

// Releases the pending entries with a deadline at or before `now` (all of them with the maximum),
// in deadline order, through the MIDI mirror and the voice engine. Caller holds the mutex.
void release_due(FreeVoiceState& state, std::uint64_t now) {
  // With 60 due at 500 and 64 due at 300, a call at 400 releases 64 and leaves 60 pending.
  std::vector<std::pair<std::uint8_t, std::uint64_t>> due, rest;
  for (auto& p : state.pending_releases) (p.second <= now ? due : rest).push_back(p);
  state.pending_releases = std::move(rest);
  // The stable sort keeps notes with the same deadline in the order they were held back.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<PressAction> batch;
  if (!due.empty()) {
    // Built here and not passed through schedule_press_actions, which could hold back again the
    // very notes being flushed with the maximum.
    action::Release r;
    for (auto& d : due) r.notes.push_back(d.first);
    batch.push_back(std::move(r));
    std::lock_guard midi(state.midi_out->mutex);
    mirror_actions_to_midi(*state.midi_out, batch, {});
  }
  play_notes(*state.engine, state.take, batch, std::nullopt);
}

// A kill silences every voice at once: the take closes the notes it still has sounding there, so
// the file and the loop end them when their sound ended.
void record_kill(FreeTake& take) {
  // A take that is only armed has no start instant and no notes to close.
  if (!take.started_at) return;
  const double t = millis_since(*take.started_at);
  std::vector<std::uint8_t> sounding;
  // Replays the events to find what still sounds. After on 60, on 64, off 60 only 64 is left and
  // gets a closing event; a note struck twice is listed once and closed once.
  for (const auto& e : take.events) {
    if (e.on && e.velocity > 0) {
      if (!has(sounding, e.note)) sounding.push_back(e.note);
    } else {
      std::erase(sounding, e.note);
    }
  }
  for (auto n : sounding) take.events.push_back({t, n, 0, false});
}

// Ends an operation: schedules the queued batch, plays it and re-arms the timer.
void finish_batch(FreeVoiceState& state, std::vector<PressAction> batch, std::uint64_t now, bool immediate) {
  // Scheduling may add pending releases, so the timer is armed last. The caller holds the state's
  // mutex.
  auto actions = schedule_press_actions(state, std::move(batch), now, std::nullopt, immediate, {});
  play_notes(*state.engine, state.take, actions, std::nullopt);
  arm_free_release_timer(state);
}

}  // namespace

std::uint64_t free_clock_ms() {
  static const core::Instant origin = core::mono_now();
  return core::whole_millis_between(origin, core::mono_now());
}

// ---------------------------------------------------------------------------------------------
// State and timer

std::shared_ptr<FreeVoiceState> FreeVoiceState::create(std::shared_ptr<FreeNoteEngine> engine,
                                                       std::shared_ptr<FreeMidiOut> midi_out) {
  auto state = std::make_shared<FreeVoiceState>();
  state->engine = std::move(engine);
  state->midi_out = std::move(midi_out);
  // The timer needs a weak pointer to the state, which exists only once the shared pointer does,
  // so it is made here and not in a constructor.
  state->timer = std::make_unique<ReleaseTimer>(state);
  return state;
}

FreeVoiceState::~FreeVoiceState() {
  // Stops the timer thread while the other members still exist. The weak pointer has already
  // expired at this point, so a wake-up under way finds no state and returns.
  timer.reset();
  stop_looper(looper);
}

ReleaseTimer::ReleaseTimer(std::weak_ptr<FreeVoiceState> state) : state_(std::move(state)) {
  // The thread works on its own copies and never on `this`, because it can outlive the
  // ReleaseTimer when the destructor detaches it.
  auto inner = inner_;
  auto weak = state_;
  auto thread = core::spawn_thread({.name = "free-release-timer"}, [inner, weak] {
    std::unique_lock lock(inner->mutex);
    inner->thread_id = std::this_thread::get_id();
    while (!inner->stop) {
      if (inner->deadlines.empty()) {
        inner->cv.wait(lock, [&] { return inner->stop || !inner->deadlines.empty(); });
        continue;
      }
      // The set is ordered, so its first element is the earliest deadline.
      const std::uint64_t first = *inner->deadlines.begin();
      const std::uint64_t now = free_clock_ms();
      if (now < first) {
        // Cleared under the lock just before waiting, so a later schedule() ends the wait and the
        // earliest deadline is read again. A thread waiting for 500 thus notices a new deadline of
        // 300.
        inner->poked = false;
        inner->cv.wait_for(lock, std::chrono::milliseconds(first - now), [&] { return inner->stop || inner->poked; });
        continue;
      }
      std::vector<std::uint64_t> fired;
      while (!inner->deadlines.empty() && *inner->deadlines.begin() <= now) {
        fired.push_back(*inner->deadlines.begin());
        inner->deadlines.erase(inner->deadlines.begin());
      }
      // The worker takes the state's mutex and may call schedule(), which locks this same mutex;
      // keeping it locked here would deadlock.
      lock.unlock();
      {
        // The strong pointer must go before the lock is taken again. If it is the last owner, the
        // state and its timer are destroyed right here, and that destructor locks the same mutex.
        auto state = weak.lock();
        if (!state) return;
        for (auto d : fired) free_release_worker(*state, d);
      }
      lock.lock();
    }
  });
  if (thread) {
    thread_ = std::move(*thread);
    // If the thread could not be started this stays false, and arm_free_release_timer releases
    // held-back notes at once.
    running_ = true;
  }
}

ReleaseTimer::~ReleaseTimer() {
  bool on_timer_thread = false;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->stop = true;
    // A thread that has not run yet still has the default id, which matches no running thread, so
    // the destructor joins it.
    on_timer_thread = inner_->thread_id == std::this_thread::get_id();
  }
  inner_->cv.notify_all();
  if (!thread_.joinable()) return;
  // The last owner of the state can be the timer thread itself, which then cannot join itself.
  if (on_timer_thread) {
    // The detached thread shares ownership of `inner`, sees `stop` on its next pass and ends.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ReleaseTimer::schedule(std::uint64_t deadline) {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->deadlines.insert(deadline);
    // The idle wait looks at the deadlines and the timed wait at this flag, so both kinds of wait
    // notice a new deadline.
    inner_->poked = true;
  }
  inner_->cv.notify_all();
}

void ReleaseTimer::poke() {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->poked = true;
  }
  inner_->cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Note API, scheduling and holds

std::uint64_t min_hold_ms(std::uint8_t note, const MinHold& hold) {
  const auto [low, high] = hold;
  if (low == high) return low;
  const double c = std::clamp<int>(note, 24, 96);
  // Runs linearly from `low` at note 24 to `high` at note 96, rounded to the nearest millisecond;
  // notes outside that range take the end values. For [100, 40], note 60 gives 100 - 36 * 60 / 72
  // = 70. Working in double lets `high` lie below `low`.
  const double v = std::floor((c - 24) * (double(high) - double(low)) / 72.0 + low + 0.5);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

void play_notes(FreeNoteEngine& engine, FreeTake& take, const std::vector<PressAction>& actions,
                const std::optional<SustainHint>& hint) {
  for (const auto& a : actions) {
    if (auto* p = std::get_if<action::Play>(&a)) {
      // An empty Play must not start an armed take.
      if (p->notes.empty()) continue;
      std::optional<double> time;
      // The first notes after arming start the take at time 0. The audio recording is started
      // before the engine gets the notes, so that it catches their onset.
      if (take.armed) {
        take.armed = false;
        take.started_at = core::mono_now();
        time = 0.0;
        engine.start_armed_audio_recording();
      } else if (take.started_at) {
        time = millis_since(*take.started_at);
      }
      if (time) {
        for (std::size_t i = 0; i < p->notes.size(); ++i)
          take.events.push_back({*time, p->notes[i], i < p->velocities.size() ? p->velocities[i] : std::uint8_t{80}, true});
      }
      std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs;
      for (std::size_t i = 0; i < std::min(p->notes.size(), p->velocities.size()); ++i)
        pairs.push_back({p->notes[i], p->velocities[i]});
      engine.press_on(pairs, hint ? hint->notes : std::vector<std::uint8_t>{}, hint && hint->chord_press_held);
    } else if (auto* r = std::get_if<action::Release>(&a)) {
      // Releases are recorded only while a take runs; they never start an armed one.
      if (take.started_at) {
        const double t = millis_since(*take.started_at);
        for (auto n : r->notes) take.events.push_back({t, n, 0, false});
      }
      engine.press_off(r->notes, false);
    } else if (auto* c = std::get_if<action::ChordRelease>(&a)) {
      if (take.started_at) {
        const double t = millis_since(*take.started_at);
        for (auto n : c->notes) take.events.push_back({t, n, 0, false});
      }
      // The take records this like a plain release; only the flag tells the engine that a chord
      // change ended the notes.
      engine.press_off(c->notes, true);
    } else {
      engine.chord_change();
    }
  }
}

std::vector<PressAction> schedule_press_actions(FreeVoiceState& state, std::vector<PressAction> actions, std::uint64_t now,
                                                const std::optional<MinHold>& min_hold, bool immediate,
                                                const std::vector<std::uint8_t>& kept) {
  const MinHold hold = min_hold.value_or(kDefaultMinHold);
  std::vector<PressAction> out;
  for (auto& a : actions) {
    if (auto* p = std::get_if<action::Play>(&a)) {
      // A note struck again loses its held-back release, and its minimum hold starts over from
      // `now`.
      cancel_pending_releases(state.pending_releases, p->notes);
      for (auto n : p->notes) state.hold_until[n] = now + min_hold_ms(n, hold);
      out.push_back(std::move(a));
    } else if (auto* r = std::get_if<action::Release>(&a)) {
      if (immediate) {
        // An immediate release ignores the hold and replaces any pending one, so the note is not
        // released a second time later.
        cancel_pending_releases(state.pending_releases, r->notes);
        out.push_back(std::move(a));
        continue;
      }
      action::Release now_released;
      for (auto n : r->notes) {
        auto it = state.hold_until.find(n);
        // Each note is decided by itself: with a hold until 500, a release at 300 waits as a
        // pending entry for 500, while one at 500 goes out now. A note without a recorded hold
        // goes out at once.
        if (it == state.hold_until.end() || now >= it->second) {
          now_released.notes.push_back(n);
          continue;
        }
        const bool pending = std::any_of(state.pending_releases.begin(), state.pending_releases.end(),
                                         [&](const auto& e) { return e.first == n; });
        // A further release of a note that is already waiting adds no second entry.
        if (!pending) state.pending_releases.push_back({n, it->second});
      }
      if (!now_released.notes.empty()) out.push_back(std::move(now_released));
    } else if (auto* c = std::get_if<action::ChordRelease>(&a)) {
      // Chord-change endings do not wait for the minimum hold.
      cancel_pending_releases(state.pending_releases, c->notes);
      out.push_back(std::move(a));
    } else {
      out.push_back(std::move(a));
    }
  }
  // The mirror sees only the filtered batch, so a held-back release reaches MIDI when release_due
  // sends it and not before.
  std::lock_guard midi(state.midi_out->mutex);
  mirror_actions_to_midi(*state.midi_out, out, kept);
  return out;
}

void arm_free_release_timer(FreeVoiceState& state) {
  if (state.pending_releases.empty()) return;
  std::uint64_t d = state.pending_releases.front().second;
  for (auto& p : state.pending_releases) d = std::min(d, p.second);
  // Only an earlier deadline needs a new wake-up. With 500 armed, a release due at 700 is left to
  // the re-arming after 500, while one due at 300 is scheduled now.
  if (state.armed_release_deadline && d >= *state.armed_release_deadline) return;
  if (!state.timer || !state.timer->running()) {
    // No timer to wait with: the held-back notes go at once rather than hang.
    state.armed_release_deadline.reset();
    release_due(state, UINT64_MAX);
    return;
  }
  state.armed_release_deadline = d;
  state.timer->schedule(d);
}

void free_release_worker(FreeVoiceState& state, std::uint64_t deadline) {
  std::lock_guard lock(state.mutex);
  // A wake-up that was overtaken by an earlier deadline must not clear the mark of the one armed
  // now. Such a late wake-up does no harm, since it releases only what is due by the clock.
  if (state.armed_release_deadline == deadline) state.armed_release_deadline.reset();
  release_due(state, free_clock_ms());
  arm_free_release_timer(state);
}

// ---------------------------------------------------------------------------------------------
// Presses

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> resolve_press(const FreePressArgs& args) {
  std::vector<std::uint8_t> notes;
  if (auto* n = std::get_if<NoteSource>(&args.source)) {
    notes.push_back(std::min<std::uint8_t>(n->note, 127));
  } else if (auto* c = std::get_if<ChordSource>(&args.source)) {
    // A chord missing from the table yields no notes, but free_press still enters the press in the
    // ledger.
    if (auto v = chord_table_lookup(pack_token(c->token), c->high)) {
      if (!c->pads) {
        notes = concat_four(*v);
      } else {
        // Notes follow the order in which the pads are listed, and pad numbers above 3 are
        // skipped.
        for (auto pad : *c->pads)
          if (pad <= 3) notes.insert(notes.end(), v->group(pad).begin(), v->group(pad).end());
      }
      if (c->octave_up)
        for (auto& n : notes) {
          // Raised notes stop at 108. Note 100 would become 112: with `high` set it stays at 100,
          // otherwise it becomes 108.
          const int up = n + 12;
          n = c->high ? (up <= 108 ? static_cast<std::uint8_t>(up) : n) : static_cast<std::uint8_t>(std::min(up, 108));
        }
    }
  }
  std::vector<std::uint8_t> velocities;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Velocity 0 would read as a note-off, so 1 is the least. Notes beyond the given velocities
    // get 80: {100} for four notes gives 100, 80, 80, 80.
    if (i < args.velocities.size()) velocities.push_back(std::clamp<std::uint8_t>(args.velocities[i], 1, 127));
    else velocities.push_back(80);
  }
  return {std::move(notes), std::move(velocities)};
}

void free_press(FreeVoiceState& state, const FreePressArgs& args) {
  auto [notes, velocities] = resolve_press(args);
  std::lock_guard lock(state.mutex);
  auto& ledger = state.ledger;

  std::optional<SustainHint> hint;
  std::vector<std::uint8_t> kept;
  if (args.chord_change && args.group == PressGroup::Chord) {
    // The same notes in the same order do not count as a changed chord, so pressing a chord again
    // gives no sustain hint.
    const bool changed = !state.last_chord_notes || *state.last_chord_notes != notes;
    state.last_chord_notes = notes;
    if (changed) {
      std::vector<std::uint8_t> common;
      // Asks the ledger as it stood before this press was added and before older presses are taken
      // over below; later the answer could differ.
      for (auto n : unique_in_order(notes))
        if (ledger.chord_owns(n, args.id)) common.push_back(n);
      if (!common.empty()) {
        const bool held = ledger.held_chord_change_other_than(args.id);
        hint = SustainHint{common, held};
        // The hint names every common tone to the engine, while `kept` lists for the MIDI mirror
        // only those the engine says will sustain.
        for (auto n : common)
          if (state.engine->common_tone_sustains(n, held)) kept.push_back(n);
      }
    }
  }

  // Read under the lock, so time spent waiting for the mutex does not shorten the minimum hold.
  const std::uint64_t now = free_clock_ms();
  if (!notes.empty()) {
    // Queued ahead of the endings that follow, so the new notes start before older presses are
    // released.
    ledger.actions.push_back(action::Play{notes, velocities});
    std::erase_if(ledger.lingering_synth_notes, [&](std::uint8_t n) { return has(notes, n); });
  }

  // Take-over of released presses: those without notes go, the others lose the notes this press
  // sounds again and go when none is left. Released presses that share no note are untouched.
  for (auto id : ledger.released_touching(notes)) {
    // Looked up afresh for each id, because taking over one press changes the ledger the ids were
    // read from.
    const PressEntry* e = ledger.find(id);
    if (!e) continue;
    if (e->notes.empty()) {
      ledger_take_presses(ledger, {id}, args.synth, false);
      continue;
    }
    if (notes.empty()) continue;
    if (ledger.drop_notes(id, notes)) ledger_take_presses(ledger, {id}, args.synth, false);
  }

  // Must come before the new press is added, or a mono press could end itself.
  if (args.mono) ledger_take_presses(ledger, ledger.mono_ids(), args.synth, false);

  ledger.add({notes, args.id, args.group, true, args.mono, args.chord_change});

  if (args.chord_change) {
    ledger.actions.push_back(action::ChordChange{});
    ledger_take_presses(ledger, ledger.chord_ending_ids(args.id), args.synth, true);
    if (!args.synth) {
      ledger.lingering_synth_notes.clear();
    } else {
      std::vector<std::uint8_t> release, stay;
      // A lingering note ends only if neither this press nor any press in the ledger has it. With
      // 64 and 67 lingering and 64 owned by a press, 67 is released and 64 stays on the list.
      for (auto n : ledger.lingering_synth_notes) (!has(notes, n) && !ledger.owns(n) ? release : stay).push_back(n);
      ledger.lingering_synth_notes = std::move(stay);
      if (!release.empty()) ledger.actions.push_back(action::ChordRelease{release});
    }
  }

  auto batch = std::exchange(ledger.actions, {});
  // Releases caused by a press are immediate, so the hold given here only delays later endings of
  // the notes now struck.
  auto actions = schedule_press_actions(state, std::move(batch), now, args.min_hold, true, kept);
  play_notes(*state.engine, state.take, actions, hint);
  arm_free_release_timer(state);
}

void free_press_end(FreeVoiceState& state, std::uint32_t id, bool finish, bool synth) {
  std::lock_guard lock(state.mutex);
  const std::uint64_t now = free_clock_ms();
  std::vector<PressAction> batch;
  if (state.ledger.release(id)) {
    // Without "finish" the notes sound on: the take records their end when the press is finished.
    if (finish) ledger_take_presses(state.ledger, {id}, synth, false);
    batch = std::exchange(state.ledger.actions, {});
  }
  // Runs even when the batch is empty, which leaves the timer armed for whatever is still pending.
  finish_batch(state, std::move(batch), now, false);
}

void free_press_finish(FreeVoiceState& state, const std::vector<std::uint32_t>& ids, bool synth, bool immediate) {
  std::lock_guard lock(state.mutex);
  const std::uint64_t now = free_clock_ms();
  ledger_take_presses(state.ledger, ids, synth, false);
  finish_batch(state, std::exchange(state.ledger.actions, {}), now, immediate);
}

void free_press_finish_all(FreeVoiceState& state, bool synth) {
  std::lock_guard lock(state.mutex);
  const std::uint64_t now = free_clock_ms();
  ledger_take_presses(state.ledger, state.ledger.ids(), synth, false);
  // Not immediate, so notes still inside their minimum hold end when it runs out.
  finish_batch(state, std::exchange(state.ledger.actions, {}), now, false);
}

void reset_free_voices(FreeVoiceState& state) {
  stop_looper(state.looper);
  state.ledger = {};
  state.last_chord_notes.reset();
  state.hold_until.clear();
  // The armed deadline is left alone: its wake-up still comes, finds whatever is pending by then
  // and arms the timer again if needed.
  state.pending_releases.clear();
  std::lock_guard midi(state.midi_out->mutex);
  all_held_notes_off(*state.midi_out);
}

void free_kill_all(FreeVoiceState& state) {
  {
    std::lock_guard lock(state.mutex);
    reset_free_voices(state);
    // The take keeps running after a kill; only its sounding notes are closed, and later notes are
    // still recorded.
    record_kill(state.take);
  }
  // silence_all_notes: the MIDI output's held notes, then every voice to its release.
  {
    std::lock_guard midi(state.midi_out->mutex);
    all_held_notes_off(*state.midi_out);
  }
  state.engine->release_all_voices();
}

// ---------------------------------------------------------------------------------------------
// Takes and the looper

void free_take_start(FreeVoiceState& state) {
  std::lock_guard lock(state.mutex);
  stop_looper(state.looper);
  state.take.started_at.reset();
  // Arming alone does not start the clock; play_notes does that with the first notes, so silence
  // before them is not part of the take.
  state.take.armed = true;
  state.take.events.clear();
  // The previous take is dropped as soon as a new one is armed, even if no note follows.
  state.take.last_take.reset();
}

namespace {
void finish_take(FreeTake& take) {
  auto started = std::exchange(take.started_at, std::nullopt);
  // Without a running take the last take and its length stay as they were.
  if (!started) return;
  take.loop_ms = millis_since(*started);
  take.last_take = std::exchange(take.events, {});
}
}  // namespace

nlohmann::json free_take_stop(FreeVoiceState& state) {
  std::lock_guard lock(state.mutex);
  auto& take = state.take;
  // Still armed means that no note has been played, so there is nothing to loop.
  if (take.armed) {
    take.armed = false;
    finish_take(take);
    return "armed";
  }
  stop_looper(state.looper);
  take.armed = false;
  finish_take(take);
  // finish_take leaves an earlier last take in place, so stopping again without a new take loops
  // that one once more. A length of 0 cannot be looped.
  if (!take.last_take || !(take.loop_ms > 0)) return false;
  auto notes = build_loop_notes(*take.last_take, take.loop_ms);
  if (notes.empty()) return false;
  auto looper = start_looper(state.engine, std::move(notes), millis_to_ns(take.loop_ms),
                             core::mono_now() + std::chrono::milliseconds(50));
  // A looper that fails to start does not cost the player the take, which stays as the last take.
  if (!looper) return false;
  state.looper = std::move(*looper);
  return true;
}

void free_loop_stop(FreeVoiceState& state) {
  std::lock_guard lock(state.mutex);
  stop_looper(state.looper);
}

void free_take_finish(FreeVoiceState& state) {
  std::lock_guard lock(state.mutex);
  stop_looper(state.looper);
  state.take.armed = false;
  finish_take(state.take);
}

}  // namespace velmora::free_chords
