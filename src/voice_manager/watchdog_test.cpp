// Stuck-note watchdog and release tails, on manual clocks.
#include "voice_manager/watchdog.hpp"

#include <gtest/gtest.h>

#include "voice_manager/voice_test_support.hpp"

namespace velmora::voice_manager {
namespace {

using testing::make_sample;
using testing::Rig;

class RecordingSink final : public core::EventSink {
 public:
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    names.emplace_back(name);
    payloads.push_back(payload);
    return {};
  }
  std::vector<std::string> names;
  std::vector<nlohmann::json> payloads;
};

VoiceSlot& looping_voice(Rig& rig, std::size_t i, std::uint8_t note, std::uint8_t group, std::int64_t age_ms) {
  auto s = make_sample(4800);
  s->loop_start = 100;
  s->loop_end = 4000;
  VoiceSlot& v = rig.vm.voice_slots[i];
  v.kind = kSampleVoice;
  v.sample = s;
  v.note = note;
  v.group = group;
  v.started_at = rig.clock.now() - std::chrono::milliseconds(age_ms);
  sync_voice_key(rig.vm, i);  // written by hand
  return v;
}

TEST(StuckNotes, CandidatesNeedNineSecondsOfSustain) {
  Rig rig;
  looping_voice(rig, 0, 60, 0, 8900);
  EXPECT_TRUE(collect_stuck_candidates(rig.vm, rig.clock.now()).empty());
  looping_voice(rig, 0, 60, 0, 9000);
  looping_voice(rig, 1, 60, 0, 12000);
  looping_voice(rig, 2, 62, 0, 9500).released = 1;
  looping_voice(rig, 3, 63, 0, 9500).one_shot = 1;
  looping_voice(rig, 4, 64, 0, 9500).tone = static_cast<std::uint16_t>(tone::ToneVariant::Solfege);
  looping_voice(rig, 5, 65, 0, 9500).sample = make_sample(4800);  // no loop
  looping_voice(rig, 6, 66, 0, 9500).fade_out.active = true;
  const auto c = collect_stuck_candidates(rig.vm, rig.clock.now());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (StuckNoteCandidate{60, 0, 12000}));
}

TEST(StuckNotes, VouchedKeysSurviveOthersAreReleased) {
  for (std::uint64_t answered : {1u, 2u}) {
    Rig rig;
    looping_voice(rig, 0, 60, 0, 10000);
    looping_voice(rig, 1, 64, 0, 10000);
    RecordingSink sink;
    auto vouch = std::make_shared<StuckNoteVouchState>();
    int sleeps = 0;
    StuckNoteWatchdog dog(
        rig.shared, vouch, sink,
        [&](std::chrono::milliseconds d) {
          rig.clock.advance(d);
          if (++sleeps == 2) vouch->vouch(answered, {60}, {0, 0});  // the page answers during the 1 s wait
        },
        &rig.clock);
    dog.run_cycle();
    ASSERT_EQ(sink.names.size(), 1u);
    EXPECT_EQ(sink.names[0], "stuck-note-query");
    EXPECT_EQ(sink.payloads[0]["queryId"], 1);
    EXPECT_EQ(sink.payloads[0]["voices"].size(), 2u);
    EXPECT_EQ(sink.payloads[0]["voices"][0]["ageMs"], 10500);
    EXPECT_EQ(rig.vm.voice_slots[0].fade_out.active, answered != 1) << "answer to query " << answered;
    EXPECT_TRUE(rig.vm.voice_slots[1].fade_out.active);
    // The next cycle asks again about the vouched key.
    dog.run_cycle();
    EXPECT_EQ(sink.names.size(), answered == 1 ? 2u : 1u);
  }
}

// Two pages each hold one key; each answers for its own, a stale answer to the previous query
// and an empty answer from a page that holds nothing arrive last. Both held keys ring through
// many cycles (about 20 s on the manual clock); the key nobody holds is released in the first.
TEST(StuckNotes, AnswersOfSeveralPagesAreJoined) {
  Rig rig;
  looping_voice(rig, 0, 60, 0, 9000);
  looping_voice(rig, 1, 64, 0, 9000);
  looping_voice(rig, 2, 67, 0, 9000);
  RecordingSink sink;
  auto vouch = std::make_shared<StuckNoteVouchState>();
  int sleeps = 0;
  StuckNoteWatchdog dog(
      rig.shared, vouch, sink,
      [&](std::chrono::milliseconds d) {
        rig.clock.advance(d);
        if (d != std::chrono::milliseconds(1000)) return;
        ++sleeps;
        const std::uint64_t q = sink.payloads.back()["queryId"];
        vouch->vouch(q, {60}, {0});      // page A
        vouch->vouch(q, {64, 60}, {0});  // page B (its second note has no group)
        vouch->vouch(q - 1, {}, {});     // late answer to the previous query
        vouch->vouch(q + 1, {67}, {0});  // an id that was never asked
        vouch->vouch(q, {}, {});         // page C holds nothing
      },
      &rig.clock);
  for (int i = 0; i < 14; ++i) dog.run_cycle();
  EXPECT_EQ(sleeps, 14);
  EXPECT_FALSE(rig.vm.voice_slots[0].fade_out.active);
  EXPECT_FALSE(rig.vm.voice_slots[1].fade_out.active);
  EXPECT_TRUE(rig.vm.voice_slots[2].fade_out.active);
  EXPECT_GE(core::whole_millis_between(rig.vm.voice_slots[0].started_at, rig.clock.now()), 29000u);
  // After the query is over, nothing is stored for it any more.
  const std::uint64_t last = dog.query_counter();
  vouch->vouch(last, {60}, {0});
  EXPECT_FALSE(vouch->take().has_value());
}

