// Voice manager state, allocation and stealing, resets, settings, release tails, synth roles and
// the output-rate change.
#include "voice_manager/voice_manager.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>

#include <time.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "sample_loader/loading/noise_sample.hpp"
#include "synth/sanitize.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace velmora::voice_manager {

namespace {

std::atomic<std::uint32_t> g_output_rate{48000};
std::atomic<std::uint64_t> g_note_starts{0};
std::atomic<std::uint64_t> g_note_stops{0};

float smoothing_coef(float rate) { return rate > 0.0f ? 1.0f - std::exp(-1.0f / (0.005f * rate)) : 1.0f; }

/// Milliseconds from `from` to `to` as a float; 0 when the clock reads earlier.
float age_ms(core::Instant from, core::Instant to) {
  if (to <= from) return 0.0f;
  const auto ns = (to - from).count();
  return static_cast<float>(ns / 1'000'000'000) * 1000.0f + static_cast<float>(ns % 1'000'000'000) / 1.0e6f;
}

void lift_feedback_limit(synth::SynthFxChain& chain) {
  if (chain.feedback_cap_timer == 0) return;
  chain.feedback_cap_timer = 0;
  chain.delay.feedback = synth::effective_delay_feedback(chain);  // a running duck stays
}

}  // namespace

void note_started() noexcept { g_note_starts.fetch_add(1, std::memory_order_relaxed); }
void note_stopped() noexcept { g_note_stops.fetch_add(1, std::memory_order_relaxed); }
std::uint32_t current_output_rate() noexcept { return g_output_rate.load(std::memory_order_relaxed); }
std::uint64_t note_start_count() noexcept { return g_note_starts.load(std::memory_order_relaxed); }
std::uint64_t note_stop_count() noexcept { return g_note_stops.load(std::memory_order_relaxed); }

tone::Tone VoiceCore::tone_value() const {
  return tone::Tone::from_parts(tone, tone_code).value_or(tone::Tone{});
}

std::uint16_t stored_code(tone::Tone t) { return tone::tone_code(t); }

// ---------------------------------------------------------------------------------------------
// Voice keys

VoiceKey voice_key_of(const VoiceSlot& v) {
  VoiceKey k;
  k.cls = v.kind == kFree ? kKeyFree : (v.is_sample() ? kKeySample : (v.is_synth() ? kKeySynth : kKeyOther));
  k.started_at = v.started_at;
  k.tone = v.tone;
  k.tone_code = v.tone_code;
  k.note = v.note;
  k.group = v.group;
  k.released = v.released;
  k.one_shot = v.one_shot;
  k.stolen = v.stolen;
  k.pedal_down = v.pedal_down;
  k.held_back = v.held_back;
  return k;
}

void sync_voice_keys(VoiceManager& vm) {
  const std::size_t n = vm.voice_slots.size();
  // A pool resized by hand has room for all of its slots; otherwise the room never falls below
  // the voice limit (as far as the pool reaches).
  if (vm.voice_keys.size() != n) {
    vm.voice_room = n;
  } else {
    vm.voice_room = std::min(std::max(vm.voice_room, std::min<std::size_t>(n, vm.max_voices)), n);
  }
  // Within the reserved room this never allocates (the pool never grows past it).
  vm.voice_keys.resize(n);
  for (std::size_t i = 0; i < vm.voice_slots.size(); ++i) vm.voice_keys[i] = voice_key_of(vm.voice_slots[i]);
}

void sync_voice_key(VoiceManager& vm, std::size_t index) {
  if (vm.voice_keys.size() != vm.voice_slots.size()) {
    sync_voice_keys(vm);
    return;
  }
  if (index < vm.voice_slots.size()) vm.voice_keys[index] = voice_key_of(vm.voice_slots[index]);
}

const std::vector<VoiceKey>& current_voice_keys(VoiceManager& vm) {
  if (vm.voice_keys.size() != vm.voice_slots.size()) sync_voice_keys(vm);
  return vm.voice_keys;
}

namespace {
// Whether a record still owns something to destroy off the lock: a sample handle or capture-ring
// storage (a record the renderer parked is left with an empty ring, which owns nothing).
bool holds_storage(const VoiceSlot& v) { return v.sample || (v.tail_ring && v.tail_ring->samples.capacity() != 0); }
}  // namespace

void move_record(VoiceSlot& to, VoiceSlot& from) {
  static_cast<VoiceCore&>(to) = std::move(static_cast<VoiceCore&>(from));
  if (to.is_synth()) to.synth = from.synth;
  // Only what marks the record free and owns storage is cleared (the rest reads as a free
  // record's leftovers, which nothing looks at).
  from.kind = kFree;
  from.sample.reset();
  from.tail_ring.reset();
}

void install_voice(VoiceManager& vm, std::size_t index, VoiceSlot&& voice) {
  VoiceSlot& slot = vm.voice_slots[index];
  if (holds_storage(slot)) vm.reclaim_voices.push_back(std::move(slot));
  move_record(slot, voice);
  sync_voice_key(vm, index);
}

