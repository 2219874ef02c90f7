// The devices module's MIDI commands and the free-chord play commands: argument decoding here,
// bodies in the MIDI and free-chord modules.
#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "core/log.hpp"
#include "free_chords/midi_out.hpp"
#include "free_chords/press.hpp"
#include "free_chords/table.hpp"
#include "free_chords/voices.hpp"
#include "midi/output.hpp"
#include "midi/input.hpp"
#include "midi/shared.hpp"
#include "midi/watcher.hpp"

namespace velmora::commands {
namespace {

using platform::shell::InvokeMessage;
using Bytes = std::vector<std::uint8_t>;

// Decodes one argument into out. On failure it has already answered the invoke with the decoding
// error, so the caller must return without answering again. Chained with ||, calls stop at the
// first bad argument, which keeps it to one rejection per command.
template <class T>
bool take(InvokeMessage& m, std::string_view key, T& out) {
  auto v = arg<T>(m, key);
  if (!v) {
    m.responder.reject(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

// The MIDI output queue of the AppState, or none (the commands then answer their defaults).
core::Result<midi::MidiOutSender*> midi_out(const InvokeMessage& m, const CommandContext& ctx) {
  // There are two kinds of absence here: an error means no AppState is managed, while a null
  // pointer in a good result means the state exists but has no output queue. The pointer is
  // borrowed; the AppState keeps the queue.
  auto state = managed<AppState>(m, ctx);
  if (!state) return tl::unexpected(state.error());
  return (*state)->midi_out ? &*(*state)->midi_out : nullptr;
}

// Declares sender_ and sender in the calling scope and may return from the calling function, so it
// has to stand as a statement of its own in a function returning void, once per scope. Afterwards
// sender can still be null, and each command decides what that means.
#define NEED_MIDI(m, ctx)                                   \
  auto sender_ = midi_out(m, ctx);                          \
  if (!sender_) return (m).responder.reject(sender_.error()); \
  midi::MidiOutSender* sender = *sender_

// Sends without reporting: with no queue, or when try_send does not take the command, the command
// is dropped and the page still gets its normal answer.
void queue(midi::MidiOutSender* sender, midi::MidiOutCommand command) {
  if (sender) (void)sender->try_send(std::move(command));
}

// Unlike the commands that go through queue(), this one tells the page when the message could not
// be handed over.
void midi_send(InvokeMessage& m, const CommandContext& ctx) {
  NEED_MIDI(m, ctx);
  std::string port;
  Bytes data;
  if (!take(m, "port", port) || !take(m, "data", data)) return;
  // Tested after the arguments, so a malformed call gets its decoding error even when there is no
  // queue. A missing queue is answered with the text for a full one.
  if (!sender) return m.responder.reject("MIDI thread queue full");
  auto r = midi::midi_send(*sender, std::move(port), std::move(data));
  if (!r) return m.responder.reject(r.error());
  m.responder.resolve_json("null");
}

// Shared body of note on and note off. A call with channel 5, note 60 and velocity 100 queues
// NoteOn{0, 60, 100}, where 0 is the zero-based number of MIDI channel 1.
void note_command(InvokeMessage& m, const CommandContext& ctx, bool on) {
  NEED_MIDI(m, ctx);
  std::uint8_t channel = 0, note = 0, velocity = 0;
  if (!take(m, "channel", channel) || !take(m, "note", note)) return;
  // Velocity is asked for only on note on; a note off without it is accepted.
  if (on && !take(m, "velocity", velocity)) return;
  // Always MIDI channel 1; the argument is checked but not used.
  if (on) queue(sender, midi::cmd::NoteOn{0, note, velocity});
  else queue(sender, midi::cmd::NoteOff{0, note});
  m.responder.resolve_json("null");
}

}  // namespace

void install_midi_commands(CommandTable& table) {
  table.set("midi_send", midi_send);
  table.set("midi_note_on", [](InvokeMessage& m, const CommandContext& ctx) { note_command(m, ctx, true); });
  table.set("midi_note_off", [](InvokeMessage& m, const CommandContext& ctx) { note_command(m, ctx, false); });
  table.set("midi_all_notes_off", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    std::uint8_t channel = 0;
    // The channel must be present and decodable although the queued command always carries channel
    // 0, as with the note commands.
    if (!take(m, "channel", channel)) return;
    queue(sender, midi::cmd::AllNotesOff{0});
    m.responder.resolve_json("null");
  });
  table.set("lumi_send_sysex", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    Bytes data;
    if (!take(m, "data", data)) return;
    // The message goes through the MIDI module's own function instead of a command built here.
    // Without a queue nothing is sent and the answer is still null.
    if (sender) midi::midi_lumi_send_sysex(*sender, std::move(data));
    m.responder.resolve_json("null");
  });
  table.set("lightpad_send_sysex", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    Bytes data;
    if (!take(m, "data", data)) return;
    if (sender) midi::midi_lightpad_send_sysex(*sender, std::move(data));
    m.responder.resolve_json("null");
  });
  table.set("launchpad_send_sysex", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    Bytes data;
    if (!take(m, "data", data)) return;
    // The bytes are moved unchanged into the command, including any F0 and F7 the page put around
    // them.
    queue(sender, midi::cmd::LaunchpadSysex{std::move(data)});
    m.responder.resolve_json("null");
  });
  // The two presence questions and the refresh wait for the MIDI thread for a bounded time and
  // answer their defaults (false, 0) when it does not respond.
  table.set("is_lumi_connected", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    // The null test comes first, so without a queue the answer is false at once, with no wait for
    // the MIDI thread.
    m.responder.resolve_json(sender && midi::midi_is_lumi_connected(*sender) ? "true" : "false");
  });
  table.set("is_launchpad_connected", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    m.responder.resolve_json(sender && midi::midi_is_launchpad_connected(*sender) ? "true" : "false");
  });
  table.set("refresh_midi_ports", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    if (!sender) return m.responder.resolve_json("0");
    // Queued ahead of the port count question on the same sender. In the other order the count
    // could describe the ports as they were before the refresh.
    queue(sender, midi::cmd::Refresh{});
    m.responder.resolve_json(std::to_string(midi::midi_output_port_count(*sender)));
  });
  table.set("set_led_output_port", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    // Absent or null gives an empty optional, which is passed on as "no port"; a value of another
    // type is rejected. The two commands that follow the same pattern below treat their port
    // alike.
    auto port = opt_arg<std::string>(m, "port");
    if (!port) return m.responder.reject(port.error());
    queue(sender, midi::cmd::SetLedPort{*port});
    m.responder.resolve_json("null");
  });
  table.set("set_midi_output_port", [](InvokeMessage& m, const CommandContext& ctx) {
    NEED_MIDI(m, ctx);
    auto port = opt_arg<std::string>(m, "port");
    if (!port) return m.responder.reject(port.error());
    {
      // Held free-chord notes are ended before the port change is queued. A note off sent after
      // the change would go to the new port and leave the note sounding on the old one. A rejected
      // port argument returns earlier and leaves the held notes alone.
      auto out = free_chords::free_midi_out();
      // all_held_notes_off runs under the output's mutex. The inner block releases it before the
      // port command is queued.
      std::lock_guard lock(out->mutex);
      free_chords::all_held_notes_off(*out);
    }
    queue(sender, midi::cmd::SetOutputPort{*port});
    m.responder.resolve_json("null");
  });
  table.set("get_midi_ports", [](InvokeMessage& m, const CommandContext& ctx) {
    auto state = managed<AppState>(m, ctx);
    if (!state) return m.responder.reject(state.error());
    std::vector<std::string> names;
    // Answers from a copy of the name list kept in the AppState, without asking the MIDI thread.
    // With no list the answer is an empty array.
    if ((*state)->midi_port_names) names = (*state)->midi_port_names->copy();
    answer_ordered(m.responder, nlohmann::ordered_json(names));
  });
  table.set("set_midi_input_port", [](InvokeMessage& m, const CommandContext&) {
    auto port = opt_arg<std::string>(m, "port");
    if (!port) return m.responder.reject(port.error());
    // The input selection lives in the MIDI module's shared state, so this command needs neither
    // the AppState nor the output queue.
    midi::set_midi_input_port(midi::midi_shared(), *port);
    m.responder.resolve_json("null");
  });
  table.set("refresh_midi_input", [](InvokeMessage& m, const CommandContext&) {
    midi::request_midi_rescan();
    m.responder.resolve_json("null");
  });
  // Wraps a listing body: finds the backend, runs the body and answers with the JSON it returns.
  // The body must accept a null backend and return an empty listing for it.
  auto with_backend = [](auto body) {
    return [body](InvokeMessage& m, const CommandContext& ctx) {
      auto state = managed<AppState>(m, ctx);
      if (!state) return m.responder.reject(state.error());
      // The AppState's backend is preferred, which is how the tests supply a fake one. Otherwise
      // an RtMidi backend is made for this call; it is not stored in the state, so it goes when
      // the call ends.
      std::shared_ptr<platform::midi_ports::MidiBackend> backend = (*state)->midi_backend;
      if (!backend) backend = platform::midi_ports::make_rtmidi_backend();
      if (!backend) return m.responder.resolve_json(body(nullptr).dump());
      m.responder.resolve_json(body(backend.get()).dump());
    };
  };
  table.set("midi_list_ports", with_backend([](platform::midi_ports::MidiBackend* b) -> nlohmann::json {
              midi::MidiPortLists lists;
              if (b) lists = midi::midi_list_ports(*b, midi::midi_shared());
              // The module delivers the lists as JSON text; parsing it back gives the wrapper the
              // value type it dumps. A null backend leaves lists at its defaults.
              return nlohmann::json::parse(midi::port_lists_json(lists));
            }));
  // The shared state is passed because the selection affects the result: a virtual port chosen
  // with set_midi_input_port is listed besides the real inputs. The stated return type turns the
  // vector into a JSON array.
  table.set("get_midi_input_ports", with_backend([](platform::midi_ports::MidiBackend* b) -> nlohmann::json {
              return b ? midi::list_midi_input_ports(*b, midi::midi_shared()) : std::vector<std::string>{};
            }));
  table.set("get_midi_virtual_input_ports", with_backend([](platform::midi_ports::MidiBackend* b) -> nlohmann::json {
              return b ? midi::list_virtual_input_ports(*b) : std::vector<std::string>{};
            }));
}

