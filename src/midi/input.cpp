/*
 * Opens the eligible MIDI input ports and turns what arrives on them into events and per-channel
 * expression state. connect_midi_inputs gives each port it opens its own context, and the port's
 * callback passes messages with that context to midi_event_sink. SysEx goes on to
 * handle_blocks_sysex, which learns which device index is the Lightpad and which the LUMI,
 * publishes both in MidiShared and then reports mode buttons; other messages update the expression
 * table and may become a midi-input event. MidiShared and the expression table are held by plain
 * pointer, so they must outlive the connections.
 */
#include "midi/input.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"

namespace velmora::midi {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr core::Instant kModeDebounce = std::chrono::milliseconds(250);

void emit(MidiInputContext& c, std::string_view name, const nlohmann::json& payload) {
  if (c.events) (void)c.events->emit(name, payload);
}

bool blocks_manufacturer(std::span<const std::uint8_t> m) {
  return m.size() >= 6 && m[1] == 0x00 && m[2] == 0x21 && m[3] == 0x10 && m[4] == 0x77;
}
// Byte 5 holds the direction in bit 0x40 and the device index in its low six bits: 0x53 is index
// 19 sent by a device.
bool device_to_host(std::span<const std::uint8_t> m) { return blocks_manufacturer(m) && (m[5] & 0x40) != 0; }
// The minimum of 17 bytes also covers m[16], which the caller sends as the event's payload.
bool lightpad_mode_frame(std::span<const std::uint8_t> m) { return m.size() >= 17 && m[11] == 0x15; }
bool lumi_mode_frame(std::span<const std::uint8_t> m) {
  return m.size() >= 13 && m[10] == 0x00 && m[11] == 0x04 && m[12] == 0x00;
}
std::uint8_t hex_or_ff(const std::optional<std::uint8_t>& v) { return v.value_or(0xFF); }

// The exchange stores the index and fetches the old one in a single atomic step, so repeating the
// same index logs and emits nothing.
void publish_lightpad(MidiInputContext& c, std::uint8_t index) {
  if (c.shared->lightpad_index.exchange(index) == index) return;
  core::log::info(kTarget, "[MIDI-IN] Lightpad index: 0x{:02X}", index);
  emit(c, "lightpad-index-discovered", index);
}

}  // namespace

