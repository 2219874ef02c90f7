/*
 * Runs the MIDI output side on one thread that holds the output connections. Callers put commands
 * into a bounded queue through the free functions; the loop in spawn_midi_output takes one command
 * at a time, lets MidiOutput::handle act on it, and then writes whatever paced BLOCKS packets are
 * due. Connecting sorts the listed ports by name into audio, controller LED and BLOCKS roles, and
 * that sorting decides where later commands go. Queries and midi_send carry a one-place reply
 * queue and wait for the answer up to a deadline. The thread calls start before its first command
 * and close_all when the command queue has disconnected.
 */
#include "midi/output.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

namespace velmora::midi {
namespace {

using platform::midi_ports::OutputConnection;
// Sends over the paced path spend byte credit: at most 200 bytes saved up, refilled at 6667 bytes
// per second, so an empty bucket is full again after about 30 ms.
constexpr std::uint64_t kBucketBytes = 200;
constexpr std::uint64_t kDnaBytesPerSecond = 6667;
constexpr std::size_t kLongPacket = 63;
constexpr core::Instant kSettleAfterChunk = std::chrono::milliseconds(300);

bool has_blocks_header(const Bytes& d) {
  return d.size() > 5 && d[0] == 0xF0 && d[1] == 0x00 && d[2] == 0x21 && d[3] == 0x10 && d[4] == 0x77;
}

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string optional_text(const std::optional<std::string>& v) { return v ? fmt::format("\"{}\"", *v) : "none"; }

// A full queue, a missed deadline and a dropped reply all come back as nullopt. It blocks, so
// calling it on the MIDI thread would wait for an answer that only that thread can give.
template <class T, class Make>
std::optional<T> ask(MidiOutSender& sender, Make make) {
  auto [reply, answer] = core::bounded<T>(1);
  if (sender.try_send(make(std::move(reply))) != core::SendStatus::Ok) return std::nullopt;
  auto got = answer.recv_timeout(kReplyDeadline);
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace

std::pair<MidiOutSender, MidiOutReceiver> make_midi_out_queue() {
  return core::bounded<MidiOutCommand>(kMidiOutQueueCapacity);
}

std::vector<std::string> SharedPortNames::copy() const {
  std::shared_lock lock(mutex);
  return names;
}
void SharedPortNames::replace(std::vector<std::string> next) {
  std::unique_lock lock(mutex);
  names = std::move(next);
}

std::size_t midi_output_port_count(MidiOutSender& sender) {
  return ask<std::size_t>(sender, [](auto r) { return cmd::PortCount{std::move(r)}; }).value_or(0);
}
bool midi_is_launchpad_connected(MidiOutSender& sender) {
  return ask<bool>(sender, [](auto r) { return cmd::IsLaunchpadConnected{std::move(r)}; }).value_or(false);
}
bool midi_is_lumi_connected(MidiOutSender& sender) {
  return ask<bool>(sender, [](auto r) { return cmd::IsLumiConnected{std::move(r)}; }).value_or(false);
}

core::Result<void> midi_send(MidiOutSender& sender, std::string port, Bytes data) {
  // Channel messages are moved to channel 0: 0x93 becomes 0x90. System messages from 0xF0 up,
  // SysEx among them, stay as they are.
  if (!data.empty() && data[0] >= 0x80 && data[0] <= 0xEF) data[0] &= 0xF0;
  auto [reply, answer] = core::bounded<core::Result<void>>(1);
  if (sender.try_send(cmd::Send{std::move(port), std::move(data), std::move(reply)}) != core::SendStatus::Ok)
    return core::err("MIDI thread queue full");
  auto got = answer.recv_timeout(kReplyDeadline);
  if (!got) return core::err("MIDI thread did not respond");
  return std::move(*got);
}

void midi_lumi_send_sysex(MidiOutSender& sender, Bytes data) {
  if (sender.try_send(cmd::LumiSysex{std::move(data)}) != core::SendStatus::Ok)
    core::log::warn(kTarget, "[MIDI-OUT] LUMI packet DROPPED - command queue full");
}
void midi_lightpad_send_sysex(MidiOutSender& sender, Bytes data) {
  if (sender.try_send(cmd::LightpadSysex{std::move(data)}) != core::SendStatus::Ok)
    core::log::warn(kTarget, "[MIDI-OUT] Lightpad packet DROPPED - command queue full");
}

std::vector<std::string> list_midi_output_ports(platform::midi_ports::MidiBackend& backend) {
  return backend.output_port_names();
}

// Only computes a time and changes nothing, so receive_deadline and write_dna_paced_burst can both
// ask it and agree on when the front packet may leave.
std::optional<core::Instant> next_paced_send_time(const BlocksPacer& p, core::Instant now) {
  if (p.queue.empty()) return std::nullopt;
  if (!p.last_send) return now - std::chrono::seconds(1);
  const std::uint64_t n = p.queue.front().size();
  // Capped at the bucket size: a 300-byte packet waits for a full bucket of 200 and no longer.
  const std::uint64_t need = std::min<std::uint64_t>(n, kBucketBytes);
  // A short packet after a long one waits the full 300 ms whatever the credit; a long one after a
  // long one waits only for credit.
  if (n <= kLongPacket && p.last_was_long) return *p.last_send + kSettleAfterChunk;
  if (p.credit < need) {
    // Rounded up, so the refill has reached the need by then: 100 bytes on an empty bucket give
    // 15000 microseconds, in which 100 bytes are earned.
    const std::uint64_t us = ((need - p.credit) * 1'000'000 + kDnaBytesPerSecond - 1) / kDnaBytesPerSecond;
    return *p.last_send + std::chrono::microseconds(us);
  }
  return *p.last_send;
}

MidiOutput::MidiOutput(std::shared_ptr<platform::midi_ports::MidiBackend> backend,
                       std::shared_ptr<SharedPortNames> names, MidiShared& shared, Options options)
    : backend_(std::move(backend)), names_(std::move(names)), shared_(shared), options_(options) {}

MidiOutput::~MidiOutput() { close_all(); }

void MidiOutput::start() {
  connect_midi_outputs();
  names_->replace(port_names_);
}

// Runs at the end of the thread and again from the destructor; the second run finds everything
// empty.
void MidiOutput::close_all() {
  pacer_.queue.clear();
  on_demand_.clear();
  blocks_.reset();
  lightpad_.reset();
  lumi_.reset();
  led_.clear();
  audio_.clear();
}

// Drops the role connections and rebuilds them from a new listing. Pointers taken from
// note_targets are invalid afterwards, and on-demand connections and the paced queue are left to
// the caller.
void MidiOutput::connect_midi_outputs() {
  const auto previous = port_names_;
  audio_.clear();
  led_.clear();
  lumi_.reset();
  lightpad_.reset();
  blocks_.reset();
  lumi_name_.clear();
  lightpad_name_.clear();
  blocks_name_.clear();
  port_names_.clear();

  const auto listed = backend_->output_port_names();
  core::log::debug(kTarget, "Found {} MIDI output ports", listed.size());
  for (const auto& name : listed) {
    core::log::debug(kTarget, "  - {}", name);
    // Added before the open, so the published list also names ports that failed to open or were
    // skipped.
    port_names_.push_back(name);
    auto conn = backend_->open_output(name);
    if (!conn) {
      core::log::warn(kTarget, "Failed to connect to {}: {}", name, conn.error());
      continue;
    }
    const std::string s = ascii_lower(name);
    const bool lumi = is_lumi_port_name(name);
    // With cluster support on, LUMI and Lightpad ports share the one blocks_ slot, and a later
    // match in the listing replaces an earlier one. With it off, each goes to a slot of its own.
    if (!options_.cluster_disabled && (lumi || contains(s, "lightpad"))) {
      blocks_ = std::move(*conn);
      blocks_name_ = name;
      core::log::info(kTarget, "[MIDI-OUT] BLOCKS connection open on '{}' ({})", name, kBlocksLabel);
    } else if (lumi) {
      lumi_ = std::move(*conn);
      lumi_name_ = name;
      core::log::debug(kTarget, "Connected to ROLI LUMI port: {}", name);
    } else if (contains(s, "lightpad")) {
      lightpad_ = std::move(*conn);
      lightpad_name_ = name;
      core::log::debug(kTarget, "Connected to ROLI Lightpad port: {}", name);
    } else if ((contains(s, "launchpad") && contains(s, "daw")) || (contains(s, "apc") && contains(s, "control")) ||
               (contains(s, "push") && !contains(s, "control")) || (contains(s, "fire") && !contains(s, "firewire"))) {
      led_.push_back({name, std::move(*conn)});
      core::log::debug(kTarget, "Connected to controller LED port: {}", name);
    } else if ((contains(s, "launchpad") && !contains(s, "daw")) || (contains(s, "apc") && contains(s, "keys"))) {
      conn->reset();
      core::log::debug(kTarget, "Skipping controller port (no audio): {}", name);
    } else {
      audio_.push_back({name, std::move(*conn)});
      core::log::debug(kTarget, "Connected to audio MIDI port: {}", name);
    }
  }
  std::vector<std::string> led_names;
  for (auto& l : led_) led_names.push_back(l.name);
  core::log::debug(kTarget, "Connected to {} audio MIDI ports, {} controller LED ports: {}", audio_.size(), led_.size(),
                   led_names);

  if (port_names_ != previous) {
    const bool any_lumi = std::any_of(port_names_.begin(), port_names_.end(), [](auto& n) { return is_lumi_port_name(n); });
    core::log::info(kTarget, "[MIDI-OUT] output port set changed: {} ports (LUMI: {})", port_names_.size(),
                    any_lumi ? "yes" : "no");
    for (auto& n : port_names_)
      if (contains(ascii_lower(n), "microsoft gs wavetable"))
        core::log::info(kTarget, "[MIDI-OUT] '{}' is the OS software GM synth — not played on the \"all ports\" default", n);
    for (auto& n : port_names_) {
      if (!is_lumi_port_name(n) && !contains(ascii_lower(n), "lightpad")) continue;
      core::log::info(kTarget, "[MIDI-OUT] BLOCKS port '{}' — cluster support {} ({})", n,
                      options_.cluster_disabled ? "OFF (VELMORA_NO_BLOCKS_CLUSTER)" : "on", kBlocksLabel);
      if (!options_.cluster_disabled && !blocks_)
        core::log::warn(kTarget, "[MIDI-OUT] BLOCKS port present but NO connection open - nothing can be swept");
      break;
    }
  }
  blocks_index_sweep();
}

// Asks indices 0 to 31 with two frames each, 64 sends in all, directly and without pacing. The
// answer comes in on the input side, which stores lightpad_index; until then every reconnect
// sweeps again.
void MidiOutput::blocks_index_sweep() {
  if (options_.cluster_disabled || shared_.lightpad_index.load() != kUnknownIndex || !blocks_) return;
  for (std::uint8_t i = 0; i < 32; ++i) {
    (void)blocks_->send(Bytes{0xF0, 0x00, 0x21, 0x10, 0x77, i, 0x01, 0x00, 0x00, 0x5A, 0xF7});
    (void)blocks_->send(Bytes{0xF0, 0x00, 0x21, 0x10, 0x77, i, 0x01, 0x03, 0x00, 0x63, 0xF7});
  }
  core::log::info(kTarget, "[MIDI-OUT] BLOCKS index sweep sent ({} indices, retrying until a block answers)", 32);
}

// Picks the selected port, or with no selection all audio ports but the system's software synth.
// The selected virtual input is left out, since notes sent there could come back in as input. The
// pointers hold only until audio_ changes.
std::vector<OutputConnection*> MidiOutput::note_targets() {
  const auto virtual_input = shared_.selected_virtual_input();
  std::vector<OutputConnection*> out;
  for (auto& a : audio_) {
    if (virtual_input && a.name == *virtual_input) continue;
    if (selected_output_ ? a.name == *selected_output_ : !contains(ascii_lower(a.name), "microsoft gs wavetable"))
      out.push_back(a.conn.get());
  }
  return out;
}

void MidiOutput::send_to_notes(const Bytes& bytes) {
  for (auto* c : note_targets()) (void)c->send(bytes);
}

void MidiOutput::send_blocks_packet(OutputConnection& conn, const Bytes& data) {
  auto sent = conn.send(data);
  if (sent) return;
  const auto now = core::mono_now();
  // One warning per second at most, as a dead port would otherwise log for each packet. The failed
  // packet is not sent again.
  if (!last_send_failure_ || now - *last_send_failure_ >= std::chrono::seconds(1)) {
    last_send_failure_ = now;
    core::log::warn(kTarget, "[MIDI-OUT] BLOCKS send FAILED ({} bytes): {}", data.size(), sent.error());
  }
}

// Sends directly when the LUMI has its own port and through the pacer when blocks_ is open on
// another device's port. Only in the second case is the learned index written into the packet; an
// unknown index or index 0 leaves the bytes as given.
void MidiOutput::lumi_sysex(Bytes data) {
  const std::uint8_t index = shared_.lumi_index.load();
  const bool known = index != kUnknownIndex;
  const bool paced = blocks_ && !is_lumi_port_name(blocks_name_);
  const bool addressed = paced && known && index != 0;
  const std::pair<bool, std::uint8_t> addressing{addressed, addressed ? index : std::uint8_t{0}};
  if (last_lumi_addressing_ != addressing) {
    last_lumi_addressing_ = addressing;
    core::log::info(kTarget,
                    "[MIDI-OUT] LUMI packets addressed to {} (shared BLOCKS port: {}, its index: {}, paced over DNA: {})",
                    addressed ? fmt::format("{:02X}", index) : "none", blocks_ != nullptr,
                    known ? std::to_string(index) : "none", paced);
  }
  OutputConnection* target = blocks_ ? blocks_.get() : lumi_.get();
  if (!target) return;
  if (addressed && has_blocks_header(data)) data[5] = index;
  if (paced) pacer_.queue.push_back(std::move(data));
  else send_blocks_packet(*target, data);
}

// The mirror of lumi_sysex: direct on a Lightpad port, queued when the shared port bears another
// name. Here a known index is written whichever way the packet goes.
void MidiOutput::lightpad_sysex(Bytes data) {
  const std::uint8_t index = shared_.lightpad_index.load();
  if (index != kUnknownIndex && has_blocks_header(data)) data[5] = index;
  if (blocks_) {
    if (contains(ascii_lower(blocks_name_), "lightpad")) send_blocks_packet(*blocks_, data);
    else pacer_.queue.push_back(std::move(data));
  } else if (lightpad_) {
    send_blocks_packet(*lightpad_, data);
  }
}

// Looks through the open connections by role before opening a new one, so a port already in use is
// not opened a second time.
core::Result<void> MidiOutput::send_named(const std::string& port, const Bytes& data) {
  OutputConnection* conn = nullptr;
  for (auto& a : audio_)
    if (a.name == port) { conn = a.conn.get(); break; }
  if (!conn && blocks_ && blocks_name_ == port) conn = blocks_.get();
  if (!conn && lumi_ && lumi_name_ == port) conn = lumi_.get();
  if (!conn && lightpad_ && lightpad_name_ == port) conn = lightpad_.get();
  if (!conn)
    for (auto& l : led_)
      if (l.name == port) { conn = l.conn.get(); break; }
  if (!conn)
    for (auto& o : on_demand_)
      if (o.name == port) { conn = o.conn.get(); break; }
  if (!conn) {
    auto listed = backend_->output_port_names();
    std::string error;
    if (std::find(listed.begin(), listed.end(), port) == listed.end()) {
      error = fmt::format("no output port named '{}'", port);
    } else if (auto opened = backend_->open_output(port)) {
      // Kept open for later sends to the same name until a Refresh or close_all clears the list.
      on_demand_.push_back({port, std::move(*opened)});
      conn = on_demand_.back().conn.get();
    } else {
      error = opened.error();
    }
    if (!conn) {
      core::log::warn(kTarget, "[MIDI-OUT] midi_send: unknown output port '{}': {}", port, error);
      return core::err(fmt::format("MIDI output port not found: {}", port));
    }
  }
  if (auto sent = conn->send(data); !sent) return core::err(fmt::format("MIDI send to '{}' failed: {}", port, sent.error()));
  return {};
}

void MidiOutput::handle(MidiOutCommand command) {
  std::visit(
      [&](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::NoteOn>) {
          send_to_notes(Bytes{std::uint8_t(0x90 | (c.channel & 0x0F)), c.note, c.velocity});
          // The names are gathered only when the debug log wants them. The loop repeats the
          // conditions of note_targets, which returns connections without names, so a change to
          // one must be made in both.
          if (core::log::enabled(core::log::Level::Debug, "velmora::notes")) {
            std::vector<std::string> ports;
            const auto virtual_input = shared_.selected_virtual_input();
            for (auto& a : audio_) {
              if (virtual_input && a.name == *virtual_input) continue;
              if (selected_output_ ? a.name == *selected_output_ : !contains(ascii_lower(a.name), "microsoft gs wavetable"))
                ports.push_back(a.name);
            }
            core::log::debug("velmora::notes", "midi-out note-on ch={} note={} vel={} ports={}", c.channel, c.note,
                             c.velocity, ports);
          }
        } else if constexpr (std::is_same_v<T, cmd::NoteOff>) {
          send_to_notes(Bytes{std::uint8_t(0x80 | (c.channel & 0x0F)), c.note, 0});
        } else if constexpr (std::is_same_v<T, cmd::AllNotesOff>) {
          // Ignores the selected output, so notes still sounding on an unselected port are ended
          // too. Controller 0x7B is All Notes Off.
          const auto virtual_input = shared_.selected_virtual_input();
          for (auto& a : audio_)
            if (!virtual_input || a.name != *virtual_input)
              (void)a.conn->send(Bytes{std::uint8_t(0xB0 | (c.channel & 0x0F)), 0x7B, 0});
        } else if constexpr (std::is_same_v<T, cmd::LaunchpadSysex>) {
          if (led_.empty()) return;
          OutputConnection* target = led_.front().conn.get();
          if (selected_led_)
            for (auto& l : led_)
              if (l.name == *selected_led_) { target = l.conn.get(); break; }
          (void)target->send(c.data);
        } else if constexpr (std::is_same_v<T, cmd::IsLaunchpadConnected>) {
          (void)c.reply.try_send(!led_.empty());
        } else if constexpr (std::is_same_v<T, cmd::LumiSysex>) {
          lumi_sysex(std::move(c.data));
        } else if constexpr (std::is_same_v<T, cmd::IsLumiConnected>) {
          // On a shared port named for another device, the LUMI counts as connected only after the
          // input side has learned its index.
          const bool yes = (blocks_ && (is_lumi_port_name(blocks_name_) || shared_.lumi_index.load() != kUnknownIndex)) ||
                           lumi_ != nullptr;
          (void)c.reply.try_send(yes);
        } else if constexpr (std::is_same_v<T, cmd::LightpadSysex>) {
          lightpad_sysex(std::move(c.data));
        } else if constexpr (std::is_same_v<T, cmd::Send>) {
          (void)c.reply.try_send(send_named(c.port, c.data));
        } else if constexpr (std::is_same_v<T, cmd::Refresh>) {
          const auto listed = backend_->output_port_names();
          std::size_t swept = 0;
          // Vanished ports are told to release their notes on all 16 channels before
          // connect_midi_outputs drops their connections; afterwards nothing would be left to send
          // on.
          for (auto& a : audio_) {
            if (std::find(listed.begin(), listed.end(), a.name) != listed.end()) continue;
            for (std::uint8_t ch = 0; ch < 16; ++ch) (void)a.conn->send(Bytes{std::uint8_t(0xB0 | ch), 0x7B, 0});
            ++swept;
          }
          if (swept > 0) core::log::info(kTarget, "[MIDI-OUT] All Notes Off swept to {} port(s) leaving the system", swept);
          connect_midi_outputs();
          // Queued packets were meant for the old connections and go with them. credit, last_send
          // and last_was_long stay, so pacing carries on across the refresh.
          on_demand_.clear();
          pacer_.queue.clear();
          pacer_.burst_active = false;
          pacer_.burst_packets = 0;
          pacer_.burst_chunks = 0;
          names_->replace(port_names_);
        } else if constexpr (std::is_same_v<T, cmd::PortCount>) {
          (void)c.reply.try_send(audio_.size() + led_.size());
        } else if constexpr (std::is_same_v<T, cmd::SetOutputPort>) {
          core::log::info(kTarget, "[MIDI-OUT] Selected port set to: {}", optional_text(c.port));
          auto is_target = [](const std::optional<std::string>& sel, const std::string& name) {
            return sel ? name == *sel : !contains(ascii_lower(name), "microsoft gs wavetable");
          };
          std::size_t swept = 0;
          // Sweeps ports that were targets and no longer are: going from no selection to port A
          // silences the others and leaves A sounding. selected_output_ must change after the
          // loop, which still needs the old choice.
          for (auto& a : audio_) {
            if (!is_target(selected_output_, a.name) || is_target(c.port, a.name)) continue;
            for (std::uint8_t ch = 0; ch < 16; ++ch) (void)a.conn->send(Bytes{std::uint8_t(0xB0 | ch), 0x7B, 0});
            ++swept;
          }
          if (swept > 0) core::log::info(kTarget, "[MIDI-OUT] All Notes Off swept to {} port(s) leaving the selection", swept);
          selected_output_ = c.port;
        } else if constexpr (std::is_same_v<T, cmd::SetLedPort>) {
          core::log::info(kTarget, "[MIDI-OUT] Controller LED port set to: {}", optional_text(c.port));
          selected_led_ = c.port;
        }
      },
      command);
}

// A due time already past becomes now. With an empty queue the hour is only a long sleep, since an
// arriving command ends the wait early.
core::Instant MidiOutput::receive_deadline() const {
  const auto now = core::mono_now();
  if (auto next = next_paced_send_time(pacer_, now)) return std::max(*next, now);
  return now + std::chrono::hours(1);
}

// Sends front packets while they are due, then returns so the thread can take commands between
// packets. A burst normally lasts until the queue runs empty, possibly over many calls, and its
// counters serve only the log line.
void MidiOutput::write_dna_paced_burst() {
  auto end_burst = [&] {
    if (!pacer_.burst_active) return;
    if (pacer_.burst_packets >= 2 || pacer_.burst_chunks >= 1)
      core::log::info(kTarget, "[MIDI-OUT] DNA-paced burst written: {} packets ({} program chunks)", pacer_.burst_packets,
                      pacer_.burst_chunks);
    pacer_.burst_active = false;
    pacer_.burst_packets = 0;
    pacer_.burst_chunks = 0;
  };
  if (pacer_.queue.empty()) {
    end_burst();
    return;
  }
  for (;;) {
    const auto now = core::mono_now();
    auto due = next_paced_send_time(pacer_, now);
    if (!due || *due > now) break;
    Bytes packet = std::move(pacer_.queue.front());
    pacer_.queue.pop_front();
    if (!blocks_) {
      pacer_.queue.clear();
      pacer_.burst_active = false;
      pacer_.burst_packets = 0;
      pacer_.burst_chunks = 0;
      return;
    }
    const std::uint64_t n = packet.size();
    if (!pacer_.last_send) {
      pacer_.credit = kBucketBytes;
    } else {
      const auto elapsed = now > *pacer_.last_send ? now - *pacer_.last_send : core::Instant{0};
      const std::uint64_t us = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
      // Time since the last send refills the credit up to the cap: 15000 microseconds add 100
      // bytes, a long pause no more than 200.
      pacer_.credit = std::min<std::uint64_t>(kBucketBytes, pacer_.credit + us * kDnaBytesPerSecond / 1'000'000);
    }
    // A packet above the credit empties it and leaves no debt; the unsigned subtraction would
    // otherwise wrap.
    pacer_.credit = n > pacer_.credit ? 0 : pacer_.credit - n;
    pacer_.last_send = now;
    pacer_.last_was_long = n > kLongPacket;
    if (!pacer_.burst_active) {
      pacer_.burst_active = true;
      pacer_.burst_packets = 0;
      pacer_.burst_chunks = 0;
    }
    ++pacer_.burst_packets;
    if (n > kLongPacket) ++pacer_.burst_chunks;
    send_blocks_packet(*blocks_, packet);
    if (pacer_.queue.empty()) break;
  }
  if (pacer_.queue.empty()) end_burst();
}

core::Result<core::Thread> spawn_midi_output(std::unique_ptr<MidiOutput> output, MidiOutReceiver receiver) {
  auto shared_receiver = std::make_shared<MidiOutReceiver>(std::move(receiver));
  std::shared_ptr<MidiOutput> out(std::move(output));
  return core::spawn_thread({.name = "midi-out"}, [out, shared_receiver] {
    out->start();
    for (;;) {
      const auto deadline = out->receive_deadline();
      const auto now = core::mono_now();
      auto got = shared_receiver->recv_timeout(deadline > now ? deadline - now : core::Instant{0});
      if (got) {
        out->handle(std::move(*got));
      } else if (got.error() == core::RecvError::Disconnected) {
        // All senders are gone. Paced packets still queued are discarded by close_all.
        break;
      }
      // Runs after a command as well as after a timeout, so a packet just queued can leave at once
      // if it is due.
      out->write_dna_paced_burst();
    }
    out->close_all();
  });
}

}  // namespace velmora::midi
