/*
 * Tests the opening of an output and the supervision cycle against a fake host, so devices can
 * vanish, refuse or change rate on demand. The open tests call the engine builder directly through
 * a fixture that holds its own error channel. The supervisor tests wrap the same fixture in a rig
 * with a manual clock and an opener that notes when it was called, and most of them check the
 * times between opens. Device preferences and the block counter are shared by the whole process,
 * so tests set the first and compare the second only relatively.
 */
#include "audio/audio_supervisor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "audio/test_rig.hpp"

namespace velmora::audio {
namespace {

using platform::audio_device::FakeDeviceSpec;
using platform::audio_device::FakeHost;
using std::chrono::milliseconds;

// Holds the inputs and the far end of the error channel for one test. The restart hook captures
// the fixture's address, so a fixture must not be moved or copied once built.
struct Fixture {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<SimpleVoiceLink> link = std::make_shared<SimpleVoiceLink>();
  AudioEngineInputs inputs;
  std::vector<std::pair<std::optional<std::string>, std::uint32_t>> restarts;
  core::Sender<StreamError> signal;
  core::Receiver<StreamError> signal_rx;

  Fixture() {
    inputs.tap = make_tap_channel();
    inputs.voices = link;
    inputs.fx = std::make_shared<fx::FxShared>(kMaxBlockFrames);
    inputs.host = host;
    inputs.restart_hook = [this](const std::optional<std::string>& d, std::uint32_t r) { restarts.push_back({d, r}); };
    auto [tx, rx] = core::bounded<StreamError>(1);
    signal = std::move(tx);
    signal_rx = std::move(rx);
    // The preferences outlive a test, so each fixture puts them back to no chosen device and 256
    // frames.
    set_output_device_pref(std::nullopt);
    set_buffer_size_pref(256);
  }
  core::Result<AudioEngine> open() { return build_audio_engine(inputs, signal); }
};

TEST(AudioEngineOpen, DefaultDeviceAtItsCurrentRate) {
  Fixture f;
  f.host->add_device({.name = "Speakers", .ranges = {{2, 44100, 96000}}, .default_config = {{96000, 2}}});
  f.host->set_default("Speakers");
  set_buffer_size_pref(512);
  auto e = f.open();
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->sample_rate, 96000u);
  // The name is empty when the default device was taken without a saved choice; it is not the name
  // of the device in use.
  EXPECT_FALSE(e->device_name);
  auto s = f.host->last_stream();
  // The preference of 512 frames is expected to double on this 96 kHz stream.
  EXPECT_EQ(s->params.buffer_frames, 1024u);
  EXPECT_EQ(s->params.channels, 2u);
  EXPECT_EQ(f.inputs.fx->chain->sample_rate, 96000.0f) << "the effect host follows the stream rate";
  EXPECT_TRUE(s->run_block());
  for (float v : s->last_buffer) ASSERT_NE(v, -7.0f);
}

TEST(AudioEngineOpen, SavedDeviceChoiceAndItsFailures) {
  Fixture f;
  f.host->add_device({.name = "USB \"DAC\""});
  f.host->add_device({.name = "Mono", .ranges = {{1, 48000, 48000}}, .default_config = {{48000, 1}}});
  f.host->set_default("USB \"DAC\"");
  set_output_device_pref("Mono");
  auto e = f.open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->device_name, "Mono");
  EXPECT_EQ(open_output_device(), "Mono");
  EXPECT_EQ(f.host->last_stream()->params.channels, 1u) << "the channel count comes from the device";
  // Overwriting the result destroys the engine it held, so the old stream is gone before the next
  // open.
  e = core::err("");

