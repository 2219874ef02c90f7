/*
 * Turns a finished take into loop notes and plays them over and over on a thread of its own.
 * build_loop_notes pairs note-ons with note-offs inside the loop length, and LoopSchedule hands
 * out the events one by one, timed from the loop start. The thread waits for each event on the
 * stop channel, so one wait serves both timing and stopping.
 */
#include "free_chords/looper.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::free_chords {

std::uint64_t millis_to_ns(double ms) {
  const double ns = std::round(ms * 1e6);
  // Written as a negation so that NaN, which fails the comparison, also gives 0.
  if (!(ns > 0)) return 0;
  // As a double this literal is 2^64; converting a value that large to u64 would be undefined.
  if (ns >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

std::vector<LoopNote> build_loop_notes(const std::vector<TakeEvent>& events, double loop_ms) {
  const std::uint64_t loop_ns = millis_to_ns(loop_ms);
  std::vector<LoopNote> open, out;
  for (const auto& e : events) {
    const std::uint64_t t = e.time_ms > 0 ? millis_to_ns(e.time_ms) : 0;
    auto it = std::find_if(open.begin(), open.end(), [&](const LoopNote& n) { return n.note == e.note; });
    if (e.on && e.velocity != 0) {
      if (t >= loop_ns) continue;
      if (it != open.end()) {
        // A second note-on without a note-off ends the first note at this moment, so a pitch has
        // at most one open note.
        out.push_back({it->start_ns, t, it->note, it->velocity});
        *it = {t, loop_ns, e.note, e.velocity};
      } else {
        open.push_back({t, loop_ns, e.note, e.velocity});
      }
    } else if (it != open.end()) {
      out.push_back({it->start_ns, std::min(t, loop_ns), it->note, it->velocity});
      open.erase(it);
    }
  }
  // Notes left open keep the loop end as their end: in a 1000 ms loop, an unreleased note-on at
  // 800 ms spans 800 to 1000 ms.
  out.insert(out.end(), open.begin(), open.end());
  std::stable_sort(out.begin(), out.end(), [](const LoopNote& a, const LoopNote& b) { return a.start_ns < b.start_ns; });
  return out;
}

LoopSchedule::LoopSchedule(std::vector<LoopNote> notes, std::uint64_t loop_ns) : notes_(std::move(notes)), loop_ns_(loop_ns) {}

// Needs at least one note. Pending offs due at or before the next on go first: with a 1000 ns loop
// and one note from 0 to 1000, the order is on 0, off 1000, on 1000, so the old off cannot cut the
// new strike.
LoopSchedule::Event LoopSchedule::next() {
  const LoopNote& n = notes_[index_];
  const std::uint64_t on = cycle_ * loop_ns_ + n.start_ns;
  if (!pending_off_.empty()) {
    auto p = std::min_element(pending_off_.begin(), pending_off_.end(),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
    if (p->first <= on) {
      Event e{p->first, p->second, 0, false};
      pending_off_.erase(p);
      return e;
    }
  }
  Event e{on, n.note, n.velocity, true};
  pending_off_.push_back({cycle_ * loop_ns_ + n.end_ns, n.note});
  if (++index_ >= notes_.size()) {
    index_ = 0;
    ++cycle_;
  }
  return e;
}

core::Result<LooperHandle> start_looper(std::shared_ptr<FreeNoteEngine> engine, std::vector<LoopNote> notes,
                                        std::uint64_t loop_ns, core::Instant start) {
  auto [stop_tx, stop_rx] = core::unbounded<StopSignal>();
  auto receiver = std::make_shared<core::Receiver<StopSignal>>(std::move(stop_rx));
  auto schedule = std::make_shared<LoopSchedule>(std::move(notes), loop_ns);
  auto thread = core::spawn_thread({.name = "free-take-loop"}, [engine, receiver, schedule, start] {
    try {
    for (;;) {
      const auto e = schedule->next();
      const core::Instant deadline = start + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                 std::min<std::uint64_t>(e.at_ns, std::numeric_limits<std::int64_t>::max() / 2)));
      const auto now = core::mono_now();
      // Behind schedule there is no wait, but the channel is still polled, so a stop is noticed
      // even then.
      auto got = now < deadline ? receiver->recv_timeout(deadline - now) : receiver->try_recv();
      if (got || got.error() == core::RecvError::Disconnected) break;
      if (!e.on) {
        engine->loop_note_off(e.note);
        continue;
      }
      const auto late = core::mono_now() - deadline;
      if (late <= kLateNoteOn) engine->loop_note_on(e.note, e.velocity);
    }
    engine->loop_end_voices();
    } catch (...) {
      // A failing engine call ends the loop; the joiner does not report it.
    }
  });
  if (!thread) return tl::unexpected(thread.error());
  return LooperHandle{std::move(stop_tx), std::move(*thread)};
}

void stop_looper(std::optional<LooperHandle>& looper) {
  if (!looper) return;
  LooperHandle handle = std::move(*looper);
  looper.reset();
  { auto drop = std::move(handle.stop); }
  // The sender must be gone by now, since its disconnection is what ends the thread's loop;
  // joining first would wait without end.
  if (handle.thread.joinable()) handle.thread.join();
}

}  // namespace velmora::free_chords
