#pragma once
// The MIDI output thread and its command queue. The thread is the only owner of output
// connections; everyone else posts `MidiOutCommand`s with a non-blocking try-send, and the three
// queries wait for their one-slot reply at most `kReplyDeadline`.
//
// `MidiOutput` is the thread's state and command handling without the thread, so tests drive it
// directly with a fake backend and a manual clock; `spawn_midi_output` runs it on a thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/thread.hpp"
#include "midi/shared.hpp"
#include "platform/midi_ports/midi_ports.hpp"

namespace velmora::midi {

inline constexpr std::size_t kMidiOutQueueCapacity = 4096;
/// How long a query waits for the output thread's answer.
inline constexpr std::chrono::milliseconds kReplyDeadline{2000};
inline constexpr std::string_view kBlocksLabel = "r6 (2026-09-02, r17 DNA pacing)";

using Bytes = std::vector<std::uint8_t>;

namespace cmd {
struct NoteOn { std::uint8_t channel, note, velocity; };
struct NoteOff { std::uint8_t channel, note; };
struct AllNotesOff { std::uint8_t channel; };
struct LaunchpadSysex { Bytes data; };
struct IsLaunchpadConnected { core::Sender<bool> reply; };
struct LumiSysex { Bytes data; };
struct IsLumiConnected { core::Sender<bool> reply; };
struct LightpadSysex { Bytes data; };
struct Send { std::string port; Bytes data; core::Sender<core::Result<void>> reply; };
struct Refresh {};
struct PortCount { core::Sender<std::size_t> reply; };
struct SetOutputPort { std::optional<std::string> port; };
struct SetLedPort { std::optional<std::string> port; };
}  // namespace cmd

/// The 13 commands, in this order.
using MidiOutCommand = std::variant<cmd::NoteOn, cmd::NoteOff, cmd::AllNotesOff, cmd::LaunchpadSysex,
                                    cmd::IsLaunchpadConnected, cmd::LumiSysex, cmd::IsLumiConnected,
                                    cmd::LightpadSysex, cmd::Send, cmd::Refresh, cmd::PortCount,
                                    cmd::SetOutputPort, cmd::SetLedPort>;
using MidiOutSender = core::Sender<MidiOutCommand>;
using MidiOutReceiver = core::Receiver<MidiOutCommand>;

std::pair<MidiOutSender, MidiOutReceiver> make_midi_out_queue();

/// The output port names of the last (re)connect, in system order, failed ports included.
struct SharedPortNames {
  mutable std::shared_mutex mutex;
  std::vector<std::string> names;
  std::vector<std::string> copy() const;
  void replace(std::vector<std::string> next);
};

// ---- queries (any thread; each waits at most kReplyDeadline) ----
/// `PortCount`; 0 when the command cannot be queued or no answer comes.
std::size_t midi_output_port_count(MidiOutSender& sender);
/// `IsLaunchpadConnected` / `IsLumiConnected`; false when no answer comes.
bool midi_is_launchpad_connected(MidiOutSender& sender);
bool midi_is_lumi_connected(MidiOutSender& sender);
/// The `midi_send` command: clears the channel bits of a channel status byte, then `Send`.
/// Errors: the thread's text, "MIDI thread queue full", "MIDI thread did not respond".
core::Result<void> midi_send(MidiOutSender& sender, std::string port, Bytes data);
/// `lumi_send_sysex` / `lightpad_send_sysex`: try-send, with the warn line on a full queue.
void midi_lumi_send_sysex(MidiOutSender& sender, Bytes data);
void midi_lightpad_send_sysex(MidiOutSender& sender, Bytes data);

/// The system's output port names (stable names, listing order).
std::vector<std::string> list_midi_output_ports(platform::midi_ports::MidiBackend& backend);

/// The DNA pacing of BLOCKS packets: a 200-byte bucket refilled at 6667 bytes per second and a
/// 300 ms pause before a short packet that follows a program chunk (longer than 63 bytes).
struct BlocksPacer {
  std::deque<Bytes> queue;
  bool burst_active = false;
  std::size_t burst_packets = 0;
  std::size_t burst_chunks = 0;
  std::optional<core::Instant> last_send;
  std::uint64_t credit = 0;
  bool last_was_long = false;
};

/// When the queue head may go; none with an empty queue.
std::optional<core::Instant> next_paced_send_time(const BlocksPacer& pacer, core::Instant now);

class MidiOutput {
 public:
  struct Options {
    bool cluster_disabled = blocks_cluster_disabled();
  };
  MidiOutput(std::shared_ptr<platform::midi_ports::MidiBackend> backend, std::shared_ptr<SharedPortNames> names,
             MidiShared& shared, Options options);
  MidiOutput(std::shared_ptr<platform::midi_ports::MidiBackend> backend, std::shared_ptr<SharedPortNames> names,
             MidiShared& shared)
      : MidiOutput(std::move(backend), std::move(names), shared, Options{}) {}
  ~MidiOutput();

  /// Start-up: connect every port and publish the names.
  void start();
  void handle(MidiOutCommand command);
  /// Paced BLOCKS packets that are due go out (after every command and every receive timeout).
  void write_dna_paced_burst();
  /// The receive deadline: the paced queue's next send time, else an hour from now.
  core::Instant receive_deadline() const;
  /// Closes every connection (the end of the thread).
  void close_all();

  const BlocksPacer& pacer() const { return pacer_; }
  bool has_blocks_connection() const { return blocks_ != nullptr; }

 private:
  using Conn = std::unique_ptr<platform::midi_ports::OutputConnection>;
  struct Named {
    std::string name;
    Conn conn;
  };
  void connect_midi_outputs();
  void blocks_index_sweep();
  std::vector<platform::midi_ports::OutputConnection*> note_targets();
  void send_to_notes(const Bytes& bytes);
  void send_blocks_packet(platform::midi_ports::OutputConnection& conn, const Bytes& data);
  void lumi_sysex(Bytes data);
  void lightpad_sysex(Bytes data);
  core::Result<void> send_named(const std::string& port, const Bytes& data);

  std::shared_ptr<platform::midi_ports::MidiBackend> backend_;
  std::shared_ptr<SharedPortNames> names_;
  MidiShared& shared_;
  Options options_;

  std::vector<std::string> port_names_;
  std::vector<Named> audio_, led_, on_demand_;
  Conn lumi_, lightpad_, blocks_;
  std::string lumi_name_, lightpad_name_, blocks_name_;
  std::optional<std::string> selected_output_, selected_led_;
  BlocksPacer pacer_;
  std::optional<core::Instant> last_send_failure_;
  std::optional<std::pair<bool, std::uint8_t>> last_lumi_addressing_;
};

/// Runs a MidiOutput on the thread "midi-out" until every sender is gone.
core::Result<core::Thread> spawn_midi_output(std::unique_ptr<MidiOutput> output, MidiOutReceiver receiver);

}  // namespace velmora::midi
