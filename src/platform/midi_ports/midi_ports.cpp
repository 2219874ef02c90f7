/*
 * Turns raw port names into stable ones, checks outgoing messages, tracks sounding notes, and
 * implements the fake backend on top of these. The fake and its connections share one Shared
 * object through shared_ptr, so a connection may outlive the backend that opened it. Opening looks
 * a name up among the stable names, then consults the scripted errors, then registers the
 * connection. Sent messages go through check_outgoing into the written list and SentNotes, while
 * deliver runs the listeners' callbacks directly. One mutex guards the port lists, errors and
 * output records, and a second guards the listeners.
 */
#include "platform/midi_ports/midi_ports.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::platform::midi_ports {

// Scans backwards from the end and cuts only if the whole pattern is there. For "A 20:0" the index
// goes from 6 to 5 over "0", passes the colon to 4, goes to 2 over "20", finds the space and
// leaves "A". "Synth:12" has no digits before its colon, so it comes back whole.
std::string strip_alsa_numbers(std::string_view raw) {
  // A trailing " <digits>:<digits>".
  std::size_t end = raw.size();
  std::size_t i = end;
  // Moves pos back over a run of digits and reports whether there was at least one, so an empty
  // number on either side of the colon does not match.
  auto digits_back = [&](std::size_t& pos) {
    const std::size_t start = pos;
    while (pos > 0 && std::isdigit(static_cast<unsigned char>(raw[pos - 1]))) --pos;
    return pos < start;
  };
  if (digits_back(i) && i > 0 && raw[i - 1] == ':') {
    --i;
    if (digits_back(i) && i > 0 && raw[i - 1] == ' ') {
      std::size_t cut = i - 1;
      while (cut > 0 && raw[cut - 1] == ' ') --cut;
      // A name made of nothing but spaces and numbers would become empty here, so it is returned
      // unchanged instead.
      if (cut > 0) return std::string(raw.substr(0, cut));
    }
  }
  return std::string(raw);
}

// Works in two passes and keeps the order and size of raw, so index i of the result still belongs
// to raw[i]; callers that map a name back to a port index rely on this.
std::vector<std::string> stable_port_names(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::map<std::string, int> seen;
  out.reserve(raw.size());
  for (const auto& r : raw) {
    std::string base = strip_alsa_numbers(r);
    // Counts occurrences of the stripped name: the first keeps it bare, the second gets " 2", the
    // third " 3".
    const int n = ++seen[base];
    out.push_back(n == 1 ? base : base + " " + std::to_string(n));
  }
  // A numbered name could collide with a real port of that name; number it further.
  std::set<std::string> used;
  for (auto& name : out) {
    std::string candidate = name;
    // With "X", "X 2", "X" the first pass gives "X", "X 2", "X 2". The third is taken here, so k =
    // 2 makes it "X 2 2". The earlier entry keeps its name, and the results are all distinct.
    for (int k = 2; used.count(candidate); ++k) candidate = name + " " + std::to_string(k);
    used.insert(candidate);
    name = candidate;
  }
  return out;
}

core::Result<void> check_outgoing(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return core::err("message to be sent must not be empty");
  // Reading bytes[0] relies on the empty check above. Only length is checked, so the data bytes
  // and the end of a SysEx pass through as given.
  if (bytes[0] != 0xF0 && bytes.size() > 3) return core::err("non-sysex message must not be longer than 3 bytes");
  return {};
}

// Call this only for messages that really went out, because the set decides what is silenced at
// close. Status 0x93 splits into kind 0x90 and channel 3. A Note On sent twice leaves one entry
// and so gets one Note Off.
void SentNotes::note(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return;
  const std::uint8_t kind = bytes[0] & 0xF0, channel = bytes[0] & 0x0F, note = bytes[1] & 0x7F;
  if (kind == 0x90 && bytes.size() >= 3 && bytes[2] != 0) {
    // Reached only with a non-zero velocity; a Note On with velocity 0 falls to the next branch,
    // where MIDI treats it as a Note Off.
    on_.insert({channel, note});
  } else if (kind == 0x80 || kind == 0x90) {
    on_.erase({channel, note});
  } else if (kind == 0xB0 && bytes.size() >= 3 && (bytes[1] == 123 || bytes[1] == 120)) {
    // Controllers 123 (All Notes Off) and 120 (All Sound Off) silence a whole channel, so its
    // notes need no separate Note Off later.
    std::erase_if(on_, [&](const auto& e) { return e.first == channel; });
  }
}