void install_voice(VoiceManager& vm, std::size_t index, VoiceCore&& voice) {
  VoiceSlot& slot = vm.voice_slots[index];
  if (holds_storage(slot)) vm.reclaim_voices.push_back(std::move(slot));
  static_cast<VoiceCore&>(slot) = std::move(voice);
  voice.kind = kFree;
  voice.sample.reset();
  voice.tail_ring.reset();
  sync_voice_key(vm, index);
}

std::size_t voices_in_use(const VoiceManager& vm) {
  if (vm.voice_keys.size() != vm.voice_slots.size()) {
    return static_cast<std::size_t>(std::count_if(vm.voice_slots.begin(), vm.voice_slots.end(),
                                                  [](const VoiceSlot& v) { return v.kind != kFree; }));
  }
  return static_cast<std::size_t>(
      std::count_if(vm.voice_keys.begin(), vm.voice_keys.end(), [](const VoiceKey& k) { return !k.free(); }));
}

bool voice_keys_in_step(const VoiceManager& vm) {
  if (vm.voice_keys.size() != vm.voice_slots.size()) return false;
  for (std::size_t i = 0; i < vm.voice_slots.size(); ++i) {
    if (!(vm.voice_keys[i] == voice_key_of(vm.voice_slots[i]))) return false;
  }
  return true;
}

core::Instant VoiceManager::now() const { return clock ? clock->now() : core::mono_now(); }

// ---------------------------------------------------------------------------------------------
// Tail result ring

bool TailResultRing::push(ReleaseTailResult&& result) {
  const std::size_t t = tail_.load(std::memory_order_relaxed);
  const std::size_t h = head_.load(std::memory_order_acquire);
  if (t - h >= kTailResultRing) return false;
  slots_[t % kTailResultRing] = std::move(result);
  tail_.store(t + 1, std::memory_order_release);
  return true;
}

