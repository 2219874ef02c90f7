/*
 * Keeps the open MIDI inputs in step with the ports that exist. The thread calls start once to
 * open the inputs and record the first port lists, then calls poll after each request or timeout;
 * poll returns early, defers the swap or calls reconnect. Requests arrive through a bounded
 * channel whose sender sits in a write-once cell. The watcher's own fields have no lock, because
 * the spawned thread is their sole user.
 */
#include "midi/watcher.hpp"

#include <thread>

#include "core/log.hpp"

namespace velmora::midi {

std::string port_lists_json(const MidiPortLists& lists) {
  // ordered_json keeps insertion order, so the assignments below fix the key order of the text.
  nlohmann::ordered_json j;
  j["inputs"] = lists.inputs;
  j["outputs"] = lists.outputs;
  return j.dump();
}

core::Result<void> emit_midi_ports_changed(core::EventSink& events, const MidiPortLists& lists) {
  return events.emit("midi-ports-changed", nlohmann::json::parse(port_lists_json(lists)));
}

core::OnceSlot<RescanSender>& rescan_requests() {
  static core::OnceSlot<RescanSender> cell;
  return cell;
}

void request_midi_rescan(core::OnceSlot<RescanSender>& cell) {
  // try_send does not wait, and a request dropped on a full queue costs nothing, since those
  // already queued lead to the same rescan.
  if (auto* sender = cell.get()) (void)sender->try_send(RescanRequest{});
}

void set_midi_input_port(MidiShared& shared, const std::optional<std::string>& port, core::OnceSlot<RescanSender>& cell) {
  std::optional<std::string> value;
  if (port && is_virtual_port_name(*port)) value = *port;
  if (shared.set_selected_virtual_input(std::move(value))) request_midi_rescan(cell);
}

MidiPortLists midi_list_ports(platform::midi_ports::MidiBackend& backend, const MidiShared& shared) {
  return {list_midi_input_ports(backend, shared), list_midi_output_ports(backend)};
}

core::Result<core::Thread> start_midi_input_watcher(MidiInputWatcher::Context context, core::OnceSlot<RescanSender>& cell) {
  auto [tx, rx] = core::bounded<RescanRequest>(kRescanCapacity);
  // The sender is published before the thread starts, so a request made in between waits in the
  // queue.
  cell.set(std::move(tx));
  return spawn_midi_input_watcher(std::move(context), std::move(rx));
}

MidiInputWatcher::MidiInputWatcher(Context context) : ctx_(std::move(context)) {}

void MidiInputWatcher::start() {
  connections_ = connect_midi_inputs(*ctx_.backend, ctx_.events, lumi_mode_debounce_, *ctx_.shared, *ctx_.expression,
                                     ctx_.input_options);
  known_ = {connections_.eligible, list_midi_output_ports(*ctx_.backend)};
}

void MidiInputWatcher::poll(bool requested) {
  if (requested) rescan_pending_ = true;
  const auto current = list_midi_input_ports(*ctx_.backend, *ctx_.shared);
  // A pending deferral must get past this test even when the ports look unchanged, or the
  // postponed reconnect would not run.
  if (current == connections_.eligible && !requested && !deferred_since_) return;

  const std::uint64_t ringing = ctx_.ringing_voices ? ctx_.ringing_voices->load(std::memory_order_relaxed) : 0;
  const auto now = core::mono_now();
  if (ringing > 0) {
    // The start time is set once per deferral, so later polls measure the cap from the first one:
    // 14 s still waits, 15 s swaps.
    if (!deferred_since_) {
      deferred_since_ = now;
      core::log::info(kTarget,
                      "[MIDI-IN] reconnect deferred — {} voice(s) ringing; will swap connections once idle ({}s cap)",
                      ringing, kDeferCap.count());
    } else if (now - *deferred_since_ >= kDeferCap) {
      core::log::info(kTarget, "[MIDI-IN] executing deferred reconnect ({})", "cap reached — engine still busy");
      reconnect(requested);
      return;
    }
    MidiPortLists world{current, list_midi_output_ports(*ctx_.backend)};
    if (world == known_) return;
    // Updating known_ here makes the next deferred poll return early instead of emitting the same
    // lists again.
    known_ = world;
    core::log::info(kTarget, "[MIDI-IN] port set changed while deferred — emitting now ({} eligible ports)",
                    current.size());
    if (ctx_.events) (void)emit_midi_ports_changed(*ctx_.events, known_);
    emitted_while_deferred_ = true;
    return;
  }
  if (deferred_since_) core::log::info(kTarget, "[MIDI-IN] executing deferred reconnect ({})", "engine idle");
  reconnect(requested);
}

void MidiInputWatcher::reconnect(bool requested) {
  const std::size_t current_count = list_midi_input_ports(*ctx_.backend, *ctx_.shared).size();
  // Clearing first matters, as the assignment alone would open the new connections while the old
  // ones were still open.
  connections_.connections.clear();  // each close stops its callbacks before it returns
  connections_ = connect_midi_inputs(*ctx_.backend, ctx_.events, lumi_mode_debounce_, *ctx_.shared, *ctx_.expression,
                                     ctx_.input_options);
  MidiPortLists world{connections_.eligible, list_midi_output_ports(*ctx_.backend)};
  const char* why = requested || rescan_pending_ ? "rescan requested" : "port set changed";
  // After an event during the deferral known_ already equals world, so the flag is what still gets
  // the refresh sent.
  if (world == known_ && !emitted_while_deferred_) {
    core::log::debug(kTarget, "[MIDI-IN] rescan requested — listeners reconnected, port world unchanged ({} eligible ports)",
                     current_count);
  } else {
    core::log::info(kTarget, "[MIDI-IN] {} — reconnecting ({} eligible ports)", why, current_count);
    (void)ctx_.output.try_send(cmd::Refresh{});
    if (world != known_) {
      known_ = world;
      if (ctx_.events) (void)emit_midi_ports_changed(*ctx_.events, known_);
    }
  }
  deferred_since_.reset();
  emitted_while_deferred_ = false;
  rescan_pending_ = false;
}

core::Result<core::Thread> spawn_midi_input_watcher(MidiInputWatcher::Context context,
                                                    core::Receiver<RescanRequest> requests) {
  auto watcher = std::make_shared<MidiInputWatcher>(std::move(context));
  auto receiver = std::make_shared<core::Receiver<RescanRequest>>(std::move(requests));
  return core::spawn_thread({.name = "midi-in-watch"}, [watcher, receiver] {
    watcher->start();
    for (;;) {
      auto got = receiver->recv_timeout(kWatchPoll);
      if (!got && got.error() == core::RecvError::Disconnected) {
        // No one can ask for a rescan any more; keep polling the port list.
        std::this_thread::sleep_for(kWatchPoll);
      }
      // A timeout gives false, so the port list is compared even when nobody asks.
      watcher->poll(got.has_value());
    }
  });
}

}  // namespace velmora::midi
