/*
 * Exercises the effects host through its fx_* functions, then a stream gain ramp and the mutex
 * inside FxShared. The tests build their own FxShared or ramp and check results through getters or
 * directly in shared.chain. Replaced global allocation operators let one test count what
 * processing allocates, from the creation of a CountAllocations object to its destruction. Seeded
 * impulses, small WAV files and a fake amp model serve as input.
 */
#include "fx/fx_host.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "fx/fake_nam.hpp"
#include "fx/param_dispatch.hpp"
#include "fx/test_signals.hpp"

// Counting allocator: every operator new of the test program passes through here; the counter
// only moves while a test has switched counting on for its own thread.
namespace {
thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};
}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A size of 0 becomes 1 because malloc(0) may return null, which would be mistaken here for
// running out of memory.
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::fx {
namespace {

// Counts this thread's allocations during the object's lifetime. The total is cleared before
// counting starts, and buffers a test needs must be allocated before the object is created.
struct CountAllocations {
  CountAllocations() {
    g_allocations = 0;
    g_counting = true;
  }
  ~CountAllocations() { g_counting = false; }
  long count() const { return g_allocations.load(); }
};

// Builds a repeatable interleaved stereo impulse. The envelope falls from 1 to about e^-6 =
// 0.0025, and the channels take successive random values, so left and right differ.
IrSource synthetic_ir(std::size_t frames, std::uint32_t rate, std::uint64_t seed, const char* name) {
  testing::Rng rng(seed);
  IrSource s;
  s.sample_rate = rate;
  s.name = name;
  s.frames.resize(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double env = std::exp(-6.0 * double(i) / double(frames));
    s.frames[2 * i] = static_cast<float>(rng.next() * env * 0.3);
    s.frames[2 * i + 1] = static_cast<float>(rng.next() * env * 0.3);
  }
  return s;
}

// Puts the chain under load: no module bypassed, a model, both impulses and the spectrum active.
// At 48 kHz the 4096 cabinet frames exceed the 128 direct taps, so the tail convolver runs as
// well.
void everything_on(FxShared& shared) {
  FxChain& c = *shared.chain;
  for (std::size_t m = 0; m < kModules; ++m) fx_set_bypass(shared, m, false);
  c.nam.set_model(std::make_unique<testing::FakeNam>(1.0f), 0.0f, 1.0f);
  fx_set_cab_source(shared, synthetic_ir(4096, 48000, 1, "cab.wav"));
  fx_set_reverb_source(shared, synthetic_ir(3 * 48000, 48000, 2, "hall.wav"));
  fx_set_spectrum_enabled(shared, true);
  dispatch_fx_param(shared, "reverb", "wetness", 0.5f);
  dispatch_fx_param(shared, "centaur", "gain", 0.6f);
  dispatch_fx_param(shared, "limiter", "type_mastering2", 0);
}

// The two rates take different cabinet paths: a direct head with a tail convolver at 48000 Hz,
// 256-frame blocks at 96000 Hz. Calibration and capture are started before counting, so their
// start-up cost is left out while their processing is measured.
TEST(FxHost, SteadyStateProcessingDoesNotAllocate) {
  for (float rate : {48000.0f, 96000.0f}) {
    FxShared shared(512);
    fx_set_sample_rate(shared, rate, 512);
    everything_on(shared);
    std::vector<float> a(2 * 128), b(2 * 128);
    const auto x = testing::stereo_sine(220, rate, 128, 0.4);
    auto run = [&](int blocks) {
      for (int i = 0; i < blocks; ++i) {
        std::copy(x.begin(), x.end(), a.begin());
        std::copy(x.begin(), x.end(), b.begin());
        fx_process(shared, a.data(), b.data(), a.size());
      }
    };
    run(10);  // warm-up
    fx_calibrate_module(shared, kChorus);
    fx_start_gain_capture(shared, kEq);
    std::vector<float> big(2 * 512, 0.1f);
    CountAllocations counter;
    run(200);  // 0.53 s at 48 kHz: several spectrum hops and a whole calibration
    fx_process(shared, big.data(), big.data(), big.size());
    fx_set_bypass(shared, kOtt, true);  // crossfade out during counting
    run(8);
    EXPECT_EQ(counter.count(), 0) << rate;
  }
}

TEST(FxHost, ImpulsesArePreparedAgainAfterARateChange) {
  FxShared shared(256);
  EXPECT_EQ(fx_set_cab_source(shared, synthetic_ir(5000, 48000, 3, "cab.wav")), "cab.wav (4096 samples)");
  EXPECT_EQ(shared.chain->cab.impulse_length(), 4096u);
  fx_set_sample_rate(shared, 96000, 256);
  EXPECT_TRUE(shared.chain->cab.engine->block_path());
  EXPECT_EQ(shared.chain->cab.impulse_length(), 8192u) << "prepared from the decoded source at 96 kHz";
  fx_set_sample_rate(shared, 44100, 256);
  EXPECT_EQ(shared.chain->cab.impulse_length(), 3763u);

  fx_set_reverb_source(shared, synthetic_ir(48000, 48000, 4, "room.wav"));
  EXPECT_EQ(shared.chain->reverb.ir->impulse_frames(), 44100u);
  fx_set_sample_rate(shared, 96000, 256);
  EXPECT_EQ(shared.chain->reverb.ir->impulse_frames(), 95999u);
  auto info = fx_get_reverb_ir_info(shared);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->second, 96000.0f);

  // A build that finished for the old rate while the rate change was being prepared carries a
  // newer generation; the impulse prepared for the new rate still replaces it.
  shared.chain->reverb.ir->installed_generation = shared.chain->reverb.ir->generation_counter + 5;
  // IrReverb::install drops a build whose generation is below the installed one, so this passes
  // only if the rate change gets past that check.
  fx_set_sample_rate(shared, 48000, 256);
  EXPECT_EQ(shared.chain->reverb.ir->impulse_frames(), 48000u);
  EXPECT_EQ(shared.chain->reverb.ir->sample_rate, 48000.0f);

  fx_unload_ir(shared);
  fx_unload_reverb_ir(shared);
  EXPECT_FALSE(shared.chain->cab_source);
  EXPECT_FALSE(fx_get_reverb_ir_info(shared));
  // A rate change after unloading must not bring the cabinet back, since its source is gone as
  // well.
  fx_set_sample_rate(shared, 48000, 256);
  EXPECT_EQ(shared.chain->cab.impulse_length(), 0u);
}

// Writes a mono 16-bit PCM WAV. Integers go out in the machine's own byte order, which fits the
// format on little-endian hosts. For 300 samples the data size is 600 and the RIFF size 636, which
// leaves out the first 8 of the 44 header bytes.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& mono, std::uint32_t rate) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t data = static_cast<std::uint32_t>(mono.size() * 2);
  f.write("RIFF", 4);
  u32(36 + data);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(data);
  f.write(reinterpret_cast<const char*>(mono.data()), data);
}