bool TailResultRing::pop(ReleaseTailResult& out) {
  const std::size_t h = head_.load(std::memory_order_relaxed);
  const std::size_t t = tail_.load(std::memory_order_acquire);
  if (h == t) return false;
  out = std::move(slots_[h % kTailResultRing]);
  head_.store(h + 1, std::memory_order_release);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Construction

VoiceManager::VoiceManager() {
  voice_slots.reserve(kMaxPoolSlots);
  voice_slots.resize(kStartSlots);
  voice_keys.reserve(kMaxPoolSlots);
  voice_keys.resize(kStartSlots);
  // The parking list, and a reclaim list with as much room, both with their pages touched now:
  // the audio thread never faults a page in when it parks a record, and a command thread's
  // first emptying of the parking list trades storage with the reclaim list instead of moving
  // each record into a freshly allocated one under the lock.
  retired_voices.resize(std::max(kRetiredCapacity, kMaxPoolSlots));
  retired_voices.clear();
  reclaim_voices.resize(retired_voices.capacity());
  reclaim_voices.clear();
  tail_ring_stock.reserve(kTailRingStock);
  pending_tails.reserve(kTailRingStock);
  for (std::size_t r = 0; r < 3; ++r) synth::sanitize_synth_params(synth_params[r]);
  synth_fx_chains[0] = synth::synth_fx_chain_new(output_rate);
  synth_fx_chains[1] = synth::synth_fx_chain_new(output_rate);
  synth_fx_chains[0]->publish_meters = true;
  synth::apply_synth_params(*synth_fx_chains[0], synth_params[0]);
  synth::apply_synth_params(*synth_fx_chains[1], synth_params[melody_fx_role]);
  synth::settle_synth_fx_params(*synth_fx_chains[0]);
  synth::settle_synth_fx_params(*synth_fx_chains[1]);
  release_tail_reverbs = build_release_tail_reverbs(output_rate);
  melody_reverb = synth::freeverb_new(output_rate, 0);
  release_tails.reserve(kTailListCapacity);
  finished_tails.reserve(kTailListCapacity);
  for (auto& b : bus_buffers) b.reserve(2 * kMaxBlockFrames * 2);
  for (auto& b : synth_scratch) b.reserve(2 * kMaxBlockFrames * 2);
  scratch_one_shots.reserve(kStartSlots);
  scratch_scheduled.reserve(kStartSlots);
  scratch_handled.reserve(kStartSlots);
  scratch_trim.reserve(kStartSlots);
  scratch_ensemble.reserve(kStartSlots);
  scratch_group.reserve(kStartSlots);
  level_smoothing_coef = smoothing_coef(output_rate);
  master_volume_coef = level_smoothing_coef;
  update_synth_tail_lengths(*this);
}

VoiceManager::~VoiceManager() = default;

namespace {
std::atomic<bool> g_time_holds{false};
thread_local WriteHolds t_holds;

std::int64_t thread_cpu_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

void time_write_holds(bool on) noexcept { g_time_holds.store(on, std::memory_order_relaxed); }

WriteHolds take_write_holds() noexcept {
  const WriteHolds h = t_holds;
  t_holds = WriteHolds{};
  return h;
}

VoiceManagerShared::WriteGuard::WriteGuard(VoiceManagerShared& shared)
    : shared_(shared), lock_(shared.lock, std::defer_lock) {
  const bool timed = g_time_holds.load(std::memory_order_relaxed);
  if (timed) {
    // Both clocks are read once before the lock too: a thread's first read after it slept is
    // several microseconds slower (cold pages), and that is the timing's own cost, not the hold's.
    (void)core::mono_now();
    (void)thread_cpu_ns();
  }
  lock_.lock();
  if (timed) {
    locked_at_ = core::mono_now();
    locked_cpu_ns_ = thread_cpu_ns();
  }
  VoiceManager& vm = shared.manager;
  vm.defer_tails = true;
  ring_frames_ = tail_capture_frames(vm.output_rate);
  const bool rings_low = vm.tail_ring_stock.size() < kTailRingStock;
  if (vm.reclaim_voices.capacity() != 0 && vm.reclaim_tails.capacity() != 0 && !rings_low) return;
  std::unique_lock spare(shared.spare_mutex, std::try_to_lock);
  if (!spare) return;
  if (vm.reclaim_voices.empty() && vm.reclaim_voices.capacity() < shared.spare_voices.capacity())
    vm.reclaim_voices.swap(shared.spare_voices);
  if (vm.reclaim_tails.empty() && vm.reclaim_tails.capacity() < shared.spare_tails.capacity())
    vm.reclaim_tails.swap(shared.spare_tails);
  // Handing over a buffer moves its handle only; the stock's room was reserved up front.
  while (vm.tail_ring_stock.size() < kTailRingStock && !shared.spare_tail_rings.empty()) {
    vm.tail_ring_stock.push_back(std::move(shared.spare_tail_rings.back()));
    shared.spare_tail_rings.pop_back();
  }
}

VoiceManagerShared::WriteGuard::~WriteGuard() {
  std::vector<VoiceSlot> voices;
  std::vector<ReleaseTail> tails;
  voices.swap(shared_.manager.reclaim_voices);
  tails.swap(shared_.manager.reclaim_tails);
  // Tails copied out under the lock: moved out of the manager's list (which keeps its room), to
  // be finished and submitted after the unlock. The sender lives as long as the manager.
  VoiceManager& vm = shared_.manager;
  vm.defer_tails = false;
  std::array<PendingTail, kTailRingStock> pending;
  std::size_t n_pending = 0;
  for (PendingTail& p : vm.pending_tails) {
    if (n_pending < pending.size()) pending[n_pending++] = std::move(p);
  }
  vm.pending_tails.clear();
  core::Sender<ReleaseTailJob>* jobs = vm.release_tail_jobs ? &*vm.release_tail_jobs : nullptr;
  if (locked_at_.count() >= 0) {
    const std::int64_t held = (core::mono_now() - locked_at_).count();
    const std::int64_t held_cpu = thread_cpu_ns() - locked_cpu_ns_;
    if (t_holds.count < WriteHolds::kKept) t_holds.cpu_ns[t_holds.count] = held_cpu;
    ++t_holds.count;
    t_holds.total_ns += held;
    t_holds.longest_ns = std::max(t_holds.longest_ns, held);
    t_holds.longest_cpu_ns = std::max(t_holds.longest_cpu_ns, held_cpu);
  }
  lock_.unlock();
  // The records (sample handles, tail rings and buffers) are destroyed here, unlocked; the
  // emptied storage is kept for the next guard, and so are the capture rings of the records,
  // zeroed (their pages stay mapped), with fresh ones made up to the stock a press draws on.
  std::vector<std::vector<float>> rings;
  for (std::size_t i = 0; i < n_pending; ++i) {
    PendingTail& p = pending[i];
    std::vector<float> frames = faded_tail_copy(p.ring, p.output_rate);
    if (jobs) (void)jobs->send(ReleaseTailJob{std::move(frames), p.enqueued_at, p.tail_reverb, p.output_rate, p.bus});
    if (p.ring.samples.capacity() >= ring_frames_) rings.push_back(std::move(p.ring.samples));
  }
  for (VoiceSlot& v : voices) {
    if (v.tail_ring && v.tail_ring->samples.capacity() >= ring_frames_) rings.push_back(std::move(v.tail_ring->samples));
  }
  voices.clear();
  tails.clear();
  std::unique_lock spare(shared_.spare_mutex);
  if (voices.capacity() > shared_.spare_voices.capacity()) shared_.spare_voices.swap(voices);
  if (tails.capacity() > shared_.spare_tails.capacity()) shared_.spare_tails.swap(tails);
  const std::size_t have = shared_.spare_tail_rings.size();
  spare.unlock();
  while (have + rings.size() < kTailRingStock) rings.emplace_back();
  rings.resize(std::min(rings.size(), kTailRingStock > have ? kTailRingStock - have : std::size_t{0}));
  if (rings.empty()) return;
  for (auto& r : rings) r.assign(ring_frames_, 0.0f);
  spare.lock();
  for (auto& r : rings) {
    if (shared_.spare_tail_rings.size() >= kTailRingStock) break;
    shared_.spare_tail_rings.push_back(std::move(r));
  }
}

VoiceManagerHandle make_voice_manager(bool start_tail_worker) {
  auto shared = std::make_shared<VoiceManagerShared>();
  if (start_tail_worker) {
    auto [job_tx, job_rx] = core::unbounded<ReleaseTailJob>();
    auto ring = std::make_shared<TailResultRing>();
    auto spawned = core::spawn_thread(
        core::ThreadOptions{"release-tail-render", 0},
        [rx = std::make_shared<core::Receiver<ReleaseTailJob>>(std::move(job_rx)), ring]() mutable {
          release_tail_worker(std::move(*rx), ring);
        });
    if (spawned) {
      spawned->detach();
      shared->manager.release_tail_jobs = std::move(job_tx);
      shared->manager.release_tail_results = ring;
    } else {
      core::log::warn(kSettingsTarget, "async tail-render worker failed to spawn ({}); keeping synchronous renders",
                      spawned.error());
    }
  }
  return shared;
}

// ---------------------------------------------------------------------------------------------
// Allocation and stealing

namespace {

/// Moves the records the audio thread parked into the reclaim lists, which the write guard
/// destroys after unlocking (or the next emptying, for callers that lock by hand).
void empty_retired_lists(VoiceManager& vm) {
  // Callers that lock without the write guard leave reclaimed records here: past a bound they
  // are freed now (on this command thread) rather than let the lists grow.
  if (vm.reclaim_voices.size() > 4 * kRetiredCapacity) vm.reclaim_voices.clear();
  if (vm.reclaim_tails.size() > 4 * kTailListCapacity) vm.reclaim_tails.clear();
  if (vm.retired_voices.empty() && vm.finished_tails.empty()) return;
  // An empty reclaim list with at least the parking list's room trades storage with it: the
  // parked records change hands without a move of each large record, and the audio thread
  // keeps as much room to park in as it had.
  if (!vm.retired_voices.empty() && vm.reclaim_voices.empty() &&
      vm.reclaim_voices.capacity() >= vm.retired_voices.capacity()) {
    vm.reclaim_voices.swap(vm.retired_voices);
  }
  if (!vm.finished_tails.empty() && vm.reclaim_tails.empty() &&
      vm.reclaim_tails.capacity() >= vm.finished_tails.capacity()) {
    vm.reclaim_tails.swap(vm.finished_tails);
  }
  // Otherwise one allocation for the batch rather than a growth step (and a move of every large
  // record taken so far) per doubling.
  vm.reclaim_voices.reserve(vm.reclaim_voices.size() + vm.retired_voices.size());
  vm.reclaim_tails.reserve(vm.reclaim_tails.size() + vm.finished_tails.size());
  for (auto& v : vm.retired_voices) vm.reclaim_voices.push_back(std::move(v));
  vm.retired_voices.clear();
  for (auto& t : vm.finished_tails) vm.reclaim_tails.push_back(std::move(t));
  vm.finished_tails.clear();
}

void reserve_retired(VoiceManager& vm) {
  const std::size_t need = std::max(vm.voice_slots.size(), kRetiredCapacity);
  if (vm.retired_voices.capacity() < need) vm.retired_voices.reserve(need);
}

bool earlier(core::Instant a, core::Instant b) { return a < b; }

// How loud a stolen voice still is (0..1): its fade-out's level.
float fading_level(const VoiceSlot& v) {
  if (v.is_sample() && v.fade_out.active) return v.fade_out.total > 0.0f ? fade_out_weight(v.fade_out) : 0.0f;
  if (v.is_synth() && v.synth.amp_env.stage == synth::AdsrStage::Release) return v.synth.amp_env.level;
  return 0.0f;
}

// Frees slot `index` at once (its record goes to the reclaim list, destroyed off the lock).
void cut_voice(VoiceManager& vm, std::size_t index) {
  VoiceSlot& v = vm.voice_slots[index];
  if (holds_storage(v)) vm.reclaim_voices.push_back(std::move(v));
  static_cast<VoiceCore&>(v) = VoiceCore{};  // a free record's synthesiser state means nothing
  sync_voice_key(vm, index);
}

std::size_t sounding_voices(const std::vector<VoiceKey>& keys) {
  std::size_t sounding = 0;
  for (const VoiceKey& k : keys) sounding += k.free() ? 0 : 1;
  return sounding;
}

}  // namespace

std::optional<std::size_t> find_free_voice_slot(VoiceManager& vm) {
  empty_retired_lists(vm);
  reserve_retired(vm);
  const auto& keys = current_voice_keys(vm);
  if (sounding_voices(keys) >= vm.voice_room) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].free()) return i;
  }
  return std::nullopt;
}