TEST(StuckNotes, NoCandidatesNoQuery) {
  Rig rig;
  RecordingSink sink;
  auto vouch = std::make_shared<StuckNoteVouchState>();
  StuckNoteWatchdog dog(rig.shared, vouch, sink, [&](std::chrono::milliseconds d) { rig.clock.advance(d); }, &rig.clock);
  dog.run_cycle();
  EXPECT_TRUE(sink.names.empty());
  EXPECT_EQ(dog.query_counter(), 0u);
}

// ---- release tails ----

TEST(ReleaseTails, DrainFadesLateResultsAndDropsStaleOnes) {
  Rig rig;
  rig.vm.release_tail_results = std::make_shared<TailResultRing>();
  const core::Instant t0 = rig.clock.now();
  struct Case {
    std::int64_t age_ms;
    bool played;
    float gain;
  };
  for (const Case& c : {Case{30, true, 1.0f}, Case{50, true, 50.0f / 70.0f}, Case{100, false, 0.0f}}) {
    rig.vm.release_tails.clear();
    rig.vm.finished_tails.clear();
    rig.clock.set(t0);
    ASSERT_TRUE(rig.vm.release_tail_results->push(ReleaseTailResult{{0.5f, 0.5f}, 0, 1.0f, 1, t0}));
    rig.clock.advance(std::chrono::milliseconds(c.age_ms));
    drain_tail_results(rig.vm);
    ASSERT_EQ(rig.vm.release_tails.size(), c.played ? 1u : 0u) << c.age_ms;
    if (c.played) {
      EXPECT_NEAR(rig.vm.release_tails[0].gain, c.gain, 1e-6f);
    } else {
      EXPECT_EQ(rig.vm.finished_tails.size(), 1u);
    }
  }
}

TEST(ReleaseTails, FullTailListParksResultsUnplayed) {
  Rig rig;
  rig.vm.release_tail_results = std::make_shared<TailResultRing>();
  for (std::size_t i = 0; i < rig.vm.release_tails.capacity(); ++i) rig.vm.release_tails.push_back(ReleaseTail{{1.0f}, 0, 1.0f, 0});
  rig.vm.release_tail_results->push(ReleaseTailResult{{0.5f}, 0, 1.0f, 0, rig.clock.now()});
  drain_tail_results(rig.vm);
  EXPECT_EQ(rig.vm.finished_tails.size(), 1u);
}

TEST(ReleaseTails, WorkerSkipsStaleJobsTrimsFreshOnesAndFollowsTheRate) {
  core::ManualClock clock{core::Instant{std::chrono::seconds(5)}};
  auto [tx, rx] = core::unbounded<ReleaseTailJob>();
  auto ring = std::make_shared<TailResultRing>();
  std::vector<float> impulse(480, 0.0f);
  impulse[0] = 1.0f;
  const core::Instant now = clock.now();
  tx.send(ReleaseTailJob{impulse, now - std::chrono::milliseconds(120), 0, 48000.0f, 0});  // stale
  tx.send(ReleaseTailJob{impulse, now - std::chrono::milliseconds(20), 0, 48000.0f, 1});   // trimmed
  tx.send(ReleaseTailJob{impulse, now - std::chrono::milliseconds(40), 9, 44100.0f, 2});   // index 2, untrimmed
  { auto drop = std::move(tx); }
  release_tail_worker(std::move(rx), ring, &clock);
  EXPECT_TRUE(ring->closed.load());
  ReleaseTailResult a, b, c;
  ASSERT_TRUE(ring->pop(a));
  ASSERT_TRUE(ring->pop(b));
  EXPECT_FALSE(ring->pop(c));
  EXPECT_EQ(a.bus, 1);
  EXPECT_EQ(b.bus, 2);
  // Trimmed: starts at its loudest frame with a 3 ms fade-in, so it is shorter than the input
  // plus the decay; untrimmed: 480 + trunc(min(1.5 * 2.0, 3) * 44100) frames.
  EXPECT_LT(a.samples.size(), 480u + static_cast<std::size_t>(0.6f * 48000.0f));
  EXPECT_EQ(b.samples.size(), 480u + 3u * 44100u);
}

