/*
 * Collects channel events as raw MIDI bytes and serialises them into a one-track file. The event
 * methods only append to events_, in whatever tick order the caller uses. file_bytes sorts a copy,
 * turns absolute ticks into deltas and puts the chunk headers in front, so it leaves the track
 * unchanged.
 */
#include "factory/midi_file.hpp"

#include <algorithm>
#include <cmath>

namespace factory {

namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_be16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
// Groups of seven bits are gathered lowest first and written in reverse, with the top bit set on
// every byte but the last: 960 becomes 0x87 0x40. Five bytes are enough for 32 bits.
void put_varlen(std::string& out, std::uint32_t v) {
  std::uint8_t buf[5];
  int n = 0;
  buf[n++] = v & 0x7F;
  while ((v >>= 7) != 0) buf[n++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
  while (n > 0) out.push_back(static_cast<char>(buf[--n]));
}
std::uint8_t clamp7(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 127)); }

}  // namespace

std::uint32_t seconds_to_ticks(double seconds) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, seconds) * kTicksPerSecond));
}

void MidiTrack::program(std::uint32_t tick, int channel, int bank, int program) {
  // Bank select has to precede the program change, which is what makes it take effect; the stable
  // sort in file_bytes keeps that order at equal ticks.
  controller(tick, channel, 0, bank);
  controller(tick, channel, 32, 0);
  events_.push_back({tick, {static_cast<std::uint8_t>(0xC0 | (channel & 0x0F)), clamp7(program)}});
}

void MidiTrack::controller(std::uint32_t tick, int channel, int number, int value) {
  events_.push_back({tick, {static_cast<std::uint8_t>(0xB0 | (channel & 0x0F)), clamp7(number), clamp7(value)}});
}

void MidiTrack::note_on(std::uint32_t tick, int channel, int note, int velocity) {
  // A note-on with velocity 0 counts as a note-off in MIDI, so velocity is raised to at least 1.
  events_.push_back(
      {tick, {static_cast<std::uint8_t>(0x90 | (channel & 0x0F)), clamp7(note), clamp7(std::max(velocity, 1))}});
}

void MidiTrack::note_off(std::uint32_t tick, int channel, int note) {
  events_.push_back({tick, {static_cast<std::uint8_t>(0x80 | (channel & 0x0F)), clamp7(note), 64}});
}

std::string MidiTrack::file_bytes() const {
  std::vector<MidiEvent> sorted = events_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; });
  std::string track;
  // Tempo 500000 us per quarter: 120 bpm, so 480 ticks per quarter are 960 ticks per second.
  track += std::string("\x00\xFF\x51\x03\x07\xA1\x20", 7);
  std::uint32_t now = 0;
  for (const MidiEvent& e : sorted) {
    put_varlen(track, e.tick - now);
    now = e.tick;
    track.append(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
  }
  put_varlen(track, end_tick_ > now ? end_tick_ - now : 0);
  // The length is explicit because the zero byte would otherwise end the literal early.
  track += std::string("\xFF\x2F\x00", 3);

  std::string out = "MThd";
  put_be32(out, 6);
  put_be16(out, 0);    // format 0
  put_be16(out, 1);    // one track
  put_be16(out, 480);  // ticks per quarter note
  out += "MTrk";
  put_be32(out, static_cast<std::uint32_t>(track.size()));
  out += track;
  return out;
}

}  // namespace factory
