#include "platform/audio_device/audio_device.hpp"

#include <alloca.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "core/log.hpp"
#include "core/thread.hpp"

namespace velmora::platform::audio_device {

// A thread already under FIFO or round-robin keeps its policy and priority and counts as a
// success. Otherwise the priority is ten below the FIFO maximum, so 89 where the maximum is 99.
// When the system refuses, the thread keeps its former scheduling and the result is false.
bool promote_current_thread_to_realtime() {
  int policy = 0;
  sched_param param{};
  pthread_t self = pthread_self();
  if (pthread_getschedparam(self, &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) return true;
  const int max = sched_get_priority_max(SCHED_FIFO);
  if (max < 0) return false;
  // High, but below the very top that the kernel's own threads and watchdogs use.
  param.sched_priority = std::max(1, max - 10);
  return pthread_setschedparam(self, SCHED_FIFO, &param) == 0;
}

namespace {

constexpr std::size_t kStackEndMargin = std::size_t{16} << 10;

// Stack room below the caller's frame, the margin kept free; 0 when the bounds are unknown.
std::size_t stack_room_below(const void* frame) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* low = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
  // The attribute object may own memory, so it is released before either outcome is acted on.
  pthread_attr_destroy(&attr);
  if (!known) return 0;
  const auto here = reinterpret_cast<std::uintptr_t>(frame);
  const auto bottom = reinterpret_cast<std::uintptr_t>(low);
  // The bounds are checked before the subtraction because the values are unsigned: a frame inside
  // the margin would wrap to a huge room. A frame 60 KiB above the bottom leaves 44 KiB.
  if (here < bottom + kStackEndMargin || here > bottom + size) return 0;
  return here - bottom - kStackEndMargin;
}

// A frame of its own, so the room is released when it returns.
[[gnu::noinline]] std::size_t touch_stack(std::size_t bytes) {
  // With zero bytes the last write below would index in front of the area.
  if (bytes == 0) return 0;
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  // The stores go through a volatile pointer, since nothing reads the area and they could
  // otherwise be dropped.
  auto* area = static_cast<volatile char*>(alloca(bytes));
  for (std::size_t i = 0; i < bytes; i += page) area[i] = 0;
  // The area need not start on a page boundary, so stepping by pages can miss the last one. With
  // 5000 bytes starting 4000 into a page, the loop writes at 4000 and 8096, while the final byte
  // at 8999 lies on a third page.
  area[bytes - 1] = 0;
  return bytes;
}

}  // namespace

std::size_t prefault_current_thread_stack(std::size_t bytes) {
  // The frames of this call and of touch_stack itself come out of the same room.
  const std::size_t room = stack_room_below(__builtin_frame_address(0));
  // Taken off the room before the request is capped: with 44 KiB of room, a request for 256 KiB
  // touches 40 KiB. Room of 4096 bytes or less touches nothing, which also keeps the subtraction
  // from wrapping.
  const std::size_t own_frames = 4096;
  return touch_stack(room > own_frames ? std::min(bytes, room - own_frames) : 0);
}

// ---- null host ---------------------------------------------------------------------------------

namespace {

// Sleeps until `at` as an absolute time on CLOCK_MONOTONIC (the steady clock's own): a sleep
// computed from a reading of "now" wakes late by whatever passes between that reading and the
// sleep.
void sleep_until_monotonic(std::chrono::steady_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  if (ns <= 0) return;
  // The nanosecond part must stay below one second: 2,500,000,000 ns becomes 2 s and 500,000,000
  // ns.
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // This call returns its error number instead of setting errno. After a signal the same absolute
  // deadline is used again, so interruptions do not lengthen the sleep.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

constexpr std::uint32_t kNullMinRate = 44100, kNullMaxRate = 192000, kNullDefaultRate = 48000;

// The thread started by play() uses the members through `this`, so the object must outlive it.
// After construction only that thread touches the buffer; other threads communicate with it
// through the two atomics.
class NullStream final : public Stream {
 public:
  // A zero frame or channel count is raised to one, so the buffer is never empty. Two channels of
  // 64 frames give 128 samples.
  NullStream(StreamParams params, DataCallback data) : params_(params), data_(std::move(data)) {
    buffer_.assign(std::size_t(std::max<std::uint32_t>(params_.buffer_frames, 1)) * std::max<std::uint16_t>(params_.channels, 1),
                   0.0f);
  }
  ~NullStream() override {
    // The flag is read once per block, so the join waits for the current callback and the sleep
    // that follows it. Members may be destroyed only after that.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  core::Result<void> play() override {
    // A second play() is a successful no-op. If spawning fails, the thread member stays empty and
    // play() can be tried again.
    if (thread_.joinable()) return {};
    auto t = core::spawn_thread({"audio-null-output", 0}, [this] { run(); });
    if (!t) return core::err(t.error());
    thread_ = std::move(*t);
    return {};
  }
  RealtimeState realtime_state() const override { return static_cast<RealtimeState>(rt_.load()); }

 private:
  void run() {
    // Stored before the first callback; until then the state reads as Unknown, the zero that rt_
    // starts with.
    rt_.store(static_cast<int>(promote_current_thread_to_realtime() ? RealtimeState::Realtime : RealtimeState::Normal));
    prefault_current_thread_stack();
    using clock = std::chrono::steady_clock;
    const std::uint32_t frames = std::max<std::uint32_t>(params_.buffer_frames, 1);
    const std::uint32_t rate = params_.sample_rate ? params_.sample_rate : kNullDefaultRate;
    auto start = clock::now();
    std::uint64_t played = 0;  // frames handed out so far; the deadline of the next block follows from it
    while (!stop_.load(std::memory_order_relaxed)) {
      data_(buffer_.data(), buffer_.size(), std::max<std::uint16_t>(params_.channels, 1));
      played += frames;
      // Computed from the total frames rather than by adding a rounded period, so rounding does
      // not build up. With 64 frames at 48000 Hz the first three deadlines fall 1,333,333,
      // 2,666,666 and 4,000,000 ns after the start.
      const auto due = start + std::chrono::nanoseconds(played * 1000000000ull / rate);
      // A late block is not made up by bursts beyond one period: the time line restarts.
      if (clock::now() > due + std::chrono::milliseconds(200)) {
        // Delays up to 200 ms keep the time line, and blocks whose deadline has passed follow
        // without sleeping until it is caught up. Past that limit the lag is dropped, and the next
        // block runs at once.
        played = 0;
        start = clock::now();
        continue;
      }
      sleep_until_monotonic(due);
    }
  }

  StreamParams params_;
  DataCallback data_;
  std::vector<float> buffer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rt_{0};
  core::Thread thread_;
};

class NullDevice final : public Device {
 public:
  explicit NullDevice(std::string name = kNullDeviceName) : name_(std::move(name)) {}
  core::Result<std::string> name() const override { return name_; }
  core::Result<std::vector<ConfigRange>> supported_output_configs() const override {
    return std::vector<ConfigRange>{{2, kNullMinRate, kNullMaxRate}};
  }
  core::Result<DefaultConfig> default_output_config() const override { return DefaultConfig{kNullDefaultRate, 2}; }
  // The error callback is dropped because NullStream has no path that reports a failure.
  core::Result<std::unique_ptr<Stream>> build_output_stream(const StreamParams& params, DataCallback data,
                                                            ErrorCallback) override {
    return std::unique_ptr<Stream>(std::make_unique<NullStream>(params, std::move(data)));
  }

 private:
  std::string name_;
};

// The one device is created with the host, so the listing and the default return the same pointer.
class NullHost final : public Host {
 public:
  core::Result<std::vector<DevicePtr>> output_devices() override { return std::vector<DevicePtr>{device_}; }
  DevicePtr default_output_device() override { return device_; }

 private:
  DevicePtr device_ = std::make_shared<NullDevice>();
};

// Named silent devices paced like the null output, the first being the default.
class StandInHost final : public Host {
 public:
  explicit StandInHost(const std::vector<std::string>& names) {
    for (const auto& n : names) devices_.push_back(std::make_shared<NullDevice>(n));
  }
  core::Result<std::vector<DevicePtr>> output_devices() override { return devices_; }
  // Needs at least one name, as front() on an empty vector is undefined; system_host() checks this
  // before building the host.
  DevicePtr default_output_device() override { return devices_.front(); }

 private:
  std::vector<DevicePtr> devices_;
};

// The system host: the RtAudio devices when there are any, else the null device.
class SystemHost final : public Host {
 public:
  core::Result<std::vector<DevicePtr>> output_devices() override {
    auto devices = rt_->output_devices();
    // A listing error and an empty listing are treated alike, so RtAudio's error does not reach
    // the caller. Nothing is remembered between calls except that the message was logged.
    if (devices && !devices->empty()) return devices;
    note_null();
    return null_->output_devices();
  }
  DevicePtr default_output_device() override {
    if (auto d = rt_->default_output_device()) return d;
    note_null();
    return null_->default_output_device();
  }

 private:
  void note_null() {
    // The exchange lets exactly one caller see false, even when two threads ask at once. The flag
    // belongs to this host object, not to the process.
    if (!null_logged_.exchange(true))
      core::log::info("velmora::audio_engine",
                      "[audio-boot] no audio output device found; playing into the null output (silent, paced in "
                      "real time)");
  }
  std::shared_ptr<Host> rt_ = rtaudio_host();
  std::shared_ptr<Host> null_ = null_host();
  std::atomic<bool> null_logged_{false};
};

}  // namespace

std::shared_ptr<Host> null_host() { return std::make_shared<NullHost>(); }
std::vector<std::string> stand_in_device_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The `<=` gives the piece after a trailing ";" its own pass, and an empty text one pass; both
  // yield nothing. For "A;B" start takes the values 0, 2 and 4, and 4 ends the loop. The limit
  // counts kept names, not pieces.
  while (start <= text.size() && names.size() < 16) {
    const std::size_t end = std::min(text.find(';', start), text.size());
    std::string_view part = text.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty() && part.size() <= 128) names.emplace_back(part);
    start = end + 1;
  }
  return names;
}

