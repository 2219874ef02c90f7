// MIDI device and free-chord commands through the invoke handler.
#include <gtest/gtest.h>

#include "commands/commands_test_support.hpp"
#include "free_chords/test_support.hpp"
#include "free_chords/voice_engine.hpp"
#include "free_chords/voices.hpp"
#include "midi/output.hpp"
#include "voice_manager/voice_manager.hpp"

namespace velmora::commands {
namespace {

using namespace testing;

struct MidiHarness : Harness {
  midi::MidiOutReceiver receiver;
  MidiHarness() {
    auto [tx, rx] = midi::make_midi_out_queue();
    state->midi_out = std::move(tx);
    receiver = std::move(rx);
    state->voices = voice_manager::make_voice_manager(false);
    auto free = free_chords::FreeVoiceState::create(
        std::make_shared<free_chords::VoiceManagerEngine>(state->voices, free_chords::VoiceManagerEngine::Hooks{}));
    shell.states().manage(free);
  }
  std::optional<midi::MidiOutCommand> next() {
    auto c = receiver.try_recv();
    if (!c) return std::nullopt;
    return std::move(*c);
  }
};

TEST(MidiCommands, NotesGoOutOnChannelOneAndSysexIsQueued) {
  MidiHarness h;
  EXPECT_EQ(h.call("midi_note_on", J{{"channel", 5}, {"note", 60}, {"velocity", 100}}).text, "null");
  auto on = h.next();
  ASSERT_TRUE(on && std::holds_alternative<midi::cmd::NoteOn>(*on));
  EXPECT_EQ(std::get<midi::cmd::NoteOn>(*on).channel, 0);
  EXPECT_EQ(std::get<midi::cmd::NoteOn>(*on).note, 60);
  EXPECT_EQ(h.call("midi_note_off", J{{"channel", 9}, {"note", 61}}).text, "null");
  auto off = h.next();
  ASSERT_TRUE(off && std::holds_alternative<midi::cmd::NoteOff>(*off));
  EXPECT_EQ(std::get<midi::cmd::NoteOff>(*off).channel, 0);
  auto missing = h.call("midi_note_on", J{{"note", 60}, {"velocity", 100}});
  EXPECT_EQ(missing.text, "invalid args `channel` for command `midi_note_on`: command midi_note_on missing required key channel");
  EXPECT_FALSE(h.next());
  EXPECT_EQ(h.call("launchpad_send_sysex", J{{"data", {0xF0, 1, 0xF7}}}).text, "null");
  auto sysex = h.next();
  ASSERT_TRUE(sysex && std::holds_alternative<midi::cmd::LaunchpadSysex>(*sysex));
  EXPECT_EQ(std::get<midi::cmd::LaunchpadSysex>(*sysex).data, (std::vector<std::uint8_t>{0xF0, 1, 0xF7}));
  EXPECT_EQ(h.call("set_midi_output_port", J{{"port", nullptr}}).text, "null");
  auto port = h.next();
  ASSERT_TRUE(port && std::holds_alternative<midi::cmd::SetOutputPort>(*port));
  EXPECT_EQ(std::get<midi::cmd::SetOutputPort>(*port).port, std::nullopt);
  EXPECT_EQ(h.call("get_midi_ports").text, "[]");
}

TEST(MidiCommands, WithoutAMidiOutputTheDefaultsAreAnswered) {
  Harness h;
  EXPECT_EQ(h.call("is_lumi_connected").text, "false");
  EXPECT_EQ(h.call("is_launchpad_connected").text, "false");
  EXPECT_EQ(h.call("refresh_midi_ports").text, "0");
  EXPECT_EQ(h.call("midi_send", J{{"port", "x"}, {"data", {0x93, 60, 100}}}).text, "MIDI thread queue full");
  EXPECT_EQ(h.call("lumi_send_sysex", J{{"data", {1}}}).text, "null");
}

TEST(MidiCommands, PortListingsThroughTheBackend) {
  Harness h;
  auto backend = std::make_shared<platform::midi_ports::FakeMidiBackend>();
  backend->set_inputs({"Keys", "IAC Bus 1"});
  backend->set_outputs({"Synth Out"});
  h.state->midi_backend = backend;
  auto lists = h.call("midi_list_ports").json();
  EXPECT_EQ(lists["outputs"].size(), 1u);
  auto inputs = h.call("get_midi_input_ports").json();
  auto virtuals = h.call("get_midi_virtual_input_ports").json();
  ASSERT_EQ(virtuals.size(), 1u);
  EXPECT_NE(virtuals[0].get<std::string>().find("IAC"), std::string::npos);
  EXPECT_EQ(lists["inputs"], inputs);
  // Selecting the virtual port adds it to the real inputs.
  EXPECT_EQ(h.call("set_midi_input_port", J{{"port", virtuals[0]}}).text, "null");
  EXPECT_EQ(h.call("get_midi_input_ports").json().size(), inputs.size() + 1);
  EXPECT_EQ(h.call("set_midi_input_port", J{{"port", "Keys"}}).text, "null");
  EXPECT_EQ(h.call("get_midi_input_ports").json(), inputs);
  EXPECT_EQ(h.call("refresh_midi_input").text, "null");
}

TEST(FreeChordCommands, PressTakeAndView) {
  MidiHarness h;
  EXPECT_EQ(h.call("free_take_start").text, "null");
  EXPECT_EQ(h.call("free_take_stop").text, "\"armed\"");
  auto view = h.call("free_chord_view", J{{"token", {{"key", 0}, {"chord", 0}, {"form", 0}, {"range", 0}}}, {"high", false}});
  ASSERT_TRUE(view.ok) << view.text;
  EXPECT_EQ(view.json().size(), 4u);
  // "high" is optional: absent and null mean false; a value of another type is refused.
  const J token = {{"key", 0}, {"chord", 0}, {"form", 0}, {"range", 0}};
  EXPECT_EQ(h.call("free_chord_view", J{{"token", token}}).text, view.text);
  EXPECT_EQ(h.call("free_chord_view", J{{"token", token}, {"high", nullptr}}).text, view.text);
  EXPECT_FALSE(h.call("free_chord_view", J{{"token", token}, {"high", 1}}).ok);
  auto press = h.call("free_press", J{{"id", 1},
                                      {"group", "melody"},
                                      {"source", {{"kind", "note"}, {"note", 64}}},
                                      {"velocities", {90}},
                                      {"chordChange", false},
                                      {"mono", false},
                                      {"synth", false}});
  EXPECT_EQ(press.text, "null");
  EXPECT_EQ(h.call("free_press_end", J{{"id", 1}, {"finish", true}, {"synth", false}}).text, "null");
  // "immediate" is optional in the same way.
  for (const J& args : {J{{"ids", {1}}, {"synth", false}}, J{{"ids", {1}}, {"synth", false}, {"immediate", nullptr}},
                        J{{"ids", {1}}, {"synth", false}, {"immediate", true}}}) {
    EXPECT_EQ(h.call("free_press_finish", args).text, "null") << args.dump();
  }
  EXPECT_FALSE(h.call("free_press_finish", J{{"ids", {1}}, {"synth", false}, {"immediate", "yes"}}).ok);
  EXPECT_EQ(h.call("free_press_finish_all", J{{"synth", false}}).text, "null");
  EXPECT_EQ(h.call("free_kill_all").text, "null");
  EXPECT_FALSE(h.call("free_press", J{{"id", 2}}).ok);
  EXPECT_EQ(h.call("free_set_midi_out_channel", J{{"channel", 3}}).text, "null");
}

struct FreeChordPages : ::testing::Test {
  Harness h;
  std::shared_ptr<free_chords::testing::RecordingEngine> engine = std::make_shared<free_chords::testing::RecordingEngine>();
  std::shared_ptr<free_chords::FreeVoiceState> free = free_chords::FreeVoiceState::create(engine);
  FreeChordPages() { h.shell.states().manage(free); }
  Answer press(std::uint64_t page, std::uint32_t id, int note, const char* group = "melody") {
    return h.call("free_press",
                  J{{"id", id},
                    {"group", group},
                    {"source", {{"kind", "note"}, {"note", note}}},
                    {"velocities", {90}},
                    {"chordChange", false},
                    {"mono", false},
                    {"synth", false},
                    {"minHold", {0, 0}}},
                  page);
  }
  std::vector<std::vector<std::uint8_t>> ledger_notes() {
    std::lock_guard lock(free->mutex);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& e : free->ledger.presses()) out.push_back(e.notes);
    return out;
  }
};

// Two pages number their presses alike. Each page ends only its own press of a number, and a
// page whose connection closes lets go of what it held (held, or ringing on after its release)
// while the other page's note keeps sounding. The presses ask for no minimum hold, so no release
// waits on the clock: with one, the close's releases would go out together or apart depending on
// which notes' holds had run out by then.
TEST_F(FreeChordPages, PagesOwnTheirPressesAndAClosedOneLetsGo) {
  const std::uint64_t A = 1, B = 2;
  EXPECT_EQ(press(A, 1, 60).text, "null");
  EXPECT_EQ(press(B, 1, 64).text, "null");
  EXPECT_EQ(press(A, 2, 67).text, "null");
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"on 60/90 sustain[]", "on 64/90 sustain[]", "on 67/90 sustain[]"}));
  // Page B lets go of its press 1; page A's press 1 keeps sounding.
  EXPECT_EQ(h.call("free_press_end", J{{"id", 1}, {"finish", true}, {"synth", false}}, B).text, "null");
  ASSERT_TRUE(engine->wait_for("off 64"));
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"off 64"}));
  // Page A's press 2 is released and rings on (the page would finish it later).
  EXPECT_EQ(h.call("free_press_end", J{{"id", 2}, {"finish", false}, {"synth", false}}, A).text, "null");
  EXPECT_EQ(press(B, 2, 72).text, "null");
  (void)engine->take();
  // Page A goes away: its held note 60 and ringing 67 end, page B's 72 sounds on.
  page_connection_closed(h.table->context(), A);
  ASSERT_TRUE(engine->wait_for("off 60,67"));
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"off 60,67"}));
  page_connection_closed(h.table->context(), A);
  page_connection_closed(h.table->context(), 99);
  EXPECT_EQ(free->owners.size(), 1u);
  {
    std::lock_guard lock(free->mutex);
    ASSERT_EQ(free->ledger.size(), 1u);
    EXPECT_EQ(free->ledger.presses().front().notes, (std::vector<std::uint8_t>{72}));
  }
  EXPECT_TRUE(engine->take().empty());
}