// Leaves the set untouched, so a second call returns the same list. Note Offs come in set order,
// by channel and then note: (3, 64) becomes 0x83, 64, 0. With no notes on, the 16 controller
// messages are still returned.
std::vector<std::vector<std::uint8_t>> SentNotes::reset_messages() const {
  std::vector<std::vector<std::uint8_t>> out;
  for (auto [channel, note] : on_) out.push_back({std::uint8_t(0x80 | channel), note, 0});
  for (std::uint8_t ch = 0; ch < 16; ++ch) out.push_back({std::uint8_t(0xB0 | ch), 123, 0});
  return out;
}

// ---------------------------------------------------------------------------------------------
// Fake backend

struct FakeMidiBackend::Shared {
  mutable std::mutex mutex;
  std::vector<std::string> inputs, outputs;  // raw
  // Keyed by stable name, not by the raw name with its numbers.
  std::map<std::string, std::string> open_errors, send_errors;
  std::vector<Written> written;
  std::size_t open_outputs = 0;

  struct Listener {
    std::uint64_t id;
    std::string name;
    InputCallback callback;
  };
  // Delivery and removal of listeners serialise on this lock, so a closed connection gets no call
  // after its destructor returns.
  std::mutex deliver_mutex;
  std::vector<Listener> listeners;
  // Guarded by mutex, not by deliver_mutex as the listeners are.
  std::uint64_t next_id = 1;
};

std::shared_ptr<FakeMidiBackend::Shared> FakeMidiBackend::make_shared() { return std::make_shared<Shared>(); }

class FakeInput final : public InputConnection {
 public:
  FakeInput(std::shared_ptr<FakeMidiBackend::Shared> s, std::uint64_t id, std::string name)
      : shared_(std::move(s)), id_(id), name_(std::move(name)) {}
  ~FakeInput() override {
    // Waits for a running deliver to finish. A callback must therefore not destroy an input
    // connection of the same backend, since its own thread already holds this non-recursive lock.
    std::lock_guard lock(shared_->deliver_mutex);
    std::erase_if(shared_->listeners, [&](const auto& l) { return l.id == id_; });
  }
  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<FakeMidiBackend::Shared> shared_;
  std::uint64_t id_;
  std::string name_;
};

