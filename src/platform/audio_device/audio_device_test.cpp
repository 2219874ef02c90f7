#include "platform/audio_device/audio_device.hpp"

#include <gtest/gtest.h>

#include <alloca.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

namespace velmora::platform::audio_device {
namespace {

// ---- the audio thread's stack ----

long minor_faults_of_this_thread() {
  // Counts the calling thread alone, so faults taken by other threads do not disturb the
  // measurement.
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// Writes one byte on every page of `bytes` of stack below its own frame.
[[gnu::noinline]] void use_stack(std::size_t bytes) {
  auto* area = static_cast<volatile char*>(alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096) area[i] = 1;
}

// The test fills in the first two fields and the new thread writes the last two. They need no lock
// because they are read only after the join. A fault count of -1 means the use step did not run.
struct StackRun {
  std::size_t prefault_bytes = 0;  // 0: no prefault
  std::size_t use_bytes = 0;
  std::size_t touched = 0;
  long faults_in_use = -1;
};

// Runs `run` on a thread whose stack is a fresh mapping of `stack_bytes` (no page touched yet).
void run_on_fresh_stack(std::size_t stack_bytes, StackRun& run) {
  void* stack = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  // Small pages whatever the system's huge-page policy, so that every page's first touch faults.
  (void)madvise(stack, stack_bytes, MADV_NOHUGEPAGE);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Takes the lowest address of the mapping. The memory remains the caller's, which is why it is
  // unmapped by hand below.
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, stack_bytes), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    auto& r = *static_cast<StackRun*>(arg);
    if (r.prefault_bytes != 0) r.touched = prefault_current_thread_stack(r.prefault_bytes);
    if (r.use_bytes != 0) {
      // Read after the prefault and right before the use, so faults from thread start-up and from
      // the prefault itself are left out.
      const long before = minor_faults_of_this_thread();
      use_stack(r.use_bytes);
      r.faults_in_use = minor_faults_of_this_thread() - before;
    }
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &run), 0);
  // The thread must have ended before its stack is unmapped and before `run` is read.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  munmap(stack, stack_bytes);
}

TEST(AudioThreadStack, PrefaultedStackServesTheCallbackDepthWithoutFaults) {
  // 192 KiB is 48 pages of 4096 bytes, so the cold run must show at least 24 faults. The 1 MiB
  // stack has room for the whole 256 KiB prefault, which reaches deeper than the use that follows.
  constexpr std::size_t kStack = std::size_t{1} << 20, kDepth = std::size_t{192} << 10;
  StackRun cold;
  cold.use_bytes = kDepth;
  run_on_fresh_stack(kStack, cold);
  // Without the prefault every page of that depth is a first touch.
  EXPECT_GE(cold.faults_in_use, static_cast<long>(kDepth / 4096 / 2));

  StackRun warm;
  warm.prefault_bytes = kAudioStackPrefaultBytes;
  warm.use_bytes = kDepth;
  run_on_fresh_stack(kStack, warm);
  EXPECT_EQ(warm.touched, kAudioStackPrefaultBytes);
  // A few faults are tolerated for pages outside the prefaulted range.
  EXPECT_LE(warm.faults_in_use, 4);
}

TEST(AudioThreadStack, PrefaultStopsShortOfTheEndOfASmallStack) {
  for (const std::size_t stack : {std::size_t{64} << 10, std::size_t{32} << 10}) {
    StackRun run;
    // Far more than either stack holds, so the cap decides: at most 48 KiB may be touched on the
    // 64 KiB stack and 16 KiB on the 32 KiB one.
    run.prefault_bytes = std::size_t{1} << 20;
    run_on_fresh_stack(stack, run);
    EXPECT_GT(run.touched, 0u) << stack;
    EXPECT_LE(run.touched, stack - (std::size_t{16} << 10)) << stack;
  }
}

