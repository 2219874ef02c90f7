#include "platform/audio_device/audio_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>

namespace velmora::platform::audio_device {
namespace {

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
  EXPECT_EQ(samples_seen, 128u);
  EXPECT_EQ(channels_seen, 2u);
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
  EXPECT_EQ(stand_in_device_names(std::string(129, 'x') + ";ok"), std::vector<std::string>{"ok"});

  ::setenv(kStandInDevicesVar.data(), "First;Second", 1);
  auto host = system_host();
  ::unsetenv(kStandInDevicesVar.data());
  auto devices = host->output_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ(*(*devices)[1]->name(), "Second");
  EXPECT_EQ(*host->default_output_device()->name(), "First");
  auto stream = (*devices)[1]->build_output_stream({2, 48000, 64}, [](float*, std::size_t, std::size_t) {}, nullptr);
  ASSERT_TRUE(stream);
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
  auto fs = host->last_stream();
  EXPECT_FALSE(fs->run_block());  // not started yet
  ASSERT_TRUE((*s)->play());
  ASSERT_TRUE(fs->run_block(10));
  EXPECT_EQ(fs->last_buffer.size(), 20u);
  EXPECT_EQ(fs->last_buffer[19], 0.25f);

  host->remove_device("A");
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(last_error, "the device associated with the stream is no longer available");
  EXPECT_FALSE(fs->run_block());
  EXPECT_FALSE(host->default_output_device());
  EXPECT_EQ(host->output_devices()->size(), 1u);
  s->reset();
  EXPECT_FALSE(fs->alive());
}

}  // namespace
}  // namespace velmora::platform::audio_device