class FakeOutput final : public OutputConnection {
 public:
  FakeOutput(std::shared_ptr<FakeMidiBackend::Shared> s, std::string name) : shared_(std::move(s)), name_(std::move(name)) {}
  ~FakeOutput() override {
    std::lock_guard lock(shared_->mutex);
    // The reset goes straight into the record, past send and its scripted errors, so it appears
    // even when sending to this port is set to fail.
    for (auto& m : sent_.reset_messages()) shared_->written.push_back({name_, m});
    --shared_->open_outputs;
  }
  const std::string& name() const override { return name_; }
  core::Result<void> send(std::span<const std::uint8_t> bytes) override {
    if (auto ok = check_outgoing(bytes); !ok) return ok;
    std::lock_guard lock(shared_->mutex);
    if (auto it = shared_->send_errors.find(name_); it != shared_->send_errors.end()) return core::err(it->second);
    shared_->written.push_back({name_, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    // Comes after the error return, so a message that failed to send leaves no note to silence.
    sent_.note(bytes);
    return {};
  }

 private:
  std::shared_ptr<FakeMidiBackend::Shared> shared_;
  std::string name_;
  SentNotes sent_;
};

void FakeMidiBackend::set_inputs(std::vector<std::string> raw_names) {
  std::lock_guard lock(shared_->mutex);
  shared_->inputs = std::move(raw_names);
}
void FakeMidiBackend::set_outputs(std::vector<std::string> raw_names) {
  std::lock_guard lock(shared_->mutex);
  shared_->outputs = std::move(raw_names);
}
void FakeMidiBackend::fail_open(std::string name, std::string error) {
  std::lock_guard lock(shared_->mutex);
  if (error.empty()) shared_->open_errors.erase(name);
  else shared_->open_errors[std::move(name)] = std::move(error);
}
void FakeMidiBackend::fail_send(std::string name, std::string error) {
  std::lock_guard lock(shared_->mutex);
  if (error.empty()) shared_->send_errors.erase(name);
  else shared_->send_errors[std::move(name)] = std::move(error);
}

std::size_t FakeMidiBackend::deliver(std::string_view name, std::uint64_t timestamp_us, std::vector<std::uint8_t> message) {
  // Held across the callbacks, which keeps messages from overlapping. A callback must not call
  // deliver, open_input or open_inputs on this backend. It may send to an output, because nothing
  // here takes deliver_mutex while holding mutex.
  std::lock_guard lock(shared_->deliver_mutex);
  std::size_t reached = 0;
  for (auto& l : shared_->listeners) {
    if (l.name != name) continue;
    l.callback(timestamp_us, message);
    ++reached;
  }
  return reached;
}

std::vector<FakeMidiBackend::Written> FakeMidiBackend::written() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->written;
}
std::vector<FakeMidiBackend::Written> FakeMidiBackend::written_to(std::string_view port) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<Written> out;
  for (auto& w : shared_->written)
    if (w.port == port) out.push_back(w);
  return out;
}
void FakeMidiBackend::clear_written() {
  std::lock_guard lock(shared_->mutex);
  shared_->written.clear();
}
std::size_t FakeMidiBackend::open_inputs() const {
  std::lock_guard lock(shared_->deliver_mutex);
  return shared_->listeners.size();
}
std::size_t FakeMidiBackend::open_outputs() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open_outputs;
}

std::vector<std::string> FakeMidiBackend::input_port_names() {
  std::lock_guard lock(shared_->mutex);
  return stable_port_names(shared_->inputs);
}
std::vector<std::string> FakeMidiBackend::output_port_names() {
  std::lock_guard lock(shared_->mutex);
  return stable_port_names(shared_->outputs);
}

// Checks the name and reserves an id under mutex, then releases it before taking deliver_mutex to
// add the listener. The id ties the connection to its listener, so closing one of two connections
// to the same port leaves the other in place.
core::Result<std::unique_ptr<InputConnection>> FakeMidiBackend::open_input(std::string_view name, InputCallback callback) {
  std::uint64_t id;
  {
    std::lock_guard lock(shared_->mutex);
    auto names = stable_port_names(shared_->inputs);
    if (std::find(names.begin(), names.end(), name) == names.end()) return core::err("invalid port");
    if (auto it = shared_->open_errors.find(std::string(name)); it != shared_->open_errors.end())
      return core::err(it->second);
    id = shared_->next_id++;
  }
  // Counts successful opens and does not fall on close, unlike open_inputs; it is atomic because
  // no lock is held here.
  ++input_opens_;
  std::lock_guard lock(shared_->deliver_mutex);
  shared_->listeners.push_back({id, std::string(name), std::move(callback)});
  return std::unique_ptr<InputConnection>(std::make_unique<FakeInput>(shared_, id, std::string(name)));
}

core::Result<std::unique_ptr<OutputConnection>> FakeMidiBackend::open_output(std::string_view name) {
  std::lock_guard lock(shared_->mutex);
  auto names = stable_port_names(shared_->outputs);
  if (std::find(names.begin(), names.end(), name) == names.end()) return core::err("invalid port");
  if (auto it = shared_->open_errors.find(std::string(name)); it != shared_->open_errors.end())
    return core::err(it->second);
  // Balanced by the decrement in the FakeOutput destructor, so the count rises only after both
  // error checks have passed.
  ++shared_->open_outputs;
  return std::unique_ptr<OutputConnection>(std::make_unique<FakeOutput>(shared_, std::string(name)));
}

}  // namespace velmora::platform::midi_ports