TEST(NullHost, OneStereoDeviceThatCallsBackWithWholeBuffers) {
  auto host = null_host();
  auto dev = host->default_output_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(*dev->name(), kNullDeviceName);
  auto cfg = dev->default_output_config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->rate, 48000u);
  EXPECT_EQ(cfg->channels, 2u);

  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  std::size_t samples_seen = 0, channels_seen = 0;
  auto stream = dev->build_output_stream({2, 48000, 64},
                                         [&](float* buf, std::size_t samples, std::size_t channels) {
                                           for (std::size_t i = 0; i < samples; ++i) buf[i] = 0.5f;
                                           // The callback runs on the stream's thread, so the
                                           // counters it shares with the test are guarded by `m`.
                                           std::lock_guard l(m);
                                           ++calls;
                                           samples_seen = samples;
                                           channels_seen = channels;
                                           cv.notify_all();
                                         },
                                         nullptr);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->play());
  std::unique_lock l(m);
  // Liveness only: the pace itself is not asserted here.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return calls >= 3; }));
  // 64 frames of two channels make 128 samples.
  EXPECT_EQ(samples_seen, 128u);
  EXPECT_EQ(channels_seen, 2u);
  // Must come before the reset: the reset joins the stream thread, whose callback may be waiting
  // for this mutex.
  l.unlock();
  stream->reset();  // stops and joins the thread
}

TEST(StandInHost, NamesFromTheVariableStandForTheSystemDevices) {
  const struct {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"A;B", {"A", "B"}},
      {" Stand-in A ; ;B;", {"Stand-in A", "B"}},
      {";;", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(stand_in_device_names(c.text), c.names) << c.text;
  // 129 bytes is one over the limit; only that name is dropped and the next is still read.
  EXPECT_EQ(stand_in_device_names(std::string(129, 'x') + ";ok"), std::vector<std::string>{"ok"});

  ::setenv(kStandInDevicesVar.data(), "First;Second", 1);
  auto host = system_host();
  ::unsetenv(kStandInDevicesVar.data());
  // The host took its names when it was built, so it still lists them with the variable already
  // removed.
  auto devices = host->output_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ(*(*devices)[1]->name(), "Second");
  EXPECT_EQ(*host->default_output_device()->name(), "First");
  auto stream = (*devices)[1]->build_output_stream({2, 48000, 64}, [](float*, std::size_t, std::size_t) {}, nullptr);
  ASSERT_TRUE(stream);
  // Starts a real thread, which is stopped and joined when `stream` goes out of scope.
  EXPECT_TRUE((*stream)->play());
}

TEST(FakeHost, ScriptedDevicesStreamsAndFailures) {
  auto host = std::make_shared<FakeHost>();
  EXPECT_FALSE(host->default_output_device());
  host->add_device({.name = "A"});
  host->add_device({.name = "B", .ranges = {{1, 8000, 48000}}});
  host->set_default("A");
  auto list = host->output_devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[1]->name(), "B");

  int errors = 0;
  std::string last_error;
  auto dev = host->default_output_device();
  auto s = dev->build_output_stream({2, 48000, 32}, [](float* b, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) b[i] = 0.25f;
  }, [&](const std::string& e) { ++errors; last_error = e; });
  ASSERT_TRUE(s);
  // Holding the shared state here lets alive() be asked after the handle is destroyed at the end.
  auto fs = host->last_stream();
  EXPECT_FALSE(fs->run_block());  // not started yet
  ASSERT_TRUE((*s)->play());
  // Ten frames override the 32 of the stream parameters, giving 20 samples.
  ASSERT_TRUE(fs->run_block(10));
  EXPECT_EQ(fs->last_buffer.size(), 20u);
  EXPECT_EQ(fs->last_buffer[19], 0.25f);

  host->remove_device("A");
  // The error callback has already run inside remove_device(), so no waiting is needed.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(last_error, "the device associated with the stream is no longer available");
  // A failed stream refuses blocks although its handle still exists; alive() turns false only with
  // the reset below.
  EXPECT_FALSE(fs->run_block());
  EXPECT_FALSE(host->default_output_device());
  EXPECT_EQ(host->output_devices()->size(), 1u);
  s->reset();
  EXPECT_FALSE(fs->alive());
}

}  // namespace
}  // namespace velmora::platform::audio_device