TEST(FxHost, LoadImpulseFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("fx_host_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto wav = dir / "tiny cab.wav";
  write_wav(wav, std::vector<std::int16_t>(300, 16384), 48000);
  FxShared shared(256);
  auto r = fx_load_ir(shared, wav.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "tiny cab.wav (300 samples)");
  EXPECT_EQ(shared.chain->cab.engine->stored_l, shared.chain->cab.engine->stored_r) << "mono on both channels";
  auto missing = fx_load_ir(shared, (dir / "none.wav").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(shared.chain->cab.impulse_length(), 300u) << "a failed load leaves the cabinet unchanged";
  auto rv = fx_load_reverb_ir(shared, wav.string());
  ASSERT_TRUE(rv);
  // These are shared pointers, so the check compares addresses rather than samples.
  EXPECT_EQ(shared.chain->reverb.ir->full_l, shared.chain->reverb.ir->full_r) << "identical channels share one array";
  std::filesystem::remove_all(dir);
}

// Pins where the amp's output gain comes from. The loader returns gain 0.5 for the first two
// paths, yet the first gives -9.49 dB, which follows its file name, while the second is measured:
// a halved signal needs 20 x log10(2) = 6.02 dB.
TEST(FxHost, AmpModelLoading) {
  FxShared shared(256);
  int loads = 0;
  NamLoader loader = [&](const std::string& path) -> core::Result<NamModelPtr> {
    ++loads;
    if (path.ends_with("broken.nam")) return core::err("Arquitetura não suportada: 'X'");
    float gain = path.find("silent") != std::string::npos ? 0.0f : 0.5f;
    return NamModelPtr(std::make_unique<testing::FakeNam>(gain));
  };
  auto builtin = fx_load_nam(shared, "/any/where/09_Metal_80s.nam", loader, std::nullopt);
  ASSERT_TRUE(builtin);
  EXPECT_EQ(*builtin, "09_Metal_80s.nam");
  EXPECT_NEAR(*fx_get_nam_output_gain_db(shared), -9.49f, 1e-3);

  auto user = fx_load_nam(shared, "/u/my_clean_rig.nam", loader, std::nullopt);
  ASSERT_TRUE(user);
  EXPECT_NEAR(*fx_get_nam_output_gain_db(shared), 6.02f, 0.05f);
  EXPECT_TRUE(nam_cache_lookup("/u/my_clean_rig.nam"));

  auto silent = fx_load_nam(shared, "/u/silent.nam", loader, std::nullopt);
  ASSERT_TRUE(silent);
  EXPECT_EQ(*fx_get_nam_output_gain_db(shared), 0.0f) << "a failed calibration plays at unity";
  // A failed calibration stays out of the cache, unlike the measured gain of the user model above.
  EXPECT_FALSE(nam_cache_lookup("/u/silent.nam"));

  auto broken = fx_load_nam(shared, "/u/broken.nam", loader, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Arquitetura não suportada: 'X'");
  fx_unload_nam(shared);
  EXPECT_FALSE(shared.chain->nam.current);
}

TEST(FxHost, ReadersAndMeters) {
  FxShared shared(256);
  EXPECT_FALSE(fx_get_lufs_short(shared));
  {
    std::lock_guard held(shared.mutex);  // the audio callback holds the lock
    // The readers answer with no value instead of waiting, so a query does not stall behind the
    // audio callback.
    EXPECT_FALSE(fx_get_lufs_short(shared));
    EXPECT_FALSE(fx_get_spectrum(shared));
    EXPECT_FALSE(fx_get_nam_output_gain_db(shared));
  }
  // Three seconds fill the short-term loudness window. A full-scale 997 Hz sine reads about -3.01
  // LUFS in one channel; the second channel doubles the energy and brings it to 0.
  auto x = testing::stereo_sine(997, 48000, 48000 * 3, 1.0);
  fx_process(shared, nullptr, x.data(), x.size());
  auto l = fx_get_lufs_short(shared);
  ASSERT_TRUE(l);
  EXPECT_NEAR(*l, 0.0f, 0.1f);
  auto s = fx_get_spectrum(shared);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0][0], -120.0f);

  shared.chain->clip_flags = 0x18;
  // Reading the meters clears the clip flags: the first call returns 0x18, the second 0.
  EXPECT_EQ(fx_get_meters(shared).clip_flags, 0x18);
  EXPECT_EQ(fx_get_meters(shared).clip_flags, 0);
  EXPECT_EQ(fx_get_module_output_gain_db(shared, 2), 0.0f);
}

TEST(FxHost, ReverbInfoWaitsOutABusyCallbackButNotForEver) {
  FxShared shared(256);
  fx_set_reverb_source(shared, synthetic_ir(24000, 48000, 7, "room.wav"));
  std::unique_lock held(shared.mutex);  // the audio callback is inside a block
  int waits = 0;
  // The callback ends its block during the third wait: the impulse is answered, not hidden.
  auto info = fx_get_reverb_ir_info(shared, [&] {
    // The wait callback runs between tries, so unlocking in the third wait lets the fourth try
    // succeed.
    if (++waits == 3) held.unlock();
  });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->first, 24000u);
  EXPECT_EQ(info->second, 48000.0f);
  EXPECT_EQ(waits, 3);
  // A lock that stays held answers no value after a bounded number of tries.
  held.lock();
  waits = 0;
  EXPECT_FALSE(fx_get_reverb_ir_info(shared, [&] { ++waits; }));
  // No wait follows the last try, so n tries make n - 1 waits.
  EXPECT_EQ(waits, kReverbInfoTries - 1);
}

