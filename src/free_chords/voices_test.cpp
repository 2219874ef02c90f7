/*
 * Checks how free-chord presses become notes, which notes a new press ends or takes over, and when
 * note-offs may go out. Most tests drive a FreeVoiceState through free_press and the end or finish
 * calls, then read what the RecordingEngine logged as text and what the MIDI sink received as
 * packed words. Time comes from a manual clock, so hold deadlines are exact and a test can call
 * free_release_worker itself in place of the timer. engine->take() both returns the log and
 * empties it, so it is also used to clear earlier calls before the step under test.
 */
#include "free_chords/voices.hpp"

#include <gtest/gtest.h>

#include "core/json_reader.hpp"
#include "free_chords/test_support.hpp"

namespace velmora::free_chords {
namespace {

using Notes = std::vector<std::uint8_t>;

// Every test runs on the same manual clock start, so the free-chord clock's origin (fixed at the
// first reading in the process) is the same for all of them.
constexpr auto kStart = std::chrono::seconds(1000);

// The engine, MIDI record and voice state are new for each test, but the monotonic clock is
// process-wide, so SetUp installs it and TearDown has to take it out again. midi_sent collects the
// words given to the sink: status in the low byte, then the note, then the velocity.
struct VoicesFixture : ::testing::Test {
  core::ManualClock clock{kStart};
  std::shared_ptr<testing::RecordingEngine> engine = std::make_shared<testing::RecordingEngine>();
  std::shared_ptr<FreeMidiOut> midi = std::make_shared<FreeMidiOut>();
  std::vector<std::uint32_t> midi_sent;
  std::shared_ptr<FreeVoiceState> state;

  void SetUp() override {
    // Must come before the free_clock_ms call below, or the process-wide origin could be read from
    // a clock unrelated to kStart.
    core::set_monotonic_clock(&clock);
    (void)free_clock_ms();
    // The lambda holds the fixture's this, so the sink must not be called once the fixture is
    // gone.
    midi->sink = [this](std::uint32_t m) { midi_sent.push_back(m); };
    state = FreeVoiceState::create(engine, midi);
  }
  void TearDown() override {
    // The state carries a timer, so it goes first, while the manual clock is still installed; the
    // clock itself is a fixture member and must be unhooked before the fixture ends.
    state.reset();
    core::set_monotonic_clock(nullptr);
  }
  void advance_ms(int ms) { clock.advance(std::chrono::milliseconds(ms)); }

