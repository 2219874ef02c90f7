#pragma once
// MIDI input: the connections to every eligible input port, the per-connection context, the
// event sink that turns messages into `midi-input` events and per-channel expression, and the
// BLOCKS frame handling of system-exclusive messages.
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/event_sink.hpp"
#include "midi/shared.hpp"
#include "note_expression/expression.hpp"
#include "platform/midi_ports/midi_ports.hpp"

namespace velmora::midi {

/// What one input connection knows; owned by the connection, touched only by its callbacks.
struct MidiInputContext {
  std::string name;
  std::optional<std::size_t> slot;
  bool blocks_input = false;
  bool lumi_port = false;
  bool lightpad_port = false;
  bool expressive_sent = false;
  std::shared_ptr<core::EventSink> events;
  std::shared_ptr<Debounce> lumi_mode_debounce;
  MidiShared* shared = nullptr;
  note_expression::MidiExpressionTable* expression = nullptr;

  // BLOCKS bookkeeping.
  std::bitset<64> seen_indices;
  bool foreign_sysex_logged = false;
  std::array<std::uint32_t, 64> ack_counts{};
  std::optional<std::uint8_t> lightpad;
  std::optional<std::uint8_t> lumi;
  struct ClusterReport {
    std::optional<std::uint8_t> lightpad, lumi;
    bool operator==(const ClusterReport&) const = default;
  };
  std::optional<ClusterReport> last_cluster;
};

/// Handles one complete message of a connection (the input callback).
void midi_event_sink(std::uint64_t timestamp_us, std::span<const std::uint8_t> message, MidiInputContext& context);
/// The BLOCKS part: a message that begins 0xF0.
void handle_blocks_sysex(std::span<const std::uint8_t> message, MidiInputContext& context);

struct InputConnections {
  std::vector<std::unique_ptr<platform::midi_ports::InputConnection>> connections;
  std::vector<std::string> eligible;
};

struct InputOptions {
  bool cluster_disabled = blocks_cluster_disabled();
};

/// Opens every eligible input port (see `list_midi_input_ports`).
InputConnections connect_midi_inputs(platform::midi_ports::MidiBackend& backend, std::shared_ptr<core::EventSink> events,
                                     std::shared_ptr<Debounce> lumi_mode_debounce, MidiShared& shared,
                                     note_expression::MidiExpressionTable& expression, InputOptions options = {});

/// Input ports that are not virtual (or are the selected virtual input) and not Launchpad DAW
/// inputs, in listing order.
std::vector<std::string> list_midi_input_ports(platform::midi_ports::MidiBackend& backend, const MidiShared& shared);
/// Virtual input ports that are not Launchpad DAW inputs.
std::vector<std::string> list_virtual_input_ports(platform::midi_ports::MidiBackend& backend);

}  // namespace velmora::midi
