#pragma once
// A minimal Standard MIDI File writer (format 0, one track) for the render batches: timed note
// and controller events on one channel, 960 ticks per second (480 per quarter at 120 bpm).
#include <cstdint>
#include <string>
#include <vector>

namespace factory {

inline constexpr int kTicksPerSecond = 960;

struct MidiEvent {
  std::uint32_t tick = 0;
  std::vector<std::uint8_t> bytes;  ///< status byte and data bytes
};

class MidiTrack {
 public:
  void program(std::uint32_t tick, int channel, int bank, int program);
  void controller(std::uint32_t tick, int channel, int number, int value);
  void note_on(std::uint32_t tick, int channel, int note, int velocity);
  void note_off(std::uint32_t tick, int channel, int note);
  /// The end-of-track marker goes at this tick (or after the last event, whichever is later).
  void end_at(std::uint32_t tick) { end_tick_ = tick; }

  /// The whole file: header chunk and track chunk, events in tick order (stable for equal ticks).
  std::string file_bytes() const;

 private:
  std::vector<MidiEvent> events_;
  std::uint32_t end_tick_ = 0;
};

/// Seconds to ticks, rounded to the nearest tick.
std::uint32_t seconds_to_ticks(double seconds);

}  // namespace factory
