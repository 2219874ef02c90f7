// The system host over RtAudio 5.
#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "platform/audio_device/audio_device.hpp"

namespace velmora::platform::audio_device {
namespace {

// Implements the platform's output host, devices and streams on top of RtAudio. The host walks the
// preferred APIs in order and builds devices from the first one that lists a usable output. A
// device is a snapshot of that listing, and each stream it builds gets an RtAudio instance of its
// own. Once started, a stream pulls samples from the caller's data callback on RtAudio's thread.
// Errors reach streams through the mutex-guarded registry, which a stream joins after a successful
// open and leaves first thing in its destructor.
constexpr const char* kTarget = "velmora::audio_engine";

// RtAudio 5's error callback carries no user data: the open streams register here, and an error
// goes to every stream open at the time (the program runs one output stream at a time).
class RtStream;
std::mutex g_streams_mutex;
std::vector<RtStream*> g_streams;

// Filters a fixed preference order down to the APIs compiled into RtAudio. The order matters
// because the host stops at the first API with a usable output; with none compiled in, the result
// is empty.
std::vector<RtAudio::Api> preferred_apis() {
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  std::vector<RtAudio::Api> order;
  for (auto want : {RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA, RtAudio::UNIX_JACK})
    if (std::find(compiled.begin(), compiled.end(), want) != compiled.end()) order.push_back(want);
  return order;
}

// The ALSA library prints its configuration complaints (no card, no default device) straight to
// the error stream; the device listing reports what matters through the log instead.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

std::unique_ptr<RtAudio> make_rtaudio(RtAudio::Api api) {
  // The static initialiser runs once, before the first RtAudio instance is constructed, so both
  // settings are in place before any API is probed. The final 0 of setenv keeps a value already
  // present in the environment.
  static const bool quiet = [] {
    snd_lib_error_set_handler(&quiet_alsa_errors);
    // Probing the JACK API must never start a JACK server as a side effect.
    setenv("JACK_NO_START_SERVER", "1", 0);
    return true;
  }();
  (void)quiet;
  try {
    auto rt = std::make_unique<RtAudio>(api);
    rt->showWarnings(false);
    return rt;
  } catch (const std::exception& e) {
    core::log::debug(kTarget, "RtAudio API {} unavailable: {}", RtAudio::getApiName(api), e.what());
    return nullptr;
  }
}

struct Listed {
  unsigned int id = 0;
  RtAudio::DeviceInfo info;
};

// Keeps RtAudio's own index as the id, because skipped devices leave gaps: if device 1 of 0..2 has
// no outputs, the ids are 0 and 2. A device whose probe throws is skipped without losing the
// others.
std::vector<Listed> list_outputs(RtAudio& rt) {
  std::vector<Listed> out;
  unsigned int n = 0;
  try {
    n = rt.getDeviceCount();
  } catch (const std::exception&) {
    return out;
  }
  for (unsigned int i = 0; i < n; ++i) {
    try {
      RtAudio::DeviceInfo info = rt.getDeviceInfo(i);
      if (info.probed && info.outputChannels > 0 && !info.sampleRates.empty()) out.push_back({i, std::move(info)});
    } catch (const std::exception&) {
    }
  }
  return out;
}

class RtStream final : public Stream {
 public:
  RtStream(std::unique_ptr<RtAudio> rt, DataCallback data, ErrorCallback error, std::uint16_t channels)
      : rt_(std::move(rt)), data_(std::move(data)), error_(std::move(error)), channels_(channels) {}
  ~RtStream() override {
    {
      // Unregistering comes first, so on_error can no longer reach this object; if it is
      // mid-delivery, the lock waits for it. The lock is released before the stream is aborted,
      // since an error reported during that call would take the same mutex.
      std::lock_guard lock(g_streams_mutex);
      g_streams.erase(std::remove(g_streams.begin(), g_streams.end(), this), g_streams.end());
    }
    try {
      if (rt_->isStreamRunning()) rt_->abortStream();
      if (rt_->isStreamOpen()) rt_->closeStream();
    } catch (const std::exception&) {
    }
  }

  core::Result<void> open(unsigned int device, const StreamParams& p) {
    RtAudio::StreamParameters out;
    out.deviceId = device;
    out.nChannels = p.channels;
    RtAudio::StreamOptions options;
    options.flags = RTAUDIO_SCHEDULE_REALTIME;
    options.priority = 80;
    options.streamName = "velmora";
    // RtAudio may replace this with the buffer size it actually chose, so on_data relies on the
    // frame count it is handed, not on the requested one.
    unsigned int frames = p.buffer_frames;
    try {
      // RtAudio keeps the raw this pointer as user data, so the object must stay at one address
      // while the stream is open; the owning unique_ptr ensures that.
      rt_->openStream(&out, nullptr, RTAUDIO_FLOAT32, p.sample_rate, &frames, &RtStream::on_data, this, &options,
                      &RtStream::on_error);
    } catch (const std::exception& e) {
      return core::err(e.what());
    }
    std::lock_guard lock(g_streams_mutex);
    g_streams.push_back(this);
    return {};
  }

