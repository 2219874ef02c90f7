/*
 * Tests name handling, message checks and the fake backend without any MIDI hardware, and the
 * RtMidi backend as far as the machine allows. The fake's tests script ports and failures, then
 * look at what was written or received. The RtMidi tests split on whether /dev/snd/seq exists:
 * with it, a message travels through a virtual port; without it, the backend must list nothing,
 * refuse to open and stay quiet. The last test also installs a process-wide logger, so its outcome
 * depends on what ran earlier in the same program.
 */
#include "platform/midi_ports/midi_ports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include <RtMidi.h>
#include <gtest/gtest.h>

#include "core/log.hpp"

namespace velmora::platform::midi_ports {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(StableNames, AlsaNumbersStrippedAndDuplicatesNumbered) {
  struct Case {
    std::vector<std::string> raw;
    std::vector<std::string> stable;
  } cases[] = {
      {{"Midi Through:Midi Through Port-0 14:0"}, {"Midi Through:Midi Through Port-0"}},
      {{"LUMI Keys BLOCK:LUMI Keys BLOCK MIDI 1 24:0", "LUMI Keys BLOCK:LUMI Keys BLOCK MIDI 1 28:0"},
       {"LUMI Keys BLOCK:LUMI Keys BLOCK MIDI 1", "LUMI Keys BLOCK:LUMI Keys BLOCK MIDI 1 2"}},
      {{"A 20:0", "B 21:0", "A 22:0", "A 23:1"}, {"A", "B", "A 2", "A 3"}},
      // Only a trailing " digits:digits" goes; other numbers and colons stay.
      {{"Synth 2:Port 1", "Synth:12", "Plain"}, {"Synth 2:Port 1", "Synth:12", "Plain"}},
      // A numbered duplicate never collides with a port that really has that name.
      {{"X 1:0", "X 2 3:0", "X 4:0"}, {"X", "X 2", "X 2 2"}},
      {{}, {}},
  };
  // Comparing whole vectors checks order and count as well as the names.
  for (const auto& c : cases) EXPECT_EQ(stable_port_names(c.raw), c.stable);
}

// Only the client number changes, from 20 to 32, as it can when a device is plugged in again.
TEST(StableNames, ReplugKeepsTheName) {
  FakeMidiBackend fake;
  fake.set_inputs({"Keys:Keys MIDI 1 20:0"});
  auto before = fake.input_port_names();
  fake.set_inputs({"Keys:Keys MIDI 1 32:0"});
  EXPECT_EQ(fake.input_port_names(), before);
}

TEST(OutgoingMessages, ChecksAndTexts) {
  EXPECT_EQ(check_outgoing(Bytes{}).error(), "message to be sent must not be empty");
  EXPECT_EQ(check_outgoing(Bytes{0x90, 1, 2, 3}).error(), "non-sysex message must not be longer than 3 bytes");
  // Far above the three-byte limit, to show that a leading 0xF0 lifts it.
  Bytes sysex(5000, 0x10);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  EXPECT_TRUE(check_outgoing(sysex));
  EXPECT_TRUE(check_outgoing(Bytes{0xF8}));
}

// Five sends leave two notes on: note 60 on channel 0 and note 64 on channel 3. Note 62 is ended
// by a Note Off and note 67 never counts as on.
TEST(FakeBackend, CloseSilencesTheNotesThisConnectionSent) {
  FakeMidiBackend fake;
  fake.set_outputs({"Synth 20:0"});
  {
    auto out = fake.open_output("Synth");
    ASSERT_TRUE(out);
    ASSERT_TRUE((*out)->send(Bytes{0x90, 60, 100}));
    ASSERT_TRUE((*out)->send(Bytes{0x93, 64, 90}));
    ASSERT_TRUE((*out)->send(Bytes{0x90, 62, 90}));
    ASSERT_TRUE((*out)->send(Bytes{0x80, 62, 0}));       // turned off again
    ASSERT_TRUE((*out)->send(Bytes{0x90, 67, 0}));       // velocity 0 is an off
    EXPECT_EQ(fake.open_outputs(), 1u);
    // Drops the five sent messages from the record but not from the connection's own note
    // tracking, so what is read after the block is purely the reset.
    fake.clear_written();
  }
  auto w = fake.written_to("Synth");
  // Two Note Offs, ordered by channel and then note, followed by one All Notes Off for each of the
  // 16 channels.
  ASSERT_EQ(w.size(), 2u + 16u);
  EXPECT_EQ(w[0].bytes, (Bytes{0x80, 60, 0}));
  EXPECT_EQ(w[1].bytes, (Bytes{0x83, 64, 0}));
  for (int ch = 0; ch < 16; ++ch) EXPECT_EQ(w[2 + ch].bytes, (Bytes{std::uint8_t(0xB0 | ch), 123, 0}));
  EXPECT_EQ(fake.open_outputs(), 0u);
}

TEST(FakeBackend, InputsDeliverUntilClosedAndOpenFailuresAreScripted) {
  FakeMidiBackend fake;
  fake.set_inputs({"Keys 20:0", "Pad 21:0"});
  // An empty callback is fine in these two calls because the open fails before a listener is
  // stored; delivering to an empty std::function would throw.
  EXPECT_EQ(fake.open_input("Nope", {}).error(), "invalid port");
  fake.fail_open("Pad", "could not open");
  EXPECT_EQ(fake.open_input("Pad", {}).error(), "could not open");

  // Declared before the connection so that it outlives the callback that refers to it. It needs no
  // lock, since the fake calls back on the test's own thread.
  std::vector<std::pair<std::uint64_t, Bytes>> got;
  auto in = fake.open_input("Keys", [&](std::uint64_t ts, std::span<const std::uint8_t> m) {
    // The bytes are copied because the span only views a message that deliver owns for the length
    // of the call.
    got.push_back({ts, Bytes(m.begin(), m.end())});
  });
  ASSERT_TRUE(in);
  Bytes big(4096, 0x22);
  big.front() = 0xF0;
  big.back() = 0xF7;
  EXPECT_EQ(fake.deliver("Keys", 1500, {0x90, 60, 1}), 1u);
  EXPECT_EQ(fake.deliver("Keys", 2500, big), 1u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1500u);
  EXPECT_EQ(got[1].second.size(), 4096u);
  // The arrow reaches the unique_ptr inside the result, so this destroys the connection and
  // removes its listener; the next deliver then reaches 0 connections.
  in->reset();
  EXPECT_EQ(fake.deliver("Keys", 3000, {0x80, 60, 0}), 0u);
  EXPECT_EQ(got.size(), 2u);
}

TEST(FakeBackend, SendFailuresAreReported) {
  FakeMidiBackend fake;
  fake.set_outputs({"Synth"});
  auto out = fake.open_output("Synth");
  ASSERT_TRUE(out);
  // Set after the port is open: send looks the error up on each call, so a failure can be scripted
  // in the middle of a connection.
  fake.fail_send("Synth", "sending non-sysex message failed");
  EXPECT_EQ((*out)->send(Bytes{0x90, 1, 1}).error(), "sending non-sysex message failed");
}

// Round trip through a virtual ALSA port; only where the machine has a sequencer.
TEST(RtMidiBackend, VirtualPortRoundTrip) {
  if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer";
  // Must stay alive for the whole test, because the virtual port exists only as long as this
  // object does.
  RtMidiOut source(RtMidi::LINUX_ALSA, "velmora-test");
  source.openVirtualPort("velmora-test-port");
  auto backend = make_rtmidi_backend();
  std::string name;
  // Searches by substring because the listed name also carries the ALSA client name. The full
  // stable name found here is what open_input needs.
  for (auto& n : backend->input_port_names())
    if (n.find("velmora-test-port") != std::string::npos) name = n;
  ASSERT_FALSE(name.empty());
  std::mutex m;
  std::condition_variable cv;
  std::vector<Bytes> got;
  // Runs on RtMidi's input thread, hence the mutex and condition variable. All three captured
  // objects are declared before the connection, so they are still there while its destructor stops
  // that thread.
  auto in = backend->open_input(name, [&](std::uint64_t, std::span<const std::uint8_t> msg) {
    std::lock_guard lock(m);
    got.emplace_back(msg.begin(), msg.end());
    cv.notify_all();
  });
  ASSERT_TRUE(in) << in.error();
  std::vector<unsigned char> note{0x90, 60, 100};
  source.sendMessage(&note);
  // Declared after the connection and so released before it closes; otherwise closing could wait
  // for a callback that is itself waiting for this mutex.
  std::unique_lock lock(m);
  // The predicate covers a message that arrived before the wait began, and the time limit turns a
  // lost message into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0], (Bytes{0x90, 60, 100}));
}

}  // namespace
}  // namespace velmora::platform::midi_ports