void apply_max_voices(VoiceManager& vm) {
  const auto& keys = current_voice_keys(vm);
  const std::size_t n = keys.size();
  vm.voice_room = std::min(vm.voice_room, n);
  if (vm.max_voices < vm.voice_room) {
    vm.voice_room = std::max<std::size_t>(static_cast<std::size_t>(vm.max_voices), sounding_voices(keys));
  }
  // No record moves: the sounding voices keep their slots and the slots past the room stay as
  // free holes. Only free slots at the very end past the room leave the pool (their records go
  // to the reclaim list when they still hold a sample or a tail ring).
  std::size_t end = n;
  while (end > vm.voice_room && keys[end - 1].free()) --end;
  if (end == n) return;
  for (std::size_t i = end; i < n; ++i) {
    VoiceSlot& v = vm.voice_slots[i];
    if (holds_storage(v)) vm.reclaim_voices.push_back(std::move(v));
  }
  vm.voice_slots.erase(vm.voice_slots.begin() + static_cast<std::ptrdiff_t>(end), vm.voice_slots.end());
  vm.voice_keys.erase(vm.voice_keys.begin() + static_cast<std::ptrdiff_t>(end), vm.voice_keys.end());
}

void set_max_voices(VoiceManager& vm, std::uint64_t requested) {
  vm.max_voices = std::clamp<std::uint64_t>(requested, 4, 64);
  if (vm.voice_slots.size() < vm.max_voices) vm.voice_slots.resize(vm.max_voices);
  sync_voice_keys(vm);
  reserve_retired(vm);
  apply_max_voices(vm);
}