// A page whose window loses focus (or that leaves touch mode) sends free_press_finish_all: it ends
// that page's presses, held or ringing on, and another page's held chord sounds on. The panic,
// free_kill_all, still ends everything.
TEST_F(FreeChordPages, FinishAllOfOnePageLeavesTheOtherPagesPresses) {
  const std::uint64_t A = 1, B = 2;
  ASSERT_EQ(press(A, 1, 60, "chord").text, "null");
  ASSERT_EQ(press(B, 1, 64).text, "null");
  ASSERT_EQ(press(B, 2, 67).text, "null");
  ASSERT_EQ(h.call("free_press_end", J{{"id", 2}, {"finish", false}, {"synth", false}}, B).text, "null");
  ASSERT_EQ(press(A, 2, 72).text, "null");
  (void)engine->take();

  EXPECT_EQ(h.call("free_press_finish_all", J{{"synth", false}}, B).text, "null");
  ASSERT_TRUE(engine->wait_for("off 64,67"));
  EXPECT_EQ(engine->take(), (std::vector<std::string>{"off 64,67"}));
  EXPECT_EQ(ledger_notes(), (std::vector<std::vector<std::uint8_t>>{{60}, {72}}));
  EXPECT_EQ(free->owners.held_by(A), 2u);
  EXPECT_EQ(free->owners.held_by(B), 0u);
  // Page B's ids are free again; page A's press 1 is still its own.
  ASSERT_EQ(press(B, 1, 48).text, "null");
  ASSERT_EQ(h.call("free_press_end", J{{"id", 1}, {"finish", true}, {"synth", false}}, A).text, "null");
  ASSERT_TRUE(engine->wait_for("off 60"));
  EXPECT_EQ(ledger_notes(), (std::vector<std::vector<std::uint8_t>>{{72}, {48}}));

  EXPECT_EQ(h.call("free_kill_all", J::object(), A).text, "null");
  EXPECT_TRUE(ledger_notes().empty());
  EXPECT_EQ(free->owners.size(), 0u);
}