  // A saved name that no longer exists falls back to the default device. The engine then reports
  // no name, while the published open device is the real one.
  set_output_device_pref("Gone");
  e = f.open();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->device_name);
  EXPECT_EQ(f.host->last_stream()->device_name, "USB \"DAC\"");
  EXPECT_EQ(open_output_device(), "USB \"DAC\"") << "the device actually opened, not the saved choice";
  e = core::err("");

  // With the saved device missing as well, there is nothing left to fall back to, and the error is
  // the same as with no saved choice.
  f.host->set_default(std::nullopt);
  EXPECT_EQ(f.open().error(), "No default output device available");
  set_output_device_pref(std::nullopt);
  EXPECT_EQ(f.open().error(), "No default output device available");

  // Listed at first, gone by the walk, and no default device.
  set_output_device_pref("Mono");
  f.host->vanish_after_listings(2);
  EXPECT_EQ(f.open().error(), "No output device available");
}

TEST(AudioEngineOpen, ConfigurationFailuresAndTheMendedCases) {
  Fixture f;
  const std::size_t d = f.host->add_device({.name = "Card"});
  f.host->set_default("Card");

  f.host->spec(d).name_fails = true;  // reading the name never fails the open
  EXPECT_TRUE(f.open());
  f.host->spec(d).name_fails = false;

  // Neither range is usable, one for having no channels and the other for having a zero rate. The
  // next case swaps in one good range and expects 48000 Hz from it even without a default
  // configuration.
  f.host->spec(d).ranges = {{0, 44100, 48000}, {2, 0, 0}};
  EXPECT_EQ(f.open().error(), "No supported audio configurations found");
  f.host->spec(d).ranges = {{0, 44100, 48000}, {2, 8000, 48000}};
  f.host->spec(d).default_config.reset();
  auto e = f.open();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sample_rate, 48000u);
  e = core::err("");

  // Each failure is set alone and cleared before the next, so the text that comes back can be tied
  // to one stage: reading the configurations, building the stream, then starting it.
  f.host->spec(d).configs_error = "configs unreadable";
  EXPECT_EQ(f.open().error(), "configs unreadable");
  f.host->spec(d).configs_error.reset();
  f.host->spec(d).build_error = "device busy";
  EXPECT_EQ(f.open().error(), "device busy");
  f.host->spec(d).build_error.reset();
  f.host->spec(d).play_error = "cannot start";
  EXPECT_EQ(f.open().error(), "cannot start") << "a stream that does not start is a failed open";
}

TEST(AudioEngineOpen, StreamErrorSignalsOnceAndStopsTheCallbacks) {
  Fixture f;
  f.host->add_device({.name = "Card"});
  f.host->set_default("Card");
  auto e = f.open();
  ASSERT_TRUE(e);
  auto s = f.host->last_stream();
  ASSERT_TRUE(s->run_block());
  f.host->remove_device("Card");
  // The second removal must not produce another message: one can be received and the next attempt
  // finds the channel empty.
  f.host->remove_device("Card");
  EXPECT_TRUE(f.signal_rx.try_recv());
  EXPECT_FALSE(f.signal_rx.try_recv());
  EXPECT_FALSE(s->run_block());
}

TEST(AudioEngineOpen, DeviceListWithoutConsecutiveDuplicates) {
  FakeHost host_obj;
  auto host = std::make_shared<FakeHost>();
  host->add_device({.name = "A"});
  host->add_device({.name = "A"});
  host->add_device({.name = "B", .name_fails = true});
  host->add_device({.name = "C"});
  host->add_device({.name = "A"});
  // Only neighbours are merged, so the two leading A entries become one while the last A, which
  // follows C, stays. B is left out because its name can't be read.
  EXPECT_EQ(enumerate_output_devices(*host), (std::vector<std::string>{"A", "C", "A"}));
  host->set_list_error("no host");
  EXPECT_TRUE(enumerate_output_devices(*host).empty());
}

std::optional<platform::audio_device::DefaultConfig> DefaultConfigFor(std::uint32_t rate) {
  return platform::audio_device::DefaultConfig{rate, 2};
}

