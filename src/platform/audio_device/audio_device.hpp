#pragma once
// Audio output devices: listing, the default device, supported configurations and output streams
// with 32-bit float interleaved samples.
//
// Three hosts implement the same interface: the system host (RtAudio over ALSA, PulseAudio and
// JACK), the null host (one silent device whose stream thread paces the callback in real time
// from the monotonic clock, used when the machine has no output device) and the fake host of the
// tests (devices and stream events scripted by hand, blocks run on the test's thread).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform::audio_device {

/// One supported output configuration: a channel count over a rate range (inclusive).
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  bool operator==(const ConfigRange&) const = default;
};

/// A device's current (default) output configuration.
struct DefaultConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

struct StreamParams {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint32_t buffer_frames = 256;
};

/// Called on the stream thread once per device buffer: interleaved samples, frames x channels
/// long, every sample to be written. Must not block, allocate or log.
using DataCallback = std::function<void(float* buffer, std::size_t samples, std::size_t channels)>;
/// Called on the stream thread when the stream fails; the stream makes no further data callbacks.
using ErrorCallback = std::function<void(const std::string& error)>;

/// Whether the stream thread runs at real-time priority, known after its first block.
enum class RealtimeState : int { Unknown = 0, Realtime = 1, Normal = 2 };

class Stream {
 public:
  virtual ~Stream() = default;
  /// Starts the stream; the data callback runs from now on.
  virtual core::Result<void> play() = 0;
  virtual RealtimeState realtime_state() const = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual core::Result<std::string> name() const = 0;
  virtual core::Result<std::vector<ConfigRange>> supported_output_configs() const = 0;
  virtual core::Result<DefaultConfig> default_output_config() const = 0;
  /// Destroying the returned stream stops its thread and releases the device.
  virtual core::Result<std::unique_ptr<Stream>> build_output_stream(const StreamParams& params, DataCallback data,
                                                                    ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  /// Devices with at least one output configuration, in the platform's order.
  virtual core::Result<std::vector<DevicePtr>> output_devices() = 0;
  virtual DevicePtr default_output_device() = 0;
};

/// Raises the calling thread to real-time (FIFO) scheduling when the system allows it.
bool promote_current_thread_to_realtime();

/// How deep an audio thread's stack is touched before its callbacks run.
inline constexpr std::size_t kAudioStackPrefaultBytes = std::size_t{256} << 10;

/// Writes to every page of the calling thread's stack from the current frame down to `bytes`
/// below it, so that the callback's deepest calls find their stack pages present instead of
/// taking a page fault (and possibly a wait for the process's memory map) on first use. Never
/// goes nearer than 16 KiB to the end of the thread's stack. Returns the bytes touched. Called
/// once on an audio stream's thread before its first callback.
std::size_t prefault_current_thread_stack(std::size_t bytes = kAudioStackPrefaultBytes);

/// Names silent stand-in output devices for tests that choose devices in the real program:
/// "A;B" lists the devices "A" and "B" (paced like the null output, the first the default)
/// instead of the system's devices.
inline constexpr std::string_view kStandInDevicesVar = "VELMORA_STAND_IN_AUDIO_DEVICES";
/// The names of the variable's value: split at ";", blanks at both ends removed, empty names and
/// names over 128 bytes dropped, at most 16.
std::vector<std::string> stand_in_device_names(std::string_view text);

/// The RtAudio host over the first compiled API that lists an output device (PulseAudio, ALSA,
/// JACK), or the null host when none does; the null case is logged once ("[audio-boot] ...").
/// With the stand-in variable set to at least one name, the host of those stand-in devices.
std::shared_ptr<Host> system_host();

/// The RtAudio host alone (no fallback). Devices are listed afresh on every call.
std::shared_ptr<Host> rtaudio_host();

/// The null host: one device "Null output (no audio device)", stereo, 44100..192000 Hz, 48000 Hz
/// by default. Its stream runs a thread that calls the callback once per buffer period measured
/// on the monotonic clock and discards the samples.
std::shared_ptr<Host> null_host();
inline constexpr const char* kNullDeviceName = "Null output (no audio device)";

// ---- the scriptable fake (tests) -----------------------------------------------------------------

class FakeStream;

/// One scripted device. Every field may be changed between opens.
struct FakeDeviceSpec {
  std::string name = "Fake device";
  bool name_fails = false;
  std::optional<std::string> configs_error;
  std::vector<ConfigRange> ranges = {{2, 44100, 96000}};
  std::optional<DefaultConfig> default_config = DefaultConfig{48000, 2};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeHost final : public Host, public std::enable_shared_from_this<FakeHost> {
 public:
  core::Result<std::vector<DevicePtr>> output_devices() override;
  DevicePtr default_output_device() override;

  /// Adds a device (at the end of the listing); returns its index.
  std::size_t add_device(FakeDeviceSpec spec);
  /// Removes a device from the listing (unplugged); its open stream reports an error.
  void remove_device(const std::string& name);
  FakeDeviceSpec& spec(std::size_t index);
  /// The name of the default device, or none for no default device.
  void set_default(std::optional<std::string> name);
  /// Makes the listing itself fail.
  void set_list_error(std::optional<std::string> error);
  /// Removes every device found by the walks after `n` more listings (a device vanishing between
  /// the listings of one open).
  void vanish_after_listings(std::size_t n);

  /// The newest stream built (alive or not) and how many were built.
  std::shared_ptr<FakeStream> last_stream() const;
  std::size_t streams_built() const;

 private:
  friend class FakeDevice;
  struct Entry {
    FakeDeviceSpec spec;
    DevicePtr device;
    bool present = true;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::optional<std::string> default_name_;
  std::optional<std::string> list_error_;
  std::optional<std::size_t> vanish_countdown_;
  std::weak_ptr<FakeStream> last_stream_;
  std::size_t built_ = 0;
  void note_listing_locked();
};

/// A fake stream: nothing runs by itself; the test calls `run_block` to play one buffer.
class FakeStream {
 public:
  StreamParams params;
  std::string device_name;
  /// The last buffer the callback wrote.
  std::vector<float> last_buffer;

  /// Calls the data callback once with `frames` frames (default: the buffer size) while the stream
  /// plays and has not failed; returns whether it ran.
  bool run_block(std::size_t frames = 0);
  /// The stream fails: the error callback runs once and no further blocks run.
  void fail(const std::string& error);
  bool playing() const { return playing_.load(); }
  bool alive() const { return alive_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  friend class FakeDevice;
  friend class FakeStreamHandle;
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> playing_{false}, alive_{true}, failed_{false};
  std::mutex run_mutex_;
};

}  // namespace velmora::platform::audio_device
