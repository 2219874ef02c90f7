/*
 * Drives a whole `TrackpadRuntime`, with its real input thread, from reports that a test pushes
 * into a shared `Script`, and checks the events that reach a `RecordingSink`. `ScriptedSource`
 * stands in for the pad and reads the script on the input thread. A test pushes reports, calls
 * `drain` until the thread has finished with them, and then takes the events; taking them earlier
 * would race with the thread. The last two tests need no thread and call the event conversion and
 * the frame processing directly.
 */
#include "trackpad_viz/trackpad_mode.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "trackpad_viz/test_frames.hpp"

namespace velmora::trackpad_viz {
namespace {

using platform::touchpad::RawReport;
using platform::touchpad::ReadStatus;
using platform::touchpad::ReportContact;

struct Recorded {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    events.push_back({std::string(name), payload});
    return {};
  }
  // Empties the list as it hands it over, so each check sees just the events since the previous
  // one.
  std::vector<Recorded> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<Recorded> events;
};

// Reports pushed by the test, read by the input thread; drain() returns once the thread has
// processed everything pushed so far and waits for more.
struct Script {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<RawReport> queue;
  // Once set, the source reports its end as soon as the queue is empty.
  bool closed = false;
  // True only while the input thread sits in `next` with nothing to read.
  bool waiting = false;
  // When false, grabbing fails but reports are still delivered.
  bool grab_works = true;
  bool grabbed = false;
  // While false, the opener blocks, so the input thread can give no answer about the pad.
  bool open_gate = true;

  void push(RawReport r) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(r));
    cv.notify_all();
  }
  // An empty queue alone is not enough, because the last report leaves the queue before it is
  // processed. `waiting` turns true again only when the thread comes back for more, and by then
  // that report has been through the engine.
  void drain() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return queue.empty() && waiting; });
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    cv.notify_all();
  }
  void open_now() {
    std::lock_guard lock(mutex);
    open_gate = true;
    cv.notify_all();
  }
};

class ScriptedSource final : public platform::touchpad::TouchSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Closing does not drop queued reports: they are all delivered first, and only then does the
  // source answer `End`. With nothing queued and not closed, it answers `Timeout`.
  ReadStatus next(RawReport& out, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(s_->mutex);
    s_->waiting = s_->queue.empty();
    // Wakes `drain`, which waits on the same condition variable as this reader; that sharing is
    // why everything here uses `notify_all`.
    s_->cv.notify_all();
    const bool ready = s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || s_->closed; });
    s_->waiting = false;
    if (!ready) return ReadStatus::Timeout;
    if (s_->queue.empty()) return ReadStatus::End;
    out = std::move(s_->queue.front());
    s_->queue.pop_front();
    return ReadStatus::Report;
  }
  bool set_grab(bool on) override {
    std::lock_guard lock(s_->mutex);
    // A failed grab leaves `grabbed` false, and a release always succeeds.
    s_->grabbed = on && s_->grab_works;
    return !on || s_->grab_works;
  }

 private:
  std::shared_ptr<Script> s_;
};

RawReport rep(double t, std::vector<ReportContact> contacts, bool button = false) {
  RawReport r;
  r.time = t;
  r.contacts = std::move(contacts);
  r.button = button;
  return r;
}

// A finger in the pad's own orientation (y 0 at the far edge).
ReportContact pad_finger(std::uint32_t id, float x, float y_from_player, float size = 0.5f) {
  // Tests give y as seen from the player, so 0.42 goes in as 0.58.
  return ReportContact{id, x, 1.0f - y_from_player, size, true};
}

// One runtime wired to one script. The callbacks use `script` and `ticks`, so both are declared
// before the runtime; the destructor ends the input thread before any member is destroyed.
struct Rig {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  int ticks = 0;
  TrackpadRuntime runtime{
      [s = script]() -> core::Result<std::unique_ptr<platform::touchpad::TouchSource>> {
        std::unique_lock lock(s->mutex);
        // With the gate closed the thread stays in here, which is how a test gets a start that is
        // never answered.
        s->cv.wait(lock, [&] { return s->open_gate; });
        return std::unique_ptr<platform::touchpad::TouchSource>(new ScriptedSource(s));
      },
      [this] {
        // Counts the steps a start waits. The wait ends early on any script change, so a step can
        // be shorter than 10 ms.
        ++ticks;
        std::unique_lock lock(script->mutex);
        script->cv.wait_for(lock, std::chrono::milliseconds(10));
      }};
  RecordingSink sink;

