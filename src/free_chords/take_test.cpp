/*
 * Checks a take of free-chord play from the first press to the loop and the saved MIDI file. The
 * fixture plays through the free_* calls against a recording engine and a manual clock, so ms()
 * decides the event times. free_take_stop leaves the events in last_take, from which the loop and
 * the file are both made; the plain tests pass hand-written events instead. Encoded bytes are
 * checked as hex, through the small parser note_events, and through mido in a child process. At
 * 128 ticks and 500000 microseconds per quarter note, 1000 ms is tick 256.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "free_chords/test_support.hpp"
#include "free_chords/voices.hpp"

// POSIX leaves this declaration to the program; read_with_mido hands it on so the child gets the
// same environment.
extern char** environ;

namespace velmora::free_chords {
namespace {

namespace fs = std::filesystem;
// A start other than zero shows that event times count from the take: the first note is expected
// at 0, not at 1,000,000 ms.
constexpr auto kStart = std::chrono::seconds(1000);

// The loop variable is unsigned so that bytes from 0x80 up print as two digits and not as negative
// numbers. An empty input stays empty, as there is no trailing space to remove.
std::string hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Gives each test its own clock, engine, state and folder. The tests move time by hand with ms(),
// so the expected event times are exact.
struct TakeFixture : ::testing::Test {
  core::ManualClock clock{kStart};
  std::shared_ptr<testing::RecordingEngine> engine = std::make_shared<testing::RecordingEngine>();
  std::shared_ptr<FreeVoiceState> state;
  fs::path dir;

  void SetUp() override {
    // Installed before the state is created, so that the state never sees the system clock.
    core::set_monotonic_clock(&clock);
    (void)free_clock_ms();
    state = FreeVoiceState::create(engine, std::make_shared<FreeMidiOut>());
    // The process id keeps parallel test runs apart, and the counter keeps the tests of one
    // process apart.
    dir = fs::temp_directory_path() / fmt::format("velmora-take-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed() + counter++);
    fs::remove_all(dir);
    fs::create_directories(dir / "recordings");
  }
  void TearDown() override {
    // The state goes first, while the manual clock is still installed. The clock must then be
    // uninstalled here, because it is a fixture member and the global pointer would outlive it.
    state.reset();
    core::set_monotonic_clock(nullptr);
    fs::remove_all(dir);
  }
  void ms(int n) { clock.advance(std::chrono::milliseconds(n)); }
  // Builds a one-note melody press with a minimum hold of zero, so the note-off carries the time
  // of the release: in record_take note 60 ends at exactly 500 ms.
  FreePressArgs note(std::uint32_t id, int n, std::uint8_t velocity = 100) {
    FreePressArgs a;
    a.id = id;
    a.group = PressGroup::Melody;
    a.source = NoteSource{static_cast<std::uint8_t>(n)};
    a.velocities = {velocity};
    a.min_hold = MinHold{0, 0};
    return a;
  }
  /// Records: note 60 from 0 to 500 ms, note 64 from 250 ms held to the end at 1000 ms.
  void record_take() {
    free_take_start(*state);
    free_press(*state, note(1, 60));
    ms(250);
    free_press(*state, note(2, 64, 90));
    ms(250);
    // With true as the third argument the note ends right here. The sustain tests pass false,
    // which lets it ring on until something else ends it.
    free_press_end(*state, 1, true, false);
    ms(500);
  }
  fs::path recordings() const { return dir / "recordings"; }
  static inline int counter = 0;
};

TEST_F(TakeFixture, StopWithoutANoteIsArmed) {
  free_take_start(*state);
  // The result can hold a text or a bool: "armed" when no note has come yet, true when a loop
  // starts, false when the take has nothing to loop.
  EXPECT_EQ(free_take_stop(*state), "armed");
  EXPECT_FALSE(state->looper);
  EXPECT_FALSE(state->take.last_take);
}

TEST_F(TakeFixture, RecordingStartsAtTheFirstNoteAndStopStartsTheLoop) {
  record_take();
  // The recording call must be the first in the record, ahead of the press's own "on" call. take()
  // also empties the record.
  EXPECT_EQ(engine->take().front(), "recording");
  // Note 64 has no note-off, because it is still held. Events are kept as they happened, and the
  // open note is closed only when the loop or the file is built.
  EXPECT_EQ(state->take.events, (std::vector<TakeEvent>{{0, 60, 100, true}, {250, 64, 90, true}, {500, 60, 0, false}}));
  EXPECT_EQ(free_take_stop(*state), true);
  EXPECT_TRUE(state->looper);
  EXPECT_DOUBLE_EQ(state->take.loop_ms, 1000.0);
  // Stopping again loops the kept take again; so does a stop after free_loop_stop and a reset.
  EXPECT_EQ(free_take_stop(*state), true);
  free_loop_stop(*state);
  EXPECT_FALSE(state->looper);
  EXPECT_EQ(free_take_stop(*state), true);
  {
    // reset_free_voices is called with state->mutex held by the caller. The inner scope gives the
    // lock back before the next calls on the state.
    std::lock_guard lock(state->mutex);
    reset_free_voices(*state);
  }
  EXPECT_FALSE(state->looper);
  EXPECT_TRUE(state->take.last_take);
  EXPECT_EQ(free_take_stop(*state), true);
  free_loop_stop(*state);
}

TEST_F(TakeFixture, TakesWithoutPlayableNotesDoNotLoop) {
  free_take_start(*state);
  free_press(*state, note(1, 60, 0));  // velocity 0 is played as 1: a real note
  free_take_stop(*state);
  free_loop_stop(*state);
  // A planted take without a single playable note: a strike of velocity 0 counts as a note-off,
  // and the off for 61 has no strike before it. No loop note comes out, so stop returns false.
  state->take.last_take = std::vector<TakeEvent>{{0, 60, 0, true}, {10, 61, 0, false}};
  state->take.loop_ms = 100;
  state->take.started_at.reset();
  EXPECT_EQ(free_take_stop(*state), false);
}

TEST(LoopNotes, BuiltFromTheTake) {
  // Held to the end, struck twice, orphan note-off, equal starts keep their order.
  std::vector<TakeEvent> events{{0, 60, 100, true},  {0, 48, 90, true},  {100, 62, 80, true}, {200, 62, 70, true},
                                {300, 62, 0, false}, {350, 70, 0, false}, {400, 48, 0, true}};
  auto notes = build_loop_notes(events, 1000);
  // The strike of 62 at 200 ms ends the one from 100 ms, and the off at 300 ms ends the second.
  // The velocity-0 strike at 400 ms closes 48, the off for 70 matches nothing, and 60 runs to the
  // loop's end at 1000 ms.
  EXPECT_EQ(notes, (std::vector<LoopNote>{{0, 400'000'000, 48, 90},
                                          {0, 1'000'000'000, 60, 100},
                                          {100'000'000, 200'000'000, 62, 80},
                                          {200'000'000, 300'000'000, 62, 70}}));
  EXPECT_TRUE(build_loop_notes({{10, 1, 0, true}, {20, 1, 0, false}}, 100).empty());
  EXPECT_TRUE(build_loop_notes({{100, 1, 9, true}}, 100).empty());  // starts at the loop's end
  // Negative and NaN times clamp to 0 and huge ones saturate at the largest value. Half a
  // nanosecond gives 1, so the result is not simply cut off.
  EXPECT_EQ(millis_to_ns(-1), 0u);
  EXPECT_EQ(millis_to_ns(std::nan("")), 0u);
  EXPECT_EQ(millis_to_ns(1e300), UINT64_MAX);
  EXPECT_EQ(millis_to_ns(0.0000005), 1u);
}

TEST(LoopNotes, ScheduleOrdersOffsBeforeOnsAcrossCycles) {
  // Both notes end exactly at the loop's end of 1000 ns, where the next cycle strikes 60 again.
  // The offs must come first, or the off of the old cycle would silence the new strike. Times keep
  // counting up over the cycles, so 64 returns at 1000 + 500 = 1500.
  LoopSchedule s({{0, 1000, 60, 100}, {500, 1000, 64, 90}}, 1000);
  std::vector<std::string> got;
  for (int i = 0; i < 8; ++i) {
    auto e = s.next();
    got.push_back(fmt::format("{}{}@{}", e.on ? "on" : "off", e.note, e.at_ns));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"on60@0", "on64@500", "off60@1000", "off64@1000", "on60@1000", "on64@1500",
                                           "off60@2000", "off64@2000"}));
}

TEST_F(TakeFixture, TheLooperPlaysGroupFourAndEndsItsVoices) {
  record_take();
  // Drops the calls made while recording, so that what follows comes from the loop.
  engine->take();
  ASSERT_EQ(free_take_stop(*state), true);
  // Waits because the loop's notes may arrive after free_take_stop has returned. wait_for leaves
  // the record as it is, so the take() below still sees the call.
  EXPECT_TRUE(engine->wait_for("loop-on 60/100"));
  free_loop_stop(*state);
  auto calls = engine->take();
  ASSERT_FALSE(calls.empty());
  // Ending the voices has to be the last call. A loop note recorded after it would keep sounding
  // with nothing left to stop it.
  EXPECT_EQ(calls.back(), "loop-end");
}

TEST(TakeMidi, BytesOfASimpleTake) {
  // The expected header says format 0, one track and 0x80 = 128 ticks per quarter. The track
  // length 0x25 counts the 37 bytes after it, and the delta 82 00 is 2 * 128 + 0 = 256 ticks for
  // 1000 ms.
  const std::string bytes = encode_take_midi({{0, 60, 100, true}, {1000, 60, 0, false}}, 1000, "C");
  EXPECT_EQ(hex(bytes),
            "4D 54 68 64 00 00 00 06 00 00 00 01 00 80 4D 54 72 6B 00 00 00 25 "
            "00 FF 51 03 07 A1 20 00 FF 58 04 04 02 18 08 00 FF 59 02 00 00 00 C0 00 "
            "00 90 3C 64 82 00 80 3C 00 00 FF 2F 00");
  // A held note ends at the loop's end; ticks that round together get delta 0.
  const std::string held = encode_take_midi({{1, 60, 100, true}, {1.5, 61, 100, true}}, 500, "Am");
  // 1 ms is 0.256 ticks and 1.5 ms is 0.384, so both strikes round to tick 0. The end at 500 ms is
  // tick 128, written as 81 00, and both notes close there.
  EXPECT_NE(hex(held).find("00 90 3C 64 00 90 3D 64 81 00 80 3C 00 00 80 3D 00 00 FF 2F 00"), std::string::npos) << hex(held);
}

// The note events of an encoded take as "on60/100@tick" and "off60@tick" (absolute ticks).
std::vector<std::string> note_events(const std::string& bytes) {
  std::vector<std::string> out;
  // 14 bytes of header chunk plus the 8 bytes of the track's tag and length.
  std::size_t at = 22;  // header chunk and the track chunk's header
  std::uint64_t tick = 0;
  // at() throws when an event is cut short, so a truncated track fails the test instead of reading
  // past the end.
  const auto byte = [&] { return static_cast<unsigned char>(bytes.at(at++)); };
  while (at < bytes.size()) {
    std::uint64_t delta = 0;
    // Reads a variable-length number, seven bits a byte, until a byte has its top bit clear.
    // Starting at 0x80 makes the loop read at least one byte; 82 00 gives 256.
    for (unsigned char b = 0x80; b & 0x80;) {
      b = byte();
      delta = (delta << 7) | (b & 0x7F);
    }
    tick += delta;
    const unsigned char status = byte();
    if (status == 0xFF) {
      // Skips the meta event's type, then its data. The right side of += is evaluated first, so
      // the position is already past the length byte when the length is added. One-byte lengths
      // are enough for the events written here.
      byte();
      at += byte();
    } else if (status == 0xC0) {
      byte();
    } else {
      // The two reads are in order, since each declarator is complete before the next one starts.
      // This parser needs a status byte in front of every event and does not know running status.
      const unsigned note = byte(), velocity = byte();
      out.push_back(status == 0x90 ? fmt::format("on{}/{}@{}", note, velocity, tick) : fmt::format("off{}@{}", note, tick));
    }
  }
  return out;
}

TEST(TakeMidi, EveryNoteIsClosedOnceInTimeOrder) {
  struct Case {
    const char* what;
    std::vector<TakeEvent> events;
    double loop_ms;
    std::vector<std::string> notes;
  };
  // Expected ticks are ms * 0.256, rounded: 100 ms is 25.6 and gives 26, 200 ms gives 51, 300 ms
  // gives 77 and 400 ms gives 102. In the last case the off at 1200 ms is past the end and the
  // strike at 1000 ms is on it, so both are dropped and the two open notes close at 256.
  const Case cases[] = {
      {"struck again while sounding: closed at the strike",
       {{0, 60, 100, true}, {500, 60, 90, true}, {1000, 60, 0, false}},
       1500,
       {"on60/100@0", "off60@128", "on60/90@128", "off60@256"}},
      {"a second strike at the same time is the same strike",
       {{0, 60, 100, true}, {0, 60, 100, true}, {250, 60, 0, false}},
       500,
       {"on60/100@0", "off60@64"}},
      {"note-offs of notes that do not sound are dropped",
       {{0, 60, 100, true}, {100, 60, 0, false}, {200, 60, 0, false}, {300, 61, 0, false}, {350, 62, 0, true}},
       500,
       {"on60/100@0", "off60@26"}},
      {"a note-off recorded out of time order is sorted in",
       {{0, 60, 100, true}, {300, 60, 0, false}, {100, 64, 90, true}, {200, 64, 0, false}},
       1000,
       {"on60/100@0", "on64/90@26", "off64@51", "off60@77"}},
      {"nothing after the loop's end; open notes close there",
       {{0, 60, 100, true}, {400, 62, 100, true}, {1200, 60, 0, false}, {1000, 64, 100, true}},
       1000,
       {"on60/100@0", "on62/100@102", "off60@256", "off62@256"}},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_take_midi(c.events, c.loop_ms, "C");
    EXPECT_EQ(note_events(bytes), c.notes) << c.what;
  }
}

TEST(TakeMidi, KeySignatures) {
  struct Case {
    const char* key;
    // sf counts sharps as positive and flats as negative, and mi is 1 for minor. G♭m and D♭m would
    // need more than seven flats, so they take the signatures of F♯m and C♯m, 3 and 4 sharps. H is
    // not a known root and gives 0.
    int sf, mi;
  } cases[] = {{"A♭m", -7, 1}, {"G♭", -6, 0}, {"C♯m", 4, 1}, {"B♭m", -5, 1}, {"G♭m", 3, 1},
               {"D♭m", 4, 1},  {"E", 4, 0},   {"Hm", 0, 1},  {"H", 0, 0},    {"Cm ", 0, 0}, {" Eb ", -3, 0}};
  for (auto c : cases) {
    auto [sf, mi] = key_signature(c.key);
    EXPECT_EQ(sf, c.sf) << c.key;
    EXPECT_EQ(mi, c.mi) << c.key;
  }
}

TEST_F(TakeFixture, SaveNamesFoldersAndTakeNumbers) {
  // The result has two layers: the outer one holds an error, the inner one is empty when there is
  // no take to save. Having nothing to save is therefore not an error.
  EXPECT_EQ(*free_take_save(*state, recordings(), "song.mid", "C", std::nullopt), std::nullopt);  // nothing yet
  record_take();
  free_take_stop(*state);
  std::ofstream(recordings() / "song.mid") << "x";
  std::ofstream(recordings() / "song_TAKE2.mid") << "x";
  auto saved = free_take_save(*state, recordings(), "song.mid", "C", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  // song.mid and song_TAKE2.mid exist, so the next free number is 3. No file is overwritten.
  EXPECT_EQ(**saved, (recordings() / "song_TAKE3.mid").string());
  EXPECT_FALSE(state->looper);
  EXPECT_EQ(*free_take_save(*state, recordings(), "song.mid", "C", std::nullopt), std::nullopt);  // consumed

  struct Bad {
    std::string name;
    std::optional<std::string> folder;
    std::string error;
  };
  fs::create_directories(recordings() / "take1" / "deeper");
  std::ofstream(recordings() / "afile") << "x";
  // A take folder must be a directory directly inside the recordings folder, so the folder itself,
  // a grandchild and a plain file are all refused. The last path leads through existing folders
  // but ends at the parent of recordings. The explicit length 3 keeps the zero byte in the name,
  // which a plain literal would cut at "a".
  const std::vector<Bad> bad{
      {"..", std::nullopt, "bad MIDI file name"},
      {".", std::nullopt, "bad MIDI file name"},
      {"", std::nullopt, "bad MIDI file name"},
      {"a\\b.mid", std::nullopt, "bad MIDI file name"},
      {"a/b.mid", std::nullopt, "bad MIDI file name"},
      {std::string("a\0b", 3), std::nullopt, "bad MIDI file name"},
      {"x.mid", recordings().string(), "the take folder is not in the recordings folder"},
      {"x.mid", (recordings() / "take1" / "deeper").string(), "the take folder is not in the recordings folder"},
      {"x.mid", (recordings() / "afile").string(), "the take folder is not in the recordings folder"},
      {"x.mid", (recordings() / "take1" / ".." / ".." / "recordings" / "take1" / ".." / "..").string(),
       "the take folder is not in the recordings folder"},
  };
  for (const auto& b : bad) {
    record_take();
    free_take_stop(*state);
    auto r = free_take_save(*state, recordings(), b.name, "C", b.folder);
    ASSERT_FALSE(r) << b.name;
    EXPECT_EQ(r.error(), b.error) << b.name;
    EXPECT_TRUE(state->take.last_take) << "a failed save keeps the take: " << b.name;
    free_loop_stop(*state);
  }
  auto missing = free_take_save(*state, recordings(), "x.mid", "C", (recordings() / "nope").string());
  ASSERT_FALSE(missing);
  // Only the prefix is compared, as the text after it depends on the system.
  EXPECT_EQ(missing.error().rfind("take folder: ", 0), 0u);
  // Into a take folder, a name without a dot numbered as song_TAKE2.
  auto in_folder = free_take_save(*state, recordings(), "song", "C", (recordings() / "take1").string());
  ASSERT_TRUE(in_folder) << in_folder.error();
  record_take();
  free_take_stop(*state);
  auto again = free_take_save(*state, recordings(), "song", "C", (recordings() / "take1").string());
  ASSERT_TRUE(again);
  EXPECT_EQ(fs::path(**again).filename(), "song_TAKE2");
}

// Runs Debian's python with mido on the file; the printed facts.
std::string read_with_mido(const fs::path& file) {
  const std::string script = std::string(VELMORA_TESTDATA_DIR) + "/read_take.py";
  const fs::path out = file.string() + ".txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opens the output file as the child's descriptor 1, so what the script prints lands there.
  // Standard error is not redirected.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // argv needs writable char pointers, which data() of a non-const string gives. The strings must
  // live until the spawn call.
  std::string python = "/usr/bin/python3", path = file.string();
  char* argv[] = {python.data(), const_cast<char*>(script.c_str()), path.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 means the child was started.
  const int rc = posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "spawn failed";
  int status = 0;
  // The child must have ended before its output is read, or the text could be incomplete.
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "python failed: " + text;
  return text;
}

TEST_F(TakeFixture, SavedTakeReadsBackInMido) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no system python";
  record_take();
  ASSERT_EQ(free_take_stop(*state), true);
  auto saved = free_take_save(*state, recordings(), "take.mid", "E♭", std::nullopt);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(read_with_mido(**saved),
            "type 0 tracks 1 ticks 128\n"
            "tempo 500000 bpm 120\n"
            "time 4/4\n"
            "key Eb\n"
            "on 60 100 0 ch0\n"
            "on 64 90 64 ch0\n"
            "off 60 128\n"
            "off 64 256\n"
            "end 256\n");
}

TEST_F(TakeFixture, FileNotesEndWhenTheirSoundEndsAndBalanceInMido) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no system python";
  // Presses a note with a chosen minimum hold, to tell the end of a press from the end of its
  // sound.
  const auto press = [&](std::uint32_t id, int n, std::uint32_t hold_ms) {
    auto a = note(id, n);
    a.min_hold = MinHold{hold_ms, hold_ms};
    free_press(*state, a);
  };
  free_take_start(*state);
  press(1, 60, 100);  // let go at 300 ms with sustain on; the sustain ends at 900 ms
  ms(300);
  free_press_end(*state, 1, false, false);
  ms(100);
  press(2, 62, 0);  // t 400
  ms(200);
  press(3, 62, 0);  // t 600: struck again while press 2 holds it
  ms(100);
  // Press 3 still holds note 62, so the file must show no note-off at 700 ms. The one for press 2
  // was already written at the new strike, at 600 ms.
  free_press_end(*state, 2, true, false);
  ms(100);
  free_press_end(*state, 3, true, false);  // t 800
  ms(100);
  free_press_finish(*state, {1}, false, false);  // t 900: the sustain of press 1 ends
  ms(100);
  press(4, 64, 300);  // t 1000, let go with sustain on
  ms(50);
  free_press_end(*state, 4, false, false);
  ms(50);
  press(5, 64, 0);  // t 1100: struck again while it sustains, held to the end
  ms(300);
  ASSERT_EQ(free_take_stop(*state), true);
  free_loop_stop(*state);
  // The loop and the file agree: note 60 rings on until its sustain ended at 900 ms.
  const auto loop = build_loop_notes(*state->take.last_take, state->take.loop_ms);
  ASSERT_FALSE(loop.empty());
  EXPECT_EQ(loop.front(), (LoopNote{0, 900'000'000, 60, 100}));

  auto saved = free_take_save(*state, recordings(), "take.mid", "C", std::nullopt);
  ASSERT_TRUE(saved && *saved);
  // Offs follow the sound and not the finger: note 60 is let go at 300 ms but ends at 900 ms, tick
  // 230. The strike of 64 at 1100 ms closes the sustaining one at tick 282, and the last note runs
  // to 1400 ms, tick 358.
  EXPECT_EQ(read_with_mido(**saved),
            "type 0 tracks 1 ticks 128\n"
            "tempo 500000 bpm 120\n"
            "time 4/4\n"
            "key C\n"
            "on 60 100 0 ch0\n"
            "on 62 100 102 ch0\n"
            "off 62 154\n"
            "on 62 100 154 ch0\n"
            "off 62 205\n"
            "off 60 230\n"
            "on 64 100 256 ch0\n"
            "off 64 282\n"
            "on 64 100 282 ch0\n"
            "off 64 358\n"
            "end 358\n");
}

TEST_F(TakeFixture, AKillEndsTheTakesSoundingNotesThere) {
  free_take_start(*state);
  free_press(*state, note(1, 60));
  ms(100);
  free_press(*state, note(2, 64));
  ms(100);
  free_press_end(*state, 2, true, false);  // t 200
  ms(100);
  // The kill writes a note-off for 60 at 300 ms, tick 77, and none for 64, which had already ended
  // at tick 51. The take goes on, so 67 is still recorded at 500 ms.
  free_kill_all(*state);  // t 300: only 60 still sounds
  ms(200);
  free_press(*state, note(3, 67));  // t 500, held to the end
  ms(500);
  ASSERT_EQ(free_take_stop(*state), true);
  free_loop_stop(*state);
  EXPECT_EQ(note_events(encode_take_midi(*state->take.last_take, state->take.loop_ms, "C")),
            (std::vector<std::string>{"on60/100@0", "on64/100@26", "off64@51", "off60@77", "on67/100@128", "off67@256"}));
}

}  // namespace
}  // namespace velmora::free_chords
