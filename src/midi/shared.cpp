/*
 * Classifies MIDI ports by name and keeps the values that several threads share. The slot registry
 * and the virtual port choice have separate mutexes, so neither waits for the other. The port name
 * tests lower-case their input through ascii_lower first, so the case of ASCII letters does not
 * matter to them.
 */
#include "midi/shared.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velmora::midi {

bool Debounce::pass(core::Instant now, core::Instant gap) {
  std::lock_guard lock(mutex_);
  // A rejected event leaves last_ alone, so the gap counts from the last accepted one: with a gap
  // of 100 ms, events at 0, 60 and 120 ms pass, fail and pass.
  if (last_ && now - *last_ < gap) return false;
  last_ = now;
  return true;
}

std::optional<std::string> MidiShared::selected_virtual_input() const {
  std::lock_guard lock(virtual_mutex_);
  return selected_virtual_;
}

bool MidiShared::set_selected_virtual_input(std::optional<std::string> name) {
  std::lock_guard lock(virtual_mutex_);
  if (selected_virtual_ == name) return false;
  selected_virtual_ = std::move(name);
  return true;
}

std::optional<std::size_t> MidiShared::expression_slot(const std::string& name) {
  std::unique_lock lock(slots_mutex_);
  // A known name still gets its slot when the registry is full, and slots stay stable because
  // names are appended and not removed.
  auto it = std::find(slots_.begin(), slots_.end(), name);
  if (it != slots_.end()) return static_cast<std::size_t>(it - slots_.begin());
  if (slots_.size() >= kExpressionSlots) return std::nullopt;
  slots_.push_back(name);
  return slots_.size() - 1;
}

MidiShared& midi_shared() {
  static MidiShared shared;
  return shared;
}

bool blocks_cluster_disabled() {
  static const bool disabled = [] {
    const char* v = std::getenv("VELMORA_NO_BLOCKS_CLUSTER");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0);
  }();
  return disabled;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
bool word_char(char c) {
  // Bytes from 0x80 up count as letters, so a UTF-8 accented letter touching the word prevents a
  // match.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
}  // namespace

bool is_lumi_port_name(std::string_view name) {
  const std::string s = ascii_lower(name);
  if (contains(s, "lumi")) return true;
  for (std::size_t at = s.find("piano"); at != std::string::npos; at = s.find("piano", at + 1)) {
    if (at > 0 && word_char(s[at - 1])) continue;
    std::size_t i = at + 5;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f' || s[i] == '\r')) ++i;
    // "Piano M" matches, while "Piano Mk2" does not, because the k continues the word.
    if (i < s.size() && s[i] == 'm' && (i + 1 == s.size() || !word_char(s[i + 1]))) return true;
  }
  return false;
}

bool is_virtual_port_name(std::string_view name) {
  const std::string s = ascii_lower(name);
  for (auto part : {"iac", "bus", "virtual", "loopmidi", "midi through", "internal"})
    if (contains(s, part)) return true;
  return false;
}

bool is_launchpad_daw_port(std::string_view name) {
  const std::string s = ascii_lower(name);
  return contains(s, "launchpad") && contains(s, "daw");
}

}  // namespace velmora::midi