void merge_fade(Ramp& fade, float frames) {
  if (!fade.active) {
    fade.active = true;
    fade.remaining = fade.total = frames;
    return;
  }
  if (!(fade.total > 0.0f)) return;
  const float g = std::min(fade.remaining / fade.total, 1.0f);
  if (g <= 0.0f) return;
  if (fade.equal_power) {
    // Goes on linearly from the weight the curve has reached, so the level does not jump.
    const float w = std::min(fade_out_weight(fade), 1.0f);
    fade.equal_power = false;
    fade.total = fade.remaining / w;
    merge_fade(fade, frames);
    return;
  }
  const float limit = frames * g;
  fade.remaining = std::isnan(fade.remaining) ? limit : std::min(fade.remaining, limit);
  fade.total = fade.remaining / g;
}

void force_synth_release(synth::SynthVoice& v, float frames) {
  for (synth::SynthAdsr* e : {&v.amp_env, &v.filter_env, &v.mod.env1, &v.mod.env2}) {
    if (e->stage == synth::AdsrStage::Off) continue;
    e->release = frames;
    e->release_level = e->level;
    e->counter = 0.0f;
    e->stage = synth::AdsrStage::Release;
  }
}

std::size_t allocate_voice_slot(VoiceManager& vm, std::uint8_t incoming_note, std::uint8_t incoming_group) {
  empty_retired_lists(vm);
  apply_max_voices(vm);
  const auto& keys = current_voice_keys(vm);
  const std::size_t sounding = sounding_voices(keys);
  if (sounding < vm.voice_room) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].free()) return i;
    }
  }
  const core::Instant now = vm.now();
  std::optional<std::size_t> victim;
  // Voices already stolen are fading out anyway: taking one again would let the voices that keep
  // sounding pass the limit.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const VoiceKey& k = keys[i];
    if (k.free() || k.stolen || !k.released || !(k.started_at < now)) continue;
    if (!victim || earlier(k.started_at, keys[*victim].started_at)) victim = i;
  }
  if (!victim) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const VoiceKey& k = keys[i];
      if (k.free() || k.stolen || !(k.started_at < now)) continue;
      if (!victim || earlier(k.started_at, keys[*victim].started_at)) victim = i;
    }
  }
  if (!victim) {
    // Every voice is fading or started this instant: the first sounding one goes.
    for (std::size_t i = 0; i < keys.size() && !victim; ++i) {
      if (!keys[i].free()) victim = i;
    }
  }
  const std::size_t index = victim.value_or(0);
  {
    const auto& v = vm.voice_slots[index];
    if (v.group == 2 && core::log::enabled(core::log::Level::Debug, kNoteOnTarget)) {
      core::log::debug(kNoteOnTarget,
                       "[BASS-DBG] voice STEAL victim is bass-layer: midi={} tone={} is_release={} (incoming midi={} "
                       "group={})",
                       v.note, tone::tone_debug_name(v.tone_value()), v.released != 0, incoming_note,
                       incoming_group == 4 ? 0 : incoming_group);
    }
  }
  // The victim fades out in a slot of its own; past the limit of fading voices that slot is the
  // one of the quietest stolen voice, which ends now, instead of a new one.
  // (Free slots past the room are holes, not room: the pool counts as `voice_room` slots.)
  const std::size_t room = std::max(vm.voice_room, sounding);
  std::size_t fade_slot = vm.voice_slots.size();
  if (room >= static_cast<std::size_t>(vm.max_voices) + kMaxFadingVoices || room >= kMaxPoolSlots) {
    std::optional<std::size_t> quietest;
    float quietest_level = 0.0f;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].stolen) continue;
      const float level = fading_level(vm.voice_slots[i]);
      if (!quietest || level < quietest_level) {
        quietest = i;
        quietest_level = level;
      }
    }
    if (!quietest || *quietest == index) {
      cut_voice(vm, index);
      return index;
    }
    fade_slot = *quietest;
    cut_voice(vm, fade_slot);
  } else {
    // One more slot of room: a hole when there is one (its old record reclaimed), else a new slot.
    std::optional<std::size_t> hole;
    for (std::size_t i = 0; i < keys.size() && !hole; ++i) {
      if (keys[i].free()) hole = i;
    }
    if (hole) {
      fade_slot = *hole;
      VoiceSlot& h = vm.voice_slots[fade_slot];
      if (holds_storage(h)) vm.reclaim_voices.push_back(std::move(h));
    } else {
      vm.voice_slots.emplace_back();
      vm.voice_keys.emplace_back();
      reserve_retired(vm);
    }
    vm.voice_room = room + 1;
  }
  // The victim moves to the fading slot (free, its old record reclaimed above); its own slot is
  // left free for the caller.
  move_record(vm.voice_slots[fade_slot], vm.voice_slots[index]);
  static_cast<VoiceCore&>(vm.voice_slots[index]) = VoiceCore{};
  VoiceSlot& moved = vm.voice_slots[fade_slot];
  moved.stolen = true;
  sync_voice_key(vm, index);
  sync_voice_key(vm, fade_slot);
  if (moved.is_synth()) {
    force_synth_release(moved.synth, 0.005f * moved.synth.sample_rate);
  } else if (moved.is_sample()) {
    merge_fade(moved.fade_out, std::max(0.005f * vm.output_rate, 1.0f));
  }
  return index;
}

