/*
 * Drives the watcher one poll at a time against a fake backend, a manual clock and a recording
 * event sink, so no thread or real waiting is involved. The fixture starts with one input and one
 * output already opened and recorded. Each watcher test then changes ports, ringing voices or
 * time, polls, and checks the opens, refreshes and events that follow. The remaining tests cover
 * the request channel and the JSON text.
 */
#include "midi/watcher.hpp"

#include <gtest/gtest.h>

#include "midi/test_support.hpp"

namespace velmora::midi {
namespace {

using platform::midi_ports::FakeMidiBackend;

struct WatcherFixture : ::testing::Test {
  core::ManualClock clock{std::chrono::seconds(10)};
  std::shared_ptr<FakeMidiBackend> fake = std::make_shared<FakeMidiBackend>();
  std::shared_ptr<testing::RecordingEvents> events = std::make_shared<testing::RecordingEvents>();
  MidiShared shared;
  std::unique_ptr<note_expression::MidiExpressionTable> table = std::make_unique<note_expression::MidiExpressionTable>();
  std::atomic<std::uint64_t> ringing{0};
  std::pair<MidiOutSender, MidiOutReceiver> queue = make_midi_out_queue();
  std::unique_ptr<MidiInputWatcher> watcher;

  void SetUp() override {
    // The clock is replaced before the watcher is built, so each time it reads comes from the
    // test.
    core::set_monotonic_clock(&clock);
    fake->set_inputs({"Keys"});
    fake->set_outputs({"Synth"});
    watcher = std::make_unique<MidiInputWatcher>(
        MidiInputWatcher::Context{fake, events, queue.first, &shared, table.get(), &ringing, {}});
    watcher->start();
  }
  void TearDown() override {
    // The watcher goes first, while the manual clock is still installed.
    watcher.reset();
    core::set_monotonic_clock(nullptr);
  }
  // Counting drains the output queue, so each call reports just the refreshes sent since the
  // previous one.
  std::size_t refreshes() {
    std::size_t n = 0;
    while (auto c = queue.second.try_recv()) n += std::holds_alternative<cmd::Refresh>(*c);
    return n;
  }
  std::vector<MidiPortLists> changes() {
    std::vector<MidiPortLists> out;
    for (auto& e : events->named("midi-ports-changed"))
      out.push_back({e.payload["inputs"].get<std::vector<std::string>>(), e.payload["outputs"].get<std::vector<std::string>>()});
    // Emptying the record makes the next call return new events alone.
    events->take();
    return out;
  }
};

TEST_F(WatcherFixture, StartSendsNothingAndAQuietPollDoesNothing) {
  EXPECT_EQ(watcher->open_connections(), 1u);
  watcher->poll(false);
  EXPECT_EQ(fake->input_opens(), 1u);
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_TRUE(changes().empty());
}

TEST_F(WatcherFixture, RescanWithUnchangedWorldReconnectsQuietly) {
  watcher->poll(true);
  // One open comes from start and one from the reconnect.
  EXPECT_EQ(fake->input_opens(), 2u);
  EXPECT_EQ(refreshes(), 0u);
  EXPECT_TRUE(changes().empty());
}

TEST_F(WatcherFixture, UnplugWhileIdleReportsOnce) {
  fake->set_inputs({});
  watcher->poll(false);
  EXPECT_EQ(refreshes(), 1u);
  auto c = changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].inputs.empty());
  EXPECT_EQ(c[0].outputs, (std::vector<std::string>{"Synth"}));
  // The first poll stored the empty input list as known, so this one finds no difference.
  watcher->poll(false);
  EXPECT_TRUE(changes().empty());
}

TEST_F(WatcherFixture, PlugInWhileVoicesRingIsReportedAtOnceAndSwappedWhenIdle) {
  ringing = 3;
  fake->set_inputs({"Keys", "Pads"});
  watcher->poll(false);
  EXPECT_TRUE(watcher->deferred());
  auto c = changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].inputs, (std::vector<std::string>{"Keys", "Pads"}));
  EXPECT_EQ(watcher->open_connections(), 1u);  // listeners untouched
  // Two seconds is below the cap and voices still ring, so the swap stays deferred; the lists were
  // already reported, so no event follows.
  clock.advance(std::chrono::seconds(2));
  watcher->poll(false);
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(watcher->open_connections(), 1u);
  ringing = 0;
  clock.advance(std::chrono::seconds(2));
  watcher->poll(false);
  EXPECT_FALSE(watcher->deferred());
  EXPECT_EQ(watcher->open_connections(), 2u);
  EXPECT_EQ(refreshes(), 1u);  // the world was already reported: a refresh, no second event
  EXPECT_TRUE(changes().empty());
}

TEST_F(WatcherFixture, DeferralEndsAtTheCapEvenWhileVoicesRing) {
  ringing = 1;
  fake->set_inputs({"Keys", "Pads"});
  watcher->poll(false);
  // 14 s is one short of the cap; the further second below reaches exactly 15 s, which is enough
  // because the comparison includes equality.
  clock.advance(std::chrono::seconds(14));
  watcher->poll(false);
  EXPECT_TRUE(watcher->deferred());
  clock.advance(std::chrono::seconds(1));
  watcher->poll(false);
  EXPECT_FALSE(watcher->deferred());
  EXPECT_EQ(watcher->open_connections(), 2u);
}

TEST(RescanRequests, DroppedBeforePublishingAndCappedAtFour) {
  core::OnceSlot<RescanSender> cell;
  request_midi_rescan(cell);  // nothing published yet
  auto [tx, rx] = core::bounded<RescanRequest>(kRescanCapacity);
  cell.set(tx);
  // Five requests meet a queue of four that nobody reads, so the fifth is dropped.
  for (int i = 0; i < 5; ++i) request_midi_rescan(cell);
  EXPECT_EQ(rx.len(), 4u);
}

TEST(RescanRequests, ChoosingAVirtualInputAsksForARescanOnce) {
  core::OnceSlot<RescanSender> cell;
  auto [tx, rx] = core::bounded<RescanRequest>(kRescanCapacity);
  cell.set(tx);
  MidiShared shared;
  set_midi_input_port(shared, "loopMIDI Port", cell);
  set_midi_input_port(shared, "loopMIDI Port", cell);
  EXPECT_EQ(shared.selected_virtual_input(), "loopMIDI Port");
  set_midi_input_port(shared, "Keystation", cell);  // not virtual: no selection
  EXPECT_EQ(shared.selected_virtual_input(), std::nullopt);
  // The selection changed twice, from none to the loopMIDI port and back to none; the repeated
  // choice posted nothing.
  EXPECT_EQ(rx.len(), 2u);
}

TEST(PortListsJson, CompactWithInputsFirst) {
  // The quotes inside a name must come out escaped, and an empty list as [] rather than null.
  EXPECT_EQ(port_lists_json({{"A", "B \"2\""}, {}}), R"({"inputs":["A","B \"2\""],"outputs":[]})");
}

}  // namespace
}  // namespace velmora::midi