namespace velmora::platform::midi_ports {
namespace {
// Runs exactly where the round trip is skipped. Building the backend must not throw even though
// RtMidi's constructors do; the failure shows up as empty lists and a failed open.
TEST(RtMidiBackend, WithoutASequencerListsNothingAndOpensNothing) {
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has a sequencer";
  auto backend = make_rtmidi_backend();
  EXPECT_TRUE(backend->input_port_names().empty());
  EXPECT_TRUE(backend->output_port_names().empty());
  EXPECT_FALSE(backend->open_output("anything"));
}
}  // namespace
}  // namespace velmora::platform::midi_ports

namespace velmora::platform::midi_ports {
namespace {

// Accepts all levels but counts only warnings containing the unavailability text, so debug
// messages from the libraries do not affect the number. The mutex guards the counter, which the
// test also reads under it.
class CountingLogger final : public core::log::Logger {
 public:
  bool enabled(core::log::Level, std::string_view) const override { return true; }
  void log(const core::log::Record& r) override {
    std::lock_guard lock(mutex);
    if (r.level == core::log::Level::Warn && r.message.find("MIDI unavailable") != std::string_view::npos) ++unavailable;
  }
  void flush() override {}
  std::mutex mutex;
  int unavailable = 0;
};

// Builds backends with standard error sent to a file; returns what reached it.
std::string stderr_while(const std::function<void()>& body) {
  // Empties what C stdio has buffered so far, so earlier output is not counted as the body's.
  std::fflush(stderr);
  // A writable array, because mkstemp replaces the X characters in place with the name it picked.
  char path[] = "/tmp/velmora_midi_stderr_XXXXXX";
  const int fd = ::mkstemp(path);
  // Keeps a second descriptor for the real standard error, needed to put it back afterwards.
  // Redirecting the descriptor itself also catches C libraries that write without going through
  // std::cerr.
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  body();
  // Both flushes must come before the descriptor is restored, or buffered text would reach the
  // console and be missing from the result.
  std::cerr.flush();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  // Stops at end of file or on a read error, and appends by length, so zero bytes in the output
  // are kept.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);
  return text;
}

TEST(RtMidiBackend, WithoutASequencerSaysSoOnceAndKeepsTheLibraryQuiet) {
  if (std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "this machine has a sequencer";
  auto owned = std::make_unique<CountingLogger>();
  // Ownership moves into set_logger on the next line, so this plain pointer is the way back to the
  // counter.
  CountingLogger* logs = owned.get();
  if (!core::log::set_logger(std::move(owned))) GTEST_SKIP() << "another logger is installed";
  core::log::set_max_level(core::log::Level::Trace);
  const std::string printed = stderr_while([] {
    // Each round builds a new backend that fails in the same way. The backend remembers the last
    // failure text across instances, so rounds two and three should add no warning.
    for (int i = 0; i < 3; ++i) {
      auto backend = make_rtmidi_backend();
      (void)backend->input_port_names();
      EXPECT_FALSE(backend->open_input("anything", [](std::uint64_t, std::span<const std::uint8_t>) {}));
    }
  });
  EXPECT_EQ(printed, "") << "the MIDI and sound libraries' own messages stay off the console";
  std::lock_guard lock(logs->mutex);
  EXPECT_LE(logs->unavailable, 1) << "said once (an earlier test of this program may have said it already)";
}

}  // namespace
}  // namespace velmora::platform::midi_ports
