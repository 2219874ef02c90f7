/*
 * Drives the output callback block by block and checks what it leaves behind: device samples, peak
 * meters, counters, stem messages and diagnostic records. Most tests go through a rig with three
 * steady streams; the last two put the real voice engine behind the same callback. Replaced global
 * allocation operators count heap use on a thread while a flag is set, which is how the real-time
 * promise is tested. Meters, counters, the clip flag and the diagnostics queue are process-wide,
 * so tests clear them or compare against an earlier reading rather than expect a fresh state.
 */
#include "audio/audio_engine.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "audio/audio_diagnostics.hpp"
#include "audio/audio_thread.hpp"
#include "audio/test_rig.hpp"

// Counting allocator: every operator new of this test program passes through here.
namespace {
// Per thread, so work on other threads during a counted stretch does not add to the total. The
// total itself is atomic and shared, and a test zeroes it just before raising this flag.
thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace
// A zero-size request becomes one byte because malloc(0) may return null, which would be mistaken
// here for memory running out.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the scalar form, so an array allocation is counted once, not twice.
void* operator new[](std::size_t n) { return operator new(n); }
// The non-throwing forms allocate the same way, so every delete below matches its new.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept {
  // Deleting null touches no heap and is not counted.
  if (g_counting && p) ++g_allocations;  // a free on the counted thread counts too
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
// The size is ignored, since free needs only the pointer; forwarding keeps the counting in one
// place.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace velmora::audio {
namespace {

using testing::meter;
using testing::Rig;

// Converts decibels to a linear factor: -6 dB gives about 0.501, -4 dB about 0.631 and +2 dB about
// 1.259.
float db(float d) { return std::pow(10.0f, d / 20.0f); }

// One routing of the four streams with the stem level it should produce. In these tests a stream
// with route 0 is dry, while routes 1 and 2 pass through the effects chain.
struct RouteCase {
  std::array<std::uint8_t, 4> routes;
  int sole;           // the sole insert stream, or -1
  bool stem_is_gained;  // the main stem records the gained signal
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, OutputMetersAndStemsFollowTheRoutes) {
  const RouteCase c = GetParam();
  Rig rig;
  rig.fx->routes = c.routes;
  // 65536 slots hold the 48000 settling frames sent before the first drain. An overflow would
  // later announce itself as a gap message and break the check that only frames arrive.
  auto [main_tx, main_rx] = make_stem_channel(1 << 16);
  RecordingTap tap;
  tap.slots[RecordingTap::Main] = main_tx;
  main_tx = StemSender();
  install_recording_tap(*rig.link, *rig.tap, std::move(tap));
  rig.run_frames(48000);  // filters settled, fade-in done
  // The readings are thrown away on purpose: reading a meter clears it, so peaks from the settling
  // second cannot hide the level of the measured block.
  for (std::size_t i = 0; i < 5; ++i) meter(i);
  StemMessage m;
  while (main_rx.recv_timeout(m, std::chrono::nanoseconds(0)) == StemReceiver::Recv::Message) {
  }

  const auto& out = rig.block(256);
  const std::array<float, 3> g = {db(-6.0f), db(-4.0f), db(-6.0f)};
  const float expect = 0.1f * g[0] + 0.01f * g[1] + 0.001f * g[2];
  EXPECT_NEAR(std::fabs(out[100]), expect, 2e-4f);
  // Samples are interleaved, so 100 and 101 are left and right of frame 50 and must match.
  EXPECT_EQ(out[100], out[101]);
  // The sole insert stream's meter is its pre-gain peak times its target; the others are gained.
  EXPECT_NEAR(meter(0), 0.1f * g[0], 2e-4f);
  EXPECT_NEAR(meter(1), 0.01f * g[1], 2e-5f);
  EXPECT_EQ(meter(3), 0.0f) << "stream 3 is always silent";
  EXPECT_NEAR(meter(4), expect, 2e-4f);

  std::size_t frames = 0;
  float last = 0.0f;
  while (main_rx.recv_timeout(m, std::chrono::nanoseconds(0)) == StemReceiver::Recv::Message) {
    ASSERT_EQ(m.kind, StemMessage::Kind::Frame);
    ++frames;
    last = m.left;
  }
  EXPECT_EQ(frames, 256u);
  // For stream 0 the two outcomes are about 0.0501 with gain and 0.1 without, far apart next to
  // the tolerance below.
  const float want = c.stem_is_gained ? 0.1f * g[0] : 0.1f;
  EXPECT_NEAR(std::fabs(last), want, 3e-4f);
  (void)c.sole;
}

INSTANTIATE_TEST_SUITE_P(Audio, Routes,
                         ::testing::Values(RouteCase{{1, 2, 2, 2}, 0, true},   // gain on the insert output
                                           RouteCase{{1, 0, 0, 0}, 0, false},  // gain after the master stage
                                           RouteCase{{1, 1, 2, 2}, -1, true},  // no sole insert stream
                                           RouteCase{{2, 2, 2, 2}, -1, true}),
                         [](const auto& info) {
                           // Test names must be unique and alphanumeric, so the digits of the
                           // routes are joined: {1, 2, 2, 2} becomes "r1222".
                           const auto& r = info.param.routes;
                           return "r" + std::to_string(r[0]) + std::to_string(r[1]) + std::to_string(r[2]) +
                                  std::to_string(r[3]);
                         });

// The snap flag makes the first block start at its target gain instead of ramping, and that block
// clears it. Later changes ramp: a user gain of +6 dB on the stream's -4 dB ends at +2 dB, a level
// of about 0.0126.
TEST(AudioCallback, FirstBlockTakesTheGainAtOnceAndUserGainsApply) {
  Rig rig;
  rig.block(64);
  EXPECT_NEAR(meter(1), 0.01f * db(-4.0f), 1e-4f);
  EXPECT_FALSE(rig.fx->stream_ramps[1].snap);
  rig.fx->stream_gain_db[1] = 6.0f;
  // 720 frames are 15 ms at 48000 Hz, exactly the ramp. The meter is then read once to discard the
  // ramp's peaks, so the next block is measured alone.
  rig.block(720);
  meter(1);
  rig.block(64);
  EXPECT_NEAR(meter(1), 0.01f * db(2.0f), 1e-4f) << "the 15 ms ramp has reached the new gain";
}

// Three seconds at 48000 Hz are 144000 frames. After 1124 blocks the count is 143872, still short,
// and one more block reaches the limit exactly.
TEST(AudioCallback, ChainGoesIdleAfterThreeQuietSecondsAndWakesOnRoutedInput) {
  Rig rig;
  rig.amplitude = {0.0f, 0.0f, 0.0f};
  rig.fx->routes = {1, 2, 0, 2};
  for (int i = 0; i < 1124; ++i) rig.block(128);
  EXPECT_FALSE(rig.fx->chain->idle.idle);
  rig.block(128);  // 1125 x 128 = 144000 frames
  EXPECT_TRUE(rig.fx->chain->idle.idle);
  EXPECT_GT(drain_rt_logs(), 0u);

  rig.amplitude = {0.0f, 0.0f, 0.5f};  // a dry stream never wakes the chain
  rig.block(128);
  EXPECT_TRUE(rig.fx->chain->idle.idle);
  // Stream 1 has route 2 and so feeds the chain; its signal must wake it and restart the quiet
  // count from zero.
  rig.amplitude = {0.0f, 0.2f, 0.0f};
  rig.block(128);
  EXPECT_FALSE(rig.fx->chain->idle.idle);
  EXPECT_EQ(rig.fx->chain->idle.quiet_frames, 0u);
}

TEST(AudioCallback, ChainOutputEnergyKeepsItAwake) {
  // With silent inputs only the chain's own outputs can reset the quiet count: the delay's
  // echoes after a burst must do so, or its tail would be frozen by the idle skip.
  Rig rig;
  rig.fx->chain->bypass[fx::kDelay] = false;
  rig.block(256);
  rig.amplitude = {0.0f, 0.0f, 0.0f};
  bool reset_by_tail = false;
  // 400 blocks of 256 are 102400 frames, below the 144000 needed for idling, so the chain keeps
  // running throughout the loop.
  for (int i = 0; i < 400; ++i) {
    rig.block(256);
    // The first silent block is left out, because a zero count there could still come from the end
    // of the burst rather than from an echo.
    if (i > 0 && rig.fx->chain->idle.quiet_frames == 0) reset_by_tail = true;
  }
  EXPECT_TRUE(reset_by_tail);
}

TEST(AudioCallback, OnlyTheNewestTapMessageCounts) {
  Rig rig;
  auto [a_tx, a_rx] = make_stem_channel(1024);
  auto [b_tx, b_rx] = make_stem_channel(1024);
  TapMessage a = a_tx, b = b_tx;
  // The receiver reports Disconnected only once no sender is left, so the test gives up its own
  // ends; otherwise the release checks below could not succeed.
  a_tx = StemSender();
  b_tx = StemSender();
  rig.tap->queue.try_push(a);
  rig.tap->queue.try_push(b);
  rig.block(32);
  StemMessage m;
  // Timeout rather than Disconnected shows two things: no frame went to the older sender, and it
  // is still alive, waiting in the reclaim queue until the drain.
  EXPECT_EQ(a_rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Timeout);
  drain_reclaim_queue();
  EXPECT_EQ(a_rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Disconnected)
      << "the replaced sender was released off the audio thread";
  int frames = 0;
  while (b_rx.recv_timeout(m, std::chrono::nanoseconds(0)) == StemReceiver::Recv::Message) ++frames;
  EXPECT_EQ(frames, 32);

  clear_recording_tap(*rig.link, *rig.tap);
  rig.block(32);
  EXPECT_EQ(b_rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Timeout)
      << "the callback's sender waits in the reclaim queue";
  drain_reclaim_queue();
  EXPECT_EQ(b_rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Disconnected);
}

// Six frames into four slots lose two, held as pending until they can be announced. Once there is
// room, the next send puts a gap of 2 ahead of its own frame, so the reader learns of the loss at
// the right place, and pending returns to 0.
TEST(AudioCallback, FullStemChannelCountsLossesAndAnnouncesThemAsAGap) {
  auto [tx, rx] = make_stem_channel(4);
  for (int i = 0; i < 6; ++i) tx.send_frame(0.1f, 0.2f);
  EXPECT_EQ(tx.channel()->pending.load(), 2u);
  EXPECT_EQ(tx.channel()->dropped.load(), 2u);
  StemMessage m;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Message);
  tx.send_frame(0.3f, 0.4f);
  ASSERT_EQ(rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Message);
  EXPECT_EQ(m.kind, StemMessage::Kind::Gap);
  EXPECT_EQ(m.frames, 2u);
  ASSERT_EQ(rx.recv_timeout(m, std::chrono::nanoseconds(0)), StemReceiver::Recv::Message);
  EXPECT_EQ(m.kind, StemMessage::Kind::Frame);
  EXPECT_EQ(m.left, 0.3f);
  EXPECT_EQ(tx.channel()->pending.load(), 0u);
  // Each expected capacity is the smallest power of two not below the rate, so it holds at least a
  // second of frames; at 48000 Hz about 1.37 seconds.
  EXPECT_EQ(stem_channel_capacity(48000), 65536u);
  EXPECT_EQ(stem_channel_capacity(96000), 131072u);
  EXPECT_EQ(stem_channel_capacity(192000), 262144u);
}

TEST(AudioCallback, NonFiniteOutputSetsTheClipFlagAndNeverReachesTheDevice) {
  Rig rig;
  rig.run_frames(4800);
  // The flag is process-wide and may still be set from earlier blocks, so it is cleared before the
  // bad input is fed in.
  output_clip_flag().store(false);
  rig.fx->routes = {0, 2, 2, 2};
  rig.amplitude = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
  const auto& out = rig.block(64);
  for (float v : out) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(output_clip_flag().exchange(false));
  // A NaN peak is shown as the largest finite float, since NaN compares false with everything and
  // would be lost in a plain maximum.
  EXPECT_EQ(meter(0), std::numeric_limits<float>::max());
}

TEST(AudioCallback, CountsBlocksWritesEveryChannelAndSplitsLongBuffers) {
  Rig rig;
  const std::uint64_t before = audio_block_counter().load();
  const auto& out = rig.block(100, 6);
  EXPECT_EQ(audio_block_counter().load(), before + 1);
  EXPECT_TRUE(first_callback_logged().load());
  for (std::size_t f = 0; f < 100; ++f)
    for (std::size_t c = 2; c < 6; ++c) ASSERT_EQ(out[f * 6 + c], 0.0f);
  EXPECT_EQ(active_voice_count().load(), 3u);
  rig.block(kMaxBlockFrames + 10, 1);
  // One count comes from the first buffer and two from this one: a piece of kMaxBlockFrames and a
  // piece of 10 frames.
  EXPECT_EQ(audio_block_counter().load(), before + 3) << "a buffer beyond the block size runs in two pieces";
  for (float v : rig.device) ASSERT_NE(v, -9.0f);
}

// A block for which the voice-engine lock stays taken (its holder was preempted) is neither
// waited for nor left silent: the voice streams go on from the last rendered block without a jump,
// and the next rendered block joins on. The rig's streams alternate sign every frame at a steady
// level, so any gap, repeat or jump shows as a frame off that pattern.
TEST(AudioCallback, ABlockWithoutTheVoiceLockCarriesTheStreamsOnWithoutAJump) {
  Rig rig;
  rig.run_frames(9600);  // past the start fade and the high-passes' settling
  // Index 126 is the left sample of frame 63, the last of the block. Its signed value is kept too,
  // so the first frame of the missed block can be checked against it.
  const float level = std::fabs(rig.block(64)[126]);
  const float last = rig.device[126];
  ASSERT_GT(level, 0.05f);
  std::vector<float> heard;
  const std::uint64_t misses = voice_lock_misses().load();
  {
    // Two signals fix the order: the block starts only after the holder has the lock, and the
    // holder lets go only after that block has finished.
    std::promise<void> held, done;
    std::thread holder([&] {
      std::unique_lock lock(rig.link->mutex());
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    const auto& out = rig.block(64);
    // Copied because the next block writes the rig's device buffer again.
    heard.assign(out.begin(), out.end());
    done.set_value();
    holder.join();
  }
  EXPECT_EQ(voice_lock_misses().load(), misses + 1);
  const auto& next = rig.block(64);
  heard.insert(heard.end(), next.begin(), next.end());
  float previous = last;
  for (std::size_t f = 0; f < heard.size() / 2; ++f) {
    const float x = heard[2 * f];
    EXPECT_NEAR(std::fabs(x), level, 0.01f * level) << "frame " << f;
    // A negative product means the sign flipped. Since the comparison starts from the last
    // rendered sample and runs over 128 frames, it covers both joins: into the missed block and,
    // at frame 64, back to rendered audio.
    EXPECT_LT(x * previous, 0.0f) << "frame " << f << " breaks the pattern";
    previous = x;
  }
}

TEST(AudioCallback, SteadyStateBlocksAllocateNothing) {
  auto queue = std::make_shared<DiagQueue>(kDiagCapacity);
  install_diag_sender(queue);  // the timing path runs too
  Rig rig;
  auto [main_tx, main_rx] = make_stem_channel(1 << 16);
  auto [master_tx, master_rx] = make_stem_channel(1 << 16);
  RecordingTap tap;
  tap.slots[RecordingTap::Main] = std::move(main_tx);
  tap.slots[RecordingTap::Master] = std::move(master_tx);
  install_recording_tap(*rig.link, *rig.tap, std::move(tap));
  // The buffer is sized before counting starts and the callback is called directly, so the total
  // holds the callback's own heap use and not the rig's.
  rig.device.assign(256 * 2, 0.0f);
  g_allocations = 0;
  g_counting = true;
  // 200 blocks of 256 are 51200 frames, which fit into the 65536 slots of each stem channel
  // although nothing reads them.
  for (int i = 0; i < 200; ++i) audio_output_callback(*rig.state, rig.device.data(), rig.device.size(), 2);
  // A tap change mid-run: the replaced senders go to the reclaim queue, not to the allocator.
  TapMessage none;
  rig.tap->queue.try_push(none);
  for (int i = 0; i < 10; ++i) audio_output_callback(*rig.state, rig.device.data(), rig.device.size(), 2);
  // Counting stops before the check and the drain: the drain is where the replaced senders are
  // released, and that may free memory.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  drain_reclaim_queue();
}

// 512 frames at 48000 Hz give a budget of 10666 microseconds, fraction dropped, and a gap is late
// beyond one and a half budgets, 16000. So 15999 passes unreported and 20000 is reported. The
// stream time is the sum of both advances, 35999, as the clock stands still otherwise.
TEST(AudioCallback, LateBlocksAreReportedToTheDiagnostics) {
  install_diag_sender(std::make_shared<DiagQueue>(kDiagCapacity));
  auto queue = installed_diag_queue();
  core::ManualClock clock{core::Instant{std::chrono::seconds(5)}};
  // Installed before the rig is built, so the stream's start time comes from this clock too.
  core::set_monotonic_clock(&clock);
  Rig rig;
  DiagRecord r;
  while (queue->try_pop(r)) {
  }
  rig.block(512);
  EXPECT_FALSE(queue->try_pop(r)) << "no previous block: no gap";
  clock.advance(std::chrono::microseconds(15999));
  rig.block(512);
  EXPECT_FALSE(queue->try_pop(r)) << "within one and a half budgets";
  clock.advance(std::chrono::microseconds(20000));
  rig.block(512);
  // The system clock is restored before the first assertion that can leave the test early;
  // otherwise later tests would read a pointer to a destroyed local clock.
  core::set_monotonic_clock(nullptr);
  ASSERT_TRUE(queue->try_pop(r));
  EXPECT_EQ(r.kind, DiagRecord::Kind::Block);
  EXPECT_EQ(r.frames, 512u);
  EXPECT_EQ(r.budget_us, 10666u);
  EXPECT_EQ(r.gap_us, 20000u);
  EXPECT_EQ(r.stream_us, 35999u);
  EXPECT_EQ(r.voices, 3u);
  EXPECT_EQ(r.rate, 48000u);
}

TEST(StreamConfigChoice, FollowsTheDefaultOrTheCandidates) {
  struct Case {
    std::optional<DefaultRateChannels> def;
    std::vector<SupportedRange> ranges;
    std::uint32_t wanted;
    StreamConfig want;
  };
  // The wanted buffer grows with high rates: 512 becomes 1024 at 96000 Hz, and 1024 becomes 4096
  // at both 192000 and 176400 Hz. It does not shrink at 22050 Hz. A default of 32000 Hz gives way
  // to 48000 although the range includes it, and without a default the stereo range wins over the
  // six-channel one.
  const Case cases[] = {
      {DefaultRateChannels{48000, 2}, {{2, 44100, 48000}}, 256, {48000, 2, 256}},
      {DefaultRateChannels{32000, 2}, {{2, 8000, 48000}}, 256, {48000, 2, 256}},
      {DefaultRateChannels{96000, 2}, {{2, 44100, 96000}}, 512, {96000, 2, 1024}},
      {DefaultRateChannels{192000, 2}, {{2, 44100, 192000}}, 1024, {192000, 2, 4096}},
      {DefaultRateChannels{176400, 2}, {{2, 176400, 176400}}, 1024, {176400, 2, 4096}},
      {std::nullopt, {{1, 22050, 22050}}, 256, {22050, 1, 256}},
      {std::nullopt, {{6, 96000, 96000}, {2, 44100, 44100}}, 256, {44100, 2, 256}},
      {DefaultRateChannels{48000, 1}, {{1, 48000, 48000}}, 128, {48000, 1, 128}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_stream_config(c.def, c.ranges, c.wanted), c.want);
}

}  // namespace
}  // namespace velmora::audio

#include "audio/voice_manager_link.hpp"
#include "voice_manager/voice_test_support.hpp"

namespace velmora::audio {
namespace {

// While the callback tries for the voice lock and has not got it, the voice engine's command
// threads see it waiting (a stepped operation lets it in between two sections); the flag drops
// when it takes the lock and when it gives up and plays the block without it.
TEST(VoiceManagerLinkTest, TheCallbackShowsItWaitsForTheLockUntilItTakesItOrGivesUp) {
  voice_manager::testing::Rig vrig;
  auto link = std::make_shared<VoiceManagerLink>(vrig.shared);
  auto fx = std::make_shared<fx::FxShared>(kMaxBlockFrames);
  auto state = make_callback_state(48000, make_tap_channel(), link, fx);
  std::vector<float> buf(2 * 64);
  {
    auto guard = vrig.shared->write();
    EXPECT_FALSE(link->try_lock_exclusive());
    EXPECT_TRUE(vrig.shared->audio_waiting.load());
    // The whole block without the lock: it gives up.
    const std::uint64_t misses = voice_lock_misses().load();
    audio_output_callback(state, buf.data(), buf.size(), 2);
    EXPECT_EQ(voice_lock_misses().load(), misses + 1);
    EXPECT_FALSE(vrig.shared->audio_waiting.load());
    // Failing once more raises the waiting flag again, so the check after the successful attempt
    // below proves that taking the lock lowers it.
    EXPECT_FALSE(link->try_lock_exclusive());
  }
  EXPECT_TRUE(link->try_lock_exclusive());
  EXPECT_FALSE(vrig.shared->audio_waiting.load());
  link->unlock_exclusive();
}

TEST(VoiceManagerLinkTest, TheVoiceEngineRendersThroughTheCallbackWithoutAllocating) {
  voice_manager::testing::Rig vrig;
  vrig.source->notes[60] = voice_manager::testing::make_sample(48000 * 4, 60, 0.5f);
  auto link = std::make_shared<VoiceManagerLink>(vrig.shared);
  link->set_output_sample_rate(48000);
  auto fx = std::make_shared<fx::FxShared>(kMaxBlockFrames);
  auto state = make_callback_state(48000, make_tap_channel(), link, fx);
  {
    // The guard must be gone before the callback runs, or the blocks would miss the lock and the
    // new note would not be rendered.
    auto guard = vrig.shared->write();
    voice_manager::note_on_entry(*guard, {{60, 100}}, 0, {});
  }
  std::vector<float> buf(2 * 256);
  float peak = 0.0f;
  // These blocks show that the note really sounds before allocations are counted, so a zero total
  // cannot come from rendering silence.
  for (int i = 0; i < 20; ++i) {
    audio_output_callback(state, buf.data(), buf.size(), 2);
    for (float v : buf) peak = std::max(peak, std::fabs(v));
  }
  EXPECT_GT(peak, 0.01f);
  EXPECT_EQ(active_voice_count().load(), 1u);
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 100; ++i) audio_output_callback(state, buf.data(), buf.size(), 2);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  set_master_volume_db(*link, -60.0f);
  // The target is exactly zero, not the 0.001 that -60 dB would be as a plain factor: this setting
  // means silence.
  EXPECT_EQ(vrig.vm.master_volume_target, 0.0f);
}

}  // namespace
}  // namespace velmora::audio
