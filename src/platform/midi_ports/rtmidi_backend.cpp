// The RtMidi backend (ALSA sequencer on Linux).
#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include <RtMidi.h>

#include "core/log.hpp"
#include "platform/midi_ports/midi_ports.hpp"

namespace velmora::platform::midi_ports {
namespace {

constexpr std::string_view kTarget = "velmora::platform::midi_ports";

// RtMidi reports warnings through this callback instead of printing them.
void quiet_errors(RtMidiError::Type type, const std::string& text, void*) {
  core::log::debug(kTarget, "RtMidi: {}", text);
}

// ALSA's own messages ("ALSA lib seq_hw.c:…") go to the debug log, not to standard error.
extern "C" void quiet_alsa(const char* file, int line, const char* function, int err, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  core::log::debug(kTarget, "ALSA: {}:{} ({}) {}{}", file ? file : "?", line, function ? function : "?", text,
                   err ? fmt::format(": {}", snd_strerror(err)) : std::string());
}

// RtMidi prints a failure of its constructor to std::cerr before it throws (no error callback can
// be set yet); while a port object is built that text is caught and logged at debug level.
class CaughtLibraryText {
 public:
  CaughtLibraryText() : saved_(std::cerr.rdbuf(caught_.rdbuf())) {
    static std::once_flag alsa_once;
    std::call_once(alsa_once, [] { snd_lib_error_set_handler(quiet_alsa); });
  }
  ~CaughtLibraryText() {
    std::cerr.rdbuf(saved_);
    std::string text = caught_.str();
    while (!text.empty() && (text.back() == '\n' || text.front() == '\n')) {
      if (text.back() == '\n') text.pop_back();
      else text.erase(0, 1);
    }
    if (!text.empty()) core::log::debug(kTarget, "RtMidi: {}", text);
  }
  CaughtLibraryText(const CaughtLibraryText&) = delete;
  CaughtLibraryText& operator=(const CaughtLibraryText&) = delete;

 private:
  std::ostringstream caught_;
  std::streambuf* saved_;
};

// Whether the sequencer could be reached is said once, and again only when that changes: every
// page request and rescan builds a backend, and the same warning each time would bury the log.
void note_availability(const std::string& failure) {
  static std::mutex mutex;
  static std::optional<std::string> said;  // "" after "available"
  std::lock_guard lock(mutex);
  if (said && *said == failure) return;
  if (!failure.empty()) core::log::warn(kTarget, "MIDI unavailable (no ALSA sequencer): {}", failure);
  else if (said) core::log::info(kTarget, "MIDI available again (ALSA sequencer)");
  said = failure;
}

template <class Port>
std::vector<std::string> raw_names(Port& port) {
  std::vector<std::string> out;
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    std::string name = port.getPortName(i);
    out.push_back(std::move(name));  // an unreadable name comes back empty and keeps its slot
  }
  return out;
}

// The index of the port with this stable name, or -1.
int find_port(const std::vector<std::string>& raw, std::string_view name) {
  auto stable = stable_port_names(raw);
  for (std::size_t i = 0; i < stable.size(); ++i)
    if (!raw[i].empty() && stable[i] == name) return static_cast<int>(i);
  return -1;
}

std::vector<std::string> readable_stable(const std::vector<std::string>& raw) {
  auto stable = stable_port_names(raw);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!raw[i].empty()) out.push_back(stable[i]);
  return out;
}

class RtInput final : public InputConnection {
 public:
  RtInput(std::unique_ptr<RtMidiIn> in, std::string name, InputCallback cb)
      : in_(std::move(in)), name_(std::move(name)), callback_(std::move(cb)) {}
  ~RtInput() override {
    try {
      // Closing stops the input thread first, so no callback runs once this returns.
      in_->closePort();
      in_->cancelCallback();
    } catch (const RtMidiError&) {
    }
  }
  const std::string& name() const override { return name_; }

  static void trampoline(double delta_seconds, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<RtInput*>(user);
    if (!message || message->empty()) return;
    // RtMidi gives the time since the previous message (0 for the first one), so the first
    // message is placed by the clock and the later ones by RtMidi's deltas.
    if (self->first_) {
      self->first_ = false;
      self->elapsed_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->opened_).count();
    } else if (delta_seconds > 0) {
      self->elapsed_s_ += delta_seconds;
    }
    self->callback_(static_cast<std::uint64_t>(self->elapsed_s_ * 1e6), *message);
  }

  std::unique_ptr<RtMidiIn> in_;

 private:
  std::string name_;
  InputCallback callback_;
  double elapsed_s_ = 0.0;
  bool first_ = true;

 public:
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

