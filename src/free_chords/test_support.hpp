/*
 * Turns the play requests it gets into short texts and keeps them in call order, so a test can
 * compare play with plain strings. take() hands the texts over and empties the list, while
 * wait_for() only looks. One mutex guards the texts and the list of sustaining notes, because a
 * loop may call in while the test thread reads.
 */
#pragma once
// A voice engine that records what free-chord play asks of it.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "free_chords/engine.hpp"

namespace velmora::free_chords::testing {

class RecordingEngine final : public FreeNoteEngine {
 public:
  void press_on(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& notes, const std::vector<std::uint8_t>& sustained,
                bool chord_press_held) override {
    std::vector<std::string> parts;
    for (auto [n, v] : notes) parts.push_back(fmt::format("{}/{}", n, v));
    // Notes 60 and 64 with 60 sustained and the chord held give "on 60/100,64/90 sustain[60]
    // held".
    add(fmt::format("on {} sustain[{}]{}", fmt::join(parts, ","), fmt::join(sustained, ","), chord_press_held ? " held" : ""));
  }
  void press_off(const std::vector<std::uint8_t>& notes, bool chord_change) override {
    add(fmt::format("{} {}", chord_change ? "chord-off" : "off", fmt::join(notes, ",")));
  }
  void chord_change() override { add("chord-change"); }
  void start_armed_audio_recording() override { add("recording"); }
  void release_all_voices() override { add("release-all"); }
  // Answers from the list given to set_sustaining and leaves no text, so tests see no entry for
  // the question.
  bool common_tone_sustains(std::uint8_t note, bool) override {
    std::lock_guard lock(mutex_);
    return std::find(sustaining_.begin(), sustaining_.end(), note) != sustaining_.end();
  }
  void loop_note_on(std::uint8_t note, std::uint8_t velocity) override { add(fmt::format("loop-on {}/{}", note, velocity)); }
  void loop_note_off(std::uint8_t note) override { add(fmt::format("loop-off {}", note)); }
  void loop_end_voices() override { add("loop-end"); }

  /// Notes whose common tone the instrument holds.
  void set_sustaining(std::vector<std::uint8_t> notes) {
    std::lock_guard lock(mutex_);
    sustaining_ = std::move(notes);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  /// Waits (bounded) until a call equal to `call` was recorded; true when it was.
  bool wait_for(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so a call recorded earlier counts too.
    return cv_.wait_for(lock, limit, [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }

 private:
  void add(std::string call) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
    }
    // Notifies after the lock is released, so the woken thread can take it at once.
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::uint8_t> sustaining_;
};

}  // namespace velmora::free_chords::testing