// Sets glides by hand to pin what bypassing does to them. Both head for 6 dB, a factor of
// 10^(6/20) = 1.9953: kComp takes that value, while kLimiter ends at a gain of 1.
TEST(FxHost, BypassRules) {
  FxShared shared(256);
  FxChain& c = *shared.chain;
  fx_set_bypass(shared, kDelay, false);
  c.capture[kComp].gliding = 1;
  c.capture[kComp].glide_to_db = 6.0f;
  c.meter[kComp].armed = 1;
  fx_set_bypass(shared, kComp, true);
  EXPECT_NEAR(c.out_gain[kComp], 1.9952623f, 1e-6) << "a running glide lands at its end value";
  EXPECT_EQ(c.meter[kComp].armed, 0);
  c.capture[kLimiter].gliding = 1;
  c.capture[kLimiter].glide_to_db = 6.0f;
  fx_set_bypass(shared, kLimiter, true);
  EXPECT_EQ(c.out_gain[kLimiter], 1.0f);
  c.idle.idle = true;
  // Index 12 still wakes the host but leaves no block work behind: chain_needs_blocks is false
  // below until the kEq capture starts.
  fx_start_gain_capture(shared, 12);
  EXPECT_FALSE(c.idle.idle);
  c.idle.idle = true;
  fx_set_spectrum_smoothing(shared, true);
  EXPECT_FALSE(c.idle.idle) << "every effects command wakes the host";
  EXPECT_FALSE(chain_needs_blocks(c));
  fx_start_gain_capture(shared, kEq);
  EXPECT_TRUE(chain_needs_blocks(c));
}

}  // namespace
}  // namespace velmora::fx