  // One velocity is enough for a chord, since resolve_press fills in the missing ones. Tests about
  // holding or handing over notes pass chord_change as false, so that the press does not end
  // earlier chords.
  static FreePressArgs chord(std::uint32_t id, ChordToken token, bool chord_change = true, Notes velocities = {100}) {
    FreePressArgs a;
    a.id = id;
    a.group = PressGroup::Chord;
    a.source = ChordSource{token, std::nullopt, false, false};
    a.velocities = std::move(velocities);
    a.chord_change = chord_change;
    return a;
  }
  // The cast keeps n as a raw byte, so 200 reaches resolve_press as it is. chord_change stays at
  // its default, under which no chord-change call is logged.
  static FreePressArgs note(std::uint32_t id, int n, PressGroup group = PressGroup::Melody) {
    FreePressArgs a;
    a.id = id;
    a.group = group;
    a.source = NoteSource{static_cast<std::uint8_t>(n)};
    a.velocities = {90};
    return a;
  }
  // Expected notes are read from the chord table itself, so the tests check what happens to a
  // chord's notes and not the table's contents. The token must be in the table, because the lookup
  // result is dereferenced.
  static Notes notes_of(ChordToken t) { return concat_four(*chord_table_lookup(pack_token(t), false)); }
};

constexpr ChordToken kC{0, 0, 0, 1};   // C major triad, low range
constexpr ChordToken kF{0, 3, 0, 1};   // F major triad
constexpr ChordToken kAm{0, 5, 0, 1};  // A minor triad (shares C and E with C)

TEST_F(VoicesFixture, ResolvingNotesAndVelocities) {
  // Note 200 is above the MIDI range and is capped at 127.
  auto n = resolve_press(note(1, 200));
  EXPECT_EQ(n.first, Notes{127});
  EXPECT_EQ(n.second, Notes{90});
  // Four notes meet two velocities: 0 is raised to 1, 200 is cut to 127, and the two missing ones
  // become 80.
  auto a = chord(1, kC, false, {0, 200});
  auto r = resolve_press(a);
  ASSERT_EQ(r.first.size(), 4u);
  EXPECT_EQ(r.second, (Notes{1, 127, 80, 80}));
  // Pads count from 1, so pad 5 matches none of the four notes and plays nothing. Pad 1 given
  // twice yields the first low note twice: duplicates are kept.
  std::get<ChordSource>(a.source).pads = Notes{5};
  EXPECT_TRUE(resolve_press(a).first.empty());
  std::get<ChordSource>(a.source).pads = Notes{1, 1};
  const auto low = chord_table_lookup(pack_token(kC), false)->low;
  EXPECT_EQ(resolve_press(a).first, (Notes{low[0], low[0]}));
  // The pad choice has to go first, or the octave shift would act on {1, 1} and not on the full
  // chord.
  std::get<ChordSource>(a.source).pads.reset();
  std::get<ChordSource>(a.source).octave_up = true;
  auto up = resolve_press(a).first;
  auto plain = notes_of(kC);
  // The shift adds 12 but stops at 108: 60 becomes 72, while 100 would become 108 and not 112.
  for (std::size_t i = 0; i < up.size(); ++i) EXPECT_EQ(up[i], std::min(plain[i] + 12, 108));
  // A token outside the table plays nothing.
  EXPECT_TRUE(resolve_press(chord(1, {30, 0, 0, 0})).first.empty());
}

TEST_F(VoicesFixture, ChordChangeReleasesTheOldChordAndSharesCommonTones) {
  free_press(*state, chord(1, kC));
  auto calls = engine->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "chord-change");
  // Only 60 is reported as still sounding, although C and Am share both 60 and 64. That decides
  // below which common tone is left alone and which is struck again.
  engine->set_sustaining({60});
  free_press(*state, chord(2, kAm));
  calls = engine->take();
  // Play comes first, then the chord change and the old chord's notes that Am does not hold.
  ASSERT_EQ(calls.size(), 3u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(calls[0].rfind("on ", 0), 0u);
  // The hint lists both common tones, even 64, which the engine did not report as sustaining.
  EXPECT_NE(calls[0].find("sustain[60,64] held"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1], "chord-change");
  EXPECT_EQ(calls[2].rfind("chord-off ", 0), 0u);
  // The kept common tone (60) was not struck again on the MIDI output; 64 was.
  int strikes60 = 0, strikes64 = 0;
  for (auto m : midi_sent) {
    // The 0xF0 mask drops the channel nibble and leaves the note-on status; the note sits in the
    // second byte.
    if ((m & 0xF0) == 0x90 && ((m >> 8) & 0x7F) == 60) ++strikes60;
    if ((m & 0xF0) == 0x90 && ((m >> 8) & 0x7F) == 64) ++strikes64;
  }
  EXPECT_EQ(strikes60, 1);
  EXPECT_EQ(strikes64, 2);
  // The same chord again gives no sustain hint.
  free_press(*state, chord(3, kAm));
  calls = engine->take();
  EXPECT_NE(calls[0].find("sustain[]"), std::string::npos) << calls[0];
}

TEST_F(VoicesFixture, SilentChordChangeEndsReleasedAndChordChangePresses) {
  free_press(*state, chord(1, kC));
  engine->take();
  // No source is set, so this press has no notes and logs no "on" line, yet its chord_change still
  // ends the C chord.
  FreePressArgs silent;
  silent.id = 9;
  silent.group = PressGroup::Chord;
  silent.chord_change = true;
  free_press(*state, silent);
  auto calls = engine->take();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "chord-change");
  EXPECT_EQ(calls[1], fmt::format("chord-off {}", fmt::join(notes_of(kC), ",")));
}

TEST_F(VoicesFixture, SameIdReplacesWithoutReleaseAndMonoEndsMono) {
  free_press(*state, note(1, 60));
  // Using id 1 again puts the new press in the old one's place, and no "off 60" is logged.
  free_press(*state, note(1, 62));
  auto calls = engine->take();
  EXPECT_EQ(calls, (std::vector<std::string>{"on 60/90 sustain[]", "on 62/90 sustain[]"}));
  // Both basses are mono, so the second ends the first, while the melody note 62, which is not
  // mono, is left alone.
  auto bass1 = note(5, 40, PressGroup::Chord);
  bass1.mono = true;
  auto bass2 = note(6, 43, PressGroup::Chord);
  bass2.mono = true;
  free_press(*state, bass1);
  engine->take();
  advance_ms(500);  // past the minimum hold
  free_press(*state, bass2);
  calls = engine->take();
  EXPECT_EQ(calls, (std::vector<std::string>{"on 43/90 sustain[]", "off 40"}));
  EXPECT_EQ(state->ledger.size(), 2u);  // the melody note and the new bass
}

TEST_F(VoicesFixture, ReleasedPressHandsSharedNotesToANewPress) {
  free_press(*state, chord(1, kC, false));
  // With finish false the press counts as released but stays in the ledger with its notes, which
  // lets the next press take them over.
  free_press_end(*state, 1, /*finish=*/false, false);
  engine->take();
  free_press(*state, chord(2, kAm, false));
  // Shared notes move to the new press; nothing is released.
  auto calls = engine->take();
  ASSERT_EQ(calls.size(), 1u);
  auto* old_entry = state->ledger.find(1);
  ASSERT_TRUE(old_entry);
  // Press 1 may keep only notes outside Am, so that ending it later cannot cut a note that press 2
  // now holds.
  for (auto n : old_entry->notes) {
    const auto am = notes_of(kAm);
    EXPECT_EQ(std::find(am.begin(), am.end(), n), am.end());
  }
}

TEST_F(VoicesFixture, SynthLingeringNotesEndAtTheNextChordChange) {
  auto c = chord(1, kC, false);
  c.synth = true;
  free_press(*state, c);
  // 500 ms is past the default hold, so what remains after the end is due to the synth flag and
  // not to a waiting release.
  advance_ms(500);
  free_press_end(*state, 1, true, /*synth=*/true);
  // The ended synth notes are parked in this list, and the next chord change empties it.
  EXPECT_EQ(state->ledger.lingering_synth_notes, notes_of(kC));
  engine->take();
  auto f = chord(2, kF);
  f.synth = true;
  free_press(*state, f);
  auto calls = engine->take();
  // F (F A C) plays C again, so C stays lingering-free; the rest end as a chord release.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], "chord-change");
  EXPECT_EQ(calls[2].rfind("chord-off ", 0), 0u);
  EXPECT_TRUE(state->ledger.lingering_synth_notes.empty());
}

TEST_F(VoicesFixture, MinimumHoldTimes) {
  // The hold runs in a straight line from note 24 to note 96 and is flat outside that range. Note
  // 60 is halfway: 50 + (60 - 24) * 200 / 72 = 150.
  const MinHold h{50, 250};
  EXPECT_EQ(min_hold_ms(10, h), 50u);
  EXPECT_EQ(min_hold_ms(24, h), 50u);
  EXPECT_EQ(min_hold_ms(60, h), 150u);
  EXPECT_EQ(min_hold_ms(96, h), 250u);
  EXPECT_EQ(min_hold_ms(127, h), 250u);
  EXPECT_EQ(min_hold_ms(60, kDefaultMinHold), 100u);
  // The range may also fall: 250 - 36 * 200 / 72 = 150.
  EXPECT_EQ(min_hold_ms(60, MinHold{250, 50}), 150u);
}

TEST_F(VoicesFixture, EndingWithinTheHoldWaitsForTheTimer) {
  free_press(*state, chord(1, kC, false));
  engine->take();
  // 30 ms is less than the 100 ms hold, so the end below logs nothing and queues one release for
  // each of the four notes.
  advance_ms(30);
  free_press_end(*state, 1, true, false);
  EXPECT_TRUE(engine->take().empty());
  // Goes back to the time of the press, because the hold counts from the strike and not from the
  // end call.
  const auto t0 = free_clock_ms() - 30;
  ASSERT_EQ(state->pending_releases.size(), 4u);
  EXPECT_EQ(state->armed_release_deadline, t0 + 100);
  // The timer's wake-up before the deadline releases nothing.
  free_release_worker(*state, t0 + 100);
  EXPECT_TRUE(engine->take().empty());
  // 30 + 70 ms puts the clock exactly on the deadline, which already counts as due.
  advance_ms(70);
  free_release_worker(*state, t0 + 100);
  EXPECT_EQ(engine->take(), (std::vector<std::string>{fmt::format("off {}", fmt::join(notes_of(kC), ","))}));
  EXPECT_TRUE(state->pending_releases.empty());
  EXPECT_FALSE(state->armed_release_deadline);
  EXPECT_TRUE(midi->held.empty());
}

TEST_F(VoicesFixture, ImmediateFinishAndRestrikeCancelPendingReleases) {
  free_press(*state, note(1, 60));
  // No time has passed since the strike, so the release has to wait.
  free_press_end(*state, 1, true, false);
  EXPECT_EQ(state->pending_releases.size(), 1u);
  free_press(*state, note(2, 60));  // struck again: the old deadline must not cut it
  EXPECT_TRUE(state->pending_releases.empty());
  engine->take();
  // The clock has not moved since note 2 was struck, so only the immediate flag lets this "off"
  // through.
  free_press_finish(*state, {2}, false, /*immediate=*/true);
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"off 60"}));
  // Notes never started through a Play are released at once, and chord releases never wait.
  free_press(*state, chord(3, kC));
  engine->take();
  // Again without a clock step: the C chord is younger than its hold, yet the chord change ends it
  // on the spot.
  free_press(*state, chord(4, kF));
  auto calls = engine->take();
  EXPECT_EQ(calls.back().rfind("chord-off", 0), 0u);
  EXPECT_TRUE(state->pending_releases.empty());
}