TEST(ReleaseTails, RestrikeOfATaillessNoteSendsTheRecentOutput) {
  Rig rig;
  auto [tx, rx] = core::unbounded<ReleaseTailJob>();
  rig.vm.release_tail_jobs = tx;
  rig.source->notes[60] = make_sample(48000);
  note_on_internal(rig.vm, tone::Tone(tone::ToneVariant::Piano), 60, 100, 0);
  VoiceSlot& v = rig.vm.voice_slots[0];
  v.tail_ring = make_tail_capture(1, 48000.0f);
  v.tail_reverb = 1;
  for (int i = 0; i < 100000; ++i) v.tail_ring->push(1.0f, 1.0f);
  note_on_internal(rig.vm, tone::Tone(tone::ToneVariant::Piano), 60, 100, 0);
  auto job = rx.try_recv();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->tail_reverb, 1u);
  ASSERT_EQ(job->frames.size(), 7200u);
  EXPECT_NEAR(job->frames[0], 1.0f / 240.0f, 1e-6f);
  EXPECT_FLOAT_EQ(job->frames[3600], 1.0f);
  EXPECT_NEAR(job->frames.back(), 1.0f / 2400.0f, 1e-6f);
}

TEST(ReleaseTails, LoopingNoteOffSendsTailsUnlessAReleaseSampleExists) {
  for (bool with_release : {false, true}) {
    Rig rig;
    auto [tx, rx] = core::unbounded<ReleaseTailJob>();
    rig.vm.release_tail_jobs = tx;
    auto s = make_sample(48000);
    s->loop_start = 100;
    s->loop_end = 40000;
    s->release_point = 30000;
    rig.source->notes[60] = s;
    if (with_release) rig.source->releases[60] = make_sample(4800);
    note_on_internal(rig.vm, tone::Tone(tone::ToneVariant::Piano), 60, 80, 2);
    VoiceSlot& v = rig.vm.voice_slots[0];
    v.loop.present = true;
    v.loop.loop_passes = 2;  // it has wrapped: looping
    v.tail_ring = make_tail_capture(0, 48000.0f);
    v.tail_ring->push(0.5f, 0.5f);
    note_off(rig.vm, 60, true, false, 2, std::nullopt);
    EXPECT_FLOAT_EQ(v.fade_out.total, 2400.0f);
    auto job = rx.try_recv();
    EXPECT_EQ(job.has_value(), !with_release);
    if (job) {
      EXPECT_EQ(job->bus, 0);  // a bass voice plays on bus 0
    }
    // No release-point voice for a looping note; the release sample when there is one.
    EXPECT_EQ(rig.sounding(), with_release ? 2u : 1u);
  }
}

// Under a write guard the tail is copied out raw and finished (ordered, faded) and handed to the
// worker only after the unlock: the same frames as a tail made at once, none sent meanwhile.
TEST(ReleaseTails, UnderAWriteGuardTheTailIsFinishedAfterTheUnlock) {
  Rig rig;
  auto [tx, rx] = core::unbounded<ReleaseTailJob>();
  rig.vm.release_tail_jobs = tx;
  { auto warm = rig.shared->write(); }  // its unlock makes the stock of capture rings
  auto s = make_sample(48000);
  s->loop_start = 100;
  s->loop_end = 40000;
  rig.source->notes[60] = s;
  std::vector<float> expected;
  with_measured_levels(*rig.shared, {}, [&](VoiceManager& vm) {
    ASSERT_FALSE(vm.tail_ring_stock.empty());
    note_on_internal(vm, tone::Tone(tone::ToneVariant::Piano), 60, 80, 2);
    VoiceSlot& v = vm.voice_slots[0];
    v.loop.present = true;
    v.loop.loop_passes = 2;
    v.tail_ring = make_tail_capture(0, 48000.0f);
    v.tail_reverb = 0;
    for (int i = 0; i < 9000; ++i) v.tail_ring->push(static_cast<float>(i % 613) / 613.0f, 0.25f);  // wrapped
    expected = faded_tail_copy(*v.tail_ring, vm.output_rate);
    note_off(vm, 60, true, false, 2, std::nullopt);
    EXPECT_FALSE(rx.try_recv().has_value());  // nothing is finished or sent under the lock
    EXPECT_EQ(vm.pending_tails.size(), 1u);
  });
  auto job = rx.try_recv();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->bus, 0);
  EXPECT_EQ(job->frames, expected);
  EXPECT_TRUE(rig.vm.pending_tails.empty());
}

TEST(ReleaseTails, WithoutWorkerNothingIsRenderedUnderTheLock) {
  Rig rig;
  submit_release_tail(rig.vm, 0, 0, std::vector<float>(100, 1.0f));
  EXPECT_TRUE(rig.vm.release_tails.empty());
}

}  // namespace
}  // namespace velmora::voice_manager