// The variable is read only here, so later changes to it do not affect a host already built. A
// value without a usable name falls through to the system's devices.
std::shared_ptr<Host> system_host() {
  if (const char* v = std::getenv(kStandInDevicesVar.data())) {
    auto names = stand_in_device_names(v);
    if (!names.empty()) {
      core::log::info("velmora::audio_engine", "[audio-boot] {} set: {} silent stand-in output device(s)", kStandInDevicesVar,
                      names.size());
      return std::make_shared<StandInHost>(names);
    }
  }
  return std::make_shared<SystemHost>();
}

// ---- fake host ---------------------------------------------------------------------------------

class FakeStreamHandle final : public Stream {
 public:
  explicit FakeStreamHandle(std::shared_ptr<FakeStream> s) : s_(std::move(s)) {}
  ~FakeStreamHandle() override {
    // Waits for a block in progress, then drops the callbacks so that nothing they captured is
    // used again. The shared state is released only after this body, so the mutex still exists
    // when it is unlocked.
    std::lock_guard lock(s_->run_mutex_);
    s_->alive_.store(false);
    s_->playing_.store(false);
    s_->data_ = nullptr;
    s_->error_ = nullptr;
  }
  core::Result<void> play() override {
    if (play_error_) return core::err(*play_error_);
    s_->playing_.store(true);
    return {};
  }
  RealtimeState realtime_state() const override { return RealtimeState::Realtime; }
  std::optional<std::string> play_error_;