// Learns from the frame first, then publishes, and only then attributes it, so a frame that
// reveals its sender's index is already credited to the right device.
void handle_blocks_sysex(std::span<const std::uint8_t> m, MidiInputContext& c) {
  const bool d2h = device_to_host(m);
  // The mask keeps i within 0 to 63, the size of seen_indices and ack_counts.
  const std::uint8_t i = m.size() >= 6 ? (m[5] & 0x3F) : 0;
  if (c.blocks_input) {
    bool skip_to_publish = false;
    if (d2h) {
      if (!c.seen_indices.test(i)) {
        c.seen_indices.set(i);
        core::log::info(kTarget, "[MIDI-IN] BLOCKS frame from device index 0x{:02X} on '{}'", i, c.name);
      }
    } else {
      if (!c.foreign_sysex_logged) {
        c.foreign_sysex_logged = true;
        std::vector<std::string> head;
        for (std::size_t k = 0; k < m.size() && k < 8; ++k) head.push_back(fmt::format("{:02X}", m[k]));
        core::log::info(kTarget, "[MIDI-IN] SysEx on '{}' that is NOT a device->host BLOCKS frame: [{}]", c.name,
                        fmt::join(head, ", "));
      }
      if (m.size() < 6 || m[1] != 0x00 || m[2] != 0x21) skip_to_publish = true;
    }
    if (!skip_to_publish && d2h) {
      // Index learning.
      if (lightpad_mode_frame(m)) {
        c.lightpad = i;
        if (c.lumi && *c.lumi == i) c.lumi.reset();
      } else if (c.lightpad != i && c.lumi != i) {
        // For an index not yet assigned, 19 and 9 decide by themselves. Otherwise an unknown
        // Lightpad is filled first if the LUMI is known or the port is named for a Lightpad, while
        // a LUMI port claims the index for the LUMI. With both known, other new indices change
        // nothing. Index 3 on a LUMI port after 9 was seen becomes the LUMI.
        if (i == 19) c.lumi = 19;
        else if (i == 9) c.lightpad = 9;
        else if (!c.lightpad) {
          if (c.lumi || c.lightpad_port) c.lightpad = i;
          else if (c.lumi_port) c.lumi = i;
        } else if (!c.lumi) {
          c.lumi = i;
        }
      }
      // Packet ACKs.
      if (m.size() >= 13) {
        // The type is seven bits across two bytes: the low four bits of byte 11 on top, bits 4 to
        // 6 of byte 10 below. Bytes 0x20 and 0x00 at 10 and 11 give 2.
        const std::uint8_t type = static_cast<std::uint8_t>(((m[11] & 0x0F) << 3) | ((m[10] >> 4) & 0x07));
        if (type == 2) {
          const std::uint32_t n = ++c.ack_counts[i];
          if (n == 1 || n % 16 == 0)
            core::log::info(kTarget, "[MIDI-IN] packetACK #{} from device index 0x{:02X} on '{}'", n, i, c.name);
        }
      }
    }
    // Publish.
    if (c.lightpad) publish_lightpad(c, *c.lightpad);
    if (c.lumi && c.shared->lumi_index.exchange(*c.lumi) != *c.lumi)
      core::log::info(kTarget, "[MIDI-IN] LUMI index: 0x{:02X}", *c.lumi);
    // Cluster report.
    const bool lk = c.lightpad.has_value(), uk = c.lumi.has_value();
    const bool is_l = c.lightpad_port, is_u = c.lumi_port;
    // A report needs both devices known on a port not named for both, or one device known on a
    // port named only for the other, which shows that the port is shared. A LUMI alone on a LUMI
    // port reports nothing.
    const bool considered = (uk && lk && !(is_l && is_u)) || (uk && !lk && is_l && !is_u) || (lk && !uk && is_u && !is_l);
    MidiInputContext::ClusterReport report{c.lightpad, c.lumi};
    if (considered && c.last_cluster != report) {
      c.last_cluster = report;
      core::log::info(kTarget, "[MIDI-IN] BLOCKS cluster on '{}': Lightpad 0x{:02X}, LUMI 0x{:02X}", c.name,
                      hex_or_ff(c.lightpad), hex_or_ff(c.lumi));
      emit(c, "blocks-cluster-changed",
           nlohmann::json::array({c.lightpad ? nlohmann::json(*c.lightpad) : nlohmann::json(nullptr),
                                  c.lumi ? nlohmann::json(*c.lumi) : nlohmann::json(nullptr)}));
    }
  }

  // Attribution.
  bool lumi_message = c.lumi_port, lightpad_message = c.lightpad_port;
  if (c.blocks_input) {
    if (m.size() < 6) return;
    // A known index outranks the port name; the name decides only for an index that matches
    // neither device.
    if (d2h) {
      if (c.lumi == i) lumi_message = true;
      else if (c.lightpad == i) lumi_message = false;
      else lumi_message = c.lumi_port;
      if (c.lightpad == i) lightpad_message = true;
      else if (c.lumi == i) lightpad_message = false;
      else lightpad_message = c.lightpad_port;
    }
  } else if (c.lightpad_port && m.size() >= 6 && d2h) {
    publish_lightpad(c, i);
  }
  const auto now = core::mono_now();
  if (lumi_message && lumi_mode_frame(m) && c.lumi_mode_debounce && c.lumi_mode_debounce->pass(now, kModeDebounce))
    emit(c, "lumi-mode-pressed", nullptr);
  if (lightpad_message && lightpad_mode_frame(m) && c.shared->lightpad_mode_debounce.pass(now, kModeDebounce))
    emit(c, "lightpad-mode-changed", m[16]);
}

// Pressure and pitch bend end here once the expression table has taken them; notes and controllers
// go on to the event at the bottom. Messages under two bytes are dropped.
void midi_event_sink(std::uint64_t timestamp_us, std::span<const std::uint8_t> m, MidiInputContext& c) {
  if (m.size() < 2) return;
  const std::uint8_t b0 = m[0];
  if (b0 == 0xF0) {
    handle_blocks_sysex(m, c);
    return;
  }
  // Data bytes are masked to 7 bits before they index anything.
  const std::uint8_t d1 = m[1] & 0x7F;
  const std::uint8_t d2 = m.size() >= 3 ? (m[2] & 0x7F) : 0;
  const std::uint8_t channel = b0 & 0x0F, kind = b0 & 0xF0;
  if (b0 >= 0xF1) return;

  if (c.slot && c.expression) {
    auto* table = c.expression;
    auto* r = table->find(*c.slot, channel);
    // Tested before the lookup result and remembered in the context, so the event comes once per
    // connection and again after a reconnect.
    if ((kind == 0xA0 || kind == 0xD0) && !c.expressive_sent) {
      c.expressive_sent = true;
      emit(c, "midi-expressive-port", c.name);
    }
    if (r) {
      switch (kind) {
        case 0xA0:
          table->pressure(*c.slot, channel, d2);
          return;
        case 0xD0:
          table->pressure(*c.slot, channel, d1);
          return;
        case 0xE0:
          // d1 is the low half of a 14-bit value: 0x00 and 0x40 give 8192, the centre.
          table->pitch_bend(*c.slot, channel, static_cast<std::uint16_t>(d1 | (d2 << 7)));
          return;
        case 0xB0:
          table->controller(*c.slot, channel, d1, d2);
          break;
        case 0x80:
        case 0x90: {
          const bool on = kind == 0x90 && d2 > 0;
          const std::uint64_t others_low = r->held[0].load(kRelaxed), others_high = r->held[1].load(kRelaxed);
          // Taken before the table changes, with this note's own bit cleared, so before holds only
          // the other notes: with 60 alone held, its note-off finds 0 and pressure is reset. Note
          // 64 is bit 0 of the second word.
          std::uint64_t before = (d1 < 64 ? others_low & ~(std::uint64_t{1} << d1) : others_low) |
                                 (d1 >= 64 ? others_high & ~(std::uint64_t{1} << (d1 - 64)) : others_high);
          if (on) table->note_on(*c.slot, channel, d1, d2);
          else table->note_off(*c.slot, channel, d1, kind == 0x80 ? d2 : note_expression::kNeutralReleaseVelocity);
          // The first note on a channel and the end of its last note start pressure from zero.
          if (before == 0) r->pressure.store(0, kRelaxed);
          r->release_velocity.store(kind == 0x80 ? d2 : note_expression::kNeutralReleaseVelocity, kRelaxed);
          break;
        }
        default: break;
      }
    }
  }
  if (kind == 0x80 || kind == 0x90 || kind == 0xB0) {
    nlohmann::ordered_json payload;
    payload["timestamp"] = static_cast<double>(timestamp_us) / 1000.0;
    payload["status"] = kind;
    payload["note"] = m[1];
    payload["velocity"] = m.size() >= 3 ? m[2] : 0;
    payload["port"] = c.name;
    payload["channel"] = channel;
    emit(c, "midi-input", nlohmann::json::parse(payload.dump()));
  }
}