  // The gate opens first, since a thread blocked in the opener could not see the stop request.
  // Closing then wakes a reader waiting in `next`, and only after that does the wait for the
  // thread begin.
  ~Rig() {
    script->open_now();
    script->close();
    runtime.end_input_thread();
  }
};

TEST(TrackpadMode, ModeText) {
  struct Case { std::optional<std::string_view> text; std::uint8_t mode; };
  // Wrong case ("Guitar") and a trailing space ("fingerpick ") both fall back to piano.
  const Case cases[] = {{std::nullopt, 0}, {"", 0},           {"Guitar", 0},      {"guitar", 2},
                        {"autospread", 1}, {"fingerpick", 3}, {"piano", 0},       {"fingerpick ", 0}};
  for (const auto& c : cases) EXPECT_EQ(mode_from_text(c.text), c.mode) << c.text.value_or("<none>");
}

TEST(TrackpadMode, PianoTapThroughTheInputThreadSendsNoteOnAndOff) {
  Rig rig;
  EXPECT_TRUE(rig.runtime.start_trackpad_mode(&rig.sink, std::nullopt));
  EXPECT_TRUE(rig.script->grabbed);
  // The same finger in two reports and then an empty one: a single strike, ended by the lift.
  rig.script->push(rep(1.0, {pad_finger(5, 0.4f, 0.5f, 0.6f)}));
  rig.script->push(rep(1.01, {pad_finger(5, 0.4f, 0.5f, 0.6f)}));
  rig.script->push(rep(1.05, {}));
  rig.script->drain();
  const auto ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "trackpad-note");
  EXPECT_EQ(ev[0].payload, (nlohmann::json{{"down", true}, {"tid", 5}, {"button", "L"},
                                            {"octave", false}, {"cmd", "none"}, {"velocity", 2}}));
  // The note-off must repeat the note-on in every field except `down`.
  auto off = ev[0].payload;
  off["down"] = false;
  EXPECT_EQ(ev[1].payload, off);

  rig.runtime.stop_trackpad_mode();
  EXPECT_FALSE(rig.runtime.shared().mode_on.load());
  // While the mode is off, touching the pad changes nothing.
  rig.script->push(rep(2.0, {pad_finger(6, 0.4f, 0.5f)}, true));
  // The engine is gone after the stop, so these frames are refused and no event can follow.
  rig.script->push(rep(2.01, {pad_finger(6, 0.4f, 0.5f)}, true));
  rig.script->drain();
  EXPECT_TRUE(rig.sink.take().empty());
  EXPECT_FALSE(rig.script->grabbed) << "the pad goes back to the desktop";
}

TEST(TrackpadMode, StopAndRestartEndEverySoundingNote) {
  Rig rig;
  rig.runtime.start_trackpad_mode(&rig.sink, "guitar");
  rig.runtime.stop_trackpad_mode();
  rig.runtime.start_trackpad_mode(nullptr, "fingerpick");  // the first handle stays
  rig.script->push(rep(1.0, {pad_finger(3, 0.1f, 0.42f, 0.4f)}));
  rig.script->push(rep(1.01, {pad_finger(3, 0.1f, 0.42f, 0.4f)}));
  rig.script->drain();
  auto ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 1u) << "no mode event after the restart in fingerpick";
  EXPECT_EQ(ev[0].payload["button"], "D");
  EXPECT_EQ(ev[0].payload["cmd"], "below");

  // Restarts while finger 3 is still down. The note-off is sent inside the start call on this
  // thread, so no `drain` is needed before taking it.
  rig.runtime.start_trackpad_mode(nullptr, "fingerpick");
  ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["down"], false);
  EXPECT_EQ(ev[0].payload["tid"], 3);

  rig.script->push(rep(1.02, {pad_finger(3, 0.1f, 0.42f, 0.4f)}));
  rig.script->push(rep(1.03, {pad_finger(3, 0.1f, 0.42f, 0.4f)}));
  rig.script->push(rep(1.04, {pad_finger(3, 0.1f, 0.42f, 0.4f)}));
  rig.script->drain();
  EXPECT_EQ(rig.sink.take().size(), 1u) << "the new engine strikes the finger afresh";
  rig.runtime.stop_trackpad_mode();
  ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["down"], false);
  // The first stop already ended the note, so a second one has nothing to send.
  rig.runtime.stop_trackpad_mode();
  EXPECT_TRUE(rig.sink.take().empty());
}