TEST_F(VoicesFixture, EarlierDeadlinesArmAgainAndNothingIsReleasedTwice) {
  auto slow = note(1, 96);
  // Note 96 gets the 90 ms end of the range and note 24 the 40 ms end, so two presses made at the
  // same time fall due 50 ms apart.
  slow.min_hold = MinHold{40, 90};
  auto fast = note(2, 24);
  fast.min_hold = MinHold{40, 90};
  free_press(*state, fast);
  free_press(*state, slow);
  const auto t0 = free_clock_ms();
  free_press_finish_all(*state, false);
  engine->take();
  // Only the earliest deadline is armed; once the worker has served it, the worker arms the next
  // one, t0 + 90.
  EXPECT_EQ(state->armed_release_deadline, t0 + 40);
  advance_ms(40);
  free_release_worker(*state, t0 + 40);
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"off 24"}));
  EXPECT_EQ(state->armed_release_deadline, t0 + 90);
  // 40 + 60 ms is past the second deadline. The worker goes by the clock and not by its argument,
  // so the first call releases 96 and the second finds nothing left.
  advance_ms(60);
  free_release_worker(*state, t0 + 40);  // a stale wake-up still releases what is due, once
  free_release_worker(*state, t0 + 90);
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"off 96"}));
}

TEST_F(VoicesFixture, KillAllWhileATimerSleeps) {
  free_press(*state, note(1, 60));
  free_press_end(*state, 1, true, false);
  // Kept so that the worker can be called below as the sleeping timer would call it after the
  // kill.
  const auto deadline = *state->armed_release_deadline;
  engine->take();
  midi_sent.clear();
  free_kill_all(*state);
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"release-all"}));
  // Shifts bind tighter than |, so 60 lands in the second byte; the velocity byte is 0 and the
  // channel is 0.
  EXPECT_EQ(midi_sent, (std::vector<std::uint32_t>{0x80 | 60 << 8}));
  advance_ms(200);
  free_release_worker(*state, deadline);
  EXPECT_TRUE(engine->take().empty());
  EXPECT_FALSE(state->armed_release_deadline);
}

