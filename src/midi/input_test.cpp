#include "midi/input.hpp"

#include <gtest/gtest.h>

#include "midi/test_support.hpp"

namespace velmora::midi {
namespace {

using platform::midi_ports::FakeMidiBackend;

struct InputFixture : ::testing::Test {
  core::ManualClock clock{std::chrono::seconds(50)};
  std::shared_ptr<FakeMidiBackend> fake = std::make_shared<FakeMidiBackend>();
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  std::shared_ptr<Debounce> lumi_debounce = std::make_shared<Debounce>();
  MidiShared shared;
  std::unique_ptr<note_expression::MidiExpressionTable> table = std::make_unique<note_expression::MidiExpressionTable>();
  InputConnections conns;

  void SetUp() override { core::set_monotonic_clock(&clock); }
  void TearDown() override {
    conns = {};
    core::set_monotonic_clock(nullptr);
  }
  void connect(std::vector<std::string> ports, bool cluster_disabled = false) {
    fake->set_inputs(std::move(ports));
    conns = connect_midi_inputs(*fake, events, lumi_debounce, shared, *table, {cluster_disabled});
  }
  void send(const std::string& port, std::vector<std::uint8_t> m, std::uint64_t ts = 0) { fake->deliver(port, ts, m); }
  const note_expression::MidiExpressionEntry& entry(std::size_t slot, std::uint8_t ch) { return *table->find(slot, ch); }
};

TEST_F(InputFixture, EligiblePortsAndSkips) {
  shared.set_selected_virtual_input("loopMIDI Port 2");
  connect({"Keys", "IAC Driver Bus 1", "loopMIDI Port 2", "Launchpad X LPX DAW", "Launchpad X LPX MIDI"});
  EXPECT_EQ(conns.eligible, (std::vector<std::string>{"Keys", "loopMIDI Port 2", "Launchpad X LPX MIDI"}));
  EXPECT_EQ(conns.connections.size(), 3u);
  EXPECT_EQ(list_midi_input_ports(*fake, shared), conns.eligible);
  EXPECT_EQ(list_virtual_input_ports(*fake), (std::vector<std::string>{"IAC Driver Bus 1", "loopMIDI Port 2"}));
  // A port that fails to open still counts as eligible.
  fake->fail_open("Keys", "could not open");
  conns = {};
  connect({"Keys"});
  EXPECT_EQ(conns.eligible, (std::vector<std::string>{"Keys"}));
  EXPECT_TRUE(conns.connections.empty());
}

TEST_F(InputFixture, MidiInputEventsAndWhatMakesNone) {
  connect({"Keys"});
  send("Keys", {0x91, 60, 0}, 1500);
  send("Keys", {0xB2, 7, 100}, 2000);
  send("Keys", {0xC0, 5}, 2100);         // program change: no event
  send("Keys", {0xD0, 40}, 2200);        // channel pressure: no event, but pressure
  send("Keys", {0xF8}, 2300);            // one byte: ignored
  send("Keys", {0xF2, 1, 2}, 2400);      // system common: nothing
  auto got = events->named("midi-input");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload, nlohmann::json::parse(R"({"timestamp":1.5,"status":144,"note":60,"velocity":0,"port":"Keys","channel":1})"));
  EXPECT_EQ(got[1].payload["status"], 176);
  EXPECT_EQ(entry(0, 0).pressure.load(), 40);
  EXPECT_EQ(table->last_pressure.load(), 40);
}

TEST_F(InputFixture, ExpressionState) {
  connect({"Keys"});
  send("Keys", {0xE0, 0x7F, 0x7F});
  EXPECT_EQ(entry(0, 0).bend(), 16383);
  send("Keys", {0xE0, 0x00, 0x40});
  EXPECT_EQ(entry(0, 0).bend(), 8192);
  send("Keys", {0xE0, 0x00, 0x10});
  send("Keys", {0x90, 60, 0});  // velocity 0 is a note-off: bend stays
  EXPECT_EQ(entry(0, 0).bend(), 0x10 << 7);
  EXPECT_EQ(entry(0, 0).release_velocity.load(), 64);
  send("Keys", {0x90, 60, 90});
  EXPECT_EQ(entry(0, 0).bend(), 8192);
  EXPECT_EQ(entry(0, 0).held[0].load(), std::uint64_t{1} << 60);
  send("Keys", {0xA0, 60, 70});
  send("Keys", {0x80, 60, 33});
  EXPECT_EQ(entry(0, 0).held[0].load(), 0u);
  EXPECT_EQ(entry(0, 0).pressure.load(), 0);  // the last note ended
  EXPECT_EQ(entry(0, 0).release_velocity.load(), 33);

  // Bend range through RPN 0.
  send("Keys", {0xB3, 6, 2});  // no RPN selected: nothing
  EXPECT_EQ(entry(0, 3).range_cents(), 0);
  send("Keys", {0xB3, 101, 0});
  send("Keys", {0xB3, 100, 0});
  send("Keys", {0xB3, 6, 2});
  EXPECT_EQ(entry(0, 3).range_cents(), 200);
  send("Keys", {0xB3, 38, 50});
  EXPECT_EQ(entry(0, 3).range_cents(), 250);
  send("Keys", {0xB3, 38, 120});  // masked to 7 bits (120), then capped at 99
  EXPECT_EQ(entry(0, 3).range_cents(), 299);

  // Data bytes with the top bit set never index past the tables.
  send("Keys", {0x95, 0xFF, 0xFF});
  EXPECT_EQ(entry(0, 5).held[1].load(), std::uint64_t{1} << 63);
  send("Keys", {0xB5, 0xFA, 0x7F});  // controller 122: no change
  send("Keys", {0xB5, 123, 0});
  EXPECT_EQ(entry(0, 5).held[1].load(), 0u);
}

TEST_F(InputFixture, ExpressivePortOncePerConnectionAndSlotCap) {
  std::vector<std::string> ports;
  for (int i = 0; i < 17; ++i) ports.push_back("Port " + std::to_string(i));
  connect(ports);
  send("Port 0", {0xD0, 10});
  send("Port 0", {0xD0, 11});
  EXPECT_EQ(events->named("midi-expressive-port").size(), 1u);
  EXPECT_EQ(events->named("midi-expressive-port")[0].payload, "Port 0");
  // The 17th port listens but keeps no expression and sends no expressive-port event.
  send("Port 16", {0xD0, 99});
  send("Port 16", {0x90, 1, 1});
  EXPECT_EQ(events->named("midi-expressive-port").size(), 1u);
  EXPECT_EQ(events->named("midi-input").size(), 1u);
  EXPECT_EQ(table->last_pressure.load(), 11);
  // After a reconnect the event comes again; the slot is kept.
  conns = {};
  events->take();
  connect(ports);
  send("Port 0", {0xA0, 1, 10});
  EXPECT_EQ(events->named("midi-expressive-port").size(), 1u);
  EXPECT_EQ(shared.expression_slot("Port 0"), 0u);
}

std::vector<std::uint8_t> frame(std::uint8_t index, std::size_t length, std::initializer_list<std::pair<int, int>> set = {}) {
  std::vector<std::uint8_t> f(length, 0);
  f[0] = 0xF0;
  f[1] = 0x00;
  f[2] = 0x21;
  f[3] = 0x10;
  f[4] = 0x77;
  f[5] = static_cast<std::uint8_t>(0x40 | index);
  for (auto [i, v] : set) f[i] = static_cast<std::uint8_t>(v);
  f[length - 1] = 0xF7;
  return f;
}

TEST_F(InputFixture, BlocksIndexLearningAndClusterReport) {
  connect({"Lightpad BLOCK"});
  // Index 19 is the LUMI even on a port named like a Lightpad.
  send("Lightpad BLOCK", frame(19, 9));
  EXPECT_EQ(shared.lumi_index.load(), 19);
  EXPECT_EQ(shared.lightpad_index.load(), kUnknownIndex);
  // A mode frame names its sender as the Lightpad.
  send("Lightpad BLOCK", frame(4, 18, {{11, 0x15}, {16, 2}}));
  EXPECT_EQ(shared.lightpad_index.load(), 4);
  auto discovered = events->named("lightpad-index-discovered");
  ASSERT_EQ(discovered.size(), 1u);
  EXPECT_EQ(discovered[0].payload, 4);
  auto cluster = events->named("blocks-cluster-changed");
  // First the LUMI alone (a Lightpad port that knows only the LUMI), then both.
  ASSERT_EQ(cluster.size(), 2u);
  EXPECT_EQ(cluster[0].payload, nlohmann::json::parse("[null,19]"));
  EXPECT_EQ(cluster[1].payload, nlohmann::json::parse("[4,19]"));
  EXPECT_EQ(events->named("lightpad-mode-changed").size(), 1u);
  EXPECT_EQ(events->named("lightpad-mode-changed")[0].payload, 2);
  // A second mode frame 100 ms later is debounced; 300 ms later it passes.
  clock.advance(std::chrono::milliseconds(100));
  send("Lightpad BLOCK", frame(4, 18, {{11, 0x15}, {16, 3}}));
  EXPECT_EQ(events->named("lightpad-mode-changed").size(), 1u);
  clock.advance(std::chrono::milliseconds(200));
  send("Lightpad BLOCK", frame(4, 18, {{11, 0x15}, {16, 3}}));
  EXPECT_EQ(events->named("lightpad-mode-changed").size(), 2u);
  // The same world again reports nothing new; SysEx never makes midi-input.
  EXPECT_EQ(events->named("blocks-cluster-changed").size(), 2u);
  EXPECT_TRUE(events->named("midi-input").empty());
}

TEST_F(InputFixture, NineIsTheLightpadAndLumiModeButtonIsDebounced) {
  connect({"LUMI Keys BLOCK"});
  send("LUMI Keys BLOCK", frame(9, 9));
  EXPECT_EQ(shared.lightpad_index.load(), 9);
  send("LUMI Keys BLOCK", frame(3, 14, {{10, 0}, {11, 4}, {12, 0}}));
  EXPECT_EQ(shared.lumi_index.load(), 3);  // Lightpad known, LUMI unknown: the new index is the LUMI
  EXPECT_EQ(events->named("lumi-mode-pressed").size(), 1u);
  clock.advance(std::chrono::milliseconds(100));
  send("LUMI Keys BLOCK", frame(3, 14, {{10, 0}, {11, 4}, {12, 0}}));
  EXPECT_EQ(events->named("lumi-mode-pressed").size(), 1u);
  // Short and foreign SysEx is only logged.
  send("LUMI Keys BLOCK", {0xF0, 0x7E, 0xF7});
  send("LUMI Keys BLOCK", {0xF0, 0xF7});
  EXPECT_EQ(events->named("lumi-mode-pressed").size(), 1u);
}

TEST_F(InputFixture, LightpadPortWithoutClusterStoresTheIndexDirectly) {
  connect({"Lightpad BLOCK"}, /*cluster_disabled=*/true);
  send("Lightpad BLOCK", frame(6, 9));
  EXPECT_EQ(shared.lightpad_index.load(), 6);
  EXPECT_EQ(events->named("lightpad-index-discovered").size(), 1u);
}

}  // namespace
}  // namespace velmora::midi