// A page that starts presses and never ends them: the connection holds at most its limit (the
// oldest press ends to make room), each press costs the ledger a few entries' work whatever it
// holds, and the close lets go of the rest in one batch.
TEST_F(FreeChordPages, EndlessPressesStayBoundedAndACloseIsOneBatch) {
  const std::uint64_t page = 7, other = 8;
  ASSERT_EQ(press(other, 1, 100).text, "null");
  constexpr std::uint32_t kPresses = 60'000;
  const std::size_t cap = free->owners.max_per_connection();
  ASSERT_EQ(cap, free_chords::kMaxPressesPerConnection);
  std::uint64_t examined_before = 0;
  {
    std::lock_guard lock(free->mutex);
    examined_before = free->ledger.examined();
  }
  for (std::uint32_t i = 1; i <= kPresses; ++i) ASSERT_EQ(press(page, i, 40 + static_cast<int>(i % 48)).text, "null");
  std::uint64_t examined = 0;
  {
    std::lock_guard lock(free->mutex);
    EXPECT_EQ(free->ledger.size(), cap + 1);
    examined = free->ledger.examined() - examined_before;
  }
  EXPECT_EQ(free->owners.held_by(page), cap);
  EXPECT_EQ(free->owners.size(), cap + 1);
  // The oldest ones went: the page's press 1 is no longer its own, its latest is.
  EXPECT_FALSE(free->owners.find(page, 1, false));
  EXPECT_TRUE(free->owners.find(page, kPresses, false));
  // No walk of the ledger per press: a press and its room-making end look at a few entries.
  EXPECT_LE(examined, std::uint64_t{4} * kPresses);

  (void)engine->take();
  page_connection_closed(h.table->context(), page);
  const auto calls = engine->take();
  ASSERT_EQ(calls.size(), 1u);  // one release batch for all the notes the page held
  EXPECT_EQ(calls[0].substr(0, 4), "off ");
  EXPECT_EQ(ledger_notes(), (std::vector<std::vector<std::uint8_t>>{{100}}));
  EXPECT_EQ(free->owners.size(), 1u);
}

}  // namespace
}  // namespace velmora::commands