TEST_F(VoicesFixture, TheTimerThreadReleasesHeldBackNotes) {
  free_press(*state, note(1, 60));
  free_press_end(*state, 1, true, false);
  engine->take();
  // The timer runs on its own thread but the clock is manual, so poke is needed to make it look at
  // the new time. wait_for then gives that thread time to log the release.
  advance_ms(150);
  state->timer->poke();
  EXPECT_TRUE(engine->wait_for("off 60"));
}

TEST_F(VoicesFixture, MidiOutChannelAndSink) {
  free_press(*state, note(1, 60));
  free_press(*state, note(2, 64));
  midi_sent.clear();
  // The argument counts channels from 1 and the stored channel from 0, so 16 becomes 15. Held
  // notes must end before the switch, because a receiver matches a note-off to its note by
  // channel.
  free_set_midi_out_channel(*midi, 16);
  EXPECT_EQ(midi_sent, (std::vector<std::uint32_t>{0x80 | 60 << 8, 0x80 | 64 << 8}));  // on the old channel
  EXPECT_TRUE(midi->held.empty());
  EXPECT_EQ(midi->channel, 15);
  midi_sent.clear();
  // With nothing held, a channel call sends no words, so the only one seen is the note-on: 0x9F
  // for channel 15, with velocity 90 in the third byte.
  free_set_midi_out_channel(*midi, 16);
  free_press(*state, note(3, 67));
  EXPECT_EQ(midi_sent, (std::vector<std::uint32_t>{0x9F | 67 << 8 | 90 << 16}));
  // Values outside 1 to 16 fall back to channel 0, as 0, 17 and 300 show, while 2 becomes 1.
  for (auto [given, expected] : {std::pair{1u, 0}, {0u, 0}, {17u, 0}, {300u, 0}, {2u, 1}}) {
    free_set_midi_out_channel(*midi, given);
    EXPECT_EQ(midi->channel, expected) << given;
  }
  // Without a sink the held set is only forgotten.
  FreeMidiOut bare;
  bare.held = {1, 2};
  all_held_notes_off(bare);
  EXPECT_TRUE(bare.held.empty());

  // The sink turns packed words into queue commands and takes the channel from the low nibble:
  // 0x93 gives 3 and 0xB2 gives 2.
  auto [tx, rx] = midi::make_midi_out_queue();
  auto sink = midi_short_message_sink(tx);
  sink(0x93 | 60 << 8);        // velocity 0 stays a NoteOn
  sink(0xB2 | 7 << 8 | 1 << 16);  // anything else is a NoteOff
  auto a = rx.try_recv();
  auto b = rx.try_recv();
  ASSERT_TRUE(a && b);
  auto on = std::get<midi::cmd::NoteOn>(*a);
  EXPECT_EQ(on.channel, 3);
  EXPECT_EQ(on.velocity, 0);
  auto off = std::get<midi::cmd::NoteOff>(*b);
  EXPECT_EQ(off.channel, 2);
  EXPECT_EQ(off.note, 7);
}

