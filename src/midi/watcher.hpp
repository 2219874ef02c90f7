#pragma once
// The MIDI input watcher: owns every input connection, polls the input port list every 2 s,
// reconnects on a change or a rescan request (putting the swap off for up to 15 s while voices
// sound), asks the output thread to refresh and tells the page with `midi-ports-changed`.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/event_sink.hpp"
#include "core/once.hpp"
#include "core/thread.hpp"
#include "midi/input.hpp"
#include "midi/output.hpp"

namespace velmora::midi {

inline constexpr std::size_t kRescanCapacity = 4;
inline constexpr std::chrono::seconds kWatchPoll{2};
inline constexpr std::chrono::seconds kDeferCap{15};

struct MidiPortLists {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  bool operator==(const MidiPortLists&) const = default;
};
/// {"inputs":[...],"outputs":[...]} in this key order, compact.
std::string port_lists_json(const MidiPortLists& lists);
/// Emits `midi-ports-changed`.
core::Result<void> emit_midi_ports_changed(core::EventSink& events, const MidiPortLists& lists);

struct RescanRequest {};
using RescanSender = core::Sender<RescanRequest>;

/// The write-once cell with the rescan channel's sending side.
core::OnceSlot<RescanSender>& rescan_requests();
/// Posts a wake-up (dropped before the watcher runs or when four are already queued).
void request_midi_rescan(core::OnceSlot<RescanSender>& cell = rescan_requests());

/// The watcher's state and one poll pass, without the thread (tests drive it directly).
class MidiInputWatcher {
 public:
  struct Context {
    std::shared_ptr<platform::midi_ports::MidiBackend> backend;
    std::shared_ptr<core::EventSink> events;
    MidiOutSender output;
    MidiShared* shared = nullptr;
    note_expression::MidiExpressionTable* expression = nullptr;
    /// Voice slots in use at the last audio block (written by the audio callback).
    const std::atomic<std::uint64_t>* ringing_voices = nullptr;
    InputOptions input_options{};
  };
  explicit MidiInputWatcher(Context context);

  /// Opens the inputs; no event.
  void start();
  /// One pass after the wait: `requested` when a rescan request arrived.
  void poll(bool requested);

  const std::vector<std::string>& eligible() const { return connections_.eligible; }
  std::size_t open_connections() const { return connections_.connections.size(); }
  bool deferred() const { return deferred_since_.has_value(); }

 private:
  void reconnect(bool requested);
  Context ctx_;
  std::shared_ptr<Debounce> lumi_mode_debounce_ = std::make_shared<Debounce>();
  InputConnections connections_;
  MidiPortLists known_;
  std::optional<core::Instant> deferred_since_;
  bool emitted_while_deferred_ = false;
  bool rescan_pending_ = false;
};

/// `set_midi_input_port`: keeps the name when it is a virtual port (else none) and asks for a
/// rescan when that changed the selection.
void set_midi_input_port(MidiShared& shared, const std::optional<std::string>& port,
                         core::OnceSlot<RescanSender>& cell = rescan_requests());
/// `midi_list_ports`: the eligible inputs and the outputs.
MidiPortLists midi_list_ports(platform::midi_ports::MidiBackend& backend, const MidiShared& shared);

/// The set-up step: creates the rescan channel, publishes its sender and starts the watcher.
core::Result<core::Thread> start_midi_input_watcher(MidiInputWatcher::Context context,
                                                    core::OnceSlot<RescanSender>& cell = rescan_requests());

/// Runs the watcher on the thread "midi-in-watch" for the rest of the program, waiting up to 2 s
/// for each rescan request.
core::Result<core::Thread> spawn_midi_input_watcher(MidiInputWatcher::Context context, core::Receiver<RescanRequest> requests);

}  // namespace velmora::midi