TEST(TrackpadMode, CornerTapAnnouncesTheModeButTheSubmodeCommandDoesNot) {
  Rig rig;
  rig.runtime.start_trackpad_mode(&rig.sink, "guitar");
  // A tap in the far right corner moves guitar on to fingerpick; the single event shows that it
  // strikes no note.
  rig.script->push(rep(5.0, {pad_finger(1, 0.95f, 0.95f)}));
  rig.script->push(rep(5.05, {pad_finger(1, 0.95f, 0.95f)}));
  rig.script->push(rep(5.1, {}));
  rig.script->drain();
  auto ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "trackpad-mode");
  EXPECT_EQ(ev[0].payload, "fingerpick");

  // The command records the mode as announced, so the two events below are just the autospread
  // press and release, with no mode event before them.
  rig.runtime.set_trackpad_piano_submode(true);
  rig.runtime.with_engine([](TrackpadEngine& e) { EXPECT_EQ(e.mode, kModeAutospread); });
  rig.script->push(rep(6.0, {pad_finger(2, 1.0f, 1.0f)}));
  rig.script->push(rep(6.01, {pad_finger(2, 1.0f, 1.0f)}));
  rig.script->push(rep(6.02, {}));
  rig.script->drain();
  ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].name, "trackpad-autospread");
  EXPECT_EQ(ev[0].payload["zone"], 24);
  EXPECT_EQ(ev[0].payload["down"], true);
  // The press comes with the second report: 6.01 seconds times 1000 gives 6010 ms.
  EXPECT_DOUBLE_EQ(ev[0].payload["timestamp"].get<double>(), 6010.0);
  EXPECT_EQ(ev[1].payload["down"], false);
}

TEST(TrackpadMode, PalmMuteIsSentOncePerRequest) {
  Rig rig;
  rig.runtime.start_trackpad_mode(&rig.sink, "guitar");
  // Three frames of a resting palm give one mute, because the latch holds. The empty frame at 1.1
  // clears it, so the second palm gives another: two in all.
  for (int i = 0; i < 3; ++i) rig.script->push(rep(1.0 + 0.01 * i, {pad_finger(1, 0.9f, 0.1f, 1.3f)}));
  rig.script->push(rep(1.1, {}));
  rig.script->push(rep(1.2, {pad_finger(2, 0.9f, 0.1f, 1.3f)}));
  rig.script->drain();
  const auto ev = rig.sink.take();
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) {
    EXPECT_EQ(e.name, "trackpad-mute");
    EXPECT_TRUE(e.payload.is_null());
  }
}

TEST(TrackpadMode, FirstStartAnswersFalseWhenTheThreadNeverReports) {
  Rig rig;
  // The opener blocks, the status stays unknown, and the start uses up all its 150 steps before it
  // answers false.
  rig.script->open_gate = false;
  EXPECT_FALSE(rig.runtime.start_trackpad_mode(&rig.sink, std::nullopt));
  EXPECT_EQ(rig.ticks, 150);
  rig.script->open_now();
  // Returns once the thread has opened the source and is reading, so the next start meets a
  // running thread.
  rig.script->drain();
  const int before = rig.ticks;
  EXPECT_TRUE(rig.runtime.start_trackpad_mode(&rig.sink, std::nullopt));
  EXPECT_LT(rig.ticks - before, 150) << "a later start waits only for the running thread's answer";
}

