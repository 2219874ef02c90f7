/*
 * Carries timing records from the audio callback to a logging thread. Start-up installs one
 * process-wide queue and spawns the worker; from then on the callback pushes records without
 * waiting. The worker pops them, passes each through a DiagWindow that limits the lines, and logs
 * what comes back. A push that finds the queue full is only counted, and the window reports and
 * clears that count.
 */
#include "audio/audio_diagnostics.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/once.hpp"
#include "core/thread.hpp"

namespace velmora::audio {
namespace {

constexpr const char* kTarget = "velmora::audio_diagnostics";
constexpr std::uint64_t kLinesPerKind = 8;

core::OnceSlot<std::shared_ptr<DiagQueue>>& sender_slot() {
  static core::OnceSlot<std::shared_ptr<DiagQueue>> slot;
  return slot;
}

}  // namespace

bool diagnostics_requested(const char* v) { return v != nullptr && std::strcmp(v, "1") == 0; }

bool install_diag_sender(std::shared_ptr<DiagQueue> queue) { return sender_slot().set(std::move(queue)); }

std::shared_ptr<DiagQueue> installed_diag_queue() {
  const auto* q = sender_slot().get();
  return q ? *q : nullptr;
}

bool diagnostics_on() { return sender_slot().is_set(); }

std::atomic<std::uint64_t>& diag_dropped() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

void send_diag_record(const DiagRecord& record) {
  const auto* q = sender_slot().get();
  // The slot can be set and still hold a null pointer, so both are tested.
  if (!q || !*q) return;
  DiagRecord copy = record;
  // Relaxed order is enough because the count publishes no other data.
  if (!(*q)->try_push(copy)) diag_dropped().fetch_add(1, std::memory_order_relaxed);
}

std::string format_block_line(const DiagRecord& r) {
  const bool over = r.total_us > r.budget_us;
  // The half is an integer division: a budget of 5 gives a limit of 5 + 2 = 7, so a gap of 7 is on
  // time and 8 is late.
  const bool late = r.gap_us > r.budget_us + r.budget_us / 2;
  return fmt::format(
      "[AUDIO-DIAG] BLOCK stream_ms={} frames={} rate={} budget_us={} total_us={} over_budget={} gap_us={} "
      "late_gap={} vm_wait_us={} render_us={} fx_wait_us={} fx_us={} voices={} note_starts={} note_stops={}",
      r.stream_us / 1000, r.frames, r.rate, r.budget_us, r.total_us, over, r.gap_us, late, r.vm_wait_us, r.render_us,
      r.fx_wait_us, r.fx_us, r.voices, r.note_starts, r.note_stops);
}

std::string format_sample_end_line(const DiagRecord& r) {
  return fmt::format(
      "[AUDIO-DIAG] SAMPLE_END midi={} group={} discarded_l={:.6f} discarded_r={:.6f} fade_done={} (unfaded sample-end "
      "suspect; discarded value is not actual output)",
      r.midi, r.group, r.discarded_l, r.discarded_r, r.fade_done);
}

std::vector<std::string> DiagWindow::wake(core::Instant now, const std::optional<DiagRecord>& record) {
  std::vector<std::string> lines;
  auto e = now - start_;
  // A time before the window's start counts as no time passed, which keeps the window open.
  if (e.count() < 0) e = core::Instant{0};
  if (e >= std::chrono::seconds(1)) {
    // Reading and clearing are one step, so a drop counted meanwhile by the audio thread falls
    // into the next window instead of being lost.
    const std::uint64_t q = diag_dropped().exchange(0);
    if (additional_blocks_ || additional_sample_ends_ || q)
      lines.push_back(fmt::format("[AUDIO-DIAG] additional_blocks={} additional_sample_ends={} queue_dropped={} in last second",
                                  additional_blocks_, additional_sample_ends_, q));
    start_ = now;
    blocks_ = sample_ends_ = additional_blocks_ = additional_sample_ends_ = 0;
  }
  // The roll-over comes first: a record arriving after the second is up counts in the new window,
  // and a wake without a record can still give the summary.
  if (!record) return lines;
  if (record->kind == DiagRecord::Kind::Block) {
    if (blocks_ < kLinesPerKind) {
      ++blocks_;
      lines.push_back(format_block_line(*record));
    } else {
      ++additional_blocks_;
    }
  } else {
    if (sample_ends_ < kLinesPerKind) {
      ++sample_ends_;
      lines.push_back(format_sample_end_line(*record));
    } else {
      ++additional_sample_ends_;
    }
  }
  return lines;
}

void audio_diagnostics_worker(std::shared_ptr<DiagQueue> queue, const std::atomic<bool>& stop) {
  DiagWindow window(core::mono_now());
  while (!stop.load()) {
    DiagRecord r;
    std::optional<DiagRecord> got;
    // After a timeout the window is still woken with no record, so a pending summary comes out
    // even when records stop.
    if (queue->pop_wait(r, std::chrono::milliseconds(250))) got = r;
    for (const auto& line : window.wake(core::mono_now(), got)) core::log::write(core::log::Level::Warn, kTarget, line);
  }
}

core::Result<bool> start_audio_diagnostics_from_env() {
  if (!diagnostics_requested(std::getenv("VELMORA_AUDIO_DIAGNOSTICS"))) return false;
  auto queue = std::make_shared<DiagQueue>(kDiagCapacity);
  // With a queue already installed, a second worker would wait on a queue that no sender fills.
  if (!install_diag_sender(queue)) return true;
  core::log::info(kTarget,
                  "[AUDIO-DIAG] enabled: callback budget/lock timing and audible sample ends; warnings are suspects, "
                  "not confirmed device underruns");
  // The detached thread reads this flag until the process ends, so it must be static; nothing sets
  // it.
  static std::atomic<bool> never_stop{false};
  auto t = core::spawn_thread({"audio-diagnostics", 0}, [queue] { audio_diagnostics_worker(queue, never_stop); });
  if (!t) return core::err(t.error());
  t->detach();
  return true;
}

}  // namespace velmora::audio
