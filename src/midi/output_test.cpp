/*
 * Drives the MIDI output's command handling with a fake backend and a hand-moved clock, then the
 * blocking query functions over real queues. A fixture test lists ports, calls `start`, passes
 * commands to `handle` on its own thread and reads the fake's write log. Packets put in the paced
 * queue leave only through `write_dna_paced_burst`, so a test that wants them sent calls it itself
 * and moves the clock. The query tests use no fixture; one of them runs the real output thread
 * until its sender is gone.
 */
#include "midi/output.hpp"

#include <gtest/gtest.h>

#include "core/clock.hpp"

namespace velmora::midi {
namespace {

using platform::midi_ports::FakeMidiBackend;

// Takes ints so that computed values such as `0xB0 | ch` need no cast at the call; only the low
// eight bits are kept.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// `out` holds a reference to `shared`, so it is declared after it and would be destroyed before
// it.
struct OutputFixture : ::testing::Test {
  core::ManualClock clock{std::chrono::seconds(100)};
  std::shared_ptr<FakeMidiBackend> fake = std::make_shared<FakeMidiBackend>();
  std::shared_ptr<SharedPortNames> names = std::make_shared<SharedPortNames>();
  MidiShared shared;
  std::unique_ptr<MidiOutput> out;

  void SetUp() override { core::set_monotonic_clock(&clock); }
  void TearDown() override {
    // The output is destroyed while the manual clock is still installed, and the clock is
    // uninstalled before this fixture, which owns it, goes away.
    out.reset();
    core::set_monotonic_clock(nullptr);
  }
  // May be called twice in one test: the assignment destroys the previous output before the new
  // one connects, while `fake`, `names` and `shared` keep their state.
  void start(std::vector<std::string> ports, bool cluster_disabled = false) {
    fake->set_outputs(std::move(ports));
    out = std::make_unique<MidiOutput>(fake, names, shared, MidiOutput::Options{cluster_disabled});
    out->start();
    // Drops what connecting wrote, such as the index sweep, so tests count only the traffic of
    // their own commands.
    fake->clear_written();
  }
  std::size_t count() {
    auto [tx, rx] = core::bounded<std::size_t>(1);
    out->handle(cmd::PortCount{tx});
    // `handle` runs on this thread, so the answer must already be in the one-slot channel when it
    // returns; nothing here waits for it.
    return *rx.try_recv();
  }
  bool launchpad() {
    auto [tx, rx] = core::bounded<bool>(1);
    out->handle(cmd::IsLaunchpadConnected{tx});
    return *rx.try_recv();
  }
  bool lumi() {
    auto [tx, rx] = core::bounded<bool>(1);
    out->handle(cmd::IsLumiConnected{tx});
    return *rx.try_recv();
  }
  core::Result<void> send(std::string port, Bytes data) {
    auto [tx, rx] = core::bounded<core::Result<void>>(1);
    out->handle(cmd::Send{std::move(port), std::move(data), tx});
    return *rx.try_recv();
  }
};

TEST_F(OutputFixture, NoPortsAnswerZeroFalseAndNotFound) {
  start({});
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(launchpad());
  out->handle(cmd::NoteOn{0, 60, 100});
  EXPECT_TRUE(fake->written().empty());
  EXPECT_EQ(send("Nope", bytes({0x90, 1, 1})).error(), "MIDI output port not found: Nope");
}

TEST_F(OutputFixture, PortsAreClassifiedByName) {
  // Near-miss names matter here: "FireWire Audio" takes notes although "Fire" is an LED port.
  // "Launchpad X LPX MIDI" and "APC Key 25 keys" are not opened, which leaves 6 of 8.
  start({"Launchpad X LPX DAW", "Launchpad X LPX MIDI", "APC Key 25 keys", "APC mini", "Ableton Push 2",
         "FireWire Audio", "Synth", "Fire"});
  // Audio: APC mini, FireWire Audio, Synth; LED: the DAW port, Push, Fire.
  EXPECT_EQ(count(), 6u);
  EXPECT_TRUE(launchpad());
  out->handle(cmd::NoteOn{0, 60, 100});
  std::vector<std::string> got;
  for (auto& w : fake->written()) got.push_back(w.port);
  EXPECT_EQ(got, (std::vector<std::string>{"APC mini", "FireWire Audio", "Synth"}));
  EXPECT_EQ(names->copy().size(), 8u);  // every listed name, closed ones included
  fake->clear_written();
  // With no LED port selected, only the Launchpad's DAW port gets the packet, not the other two
  // open LED ports.
  out->handle(cmd::LaunchpadSysex{bytes({0xF0, 1, 0xF7})});
  ASSERT_EQ(fake->written().size(), 1u);
  EXPECT_EQ(fake->written()[0].port, "Launchpad X LPX DAW");
  out->handle(cmd::SetLedPort{"Fire"});
  out->handle(cmd::LaunchpadSysex{bytes({0xF0, 2, 0xF7})});
  EXPECT_EQ(fake->written().back().port, "Fire");
}

TEST_F(OutputFixture, GsSynthSelectionSweepsAndVirtualInputNamesake) {
  start({"A", "B", "C", "Microsoft GS Wavetable Synth"});
  // Only the low four bits of the channel count: 0x13 becomes 3, so the status byte is 0x90 | 3 =
  // 0x93. The GS synth is open but gets no notes while it is not selected.
  out->handle(cmd::NoteOn{0x13, 60, 100});
  ASSERT_EQ(fake->written().size(), 3u);
  EXPECT_EQ(fake->written()[0].bytes, bytes({0x93, 60, 100}));
  fake->clear_written();
  out->handle(cmd::AllNotesOff{2});
  EXPECT_EQ(fake->written().size(), 4u);  // the GS synth too
  fake->clear_written();

  // Narrowing the output to A silences the ports that stop receiving notes, one All Notes Off per
  // channel, so held notes do not hang. The GS synth was not receiving notes and gets none.
  out->handle(cmd::SetOutputPort{"A"});
  EXPECT_EQ(fake->written_to("B").size(), 16u);
  EXPECT_EQ(fake->written_to("C").size(), 16u);
  EXPECT_TRUE(fake->written_to("A").empty());
  EXPECT_TRUE(fake->written_to("Microsoft GS Wavetable Synth").empty());
  // Entry 15 is the last channel: 0xB0 | 15 = 0xBF.
  EXPECT_EQ(fake->written_to("B")[15].bytes, bytes({0xBF, 0x7B, 0}));
  fake->clear_written();
  // An explicit selection overrides the GS synth's exclusion; the single message expected is the
  // note-off itself.
  out->handle(cmd::SetOutputPort{"Microsoft GS Wavetable Synth"});
  out->handle(cmd::NoteOff{0, 60});
  ASSERT_EQ(fake->written_to("Microsoft GS Wavetable Synth").size(), 1u);

  out->handle(cmd::SetOutputPort{std::nullopt});
  // An output with the same name as the selected virtual input is skipped for notes and for All
  // Notes Off alike, while A gets both messages.
  shared.set_selected_virtual_input("B");
  fake->clear_written();
  out->handle(cmd::NoteOn{0, 61, 1});
  out->handle(cmd::AllNotesOff{0});
  EXPECT_TRUE(fake->written_to("B").empty());
  EXPECT_EQ(fake->written_to("A").size(), 2u);
}

TEST_F(OutputFixture, SendOpensOnDemandUntilRefresh) {
  start({"Synth"});
  // The system list changes without a refresh, so the output has not connected this port; `Send`
  // must find and open it by itself.
  fake->set_outputs({"Synth", "Late port"});
  EXPECT_TRUE(send("Late port", bytes({0x90, 1, 2})));
  const auto opens_before = fake->open_outputs();
  EXPECT_TRUE(send("Late port", bytes({0x80, 1, 0})));
  EXPECT_EQ(fake->open_outputs(), opens_before);  // reused
  fake->fail_send("Synth", "sending non-sysex message failed");
  // The error names the port and carries the backend's own text.
  EXPECT_EQ(send("Synth", bytes({0x90, 1, 2})).error(), "MIDI send to 'Synth' failed: sending non-sysex message failed");
  fake->fail_send("Synth", "");
  out->handle(cmd::Refresh{});
  EXPECT_EQ(count(), 2u);  // the late port is a plain audio port now
}

TEST_F(OutputFixture, RefreshSweepsPortsThatLeft) {
  start({"A", "B"});
  fake->set_outputs({"B"});
  out->handle(cmd::Refresh{});
  auto a = fake->written_to("A");
  // 16 All Notes Off from the sweep, then the close's own reset.
  ASSERT_GE(a.size(), 16u);
  // The sweep runs in channel order and must come before the old connection closes, even though
  // the port has already left the list.
  for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(a[ch].bytes, bytes({0xB0 | ch, 0x7B, 0}));
  EXPECT_EQ(names->copy(), (std::vector<std::string>{"B"}));
}

TEST_F(OutputFixture, BlocksConnectionAndIndexSweep) {
  start({"LUMI Keys BLOCK"});
  EXPECT_TRUE(out->has_blocks_connection());
  // The sweep ran at start, before the fixture cleared the log; a refresh repeats it.
  out->handle(cmd::Refresh{});
  auto w = fake->written_to("LUMI Keys BLOCK");
  std::vector<Bytes> sweep;
  for (auto& x : w)
    if (x.bytes.size() == 11) sweep.push_back(x.bytes);
  // 64 packets with byte 5 running from 0 to 31 makes two packets for each index.
  ASSERT_EQ(sweep.size(), 64u);
  EXPECT_EQ(sweep[0], bytes({0xF0, 0x00, 0x21, 0x10, 0x77, 0, 0x01, 0x00, 0x00, 0x5A, 0xF7}));
  EXPECT_EQ(sweep[63], bytes({0xF0, 0x00, 0x21, 0x10, 0x77, 31, 0x01, 0x03, 0x00, 0x63, 0xF7}));
  EXPECT_TRUE(lumi());

  // Once a Lightpad index is known, the sweep is skipped. The log is cleared next because it still
  // holds the 64 packets of the first refresh.
  shared.lightpad_index = 3;
  fake->clear_written();
  out->handle(cmd::Refresh{});
  for (auto& x : fake->written_to("LUMI Keys BLOCK")) EXPECT_NE(x.bytes.size(), 11u);
}

TEST_F(OutputFixture, ClusterOffMakesLumiAndLightpadConnections) {
  start({"LUMI Keys BLOCK", "Lightpad BLOCK"}, /*cluster_disabled=*/true);
  EXPECT_FALSE(out->has_blocks_connection());
  EXPECT_TRUE(lumi());
  shared.lightpad_index = 4;
  out->handle(cmd::LightpadSysex{bytes({0xF0, 0x00, 0x21, 0x10, 0x77, 0x00, 0x01, 0xF7})});
  out->handle(cmd::LumiSysex{bytes({0xF0, 0x00, 0x21, 0x10, 0x77, 0x00, 0x02, 0xF7})});
  ASSERT_EQ(fake->written_to("Lightpad BLOCK").size(), 1u);
  // Byte 5 is the device index: it arrives as 0 and is replaced by `lightpad_index`.
  EXPECT_EQ(fake->written_to("Lightpad BLOCK")[0].bytes[5], 4);
  ASSERT_EQ(fake->written_to("LUMI Keys BLOCK").size(), 1u);
  EXPECT_EQ(fake->written_to("LUMI Keys BLOCK")[0].bytes[5], 0);  // direct, never addressed
  EXPECT_TRUE(out->pacer().queue.empty());
}

TEST_F(OutputFixture, LumiPacketsRoutingAndAddressing) {
  const Bytes packet = bytes({0xF0, 0x00, 0x21, 0x10, 0x77, 0x00, 0x10, 0x20, 0xF7});
  {
    start({"LUMI Keys BLOCK"});
    shared.lumi_index = 7;
    out->handle(cmd::LumiSysex{packet});
    ASSERT_EQ(fake->written().size(), 1u);  // the LUMI's own port: at once and unchanged
    EXPECT_EQ(fake->written()[0].bytes, packet);
  }
  {
    // On a Lightpad port, LUMI packets take the shared BLOCKS connection and its paced queue
    // instead of going out at once.
    start({"Lightpad BLOCK"});
    shared.lightpad_index = 2;  // keeps the sweep quiet
    shared.lumi_index = 0;
    out->handle(cmd::LumiSysex{packet});
    ASSERT_EQ(out->pacer().queue.size(), 1u);
    EXPECT_EQ(out->pacer().queue.front()[5], 0);  // index 0: paced, not re-addressed
    // Empties the queue, so the count of 3 below covers only the packets that follow. The first
    // packet is due at once, without moving the clock.
    out->write_dna_paced_burst();
    shared.lumi_index = 5;
    out->handle(cmd::LumiSysex{packet});
    out->handle(cmd::LumiSysex{bytes({0xF0, 0x00, 0x21, 0x10, 0x77})});  // too short to address
    // The second byte differs from the expected header, so the packet is queued with its index
    // byte untouched.
    out->handle(cmd::LumiSysex{bytes({0xF0, 0x7E, 0x21, 0x10, 0x77, 0x00, 0xF7})});
    ASSERT_EQ(out->pacer().queue.size(), 3u);
    EXPECT_EQ(out->pacer().queue[0][5], 5);
    EXPECT_EQ(out->pacer().queue[1].size(), 5u);
    EXPECT_EQ(out->pacer().queue[2][5], 0);
    // Lightpad packets on the Lightpad's own port go at once, addressed.
    fake->clear_written();
    // The direct path overtakes the paced queue: three LUMI packets are still waiting, yet only
    // this one is written.
    out->handle(cmd::LightpadSysex{packet});
    ASSERT_EQ(fake->written().size(), 1u);
    EXPECT_EQ(fake->written()[0].bytes[5], 2);
  }
}

TEST_F(OutputFixture, DnaPacingOfProgramChunks) {
  start({"Lightpad BLOCK"});
  shared.lightpad_index = 1;
  shared.lumi_index = 9;
  fake->clear_written();
  // At 200 bytes a chunk is over the 63-byte limit, so it counts as a program chunk, and it uses
  // up the whole bucket.
  Bytes chunk(200, 0x11);
  chunk[0] = 0xF0;
  chunk.back() = 0xF7;
  for (int i = 0; i < 3; ++i) out->handle(cmd::LumiSysex{chunk});
  Bytes short_packet(20, 0x22);
  short_packet[0] = 0xF0;
  short_packet.back() = 0xF7;
  out->handle(cmd::LumiSysex{short_packet});
  std::vector<std::int64_t> sent_at_us;
  const auto t0 = clock.now();
  // The step limit caps the run at 2 s of manual time, so a queue that never drains fails the test
  // instead of hanging it.
  for (int step = 0; step < 2000 && !out->pacer().queue.empty(); ++step) {
    const std::size_t before = fake->written().size();
    out->write_dna_paced_burst();
    // Every packet written in this step gets the time before the clock moves on.
    for (std::size_t k = before; k < fake->written().size(); ++k)
      sent_at_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - t0).count());
    clock.advance(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(sent_at_us.size(), 4u);
  EXPECT_EQ(sent_at_us[0], 0);
  // Refilling 200 bytes at 6667 bytes per second takes about 30 ms; the tolerance allows for the 1
  // ms steps.
  EXPECT_NEAR(sent_at_us[1], 30'000, 1'000);
  EXPECT_NEAR(sent_at_us[2], 60'000, 2'000);
  // The 20-byte packet needs only about 3 ms of refill, so the 300 ms pause after a long packet
  // decides.
  EXPECT_NEAR(sent_at_us[3], sent_at_us[2] + 300'000, 1'000);
  EXPECT_FALSE(out->pacer().burst_active);
}

TEST_F(OutputFixture, NextPacedSendTime) {
  BlocksPacer p;
  const auto now = clock.now();
  EXPECT_FALSE(next_paced_send_time(p, now));
  p.queue.push_back(Bytes(10));
  // With no earlier send, the result lies in the past, which makes the head due immediately.
  EXPECT_EQ(*next_paced_send_time(p, now), now - std::chrono::seconds(1));
  p.last_send = now;
  p.credit = 200;
  EXPECT_EQ(*next_paced_send_time(p, now), now);
  p.last_was_long = true;
  EXPECT_EQ(*next_paced_send_time(p, now), now + std::chrono::milliseconds(300));
  // A 100-byte head is itself long, so the pause no longer applies although `last_was_long` is
  // still set. Only the missing 100 - 50 = 50 bytes of credit delay it.
  p.queue.front() = Bytes(100);
  p.credit = 50;
  // ceil(50 * 1e6 / 6667) microseconds
  EXPECT_EQ(*next_paced_send_time(p, now), now + std::chrono::microseconds(7500));
}

TEST(MidiQueries, FullQueueClosedThreadAndDeadline) {
  {
    // The only slot is taken, so the queries below fail at the try-send and never start waiting
    // for a reply.
    auto [tx, rx] = core::bounded<MidiOutCommand>(1);
    ASSERT_EQ(tx.try_send(cmd::Refresh{}), core::SendStatus::Ok);
    EXPECT_EQ(midi_send(tx, "x", {0x90, 1, 1}).error(), "MIDI thread queue full");
    EXPECT_EQ(midi_output_port_count(tx), 0u);
  }
  {
    auto [tx, rx] = make_midi_out_queue();
    { auto drop = std::move(rx); }
    EXPECT_FALSE(midi_is_lumi_connected(tx));
    // A queue whose receiver is gone gives the same error text as a full one.
    EXPECT_EQ(midi_send(tx, "x", {0x90, 1, 1}).error(), "MIDI thread queue full");
  }
  {
    // A thread that never answers: the wait ends at the deadline.
    auto [tx, rx] = make_midi_out_queue();
    EXPECT_EQ(midi_send(tx, "x", {0x93, 1, 1}).error(), "MIDI thread did not respond");
    // The command outlives the caller's timeout: it stays queued, and a thread that got to it
    // later would still find it.
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(std::get<cmd::Send>(*queued).data[0], 0x90);  // channel bits cleared
  }
}

TEST(MidiQueries, ThreadAnswersAndEndsWhenSendersAreGone) {
  auto fake = std::make_shared<FakeMidiBackend>();
  fake->set_outputs({"Synth", "Launchpad Pro DAW"});
  auto names = std::make_shared<SharedPortNames>();
  MidiShared shared;
  auto [tx, rx] = make_midi_out_queue();
  auto thread = spawn_midi_output(std::make_unique<MidiOutput>(fake, names, shared), std::move(rx));
  ASSERT_TRUE(thread);
  // One audio port and one LED port.
  EXPECT_EQ(midi_output_port_count(tx), 2u);
  EXPECT_TRUE(midi_is_launchpad_connected(tx));
  EXPECT_TRUE(midi_send(tx, "Synth", {0x90, 60, 1}));
  { auto drop = std::move(tx); }
  // `join` returns only because the block above destroyed the last sender. It also keeps `shared`,
  // which the output holds by reference, alive until the thread has ended.
  thread->join();
  EXPECT_EQ(fake->open_outputs(), 0u);
}

TEST(PortNames, LumiAndVirtualNames) {
  // The LUMI rows show that case is ignored and the space in "Piano M" is optional, but that the
  // name must not continue a longer word on either side, as in "grandpiano m" and "Piano Mx".
  struct Case {
    const char* name;
    bool lumi, virt;
  } cases[] = {{"LUMI Keys BLOCK", true, false}, {"Piano M", true, false}, {"pianom", true, false},
               {"Piano  M2", false, false},       {"grandpiano m", false, false}, {"Piano Mx", false, false},
               {"IAC Driver Bus 1", false, true},  {"loopMIDI Port", false, true}, {"Midi Through Port-0", false, true},
               {"Keystation", false, false}};
  for (auto c : cases) {
    EXPECT_EQ(is_lumi_port_name(c.name), c.lumi) << c.name;
    EXPECT_EQ(is_virtual_port_name(c.name), c.virt) << c.name;
  }
}

}  // namespace
}  // namespace velmora::midi