// ---------------------------------------------------------------------------------------------
// Reset and settings

void release_all_voices(VoiceManager& vm, bool rearm_delay_limit) {
  for (auto& g : vm.group_legato) {
    g.released_at.reset();
    g.active = false;
  }
  for (auto& v : vm.voice_slots) {
    if (v.kind == kFree) continue;
    if (v.is_synth()) {
      const float r = v.synth.sample_rate;
      const float len = r > 0.0f ? r * std::min(v.synth.amp_env.release / r, 0.1f) : 0.0f;
      force_synth_release(v.synth, len);
    } else if (v.is_sample()) {
      merge_fade(v.fade_out, std::max(1.0f, 0.1f * vm.output_rate));
    }
  }
  if (rearm_delay_limit) {
    for (auto& chain : vm.synth_fx_chains) {
      if (chain) synth::cap_synth_fx_feedback(*chain);
    }
  }
  if (vm.sample_source) vm.sample_source->clear_hand_cache();
}

bool set_tuning(VoiceManager& vm, std::uint8_t system_id, std::uint8_t anchor_pc, float threshold_cents) {
  if (!std::isfinite(threshold_cents)) return false;
  vm.tuning_system = system_id <= 13 ? system_id : 0;
  vm.tuning_anchor_pc = static_cast<std::uint8_t>(anchor_pc % 12);
  vm.tuning_threshold_cents = std::max(threshold_cents, 0.0f);
  return true;
}

