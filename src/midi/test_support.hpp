/*
 * Stores emitted events in order under a mutex, so that a test can read them back while other
 * threads emit; named copies the matches and leaves the record as it is, while take empties it.
 */
#pragma once
// Helpers of the MIDI tests: an event sink that records what it was given.
#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.hpp"

namespace velmora::midi::testing {

class RecordingEvents final : public core::EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  core::Result<void> emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    // Success is returned whatever the payload, so callers see no failed emit through this sink.
    return {};
  }
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  std::vector<Event> named(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace velmora::midi::testing
