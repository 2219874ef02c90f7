// The take as a Standard MIDI File and its saving into the recordings folder.
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/files.hpp"
#include "free_chords/voices.hpp"

namespace velmora::free_chords {
namespace {

struct KeyRow {
  std::string_view name;
  std::int8_t sf;
};
constexpr KeyRow kMajorKeySignatures[] = {{"C", 0},   {"G", 1},   {"D", 2},   {"A", 3},   {"E", 4},
                                          {"B", 5},   {"F#", 6},  {"C#", 7},  {"F", -1},  {"Bb", -2},
                                          {"Eb", -3}, {"Ab", -4}, {"Db", -5}, {"Gb", -6}, {"Cb", -7}};
constexpr KeyRow kMinorKeySignatures[] = {{"A", 0},   {"E", 1},   {"B", 2},   {"F#", 3},  {"C#", 4},  {"G#", 5},
                                          {"D#", 6},  {"A#", 7},  {"D", -1},  {"G", -2},  {"C", -3},  {"F", -4},
                                          {"Bb", -5}, {"Eb", -6}, {"Ab", -7}, {"Gb", 3},  {"Db", 4}};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string trim_space(const std::string& s) {
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(s[a])) ++a;
  while (b > a && is_space(s[b - 1])) --b;
  return s.substr(a, b - a);
}

std::int64_t tick_of(double ms) {
  const double t = std::round(ms / 500.0 * 128.0);
  if (std::isnan(t)) return 0;
  if (t >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

void put_vlq(std::string& out, std::uint32_t v) {
  char buf[5];
  int n = 0;
  buf[n++] = static_cast<char>(v & 0x7F);
  while (v >>= 7) buf[n++] = static_cast<char>(0x80 | (v & 0x7F));
  while (n) out.push_back(buf[--n]);
}

void put_delta(std::string& out, std::int64_t delta) { put_vlq(out, delta > 0 ? static_cast<std::uint32_t>(delta) : 0); }

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Names that become a path: no separators, no NUL, not "." or "..".
bool bad_file_name(const std::string& name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
         name.find('\\') != std::string::npos || name.find('\0') != std::string::npos;
}

}  // namespace

std::pair<std::int8_t, std::uint8_t> key_signature(std::string_view key_name) {
  std::string name(key_name);
  std::uint8_t mi = 0;
  if (!name.empty() && name.back() == 'm') {
    mi = 1;
    name.pop_back();
  }
  name = trim_space(replace_all(replace_all(name, "♭", "b"), "♯", "#"));
  auto rows = mi ? std::span<const KeyRow>(kMinorKeySignatures) : std::span<const KeyRow>(kMajorKeySignatures);
  for (auto& r : rows)
    if (r.name == name) return {r.sf, mi};
  return {0, mi};
}

namespace {

// The take's note events as a balanced sequence, in time order: every note-on has its note-off,
// at the time its sound ended; a note struck while it still sounds is closed at that strike first
// (a second strike at the very same time is the same strike); a note-off of a note that does not
// sound (already closed by a retrigger, or never started) is dropped; nothing lies after the
// loop's end, and what still sounds there is closed there.
std::vector<TakeEvent> balanced_notes(std::vector<TakeEvent> events, double loop_ms) {
  std::stable_sort(events.begin(), events.end(), [](const TakeEvent& a, const TakeEvent& b) { return a.time_ms < b.time_ms; });
  std::vector<TakeEvent> out;
  out.reserve(events.size() * 2);
  std::vector<std::pair<std::uint8_t, double>> sounding;  // note, time of its note-on
  for (const auto& e : events) {
    const double at = e.time_ms > loop_ms ? loop_ms : e.time_ms;
    auto it = std::find_if(sounding.begin(), sounding.end(), [&](const auto& s) { return s.first == e.note; });
    if (e.on && e.velocity > 0) {
      if (!(at < loop_ms)) continue;  // a strike at the loop's end never sounds in the file
      if (it != sounding.end()) {
        if (it->second == at) continue;
        out.push_back({at, e.note, 0, false});
        sounding.erase(it);
      }
      out.push_back({at, e.note, e.velocity, true});
      sounding.push_back({e.note, at});
    } else if (it != sounding.end()) {
      out.push_back({at, e.note, 0, false});
      sounding.erase(it);
    }
  }
  for (const auto& s : sounding) out.push_back({loop_ms, s.first, 0, false});
  return out;
}

}  // namespace

std::string encode_take_midi(std::vector<TakeEvent> events, double loop_ms, std::string_view key_name) {
  events = balanced_notes(std::move(events), loop_ms);

  const auto [sf, mi] = key_signature(key_name);
  std::string track;
  track += std::string("\x00\xFF\x51\x03\x07\xA1\x20", 7);
  track += std::string("\x00\xFF\x58\x04\x04\x02\x18\x08", 8);
  track += std::string("\x00\xFF\x59\x02", 4);
  track.push_back(static_cast<char>(sf));
  track.push_back(static_cast<char>(mi));
  if (!events.empty()) track += std::string("\x00\xC0\x00", 3);
  std::int64_t previous = 0;
  for (auto& e : events) {
    const std::int64_t tick = tick_of(e.time_ms);
    put_delta(track, tick - previous);
    previous = tick;
    if (e.on) {
      track.push_back(static_cast<char>(0x90));
      track.push_back(static_cast<char>(e.note));
      track.push_back(static_cast<char>(e.velocity));
    } else {
      track.push_back(static_cast<char>(0x80));
      track.push_back(static_cast<char>(e.note));
      track.push_back(0);
    }
  }
  put_delta(track, tick_of(loop_ms) - previous);
  track += std::string("\xFF\x2F\x00", 3);

  std::string file("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x80", 14);
  file += "MTrk";
  put_u32(file, static_cast<std::uint32_t>(track.size()));
  return file + track;
}

core::Result<std::optional<std::string>> free_take_save(FreeVoiceState& state, const std::filesystem::path& recordings,
                                                        const std::string& filename, const std::string& key,
                                                        const std::optional<std::string>& folder) {
  namespace fs = std::filesystem;
  std::optional<std::vector<TakeEvent>> events;
  double loop_ms = 0.0;
  {
    std::lock_guard lock(state.mutex);
    stop_looper(state.looper);
    events = std::exchange(state.take.last_take, std::nullopt);
    loop_ms = state.take.loop_ms;
  }
  // A save that fails gives the take back, unless a newer one was finished meanwhile.
  auto fail = [&](std::string error) -> core::Result<std::optional<std::string>> {
    std::lock_guard lock(state.mutex);
    if (!state.take.last_take) {
      state.take.last_take = std::move(events);
      state.take.loop_ms = loop_ms;
    }
    return core::err(std::move(error));
  };
  const bool any_note = events && std::any_of(events->begin(), events->end(), [](auto& e) { return e.on && e.velocity > 0; });
  if (!any_note) return std::optional<std::string>{};

  const std::string bytes = encode_take_midi(*events, loop_ms, key);
  fs::path dir = recordings;
  if (folder) {
    std::error_code ec;
    const fs::path root = fs::canonical(recordings, ec);
    if (ec) return fail("recordings folder: " + ec.message());
    const fs::path take_dir = fs::canonical(fs::path(*folder), ec);
    if (ec) return fail("take folder: " + ec.message());
    if (!fs::is_directory(take_dir, ec) || take_dir.parent_path() != root)
      return fail("the take folder is not in the recordings folder");
    dir = take_dir;
  }
  if (bad_file_name(filename)) return fail("bad MIDI file name");
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail("Failed to create MIDI recordings directory: " + ec.message());
  }
  const auto dot = filename.rfind('.');
  const std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : filename.substr(dot);
  // Each candidate is created exclusively, so a file that appears meanwhile is never overwritten.
  for (std::uint64_t n = 1;; ++n) {
    const fs::path path = dir / (n == 1 ? filename : stem + "_TAKE" + std::to_string(n) + ext);
    auto created = core::create_file_atomically(path, bytes);
    if (!created) return fail("Failed to write MIDI file: " + created.error());
    if (*created) return std::optional<std::string>(path.string());
    if (n > 100000) return fail("Failed to write MIDI file: no free take name");
  }
}

}  // namespace velmora::free_chords