TEST(AudioEngineOpen, WithoutADeviceThePaceOfTheNullOutputDrivesTheCallback) {
  Fixture f;
  f.inputs.host = platform::audio_device::null_host();
  auto e = f.open();
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->sample_rate, 48000u);
  // Other tests advance the same counter, so the check is relative to this starting value.
  const std::uint64_t before = audio_block_counter().load();
  // Liveness only: wait (generously) until the stream thread has run a few blocks.
  for (int i = 0; i < 2000 && audio_block_counter().load() < before + 3; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(audio_block_counter().load(), before + 3);
  e->stream.reset();
}

// The supervisor with an injected clock and a scripted opener.
struct SupervisorRig {
  core::ManualClock clock;
  Fixture f;
  std::vector<std::uint64_t> open_times;  // ms since start
  bool next_fails = false;
  // Declared last so that it is destroyed first, while the clock it refers to and the fixture its
  // opener uses still exist.
  std::unique_ptr<AudioSupervisor> sup;

  SupervisorRig() {
    f.host->add_device({.name = "Card"});
    f.host->set_default("Card");
    // Notes the time of every attempt, including those told to fail, so that the gaps show the
    // back-off. The clock counts nanoseconds, hence the division to milliseconds.
    sup = std::make_unique<AudioSupervisor>(f.inputs, clock, [this](const core::Sender<StreamError>& s) {
      open_times.push_back(static_cast<std::uint64_t>(clock.now().count() / 1000000));
      if (next_fails) return core::Result<AudioEngine>(core::err("No default output device available"));
      return build_audio_engine(f.inputs, s);
    });
  }
  // Moves the manual clock by one supervision period per tick without real waiting. With blocks
  // set, it raises the counter itself in place of a running callback.
  void advance_ticks(int n, bool blocks = false) {
    for (int i = 0; i < n; ++i) {
      clock.advance(milliseconds(250));
      if (blocks) audio_block_counter().fetch_add(1);
      sup->tick(false);
    }
  }
  std::vector<std::uint64_t> gaps() const {
    std::vector<std::uint64_t> g;
    for (std::size_t i = 1; i < open_times.size(); ++i) g.push_back(open_times[i] - open_times[i - 1]);
    return g;
  }
};

TEST(AudioSupervisor, FailedOpensBackOff) {
  SupervisorRig r;
  r.next_fails = true;
  auto report = r.sup->first_open();
  EXPECT_EQ(std::get<std::string>(report), "No default output device available");
  // 240 ticks make 60 seconds, enough for the waits to reach 5000 ms and repeat.
  r.advance_ticks(4 * 60);
  const auto g = r.gaps();
  ASSERT_GE(g.size(), 5u);
  // 500 ms after the failed first open, which counts as the first failure; then 1000, 2000, 5000.
  EXPECT_EQ(std::vector<std::uint64_t>(g.begin(), g.begin() + 5),
            (std::vector<std::uint64_t>{500, 1000, 2000, 5000, 5000}));
  r.next_fails = false;
  // 25 ticks are 6250 ms: longer than the 5000 ms wait, so a retry is certain to fall inside, but
  // shorter than the 6500 ms after which the silent new stream would be reopened. That is why
  // exactly one restart is expected.
  r.advance_ticks(25);
  EXPECT_TRUE(r.sup->has_engine());
  ASSERT_EQ(r.f.restarts.size(), 1u);
  EXPECT_EQ(r.f.restarts[0].second, 48000u);
  EXPECT_EQ(r.f.link->output_rate(), 48000u);
}