// The pad cannot be opened at first (no permission, not plugged in), appears later, goes away and
// comes back: the thread keeps looking and every start answers what it finds at that moment.
TEST(TrackpadMode, APadThatAppearsLaterIsPickedUpAndTheAnswerFollowsIt) {
  // `present` decides whether the opener finds a pad, and `looks` counts its attempts, so the test
  // can see that the thread keeps trying.
  struct Plug {
    std::mutex mutex;
    std::condition_variable cv;
    bool present = false;
    int looks = 0;
  };
  auto script = std::make_shared<Script>();
  auto plug = std::make_shared<Plug>();
  TrackpadRuntime runtime(
      [script, plug]() -> core::Result<std::unique_ptr<platform::touchpad::TouchSource>> {
        std::lock_guard lock(plug->mutex);
        ++plug->looks;
        plug->cv.notify_all();
        if (!plug->present) return tl::make_unexpected(std::string("no touchpad found in /dev/input"));
        return std::unique_ptr<platform::touchpad::TouchSource>(new ScriptedSource(script));
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
      // Between looks: until the test plugs the pad in (or a command asks for an answer).
      [plug, &runtime](std::chrono::milliseconds) {
        // Ignores the requested pause and waits 20 ms at most. A new status or stop request does
        // not notify this condition variable, so it may be noticed only when the wait runs out.
        // `runtime` is captured before it is constructed, which works because the callback first
        // runs on the input thread.
        std::unique_lock lock(plug->mutex);
        plug->cv.wait_for(lock, std::chrono::milliseconds(20), [&] {
          return plug->present || runtime.shared().stop.load() ||
                 runtime.shared().hook_status.load() == trackpad_io::kHookUnknown;
        });
      });
  RecordingSink sink;
  const auto hook_is = [&](std::uint8_t want) {
    // Gives up after 2000 steps of 5 ms, about 10 seconds.
    for (int i = 0; i < 2000 && runtime.shared().hook_status.load() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a guard against a hung thread, not a timing check
    return runtime.shared().hook_status.load() == want;
  };
  const auto plug_in = [&](bool on) {
    std::lock_guard lock(plug->mutex);
    plug->present = on;
    plug->cv.notify_all();
  };

  EXPECT_FALSE(runtime.start_trackpad_mode(&sink, std::nullopt)) << "no pad yet";
  EXPECT_EQ(runtime.unreadable_reason(), "no touchpad found in /dev/input") << "the page is told why";
  {
    std::unique_lock lock(plug->mutex);
    plug->cv.wait(lock, [&] { return plug->looks >= 2; });  // it goes on looking
  }
  plug_in(true);
  ASSERT_TRUE(hook_is(trackpad_io::kHookHeld)) << "the pad is found and grabbed while the mode is on";
  EXPECT_TRUE(script->grabbed);
  script->push(rep(1.0, {pad_finger(5, 0.4f, 0.5f)}));
  script->push(rep(1.01, {pad_finger(5, 0.4f, 0.5f)}));
  script->drain();
  EXPECT_EQ(sink.take().size(), 1u) << "the new pad plays";
  EXPECT_TRUE(runtime.start_trackpad_mode(&sink, std::nullopt));
  EXPECT_EQ(runtime.unreadable_reason(), std::nullopt);

  // The pad goes away: the answer follows, and the thread looks for it again.
  plug_in(false);
  {
    // The pad is marked absent before its source ends. The other way round, the thread could
    // reopen it at once and the failed status might never be seen.
    std::lock_guard lock(script->mutex);
    script->closed = true;
    script->cv.notify_all();
  }
  ASSERT_TRUE(hook_is(trackpad_io::kHookFailed));
  // The start resets the status to unknown, so this false comes from a new look and not from the
  // old answer.
  EXPECT_FALSE(runtime.start_trackpad_mode(&sink, std::nullopt));
  EXPECT_EQ(runtime.unreadable_reason(), "no touchpad found in /dev/input");
  {
    // Must be reset before the pad returns, because the new source reads the same script and would
    // otherwise end at once.
    std::lock_guard lock(script->mutex);
    script->closed = false;
  }
  plug_in(true);
  ASSERT_TRUE(hook_is(trackpad_io::kHookHeld)) << "a pad that comes back is picked up again";
  EXPECT_TRUE(runtime.start_trackpad_mode(&sink, std::nullopt));

  // The detached thread uses the runtime and the sink, both locals here, so it has to end before
  // they go out of scope.
  runtime.end_input_thread();
}

TEST(TrackpadMode, GrabFailureAnswersFalseButNotesStillPlay) {
  Rig rig;
  rig.script->grab_works = false;
  // False means only that the cursor is not held; the source was opened and its reports still
  // become notes.
  EXPECT_FALSE(rig.runtime.start_trackpad_mode(&rig.sink, std::nullopt));
  EXPECT_EQ(rig.runtime.unreadable_reason(), std::nullopt) << "the pad is read: no missing-pad notice";
  rig.script->push(rep(1.0, {pad_finger(5, 0.4f, 0.5f)}));
  rig.script->push(rep(1.01, {pad_finger(5, 0.4f, 0.5f)}));
  rig.script->drain();
  EXPECT_EQ(rig.sink.take().size(), 1u);
}

TEST(TrackpadEvents, Payloads) {
  // The fields are filled by position: velocity 2, button 1, cmd 0, down, no octave, no finger.
  auto [name, payload] = trackpad_event_json(NoteEvent{2, 1, 0, true, false, -1});
  EXPECT_EQ(name, "trackpad-note");
  EXPECT_EQ(payload["tid"].get<std::int64_t>(), -1);
  EXPECT_EQ(payload.size(), 6u);
  auto mode = trackpad_event_json(ModeEvent{3});
  EXPECT_EQ(mode.first, "trackpad-mode");
  EXPECT_EQ(mode.second, "fingerpick");
  auto spread = trackpad_event_json(AutospreadEvent{7, 3, true, 4, 12.5});
  EXPECT_EQ(spread.second, (nlohmann::json{{"down", true}, {"tid", 4}, {"zone", 7},
                                           {"velocity", 3}, {"timestamp", 12.5}}));
  EXPECT_TRUE(spread.second["timestamp"].is_number_float());
}

TEST(FrameProcessing, IdentityChangeEndsTheOldNoteAndTwoEqualStrikesGetTheirOwnFingers) {
  auto e = trackpad_engine_new(kModeFingerpick);
  std::vector<TrackpadEvent> sent;
  auto send = [&](const TrackpadEvent& ev) { sent.push_back(ev); };
  using testing::finger;
  using testing::frame;
  // Both fingers strike the same note, so the two `NoteOn` items are equal. The first goes to
  // finger 1; the second skips it as already announced and goes to finger 2.
  process_engine_frame(e, frame(1.0, {finger(1, 0.5f, 0.42f), finger(2, 0.5f, 0.42f)}), send);
  process_engine_frame(e, frame(1.01, {finger(1, 0.5f, 0.42f), finger(2, 0.5f, 0.42f)}), send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<NoteEvent>(sent[0]).tid, 1);
  EXPECT_EQ(std::get<NoteEvent>(sent[1]).tid, 2);
  sent.clear();
  // Finger 1 slides into the right zone: its note changes from D none to D above.
  process_engine_frame(e, frame(1.02, {finger(1, 0.9f, 0.42f), finger(2, 0.5f, 0.42f)}), send);
  // Finger 2 keeps its identity and adds nothing. For finger 1 the note-off carries the old cmd 0
  // and comes before the note-on with cmd 1.
  ASSERT_EQ(sent.size(), 2u);
  const auto off = std::get<NoteEvent>(sent[0]);
  EXPECT_FALSE(off.down);
  EXPECT_EQ(off.tid, 1);
  EXPECT_EQ(off.cmd, 0);
  const auto on = std::get<NoteEvent>(sent[1]);
  EXPECT_TRUE(on.down);
  EXPECT_EQ(on.tid, 1);
  EXPECT_EQ(on.cmd, 1);
}

}  // namespace
}  // namespace velmora::trackpad_viz
