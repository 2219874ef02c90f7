#pragma once
// MIDI ports: listing with stable names, input connections with a callback, output connections
// that silence what they sent when closed. One backend over RtMidi (ALSA sequencer) and a
// scriptable fake that every test uses.
//
// Stable names: the ALSA client:port numbers RtMidi appends ("LUMI Keys:LUMI Keys MIDI 1 24:0")
// are stripped, and a name that occurs more than once is numbered in listing order ("X", "X 2",
// "X 3", ...), so a device that is plugged in again keeps the name a selection refers to.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velmora::platform::midi_ports {

/// Called once per complete message (a whole SysEx message included) with the time since the
/// connection opened, in microseconds. Runs on the backend's input thread (the caller's thread for
/// the fake); messages of one connection never overlap.
using InputCallback = std::function<void(std::uint64_t timestamp_us, std::span<const std::uint8_t> message)>;

/// An open input port. Destroying it stops the callbacks before it returns.
class InputConnection {
 public:
  virtual ~InputConnection() = default;
  virtual const std::string& name() const = 0;
};

/// An open output port. Destroying it resets the port: a Note Off for every note this connection
/// turned on and did not turn off, then All Notes Off (controller 123) on all 16 channels.
class OutputConnection {
 public:
  virtual ~OutputConnection() = default;
  virtual const std::string& name() const = 0;
  /// Sends one message: a SysEx (starting 0xF0) of any length, or a short message of 1..3 bytes.
  /// Errors: "message to be sent must not be empty", "non-sysex message must not be longer than
  /// 3 bytes", or the backend's text.
  virtual core::Result<void> send(std::span<const std::uint8_t> bytes) = 0;
};

class MidiBackend {
 public:
  virtual ~MidiBackend() = default;
  /// Stable names of the input ports, in system order.
  virtual std::vector<std::string> input_port_names() = 0;
  /// Stable names of the output ports, in system order.
  virtual std::vector<std::string> output_port_names() = 0;
  /// Opens the input port with this stable name. Error: "invalid port" when no port has it, or
  /// the backend's text.
  virtual core::Result<std::unique_ptr<InputConnection>> open_input(std::string_view name, InputCallback callback) = 0;
  virtual core::Result<std::unique_ptr<OutputConnection>> open_output(std::string_view name) = 0;
};

/// Raw backend names made stable (see above).
std::vector<std::string> stable_port_names(const std::vector<std::string>& raw);
/// One raw name without its trailing " client:port" numbers.
std::string strip_alsa_numbers(std::string_view raw);

/// Checks a message before it is sent (the texts of OutputConnection::send).
core::Result<void> check_outgoing(std::span<const std::uint8_t> bytes);

/// Remembers which notes an output turned on, to silence them at close.
class SentNotes {
 public:
  void note(std::span<const std::uint8_t> bytes);
  /// The Note Offs for the notes still on, then All Notes Off on every channel.
  std::vector<std::vector<std::uint8_t>> reset_messages() const;

 private:
  std::set<std::pair<std::uint8_t, std::uint8_t>> on_;  ///< (channel, note)
};

/// The RtMidi backend over the ALSA sequencer. Without a sequencer it lists no ports (and says so
/// once in the log).
std::unique_ptr<MidiBackend> make_rtmidi_backend();

/// A scriptable backend for tests: ports come and go by hand, inputs deliver what the test sends,
/// outputs record what was written. Thread-safe.
class FakeMidiBackend final : public MidiBackend {
 public:
  struct Written {
    std::string port;
    std::vector<std::uint8_t> bytes;
  };

  /// Raw port names as a system would list them (stable names are derived as for the real one).
  void set_inputs(std::vector<std::string> raw_names);
  void set_outputs(std::vector<std::string> raw_names);
  /// Opening this stable name fails with `error`; an empty error clears it.
  void fail_open(std::string name, std::string error);
  /// Sending to this stable name fails with `error`; an empty error clears it.
  void fail_send(std::string name, std::string error);
  /// Delivers a message to every open connection of this input port (on the caller's thread).
  /// Returns the number of connections it reached.
  std::size_t deliver(std::string_view name, std::uint64_t timestamp_us, std::vector<std::uint8_t> message);
  /// Everything written to outputs (reset messages at close included), in order.
  std::vector<Written> written() const;
  std::vector<Written> written_to(std::string_view port) const;
  void clear_written();
  std::size_t open_inputs() const;
  std::size_t open_outputs() const;
  std::size_t input_opens() const { return input_opens_.load(); }

  std::vector<std::string> input_port_names() override;
  std::vector<std::string> output_port_names() override;
  core::Result<std::unique_ptr<InputConnection>> open_input(std::string_view name, InputCallback callback) override;
  core::Result<std::unique_ptr<OutputConnection>> open_output(std::string_view name) override;

 private:
  friend class FakeInput;
  friend class FakeOutput;
  struct Shared;
  std::shared_ptr<Shared> shared_ = make_shared();
  std::atomic<std::size_t> input_opens_{0};
  static std::shared_ptr<Shared> make_shared();
};

}  // namespace velmora::platform::midi_ports