 private:
  std::shared_ptr<FakeStream> s_;
};

// The index stays valid because entries are only marked absent, never erased. Each method holds
// the host by a strong pointer declared before the lock, so the mutex is released before the host
// can go away.
class FakeDevice final : public Device {
 public:
  FakeDevice(std::weak_ptr<FakeHost> host, std::size_t index) : host_(std::move(host)), index_(index) {}

  core::Result<std::string> name() const override {
    auto h = host_.lock();
    if (!h) return core::err("device gone");
    std::lock_guard lock(h->mutex_);
    const auto& s = h->entries_[index_].spec;
    if (s.name_fails) return core::err("device name unavailable");
    return s.name;
  }
  core::Result<std::vector<ConfigRange>> supported_output_configs() const override {
    auto h = host_.lock();
    if (!h) return core::err("device gone");
    std::lock_guard lock(h->mutex_);
    const auto& s = h->entries_[index_].spec;
    if (s.configs_error) return core::err(*s.configs_error);
    return s.ranges;
  }
  core::Result<DefaultConfig> default_output_config() const override {
    auto h = host_.lock();
    if (!h) return core::err("device gone");
    std::lock_guard lock(h->mutex_);
    const auto& s = h->entries_[index_].spec;
    if (!s.default_config) return core::err("no default output configuration");
    return *s.default_config;
  }
  core::Result<std::unique_ptr<Stream>> build_output_stream(const StreamParams& params, DataCallback data,
                                                            ErrorCallback error) override {
    auto h = host_.lock();
    if (!h) return core::err("device gone");
    std::lock_guard lock(h->mutex_);
    const auto& s = h->entries_[index_].spec;
    if (s.build_error) return core::err(*s.build_error);
    auto st = std::make_shared<FakeStream>();
    st->params = params;
    st->device_name = s.name;
    st->data_ = std::move(data);
    st->error_ = std::move(error);
    auto handle = std::make_unique<FakeStreamHandle>(st);
    // Copied at build time: changing the spec's play error later affects only streams built
    // afterwards.
    handle->play_error_ = s.play_error;
    // The host keeps only a weak pointer; the handle owns the stream, together with any test that
    // asked for it.
    h->last_stream_ = st;
    ++h->built_;
    return std::unique_ptr<Stream>(std::move(handle));
  }