void install_free_chord_commands(CommandTable& table) {
  using free_chords::FreeVoiceState;
  // Looks up the FreeVoiceState and rejects the call if there is none. Unlike with_backend it does
  // not answer afterwards, so every path through a body has to resolve or reject.
  auto with_state = [](auto body) {
    return [body](InvokeMessage& m, const CommandContext& ctx) {
      auto state = managed<FreeVoiceState>(m, ctx);
      if (!state) return m.responder.reject(state.error());
      body(m, **state, ctx);
    };
  };
  // Press ids are the page's own; each connection's are paired with ledger ids of their own, so
  // two pages never end each other's presses and a closed connection lets go of exactly its own.
  table.set("free_press", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              free_chords::FreePressArgs args;
              if (!take(m, "id", args.id) || !take(m, "group", args.group) || !take(m, "source", args.source) ||
                  !take(m, "velocities", args.velocities) || !take(m, "chordChange", args.chord_change) ||
                  !take(m, "mono", args.mono) || !take(m, "synth", args.synth))
                return;
              // Optional, unlike the seven arguments above; absent or null leaves the press
              // without a hold time from the page.
              auto hold = opt_arg<free_chords::MinHold>(m, "minHold");
              if (!hold) return m.responder.reject(hold.error());
              args.min_hold = *hold;
              // Runs only after every argument has decoded, so a refused call leaves no pairing
              // behind. If connections 1 and 2 both send id 1, each gets a different ledger id.
              // The evicted press carries its own synth flag, which may differ from this call's.
              const auto started = s.owners.start(m.connection, args.id, args.synth);
              // A page at its limit of presses lets go of its oldest one first, as its finish would.
              if (started.evicted)
                free_chords::free_press_finish(s, {started.evicted->ledger_id}, started.evicted->synth, false);
              // From here on the voice code sees the ledger id. Passing the page's id would mix up
              // the presses of pages that number alike.
              args.id = started.ledger_id;
              free_chords::free_press(s, args);
              m.responder.resolve_json("null");
            }));
  table.set("free_press_end", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              std::uint32_t id = 0;
              bool finish = false, synth = false;
              // The lookup that follows is by connection and id. An id this connection has no
              // press for ends nothing and is still answered with null, so a repeated end is not
              // an error.
              if (!take(m, "id", id) || !take(m, "finish", finish) || !take(m, "synth", synth)) return;
              // A released press that rings on stays paired until the page finishes it.
              if (auto own = s.owners.find(m.connection, id, finish)) free_chords::free_press_end(s, *own, finish, synth);
              m.responder.resolve_json("null");
            }));
  table.set("free_press_finish", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              std::vector<std::uint32_t> ids;
              bool synth = false;
              if (!take(m, "ids", ids) || !take(m, "synth", synth)) return;
              // Optional: absent or null is false.
              auto immediate = opt_arg<bool>(m, "immediate");
              if (!immediate) return m.responder.reject(immediate.error());
              // Page ids are translated to ledger ids, and their pairings are dropped on the way.
              // Unknown ids are skipped: for ids 1 and 2 with 1 already finished, only the ledger
              // id of 2 is passed on.
              std::vector<std::uint32_t> own;
              for (auto id : ids)
                if (auto o = s.owners.find(m.connection, id, true)) own.push_back(*o);
              free_chords::free_press_finish(s, own, synth, immediate->value_or(false));
              m.responder.resolve_json("null");
            }));
  table.set("free_press_finish_all", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              bool synth = false;
              if (!take(m, "synth", synth)) return;
              // A page's "finish all" (its window lost focus, it left touch mode) ends its own
              // presses only; other pages keep playing. Ending everything is free_kill_all's.
              free_chords::free_finish_connection(s, m.connection, synth);
              m.responder.resolve_json("null");
            }));
  table.set("free_kill_all", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              // Ends the presses of all connections, not just the caller's. The pairings are
              // cleared afterwards, since they would otherwise name presses that are gone and
              // still count towards each page's limit.
              free_chords::free_kill_all(s);
              s.owners.clear();
              m.responder.resolve_json("null");
            }));
  table.set("free_chord_view", [](InvokeMessage& m, const CommandContext&) {
    free_chords::ChordToken token;
    if (!take(m, "token", token)) return;
    // Optional: absent or null is false.
    auto high = opt_arg<bool>(m, "high");
    if (!high) return m.responder.reject(high.error());
    // Needs no FreeVoiceState: the view is worked out from the token and the flag alone.
    m.responder.resolve_json(free_chords::free_chord_view(token, high->value_or(false)).dump());
  });
  table.set("free_take_start", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              free_chords::free_take_start(s);
              m.responder.resolve_json("null");
            }));
  table.set("free_take_stop", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              // The answer is the JSON that stopping yields; a take stopped before any press gives
              // "armed".
              m.responder.resolve_json(free_chords::free_take_stop(s).dump());
            }));
  table.set("free_loop_stop", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext&) {
              free_chords::free_loop_stop(s);
              m.responder.resolve_json("null");
            }));
  table.set("free_take_save", with_state([](InvokeMessage& m, FreeVoiceState& s, const CommandContext& ctx) {
              // Saving needs two states: the take comes from the FreeVoiceState given by the
              // wrapper, the target directory from the AppState.
              auto app = managed<AppState>(m, ctx);
              if (!app) return m.responder.reject(app.error());
              std::string filename, key;
              if (!take(m, "filename", filename) || !take(m, "key", key)) return;
              auto folder = opt_arg<std::string>(m, "folder");
              if (!folder) return m.responder.reject(folder.error());
              if (!(*app)->recordings_dir) return m.responder.reject("no recordings folder");
              // The result has three outcomes: an error is rejected, success without a value is
              // answered with null, and a value is answered as JSON with its key order kept.
              auto saved = free_chords::free_take_save(s, *(*app)->recordings_dir, filename, key, *folder);
              if (!saved) return m.responder.reject(saved.error());
              if (!*saved) return m.responder.resolve_json("null");
              answer_ordered(m.responder, **saved);
            }));
  table.set("free_set_midi_out_channel", [](InvokeMessage& m, const CommandContext&) {
    std::uint32_t channel = 0;
    if (!take(m, "channel", channel)) return;
    // Here the channel argument does take effect, in contrast to the plain note commands.
    free_chords::free_set_midi_out_channel(*free_chords::free_midi_out(), channel);
    m.responder.resolve_json("null");
  });
}

// Takes the same connection number the commands see as m.connection. Calling it again, or for a
// connection that never pressed anything, releases nothing.
void page_connection_closed(const CommandContext& ctx, std::uint64_t connection) {
  // Not a command: the state is looked up directly, and a shell without it has nothing to release.
  if (!ctx.shell) return;
  const auto state = ctx.shell->states().state<free_chords::FreeVoiceState>();
  if (!state) return;
  // Covers presses still held as well as those ringing on after their release. The log line is
  // written only when something was let go.
  if (const std::size_t n = free_chords::free_release_connection(**state, connection); n > 0)
    core::log::info("velmora::commands::free_chords", "[free-audio] a page went away holding {} {}: released", n,
                    n == 1 ? "press" : "presses");
}

}  // namespace velmora::commands