TEST_F(VoicesFixture, PressArgumentsFromJson) {
  auto args = core::json::read_text<FreePressArgs>(
      R"({"id":7,"group":"melody","source":{"kind":"chord","token":[0,0,0,1],"pads":null,"high":true},"velocities":[5],"chordChange":false,"mono":true,"synth":false,"minHold":[50,250]})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->id, 7u);
  EXPECT_EQ(args->group, PressGroup::Melody);
  EXPECT_TRUE(std::get<ChordSource>(args->source).high);
  EXPECT_EQ(args->min_hold, (MinHold{50, 250}));
  // An unknown member is ignored, and the kind need not come first: the next text puts it last.
  EXPECT_TRUE(core::json::read_text<PressSource>(R"({"kind":"silent","x":1})"));
  auto note_source = core::json::read_text<PressSource>(R"({"note":200,"kind":"note"})");
  ASSERT_TRUE(note_source);
  // 200 fits a byte and is kept, since the cap of 127 is applied later by resolve_press; 300 does
  // not fit and is refused.
  EXPECT_EQ(std::get<NoteSource>(*note_source).note, 200);
  EXPECT_FALSE(core::json::read_text<PressSource>(R"({"note":300,"kind":"note"})"));
  auto bad = core::json::read_text<PressSource>(R"({"kind":"loud"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unknown variant `loud`"), std::string::npos) << bad.error();
  // A chord without a token and a press with only an id are refused, so missing required members
  // do not quietly turn into defaults.
  EXPECT_FALSE(core::json::read_text<PressSource>(R"({"kind":"chord"})"));
  EXPECT_FALSE(core::json::read_text<FreePressArgs>(R"({"id":1})"));
}

}  // namespace
}  // namespace velmora::free_chords

namespace velmora::free_chords {
namespace {

// A press reaches a MIDI output port through the installed sink and the output thread's queue.
TEST(FreeMidiOutPath, PressesBecomeNotesOnTheOutputPort) {
  core::ManualClock clock{kStart};
  core::set_monotonic_clock(&clock);
  auto fake = std::make_shared<platform::midi_ports::FakeMidiBackend>();
  fake->set_outputs({"Synth 20:0"});
  midi::MidiShared shared;
  midi::MidiOutput output(fake, std::make_shared<midi::SharedPortNames>(), shared);
  output.start();
  auto [tx, rx] = midi::make_midi_out_queue();
  auto record = std::make_shared<FreeMidiOut>();
  install_free_midi_sink(*record, tx);
  // Channel 3 is stored as 2, hence the status bytes 0x92 and 0x82 below.
  free_set_midi_out_channel(*record, 3);
  auto engine = std::make_shared<testing::RecordingEngine>();
  auto state = FreeVoiceState::create(engine, record);
  FreePressArgs a;
  a.id = 1;
  a.source = NoteSource{60};
  // Velocity 0 must go out as 1, because on the wire a note-on with velocity 0 means note-off and
  // the note would not sound.
  a.velocities = {0};
  free_press(*state, a);
  // Immediate, because the manual clock stands still here and a release held back would not come
  // due.
  free_press_finish(*state, {1}, false, true);
  while (auto c = rx.try_recv()) output.handle(std::move(*c));
  auto w = fake->written_to("Synth");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].bytes, (std::vector<std::uint8_t>{0x92, 60, 1}));
  EXPECT_EQ(w[1].bytes, (std::vector<std::uint8_t>{0x82, 60, 0}));
  state.reset();
  core::set_monotonic_clock(nullptr);
}

}  // namespace
}  // namespace velmora::free_chords