std::vector<std::string> list_midi_input_ports(platform::midi_ports::MidiBackend& backend, const MidiShared& shared) {
  const auto selected = shared.selected_virtual_input();
  std::vector<std::string> out;
  for (auto& name : backend.input_port_names()) {
    // With no virtual input selected, selected is empty and compares unequal to every name, so all
    // virtual ports drop out.
    if (is_virtual_port_name(name) && name != selected) continue;
    if (is_launchpad_daw_port(name)) continue;
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> list_virtual_input_ports(platform::midi_ports::MidiBackend& backend) {
  std::vector<std::string> out;
  for (auto& name : backend.input_port_names())
    if (is_virtual_port_name(name) && !is_launchpad_daw_port(name)) out.push_back(name);
  return out;
}

InputConnections connect_midi_inputs(platform::midi_ports::MidiBackend& backend, std::shared_ptr<core::EventSink> events,
                                     std::shared_ptr<Debounce> lumi_mode_debounce, MidiShared& shared,
                                     note_expression::MidiExpressionTable& expression, InputOptions options) {
  const auto selected = shared.selected_virtual_input();
  const auto listed = backend.input_port_names();
  core::log::info(kTarget, "[MIDI-IN] Found {} MIDI input ports", listed.size());
  InputConnections out;
  for (const auto& name : listed) {
    if (is_virtual_port_name(name) && name != selected) {
      core::log::info(kTarget, "[MIDI-IN] Skipping virtual port: {}", name);
      continue;
    }
    if (is_launchpad_daw_port(name)) {
      core::log::info(kTarget, "[MIDI-IN] Skipping Launchpad DAW input (LED port): {}", name);
      continue;
    }
    out.eligible.push_back(name);
    core::log::info(kTarget, "[MIDI-IN] Connecting to input: {}", name);
    // The callback shares ownership of the context, which therefore lives as long as the callback
    // does.
    auto ctx = std::make_shared<MidiInputContext>();
    ctx->name = name;
    ctx->lumi_port = is_lumi_port_name(name);
    ctx->lightpad_port = ascii_lower(name).find("lightpad") != std::string::npos;
    ctx->blocks_input = (ctx->lumi_port || ctx->lightpad_port) && !options.cluster_disabled;
    if (ctx->blocks_input) core::log::info(kTarget, "[MIDI-IN] BLOCKS input listening on '{}'", name);
    ctx->slot = shared.expression_slot(name);
    // Without a slot the port still listens; midi_event_sink then skips the expression part and
    // the expressive-port event.
    if (!ctx->slot)
      core::log::warn(kTarget, "[mpe] no expression slot for '{}' (slot cap reached) - per-note expression untracked", name);
    ctx->events = events;
    ctx->lumi_mode_debounce = lumi_mode_debounce;
    ctx->shared = &shared;
    ctx->expression = &expression;
    auto conn = backend.open_input(name, [ctx](std::uint64_t ts, std::span<const std::uint8_t> message) {
      midi_event_sink(ts, message, *ctx);
    });
    if (!conn) {
      core::log::warn(kTarget, "[MIDI-IN] Failed to connect to {}: {}", name, conn.error());
      continue;
    }
    core::log::info(kTarget, "[MIDI-IN] Connected to: {}", name);
    out.connections.push_back(std::move(*conn));
  }
  core::log::info(kTarget, "[MIDI-IN] Listening on {} input ports", out.connections.size());
  return out;
}

}  // namespace velmora::midi