 private:
  std::weak_ptr<FakeHost> host_;
  std::size_t index_;
};

// The caller holds mutex_. With a countdown of 1 the next listing still shows the devices and
// lowers it to 0; the one after marks them absent before the list is built. The countdown then
// clears itself, so devices added later stay visible.
void FakeHost::note_listing_locked() {
  if (!vanish_countdown_) return;
  if (*vanish_countdown_ == 0) {
    for (auto& e : entries_) e.present = false;
    default_name_.reset();
    vanish_countdown_.reset();
  } else {
    --*vanish_countdown_;
  }
}

core::Result<std::vector<DevicePtr>> FakeHost::output_devices() {
  std::lock_guard lock(mutex_);
  // Runs before the error check, so a listing scripted to fail still counts.
  note_listing_locked();
  if (list_error_) return core::err(*list_error_);
  std::vector<DevicePtr> out;
  for (auto& e : entries_)
    if (e.present) out.push_back(e.device);
  return out;
}

// Resolved by name on every call: a default naming no present device gives null, and among equal
// names the first present one wins.
DevicePtr FakeHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_name_) return nullptr;
  for (auto& e : entries_)
    if (e.present && e.spec.name == *default_name_) return e.device;
  return nullptr;
}

std::size_t FakeHost::add_device(FakeDeviceSpec spec) {
  std::lock_guard lock(mutex_);
  std::size_t i = entries_.size();
  // The host must be owned by a shared_ptr; otherwise the weak pointer is empty and the device
  // answers "device gone".
  entries_.push_back({std::move(spec), std::make_shared<FakeDevice>(weak_from_this(), i), true});
  return i;
}

void FakeHost::remove_device(const std::string& name) {
  std::shared_ptr<FakeStream> st;
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_)
      if (e.spec.name == name) e.present = false;
    if (default_name_ == name) default_name_.reset();
    st = last_stream_.lock();
  }
  // Called after mutex_ is released, so the error callback may call back into the host. Only the
  // newest stream is considered.
  if (st && st->device_name == name && st->alive()) st->fail("the device associated with the stream is no longer available");
}

// Throws on an index out of range. The reference is used without the lock and stays good only
// until the next add_device(), which may move the entries.
FakeDeviceSpec& FakeHost::spec(std::size_t index) {
  std::lock_guard lock(mutex_);
  return entries_.at(index).spec;
}

void FakeHost::set_default(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  default_name_ = std::move(name);
}

void FakeHost::set_list_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(error);
}

void FakeHost::vanish_after_listings(std::size_t n) {
  std::lock_guard lock(mutex_);
  vanish_countdown_ = n;
}

std::shared_ptr<FakeStream> FakeHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return last_stream_.lock();
}

std::size_t FakeHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

// The callback runs under run_mutex_, so it must not call fail() or destroy the handle.
bool FakeStream::run_block(std::size_t frames) {
  std::lock_guard lock(run_mutex_);
  if (!alive_ || !playing_ || failed_ || !data_) return false;
  if (frames == 0) frames = params.buffer_frames;
  last_buffer.assign(frames * params.channels, -7.0f);  // a value the callback must overwrite
  data_(last_buffer.data(), last_buffer.size(), params.channels);
  return true;
}

void FakeStream::fail(const std::string& error) {
  ErrorCallback cb;
  {
    std::lock_guard lock(run_mutex_);
    // The exchange lets only the first failure through, and a stream whose handle is gone is not
    // marked as failed.
    if (!alive_ || failed_.exchange(true)) return;
    cb = error_;
  }
  // Called without the lock because the callback may destroy the handle, whose destructor takes
  // the same mutex.
  if (cb) cb(error);
}

}  // namespace velmora::platform::audio_device