TEST(AudioSupervisor, StalledStreamReopensWithGrowingBackOff) {
  SupervisorRig r;
  EXPECT_EQ(std::get<std::uint32_t>(r.sup->first_open()), 48000u);
  EXPECT_TRUE(r.f.restarts.empty()) << "the first open calls no restart hook";
  r.advance_ticks(8, true);  // running
  EXPECT_EQ(r.open_times.size(), 1u);
  r.advance_ticks(4 * 40);   // never calls back again
  const auto g = r.gaps();
  // The first gap is 3500 ms, as it includes the 2000 ms during which blocks still ran, so the
  // comparison below starts at the second.
  ASSERT_GE(g.size(), 5u);
  // 1500 ms after the last block, then 2000, 2500, 3500, 6500 ms (tick-rounded).
  EXPECT_EQ(std::vector<std::uint64_t>(g.begin() + 1, g.begin() + 5), (std::vector<std::uint64_t>{2000, 2500, 3500, 6500}));
  EXPECT_EQ(r.f.restarts.size(), r.open_times.size() - 1);

  // One block resets the back-off: the next stall is again found after 1500 ms.
  const std::size_t before = r.open_times.size();
  r.advance_ticks(1, true);
  // Six ticks are exactly 1500 ms, and the limit is inclusive, so the reopen falls on the last of
  // them.
  r.advance_ticks(6);
  EXPECT_EQ(r.open_times.size(), before + 1);
}

TEST(AudioSupervisor, StreamErrorReopensAfterThreeHundredMilliseconds) {
  SupervisorRig r;
  r.sup->first_open();
  r.advance_ticks(4, true);
  r.clock.advance(milliseconds(100));
  // Blocks keep arriving after the error, so the stall rule can't be what causes the reopen.
  audio_block_counter().fetch_add(1);
  r.sup->tick(true);  // the error message arrives
  r.sup->tick(true);  // more errors in the same cycle change nothing
  EXPECT_EQ(r.open_times.size(), 1u);
  // The error is now 250 ms old, short of the limit; the 50 ms added afterwards bring it to
  // exactly 300.
  r.clock.advance(milliseconds(250));
  audio_block_counter().fetch_add(1);
  r.sup->tick(false);
  EXPECT_EQ(r.open_times.size(), 1u);
  r.clock.advance(milliseconds(50));
  r.sup->tick(false);
  EXPECT_EQ(r.open_times.size(), 2u);
  EXPECT_EQ(device_debug_form(std::nullopt), "None");
  EXPECT_EQ(device_debug_form(std::string("USB \"DAC\" \\ 1")), "Some(\"USB \\\"DAC\\\" \\\\ 1\")");
}

TEST(AudioSupervisor, UnpluggedDeviceReopensOnTheDefaultAtItsRate) {
  SupervisorRig r;
  r.f.host->add_device({.name = "USB", .ranges = {{2, 44100, 96000}}, .default_config = {{96000, 2}}});
  set_output_device_pref("USB");
  ASSERT_EQ(std::get<std::uint32_t>(r.sup->first_open()), 96000u);
  EXPECT_EQ(r.sup->engine()->device_name, "USB");
  auto stream = r.f.host->last_stream();
  ASSERT_TRUE(stream->run_block());
  // Index 0 is the card added by the rig, the device that the reopen has to fall back to.
  r.f.host->spec(0).default_config = DefaultConfigFor(44100);  // the default card now runs at 44.1 kHz
  r.f.host->remove_device("USB");
  EXPECT_FALSE(stream->run_block());
  // The supervisor's own signal channel got the error: its next ticks reopen after 300 ms.
  for (int i = 0; i < 3 && r.open_times.size() == 1; ++i) {
    // The first pass receives the error at 250 ms, at the second it is 250 ms old, and at the
    // third 500 ms, which triggers the reopen. The clock has to be moved by hand because the wait
    // itself runs in real time.
    r.clock.advance(milliseconds(250));
    r.sup->wait_and_tick();
  }
  ASSERT_EQ(r.open_times.size(), 2u);
  ASSERT_EQ(r.f.restarts.size(), 1u);
  EXPECT_EQ(r.f.restarts[0].first, std::nullopt);
  EXPECT_EQ(r.f.restarts[0].second, 44100u);
  EXPECT_EQ(r.f.link->output_rate(), 44100u);
  EXPECT_EQ(r.f.inputs.fx->chain->sample_rate, 44100.0f);
  set_output_device_pref(std::nullopt);
}

}  // namespace
}  // namespace velmora::audio
