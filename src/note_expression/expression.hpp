#pragma once
// Per-note MIDI expression shared between the MIDI input thread (the only writer) and the audio
// thread (reader, once per sample, without a lock). Every field is an atomic byte or 16-bit word
// with relaxed ordering: a reader sees either the old or the new value of each field, which is all
// the synthesiser needs.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora::note_expression {

/// Pitch bend centre (14-bit value).
inline constexpr std::uint16_t kBendCentre = 8192;
/// Release velocity that means "no lift information".
inline constexpr std::uint8_t kNeutralReleaseVelocity = 64;
/// Expression slots (ports) and channels of the table.
inline constexpr std::size_t kExpressionPorts = 16;
inline constexpr std::size_t kExpressionChannels = 16;
/// Default and fallback of the process-wide MPE bend limit, in semitones.
inline constexpr float kDefaultMpeBendLimit = 24.0f;

/// One (port, channel) entry.
struct MidiExpressionEntry {
  std::atomic<std::uint16_t> pitch_bend{kBendCentre};
  /// Bend range in cents; 0 = not set.
  std::atomic<std::uint16_t> bend_range_cents{0};
  std::atomic<std::uint8_t> pressure{0};
  std::atomic<std::uint8_t> release_velocity{kNeutralReleaseVelocity};
  std::atomic<std::uint8_t> cc74{0};
  /// Controller 74 as it was at the last note message on this channel.
  std::atomic<std::uint8_t> cc74_at_note{0};
  std::atomic<std::uint8_t> mod_wheel{0};
  /// Held-note bits (notes 0..127), cleared by controllers 120 and 123.
  std::array<std::atomic<std::uint64_t>, 2> held{};

  std::uint16_t bend() const { return pitch_bend.load(std::memory_order_relaxed); }
  std::uint16_t range_cents() const { return bend_range_cents.load(std::memory_order_relaxed); }
};

/// The program-wide table of 16 ports by 16 channels plus the process-wide last values.
struct MidiExpressionTable {
  std::array<std::array<MidiExpressionEntry, kExpressionChannels>, kExpressionPorts> entries{};
  /// Last controller 1 value of any port and channel (0..127).
  std::atomic<std::uint8_t> last_mod_wheel{0};
  /// Last channel or polyphonic key pressure of any port and channel (0..127).
  std::atomic<std::uint8_t> last_pressure{0};
  /// Last pitch bend of any port and channel.
  std::atomic<std::uint16_t> last_pitch_bend{kBendCentre};
  /// MPE bend limit in semitones.
  std::atomic<float> mpe_bend_limit{kDefaultMpeBendLimit};

  /// The entry of (port, channel), or null when either is 16 or more.
  const MidiExpressionEntry* find(std::uint64_t port, std::uint8_t channel) const {
    if (port >= kExpressionPorts || channel >= kExpressionChannels) return nullptr;
    return &entries[port][channel];
  }
  MidiExpressionEntry* find(std::uint64_t port, std::uint8_t channel) {
    if (port >= kExpressionPorts || channel >= kExpressionChannels) return nullptr;
    return &entries[port][channel];
  }

  /// Stores the MPE bend limit: `semis` when it is a positive finite number, else the default.
  void set_mpe_bend_limit(float semis);

  /// Writer helpers for the MIDI input handler (one writer thread).
  void note_on(std::uint64_t port, std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);
  void note_off(std::uint64_t port, std::uint8_t channel, std::uint8_t note, std::uint8_t velocity);
  void pitch_bend(std::uint64_t port, std::uint8_t channel, std::uint16_t value);
  void pressure(std::uint64_t port, std::uint8_t channel, std::uint8_t value);
  void controller(std::uint64_t port, std::uint8_t channel, std::uint8_t number, std::uint8_t value);

 private:
  /// Registered parameter number per (port, channel) as last selected (0x3FFF = none); only the
  /// writer thread touches it.
  std::array<std::array<std::uint16_t, kExpressionChannels>, kExpressionPorts> rpn_{};
  bool rpn_initialised_ = false;
  std::uint16_t& rpn(std::uint64_t port, std::uint8_t channel);
};

/// The one table of the process.
MidiExpressionTable& expression_table();

}  // namespace velmora::note_expression