class RtOutput final : public OutputConnection {
 public:
  RtOutput(std::unique_ptr<RtMidiOut> out, std::string name) : out_(std::move(out)), name_(std::move(name)) {}
  ~RtOutput() override {
    for (auto& m : sent_.reset_messages()) {
      try {
        out_->sendMessage(m.data(), m.size());
      } catch (const RtMidiError&) {
      }
    }
    try {
      out_->closePort();
    } catch (const RtMidiError&) {
    }
  }
  const std::string& name() const override { return name_; }
  core::Result<void> send(std::span<const std::uint8_t> bytes) override {
    if (auto ok = check_outgoing(bytes); !ok) return ok;
    try {
      out_->sendMessage(bytes.data(), bytes.size());
    } catch (const RtMidiError& e) {
      return core::err(e.getMessage());
    }
    sent_.note(bytes);
    return {};
  }

 private:
  std::unique_ptr<RtMidiOut> out_;
  std::string name_;
  SentNotes sent_;
};

class RtBackend final : public MidiBackend {
 public:
  RtBackend() {
    CaughtLibraryText caught;
    try {
      lister_in_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "velmora");
      lister_in_->setErrorCallback(quiet_errors, nullptr);
      lister_out_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "velmora");
      lister_out_->setErrorCallback(quiet_errors, nullptr);
      note_availability("");
    } catch (const RtMidiError& e) {
      note_availability(e.getMessage());
      lister_in_.reset();
      lister_out_.reset();
    }
  }

  std::vector<std::string> input_port_names() override {
    std::lock_guard lock(mutex_);
    return lister_in_ ? readable_stable(raw_names(*lister_in_)) : std::vector<std::string>{};
  }
  std::vector<std::string> output_port_names() override {
    std::lock_guard lock(mutex_);
    return lister_out_ ? readable_stable(raw_names(*lister_out_)) : std::vector<std::string>{};
  }

  core::Result<std::unique_ptr<InputConnection>> open_input(std::string_view name, InputCallback callback) override {
    std::lock_guard lock(mutex_);
    if (!lister_in_) return core::err("no MIDI system");
    try {
      std::unique_ptr<RtMidiIn> in;
      {
        CaughtLibraryText caught;
        in = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, "velmora", 1024);
      }
      in->setErrorCallback(quiet_errors, nullptr);
      const int index = find_port(raw_names(*in), name);
      if (index < 0) return core::err("invalid port");
      // Large SysEx messages arrive whole; timing and active sensing are ignored.
      in->ignoreTypes(false, true, true);
      in->setBufferSize(16384, 4);
      auto conn = std::make_unique<RtInput>(nullptr, std::string(name), std::move(callback));
      in->setCallback(&RtInput::trampoline, conn.get());
      conn->opened_ = std::chrono::steady_clock::now();
      in->openPort(static_cast<unsigned>(index), "velmora in");
      conn->in_ = std::move(in);
      return std::unique_ptr<InputConnection>(std::move(conn));
    } catch (const RtMidiError& e) {
      return core::err(e.getMessage());
    }
  }

  core::Result<std::unique_ptr<OutputConnection>> open_output(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (!lister_out_) return core::err("no MIDI system");
    try {
      std::unique_ptr<RtMidiOut> out;
      {
        CaughtLibraryText caught;
        out = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, "velmora");
      }
      out->setErrorCallback(quiet_errors, nullptr);
      const int index = find_port(raw_names(*out), name);
      if (index < 0) return core::err("invalid port");
      out->openPort(static_cast<unsigned>(index), "velmora out");
      return std::unique_ptr<OutputConnection>(std::make_unique<RtOutput>(std::move(out), std::string(name)));
    } catch (const RtMidiError& e) {
      return core::err(e.getMessage());
    }
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<RtMidiIn> lister_in_;
  std::unique_ptr<RtMidiOut> lister_out_;
};

}  // namespace

std::unique_ptr<MidiBackend> make_rtmidi_backend() { return std::make_unique<RtBackend>(); }

}  // namespace velmora::platform::midi_ports
