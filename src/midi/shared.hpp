#pragma once
// Program-wide MIDI values shared by the output thread, the input callbacks, the input watcher
// and the MIDI commands. One instance lives for the process (`midi_shared()`); tests build their
// own and hand it to the parts they drive.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace velmora::midi {

inline constexpr std::string_view kTarget = "velmora::midi";
inline constexpr std::uint8_t kUnknownIndex = 255;
/// Ports that get a per-channel expression slot.
inline constexpr std::size_t kExpressionSlots = 16;

/// The time of the last event of a debounced kind, under its own small lock.
class Debounce {
 public:
  /// True (and the time is stored) when no event was let through yet or the last one is at least
  /// `gap` old.
  bool pass(core::Instant now, core::Instant gap);

 private:
  std::mutex mutex_;
  std::optional<core::Instant> last_;
};

struct MidiShared {
  /// Device indices of the LUMI and the Lightpad learned from BLOCKS frames; 255 = unknown.
  std::atomic<std::uint8_t> lumi_index{kUnknownIndex};
  std::atomic<std::uint8_t> lightpad_index{kUnknownIndex};
  Debounce lightpad_mode_debounce;

  /// Copy of the virtual input port chosen by the user (none = no virtual port).
  std::optional<std::string> selected_virtual_input() const;
  /// Stores it; true when the value changed.
  bool set_selected_virtual_input(std::optional<std::string> name);

  /// The expression slot of a port name: its position in the registry, appended while there are
  /// fewer than 16 names; none when the registry is full.
  std::optional<std::size_t> expression_slot(const std::string& name);

 private:
  mutable std::mutex virtual_mutex_;
  std::optional<std::string> selected_virtual_;
  std::shared_mutex slots_mutex_;
  std::vector<std::string> slots_;
};

MidiShared& midi_shared();

/// True when VELMORA_NO_BLOCKS_CLUSTER is exactly "1" or "true" (read once).
bool blocks_cluster_disabled();

/// Lower-cased name contains "lumi", or the word "piano" followed by optional ASCII white space
/// and an "m" that ends the word.
bool is_lumi_port_name(std::string_view name);
/// Lower-cased name contains "iac", "bus", "virtual", "loopmidi", "midi through" or "internal".
bool is_virtual_port_name(std::string_view name);
/// Lower-cased name contains "launchpad" and "daw".
bool is_launchpad_daw_port(std::string_view name);

std::string ascii_lower(std::string_view text);

}  // namespace velmora::midi
