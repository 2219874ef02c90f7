/*
 * Finds voices that have been sustaining for too long, asks through an event which of their keys
 * are still held, and releases the rest. A cycle collects candidates from the voice slots, opens a
 * query in the vouch state, sends it out, and waits while answers come in through `vouch`. It then
 * takes the joined answer and tests each unvouched key again before calling `note_off`. The query
 * has to be opened before the event goes out, since answers to a query that is not open are
 * dropped.
 */
#include "voice_manager/watchdog.hpp"

#include <algorithm>
#include <thread>

#include "core/log.hpp"
#include "core/shutdown.hpp"
#include "core/thread.hpp"

namespace velmora::voice_manager {

void StuckNoteVouchState::vouch(std::uint64_t query_id, const std::vector<std::uint8_t>& notes,
                                const std::vector<std::uint8_t>& groups) {
  // Entries without a partner are ignored: notes {64, 60} with groups {0} vouch for (64, 0) alone.
  const std::size_t n = std::min(notes.size(), groups.size());
  std::lock_guard lock(mutex_);
  // The id alone is not enough: after `take` or `clear` it still matches, but there is no list
  // left to add to, so a late answer is dropped.
  if (query_id != query_id_ || !pairs_) return;
  for (std::size_t i = 0; i < n; ++i) {
    // Several pages may vouch for one key; it is kept once, in the order first met.
    const std::size_t key = std::size_t{notes[i]} << 8 | groups[i];
    // The note is the high byte and the group the low one: note 60 in group 2 is 60 * 256 + 2 =
    // 15362. The largest key, 65535, still fits the bitset.
    if (!seen_.test(key)) {
      seen_.set(key);
      pairs_->emplace_back(notes[i], groups[i]);
    }
  }
}

void StuckNoteVouchState::begin(std::uint64_t query_id) {
  std::lock_guard lock(mutex_);
  query_id_ = query_id;
  pairs_.emplace();
  // Has to be emptied along with the list: a bit left from the last query would keep a held key
  // out of the new answer, and its voice would be released.
  seen_.reset();
}

void StuckNoteVouchState::clear() {
  std::lock_guard lock(mutex_);
  // The id and the `seen_` bits stay, which does no harm because `begin` replaces both before
  // pairs are stored again.
  pairs_.reset();
}

std::optional<std::pair<std::uint64_t, StuckNoteVouchState::Pairs>> StuckNoteVouchState::take() {
  std::lock_guard lock(mutex_);
  // None means that no query is open; an open query that nobody answered gives an empty list
  // instead.
  if (!pairs_) return std::nullopt;
  auto result = std::make_pair(query_id_, std::move(*pairs_));
  // Moving the list out leaves the optional engaged, so without this reset later answers would
  // still be stored.
  pairs_.reset();
  return result;
}

bool qualifies_as_stuck(const VoiceSlot& v, core::Instant now) {
  if (v.kind == kFree || v.released || v.one_shot || v.tone == static_cast<std::uint16_t>(tone::ToneVariant::Solfege)) {
    return false;
  }
  if (v.is_synth()) {
    const auto st = v.synth.amp_env.stage;
    // A synth voice already in its release stage is ending by itself and does not count.
    if (!v.synth.active || !(st == synth::AdsrStage::Attack || st == synth::AdsrStage::Decay || st == synth::AdsrStage::Sustain)) {
      return false;
    }
  } else if (v.is_sample()) {
    // Both loop ends are needed, and a voice that has left its loop or is fading out is already on
    // its way to silence.
    if (!v.sample || !v.sample->loop_start || !v.sample->loop_end || v.loop_released || v.fade_out.active) return false;
  } else {
    return false;
  }
  // The limit is inclusive: 8900 ms fails and 9000 ms passes. A start time later than `now` is
  // rejected.
  return now > v.started_at && (now - v.started_at) >= std::chrono::seconds(9);
}

std::vector<StuckNoteCandidate> collect_stuck_candidates(const VoiceManager& vm, core::Instant now) {
  std::vector<StuckNoteCandidate> out;
  for (const auto& v : vm.voice_slots) {
    if (!qualifies_as_stuck(v, now)) continue;
    const std::uint64_t age = core::whole_millis_between(v.started_at, now);
    // Voices of the same key and group are merged: ages 9000 and 12000 ms for note 60 give one
    // candidate with 12000.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& c) { return c.note == v.note && c.group == v.group; });
    if (it == out.end()) {
      out.push_back({v.note, v.group, age});
    } else {
      it->age_ms = std::max(it->age_ms, age);
    }
  }
  return out;
}

StuckNoteWatchdog::StuckNoteWatchdog(VoiceManagerHandle manager, std::shared_ptr<StuckNoteVouchState> vouch,
                                     core::EventSink& events, Sleep sleep, const core::MonotonicClock* clock)
    : manager_(std::move(manager)), vouch_(std::move(vouch)), events_(events), sleep_(std::move(sleep)), clock_(clock) {
  // The default sleep ends early when the program stops, so the thread is joined at exit.
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { core::shutdown::sleep_for(d); };
}

core::Instant StuckNoteWatchdog::now() const { return clock_ ? clock_->now() : core::mono_now(); }

void StuckNoteWatchdog::run_cycle() {
  sleep_(std::chrono::milliseconds(500));
  if (core::shutdown::requested()) return;
  std::vector<StuckNoteCandidate> candidates;
  {
    // The lock is dropped at the end of this block, so it is not held while the query is sent or
    // during the one-second wait.
    auto lock = manager_->read();
    candidates = collect_stuck_candidates(manager_->manager, now());
  }
  if (candidates.empty()) return;
  // Raised just for cycles that ask something, so the first query has id 1 and ids never repeat
  // within one watchdog.
  ++counter_;
  vouch_->begin(counter_);
  nlohmann::json voices = nlohmann::json::array();
  for (const auto& c : candidates) voices.push_back({{"note", c.note}, {"group", c.group}, {"ageMs", c.age_ms}});
  (void)events_.emit("stuck-note-query", nlohmann::json{{"queryId", counter_}, {"voices", std::move(voices)}});
  sleep_(std::chrono::milliseconds(1000));
  // On shutdown the cycle ends here without releasing a voice.
  if (core::shutdown::requested()) return;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> vouched;
  // With no answer `vouched` stays empty, so silence from the pages means that every candidate
  // goes on to the release step.
  if (auto answer = vouch_->take(); answer && answer->first == counter_) vouched = std::move(answer->second);
  std::vector<StuckNoteCandidate> unvouched;
  std::vector<LevelWant> wants;
  for (const auto& c : candidates) {
    // Note and group both have to match: a vouch for note 60 in group 0 does not cover note 60 in
    // group 1.
    if (std::find(vouched.begin(), vouched.end(), std::make_pair(c.note, c.group)) != vouched.end()) continue;
    unvouched.push_back(c);
    wants.push_back(LevelWant{c.note, c.group, false, false});
  }
  if (unvouched.empty()) return;
  with_measured_levels(*manager_, wants, [&](VoiceManager& vm) {
    const core::Instant now2 = now();
    for (const auto& c : unvouched) {
      // The candidates are over a second old by now. A key let go and struck again in the meantime
      // has a voice younger than 9 s, which does not qualify, so the new note is left alone.
      const bool still = std::any_of(vm.voice_slots.begin(), vm.voice_slots.end(), [&](const VoiceSlot& v) {
        return v.note == c.note && v.group == c.group && qualifies_as_stuck(v, now2);
      });
      if (!still) continue;
      core::log::info(kWatchdogTarget,
                      "[STUCK NOTE KILLED] {} (group {} | looping, alive {:.1f}s at query | no physically-held key vouched)",
                      note_name_text(c.note), c.group, static_cast<double>(c.age_ms) / 1000.0);
      note_off(vm, c.note, true, false, c.group, std::nullopt);
    }
  });
}

bool start_stuck_note_watchdog(VoiceManagerHandle manager, std::shared_ptr<StuckNoteVouchState> vouch,
                               std::shared_ptr<core::EventSink> events) {
  // Runs until the program stops; joined before static destruction (it reads the process clock).
  auto spawned = core::shutdown::spawn_helper(core::ThreadOptions{}, [manager, vouch, events]() {
    // The watchdog holds the event sink by reference; the captured shared pointer keeps it alive
    // for as long as the thread runs.
    StuckNoteWatchdog dog(manager, vouch, *events);
    while (!core::shutdown::requested()) dog.run_cycle();
  });
  if (!spawned) {
    core::log::warn(kWatchdogTarget, "stuck-note watchdog failed to start ({})", spawned.error());
    return false;
  }
  return true;
}

}  // namespace velmora::voice_manager