namespace velmora::fx {
namespace {

// Follows one ramp through its states. -6 dB is g0 = 0.5012; after 360 of 720 frames towards 1 the
// gain is halfway, 0.7506, and the next target starts from there. apply takes frames here, so 360
// frames mean 720 samples.
TEST(StreamGainRamp, FirstTargetSnapsThenRampsFromTheGainReached) {
  StreamGainRamp r;
  r.set_length(48000.0f);
  EXPECT_EQ(r.length, 720u);
  const float g0 = std::pow(10.0f, -6.0f / 20.0f);
  r.offer(g0);
  std::vector<float> block(2 * 4, 1.0f);
  r.apply(block.data(), 4);
  EXPECT_FLOAT_EQ(block[0], g0);
  EXPECT_FLOAT_EQ(block[7], g0);
  EXPECT_FALSE(r.snap);

  r.offer(1.0f);  // now a 720-frame ramp
  std::vector<float> ones(2 * 360, 1.0f);
  r.apply(ones.data(), 360);
  const float half = g0 + (1.0f - g0) * 0.5f;
  EXPECT_NEAR(ones.back(), half, 1e-5f);
  r.offer(0.0f);  // a new target mid-ramp starts from the gain reached, over the full length
  EXPECT_EQ(r.remaining, 720u);
  EXPECT_NEAR(r.start, half, 1e-5f);
  std::vector<float> rest(2 * 720, 1.0f);
  r.apply(rest.data(), 720);
  EXPECT_EQ(rest.back(), 0.0f);
  EXPECT_EQ(r.current, 0.0f);

  r.offer(std::numeric_limits<float>::infinity());  // ignored
  EXPECT_EQ(r.target, 0.0f);
}

TEST(StreamGainRamp, LengthFollowsTheRate) {
  // The length is 0.015 x rate, rounded and kept in range: 44100 gives 661.5 and becomes 662, 0 is
  // raised to 1, and 1e12 would give 1.5e10, so it stops at the largest 32-bit value.
  const std::pair<float, std::uint32_t> cases[] = {{44100.0f, 662}, {96000.0f, 1440}, {0.0f, 1}, {1e12f, 4294967295u}};
  for (auto [rate, want] : cases) {
    StreamGainRamp r;
    r.set_length(rate);
    EXPECT_EQ(r.length, want) << rate;
  }
}

TEST(FxSharedLock, PriorityInheritingMutexLocksAndTries) {
  FxShared shared(64);
  EXPECT_EQ(shared.routes, (std::array<std::uint8_t, 4>{1, 2, 2, 2}));
  EXPECT_EQ(shared.stream_trim_db[1], -4.0f);
  std::unique_lock lock(shared.mutex);
  EXPECT_TRUE(lock.owns_lock());
  // The try comes from a second thread, which must be refused while this one holds the lock; the
  // join keeps it held until the check is done.
  std::thread other([&] { EXPECT_FALSE(shared.mutex.try_lock()); });
  other.join();
}

}  // namespace
}  // namespace velmora::fx