  core::Result<void> play() override {
    try {
      rt_->startStream();
    } catch (const std::exception& e) {
      return core::err(e.what());
    }
    return {};
  }
  RealtimeState realtime_state() const override { return static_cast<RealtimeState>(rt_state_.load()); }

 private:
  static int on_data(void* output, void*, unsigned int frames, double, RtAudioStreamStatus, void* user) {
    auto* self = static_cast<RtStream*>(user);
    // Promotion and stack prefaulting act on the calling thread, so they have to happen here, in
    // the first callback. Zero means not yet decided, so the stored states must be nonzero for
    // this to run just once.
    if (self->rt_state_.load(std::memory_order_relaxed) == 0) {
      bool rt = promote_current_thread_to_realtime();
      prefault_current_thread_stack();
      self->rt_state_.store(static_cast<int>(rt ? RealtimeState::Realtime : RealtimeState::Normal));
    }
    if (self->failed_.load(std::memory_order_relaxed)) {
      std::fill_n(static_cast<float*>(output), std::size_t(frames) * self->channels_, 0.0f);
      return 1;  // stop: the stream reported an error and makes no further data callbacks
    }
    // The second argument counts samples, not frames: 256 stereo frames give 512.
    self->data_(static_cast<float*>(output), std::size_t(frames) * self->channels_, self->channels_);
    return 0;
  }
  static void on_error(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    std::lock_guard lock(g_streams_mutex);
    // The exchange lets error_ run at most once per stream. It runs with g_streams_mutex held, so
    // an error callback must not open or destroy a stream.
    for (RtStream* s : g_streams)
      if (!s->failed_.exchange(true) && s->error_) s->error_(text);
  }

  std::unique_ptr<RtAudio> rt_;
  DataCallback data_;
  ErrorCallback error_;
  // Must equal the channel count given to open, as it sizes the writes into RtAudio's buffer.
  std::uint16_t channels_;
  std::atomic<int> rt_state_{0};
  std::atomic<bool> failed_{false};
};

class RtDevice final : public Device {
 public:
  RtDevice(RtAudio::Api api, unsigned int id, RtAudio::DeviceInfo info) : api_(api), id_(id), info_(std::move(info)) {}

  core::Result<std::string> name() const override { return info_.name; }

  core::Result<std::vector<ConfigRange>> supported_output_configs() const override {
    std::vector<ConfigRange> out;
    const auto ch = static_cast<std::uint16_t>(std::min<unsigned>(info_.outputChannels, 65535));
    // RtAudio lists discrete rates, so each becomes a range with equal ends, such as 48000 to
    // 48000.
    for (unsigned r : info_.sampleRates) out.push_back({ch, r, r});
    return out;
  }

  core::Result<DefaultConfig> default_output_config() const override {
    std::uint32_t rate = info_.preferredSampleRate;
    if (rate == 0) return core::err("the device states no current sample rate");
    // A stereo program: the default configuration never asks for more than two channels.
    return DefaultConfig{rate, static_cast<std::uint16_t>(std::min<unsigned>(info_.outputChannels, 2))};
  }

  core::Result<std::unique_ptr<Stream>> build_output_stream(const StreamParams& params, DataCallback data,
                                                            ErrorCallback error) override {
    auto rt = make_rtaudio(api_);
    if (!rt) return core::err("the audio system is not available");
    auto stream = std::make_unique<RtStream>(std::move(rt), std::move(data), std::move(error), params.channels);
    auto opened = stream->open(id_, params);
    if (!opened) return core::err(opened.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  RtAudio::Api api_;
  unsigned int id_;
  RtAudio::DeviceInfo info_;
};

class RtHost final : public Host {
 public:
  core::Result<std::vector<DevicePtr>> output_devices() override {
    for (auto api : preferred_apis()) {
      auto rt = make_rtaudio(api);
      if (!rt) continue;
      auto listed = list_outputs(*rt);
      if (listed.empty()) continue;
      std::vector<DevicePtr> out;
      for (auto& l : listed) out.push_back(std::make_shared<RtDevice>(api, l.id, std::move(l.info)));
      return out;
    }
    return std::vector<DevicePtr>{};
  }

  DevicePtr default_output_device() override {
    for (auto api : preferred_apis()) {
      auto rt = make_rtaudio(api);
      if (!rt) continue;
      auto listed = list_outputs(*rt);
      if (listed.empty()) continue;
      unsigned int def = 0;
      try {
        def = rt->getDefaultOutputDevice();
      } catch (const std::exception&) {
      }
      // The default may have been filtered out of the list, or its query may have thrown and left
      // def at 0; if nothing matches, the first listed output is used.
      for (auto& l : listed)
        if (l.id == def || l.info.isDefaultOutput) return std::make_shared<RtDevice>(api, l.id, std::move(l.info));
      return std::make_shared<RtDevice>(api, listed.front().id, std::move(listed.front().info));
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<Host> rtaudio_host() { return std::make_shared<RtHost>(); }

}  // namespace velmora::platform::audio_device