bool set_master_tune_cents(VoiceManager& vm, float cents) {
  if (!std::isfinite(cents)) return false;
  vm.master_tune_cents = cents;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Release tails

std::vector<float> faded_tail_copy(const TailCapture& ring, float output_rate) {
  std::vector<float> frames = ring.ordered();
  const std::size_t n = frames.size();
  if (n == 0) return frames;
  const auto frames_of = [&](float s) {
    const float f = s * output_rate;
    return f > 0.0f ? static_cast<std::size_t>(f) : std::size_t{0};
  };
  const std::size_t n_in = std::min(frames_of(0.005f), n);
  const std::size_t n_out = std::min(frames_of(0.05f), n);
  for (std::size_t i = 0; i < n_in; ++i) frames[i] *= static_cast<float>(i + 1) / static_cast<float>(n_in);
  for (std::size_t j = 0; j < n_out; ++j) frames[n - 1 - j] *= static_cast<float>(j + 1) / static_cast<float>(n_out);
  return frames;
}

void capture_release_tail(VoiceManager& vm, const TailCapture& ring, std::uint64_t tail_reverb, std::uint8_t bus) {
  if (!vm.release_tail_jobs) {
    core::log::debug(kSettingsTarget, "[release-tail] no render worker; tail dropped");
    return;
  }
  if (vm.defer_tails && !vm.tail_ring_stock.empty() && vm.pending_tails.size() < vm.pending_tails.capacity() &&
      vm.tail_ring_stock.back().capacity() >= ring.samples.size()) {
    // A plain copy into a buffer whose pages are mapped already; ordering, fading and the
    // hand-over to the worker (which allocates) wait for the unlock.
    PendingTail& p = vm.pending_tails.emplace_back();
    p.ring.samples = std::move(vm.tail_ring_stock.back());
    vm.tail_ring_stock.pop_back();
    p.ring.samples.assign(ring.samples.begin(), ring.samples.end());
    p.ring.write_position = ring.write_position;
    p.ring.filled = ring.filled;
    p.ring.size_index = ring.size_index;
    p.tail_reverb = tail_reverb;
    p.bus = bus;
    p.output_rate = vm.output_rate;
    p.enqueued_at = vm.now();
    return;
  }
  submit_release_tail(vm, tail_reverb, bus, faded_tail_copy(ring, vm.output_rate));
}

void submit_release_tail(VoiceManager& vm, std::uint64_t tail_reverb, std::uint8_t bus, std::vector<float> frames) {
  if (!vm.release_tail_jobs) {
    // Rendering costs up to 3 s of reverb work: never under the voice-manager lock. Without the
    // worker the tail is left out.
    core::log::debug(kSettingsTarget, "[release-tail] no render worker; tail dropped");
    return;
  }
  ReleaseTailJob job{std::move(frames), vm.now(), tail_reverb, vm.output_rate, bus};
  (void)vm.release_tail_jobs->send(std::move(job));
}

void drain_tail_results(VoiceManager& vm) {
  if (!vm.release_tail_results || vm.release_tail_results->empty()) return;
  const core::Instant now = vm.now();
  ReleaseTailResult result;
  while (true) {
    const bool play_room = vm.release_tails.size() < vm.release_tails.capacity();
    const bool park_room = vm.finished_tails.size() < vm.finished_tails.capacity();
    // Nothing is freed here: with no room left in either list the results wait in the ring.
    if (!park_room && !play_room) return;
    if (!vm.release_tail_results->pop(result)) return;
    const float age = age_ms(result.enqueued_at, now);
    ReleaseTail tail{std::move(result.samples), 0, result.gain, result.bus};
    if (age >= 100.0f) {
      if (park_room) {
        vm.finished_tails.push_back(std::move(tail));
      } else {
        vm.release_tails.push_back(ReleaseTail{std::move(tail.samples), 0, 0.0f, tail.bus});
      }
      continue;
    }
    tail.gain = age <= 30.0f ? result.gain : (100.0f - age) / 70.0f;
    if (play_room) {
      vm.release_tails.push_back(std::move(tail));
    } else {
      vm.finished_tails.push_back(std::move(tail));
    }
  }
}

void release_tail_worker(core::Receiver<ReleaseTailJob> jobs, std::shared_ptr<TailResultRing> results,
                         const core::MonotonicClock* clock) {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  const auto now = [clock] { return clock ? clock->now() : core::mono_now(); };
  std::optional<ReleaseTailReverbs> reverbs;
  float reverb_rate = 0.0f;
  while (true) {
    auto job = jobs.recv();
    if (!job) break;
    const float age = age_ms(job->enqueued_at, now());
    if (age >= 100.0f) {
      core::log::debug(kSettingsTarget, "[release-tail] skipped stale render (queue backlog)");
      continue;
    }
    if (!reverbs || reverb_rate != job->output_rate) {
      reverbs = build_release_tail_reverbs(job->output_rate);
      reverb_rate = job->output_rate;
    }
    const std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(job->tail_reverb, 2));
    std::vector<float> tail =
        render_release_tail((*reverbs)[i], job->frames, kReleaseTailDecaySecs[i], job->output_rate, age <= 30.0f);
    if (tail.empty()) continue;
    (void)results->push(ReleaseTailResult{std::move(tail), 0, 1.0f, job->bus, job->enqueued_at});
  }
  results->closed.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Synth roles

void update_synth_tail_lengths(VoiceManager& vm) {
  const float r = std::max(vm.output_rate, 1.0f);
  const auto delay_tail = [&](const synth::SynthParams& p) -> std::uint32_t {
    const bool rings = p.delay_enabled && (p.delay_mix > 0.0f || p.wheel_to_delay_mix != 0.0f ||
                                           (p.mod_env1_enabled && p.mod_env1_to_delay_mix != 0.0f));
    if (!rings) return 0;
    const double t = static_cast<double>(p.delay_time) * 1.25 * r;
    if (!(t > 0.0)) return 0;
    if (t >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
      return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(t);
  };
  const auto base = static_cast<std::uint32_t>(std::lround(static_cast<double>(r) * 1024.0 / 48000.0));
  const std::uint64_t role = std::min<std::uint64_t>(vm.melody_fx_role, 2);
  vm.synth_tail_length = std::max({base, delay_tail(vm.synth_params[0]), delay_tail(vm.synth_params[role])});
  vm.synth_hold_length = static_cast<std::uint32_t>(r * 8.0f);
}

namespace {
float bass_level_from(const synth::SynthParams& p) {
  return p.auto_gain_db == 0.0f ? 1.0f : std::pow(10.0f, p.auto_gain_db / 20.0f);
}
}  // namespace

void set_synth_role_params(VoiceManager& vm, std::uint64_t role, synth::SynthParams params) {
  synth::sanitize_synth_params(params);
  vm.synth_params[std::min<std::uint64_t>(role, 2)] = std::move(params);
  synth::apply_synth_params(*vm.synth_fx_chains[0], vm.synth_params[0]);
  synth::apply_synth_params(*vm.synth_fx_chains[1], vm.synth_params[std::min<std::uint64_t>(vm.melody_fx_role, 2)]);
  vm.bass_synth_level_target = bass_level_from(vm.synth_params[2]);
  update_synth_tail_lengths(vm);
  for (auto& v : vm.voice_slots) {
    if (v.kind != kSynthVoice) continue;
    synth::synth_voice_retarget(v.synth, vm.synth_params[std::min<std::uint64_t>(v.synth_role, 2)]);
  }
}

void sync_noise_sample(VoiceManagerShared& shared, const synth::SynthParams& params,
                       const std::filesystem::path& clip_folder) {
  namespace loading = sample_loader::loading;
  const loading::NoiseSettings settings{params.noise_sample, std::string(synth_params::word_of(params.noise_type)),
                                        params.noise_keytrack};
  const std::optional<std::string> wanted = loading::noise_clip_name(settings);
  std::optional<std::string> current;
  float rate = 0.0f;
  {
    auto lock = shared.read();
    if (shared.manager.noise_sample) current = shared.manager.noise_sample->name;
    rate = shared.manager.output_rate;
  }
  if (wanted == current) return;
  // Decoding happens here, without the lock; the old clip is released after the swap, outside it.
  std::optional<synth::NoiseSample> next;
  if (wanted) {
    const loading::NoiseHandle clip = loading::load_noise_clip(clip_folder, *wanted, std::round(rate));
    if (clip && clip->samples) next = synth::NoiseSample{clip->samples, clip->root_note, clip->name};
  }
  auto vm = shared.write();
  std::swap(vm->noise_sample, next);
}

void lift_synth_feedback_limits(VoiceManager& vm) {
  for (auto& chain : vm.synth_fx_chains) {
    if (chain) lift_feedback_limit(*chain);
  }
}

void synth_chord_change_duck(VoiceManager& vm) {
  for (auto& chain : vm.synth_fx_chains) {
    if (chain) synth::duck_synth_fx_feedback(*chain);
  }
}

// ---------------------------------------------------------------------------------------------
// Output rate

void set_output_sample_rate(VoiceManagerShared& shared, std::uint32_t rate) {
  const float fs = static_cast<float>(rate);
  // Everything large is built before the lock is taken, so the audio callback waits only for
  // the swap.
  std::array<std::unique_ptr<synth::SynthFxChain>, 2> chains{synth::synth_fx_chain_new(fs),
                                                             synth::synth_fx_chain_new(fs)};
  ReleaseTailReverbs reverbs = build_release_tail_reverbs(fs);
  synth::Freeverb melody = synth::freeverb_new(fs, 0);
  std::vector<ReleaseTail> dropped_tails;
  {
    auto guard = shared.write();
    VoiceManager& vm = *guard;
    const float old_rate = vm.output_rate;
    vm.output_rate = fs;
    core::log::info(kSettingsTarget, "Voice manager output sample rate set to {} Hz", rate);
    std::swap(vm.synth_fx_chains, chains);
    vm.synth_fx_chains[0]->publish_meters = true;
    std::swap(vm.release_tail_reverbs, reverbs);
    for (auto& t : vm.finished_tails) dropped_tails.push_back(std::move(t));
    vm.finished_tails.clear();
    std::swap(vm.melody_reverb, melody);
    vm.melody_reverb_enabled = false;
    vm.melody_reverb_settings.reset();
    vm.level_smoothing_coef = smoothing_coef(fs);
    vm.master_volume_coef = vm.level_smoothing_coef;
    synth::apply_synth_params(*vm.synth_fx_chains[0], vm.synth_params[0]);
    synth::apply_synth_params(*vm.synth_fx_chains[1], vm.synth_params[std::min<std::uint64_t>(vm.melody_fx_role, 2)]);
    vm.bass_synth_level_target = bass_level_from(vm.synth_params[2]);
    update_synth_tail_lengths(vm);
    synth::settle_synth_fx_params(*vm.synth_fx_chains[0]);
    synth::settle_synth_fx_params(*vm.synth_fx_chains[1]);
    vm.bass_synth_level = vm.bass_synth_level_target;
    vm.synth_tail_frames = {0, 0};
    vm.synth_hold_frames = {0, 0};
    update_synth_tail_lengths(vm);
    if (fs != old_rate) release_all_voices(vm, false);
  }
  g_output_rate.store(rate, std::memory_order_relaxed);
  // The old chains, reverbs and tails are destroyed here, after the lock.
}

}  // namespace velmora::voice_manager
