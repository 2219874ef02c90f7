/*
 * Renders the program's audio and opens the stream that asks for it. build_audio_engine picks a
 * device and a configuration, sets the effect chain's rate and gives the device a callback that
 * owns a CallbackState. The callback cuts each buffer into blocks, and run_block takes each
 * through the same stages: voices under the voice lock, high-pass filters, effects and mixing
 * under the effect lock, then stems and the output stage. Meters, counters and preferences are
 * process-wide and kept in atomics or behind a mutex.
 */
#include "audio/audio_engine.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "audio/audio_diagnostics.hpp"
#include "audio/audio_thread.hpp"
#include "audio/block_ops.hpp"
#include "core/log.hpp"

namespace velmora::audio {
namespace {

constexpr const char* kTarget = "velmora::audio_engine";

// The control register belongs to the thread, so the callback sets it on whichever thread it runs.
// Without these modes a decaying filter or reverb tail could sink into denormals, which many x86
// processors handle far more slowly. The register is written only when a bit is missing.
void ensure_flush_denormals() {
#if defined(__SSE__) || defined(__x86_64__)
  constexpr unsigned kFtzDaz = 0x8040;  // flush-to-zero and denormals-are-zero
  const unsigned csr = _mm_getcsr();
  if ((csr & kFtzDaz) != kFtzDaz) _mm_setcsr(csr | kFtzDaz);
#endif
}

// Turns nanoseconds into microseconds; a negative span gives 0, since the unsigned conversion
// would make it huge.
std::uint64_t micros(core::Instant d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1000); }

// Largest absolute sample, a non-finite one counting as infinitely loud.
float loudness_peak(const float* x, std::size_t n) {
  float p = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // std::max(p, NaN) would return p and hide the bad sample, so this test comes first. The
    // infinite result keeps the chain from being judged quiet.
    if (!std::isfinite(x[i])) return INFINITY;
    p = std::max(p, std::fabs(x[i]));
  }
  return p;
}

std::uint64_t saturating_frames(float v) {
  // The negated comparison also catches NaN. Converting a NaN, or a float outside the integer's
  // range, is undefined, so both ends are handled before the cast.
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551615.0f) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// One mutex guards both the wanted device name and the name of the open device.
std::mutex& pref_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& device_pref_slot() {
  static std::optional<std::string> v;
  return v;
}
std::atomic<std::uint32_t>& buffer_pref_slot() {
  static std::atomic<std::uint32_t> v{256};
  return v;
}

// The voice-engine lock for one block. Its holders keep it for tens of microseconds at most, so
// the callback tries again for a short while when it is taken, spinning rather than sleeping (a
// sleep could outlast the block). It gives up after kVoiceLockWaitNs or a quarter of the block,
// whichever is shorter: a holder that is still inside by then was preempted.
bool take_voice_lock(VoiceEngineLink& vm, std::size_t frames, std::uint32_t rate) {
  if (vm.try_lock_exclusive()) return true;
  // A quarter of the block in nanoseconds: 256 frames at 48000 Hz last 5.33 ms, so this gives
  // 1,333,333. Multiplying before dividing keeps the precision, and a rate of 0 is taken as 1.
  const std::int64_t quarter =
      static_cast<std::int64_t>(frames) * 250'000'000 / static_cast<std::int64_t>(std::max<std::uint32_t>(rate, 1));
  const core::Instant limit{std::min(kVoiceLockWaitNs, quarter)};
  const core::Instant start = core::mono_now();
  // The test stands at the end, so even a limit of zero gives one more try. The clock is read once
  // per 32 pauses.
  do {
    for (int i = 0; i < 32; ++i) {
#if defined(__SSE__) || defined(__x86_64__)
      _mm_pause();
#endif
    }
    if (vm.try_lock_exclusive()) return true;
  } while (core::mono_now() - start < limit);
  vm.lock_wait_over();
  return false;
}

// The voice buses of a block rendered without the voice engine: the last rendered block played
// backwards from its end and forwards again, ending on its last frame. The sound goes on with no
// jump and no gap, and because the voices did not advance, the next rendered block follows on
// from that last frame as it would have followed the block it continues.
void carry_voice_buses(CallbackState& st, std::size_t frames) {
  const std::size_t m = st.held_frames;
  for (std::size_t k = 0; k < 3; ++k) {
    float* out = st.buses[k].data();
    // No block has been rendered yet, so there is nothing to carry on and the bus is silent.
    if (m == 0) {
      std::fill_n(out, 2 * frames, 0.0f);
      continue;
    }
    const float* x = st.held_voice_buses[k].data();
    for (std::size_t i = 0; i < frames; ++i) {
      // The distance back from the last held frame grows from 1, then shrinks to 0 at the block's
      // end. With 4 frames and 4 held, it is 1, 2, 1, 0, which plays held frames 2, 1, 2, 3. The
      // cap of m - 1 keeps the index inside a held block shorter than this one.
      const std::size_t back = std::min(std::min(i + 1, frames - 1 - i), m - 1);
      const std::size_t j = m - 1 - back;
      out[2 * i] = x[2 * j];
      out[2 * i + 1] = x[2 * j + 1];
    }
  }
}

// One block of at most kMaxBlockFrames frames.
void run_block(CallbackState& st, float* device, std::size_t frames, std::size_t channels) {
  // Read once, so a block takes all of its time stamps or none, even if diagnostics are switched
  // on while it runs.
  const bool diag = diagnostics_on();
  core::Instant t0{}, t1{}, t2{}, t3{}, t4{}, t5{};
  if (diag) t0 = core::mono_now();

  const std::uint64_t n = audio_block_counter().fetch_add(1, std::memory_order_relaxed);
  // A plain load on every later block; the read-modify-write only until the flag is up.
  if (!first_callback_logged().load(std::memory_order_relaxed) &&
      !first_callback_logged().exchange(true, std::memory_order_relaxed) &&
      core::log::max_level() >= core::log::Level::Debug)
    post_rt_log({RtLogKind::FirstCallback, frames, channels, 0.0f});

  // The working buffers are interleaved stereo whatever the device's channel count, so s counts
  // their samples. The caller's limit on frames keeps s within the 2 * kMaxBlockFrames they are
  // allocated for.
  const std::size_t s = 2 * frames;
  VoiceEngineLink& vm = *st.voices;
  fx::FxShared& fxs = *st.fx;

  // ---- under the voice-manager lock
  if (diag) t1 = core::mono_now();
  const bool locked = take_voice_lock(vm, frames, st.rate);
  if (diag) t2 = core::mono_now();
  if (locked) {
    const std::array<const float*, 3> voice_buses = vm.render(frames);
    vm.volume_curve(st.volume_curve.data(), frames);
    // Two copies are needed: the filters and ramps change st.buses in place, while the held copy
    // must stay raw for carry_voice_buses, whose output passes through the same filters.
    for (std::size_t k = 0; k < 3; ++k) {
      std::memcpy(st.buses[k].data(), voice_buses[k], s * sizeof(float));
      std::memcpy(st.held_voice_buses[k].data(), voice_buses[k], s * sizeof(float));
    }
    st.held_frames = frames;
    // Needs at least one frame, which the loop in audio_output_callback ensures.
    st.held_volume = st.volume_curve[frames - 1];
  } else {
    carry_voice_buses(st, frames);
    // The volume stays at its last value, so a block without the voice engine brings no jump in
    // level.
    std::fill_n(st.volume_curve.data(), frames, st.held_volume);
    voice_lock_misses().fetch_add(1, std::memory_order_relaxed);
  }
  if (st.tap_receiver) {
    TapMessage msg;
    // The queue is emptied and only the newest message stays. The replaced one goes to
    // retire_on_audio_thread first, because overwriting it would release it right here in the
    // callback.
    while (st.tap_receiver->queue.try_pop(msg)) {
      retire_on_audio_thread(st.master_stem);
      st.master_stem = std::move(msg);
      msg.reset();
    }
  }
  // The fourth bus has no voice source, so it is cleared; the later stages still treat all four
  // buses alike.
  std::fill_n(st.buses[3].data(), s, 0.0f);
  // The voice engine may be read only under its lock, so a missed block repeats the last count.
  const std::size_t voices = locked ? vm.voices_in_use() : st.held_voice_count;
  st.held_voice_count = voices;
  if (n != 0 && n % 1000 == 0 && core::log::max_level() >= core::log::Level::Trace)
    post_rt_log({RtLogKind::CallbackTrace, n, voices, 0.0f});
  active_voice_count().store(voices, std::memory_order_relaxed);
  if (locked) {
    StreamStemSlots& slots = vm.stem_slots();
    for (std::size_t k = 0; k < 3; ++k) {
      const auto& slot = slots.slots[k];
      auto& clone = st.stem_clones[k];
      const bool present = slots.has_tap && slot && slot->valid();
      // An unchanged channel costs only this comparison. A clone is retired when its slot is empty
      // or not valid, when there is no tap, or when the slot now leads to another channel.
      if (present && clone && clone->channel() == slot->channel()) continue;
      retire_on_audio_thread(clone);
      if (present) clone = *slot;  // a further sending end: reference counts only
    }
  }
  // The stages below work on copies, so the voice lock is released before the effect lock is taken
  // and the two are never held together here.
  if (locked) vm.unlock_exclusive();
  if (diag) t3 = core::mono_now();

  {
    fx::StereoBiquad* filters[4];
    float* blocks[4];
    for (std::size_t k = 0; k < 4; ++k) {
      filters[k] = &st.stream_highpass[k];
      blocks[k] = st.buses[k].data();
    }
    highpass_blocks(filters, blocks, 4, s);
  }

  // ---- under the effect host lock
  std::unique_lock fx_lock(fxs.mutex);
  if (diag) t4 = core::mono_now();
  fx::FxChain& chain = *fxs.chain;
  const float chain_rate = chain.sample_rate;
  for (std::size_t k = 0; k < 4; ++k) {
    fxs.stream_ramps[k].set_length(chain_rate);
    // Gain and trim add in decibels before becoming a factor: -14 dB and -6 dB give 10^(-20/20) =
    // 0.1.
    fxs.stream_ramps[k].offer(std::pow(10.0f, (fxs.stream_gain_db[k] + fxs.stream_trim_db[k]) / 20.0f));
  }
  // Route 1 goes through the inserts and then the master chain, route 2 joins ahead of the master
  // chain, and route 0 is added after both.
  const std::array<std::uint8_t, 4> routes = fxs.routes;
  int sole = -1, route1 = 0;
  bool any_route2 = false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (routes[k] == 1) {
      ++route1;
      sole = static_cast<int>(k);
    }
    if (routes[k] == 2) any_route2 = true;
  }
  // With exactly one bus on route 1, its ramp is held back until after the inserts, so its level
  // does not change how hard they are driven. Two or more buses cannot be told apart once summed,
  // so each is scaled beforehand.
  if (route1 != 1) sole = -1;
  for (std::size_t k = 0; k < 4; ++k)
    if (static_cast<int>(k) != sole) fxs.stream_ramps[k].apply(st.buses[k].data(), frames);

  // The buses stay as they are from here on: their peaks serve both the silence test (a peak of
  // zero is a block of zeros; a sample that is not finite peaks at FLT_MAX) and the meters.
  std::array<float, 4> bus_peaks{};
  bool input_silent = true;
  for (std::size_t k = 0; k < 4; ++k) {
    bus_peaks[k] = block_peak(st.buses[k].data(), s);
    // A bus on route 0 never enters the chain, so its sound does not keep the chain awake.
    if (routes[k] != 0 && !(bus_peaks[k] == 0.0f)) input_silent = false;
  }
  const bool busy = fx::chain_needs_blocks(chain);
  fx::HostIdle& idle = chain.idle;
  // A block is skipped only if an earlier one already put the chain to sleep; any sound on a
  // routed bus, or a chain that still needs blocks, wakes it below.
  const bool skip = idle.idle && fxs.idle_skip && input_silent && !busy;
  const bool run_chain = !skip;
  if (run_chain && idle.idle) {
    idle.idle = false;
    idle.quiet_frames = 0;
    post_rt_log({RtLogKind::ChainActiveAgain, 0, 0, 0.0f});
  }

  float* ins = st.insert_buffer.data();
  float* mst = st.master_buffer.data();
  std::fill_n(ins, s, 0.0f);
  for (std::size_t k = 0; k < 4; ++k)
    if (routes[k] == 1)
      for (std::size_t i = 0; i < s; ++i) ins[i] += st.buses[k][i];
  if (run_chain) fx::chain_process_inserts(chain, ins, s);
  // Buses on route 2 already carry their own gain, so the sole bus must get its gain before they
  // are added to it.
  if (sole >= 0 && any_route2) fxs.stream_ramps[sole].apply(ins, frames);
  std::memcpy(mst, ins, s * sizeof(float));
  for (std::size_t k = 0; k < 4; ++k)
    if (routes[k] == 2)
      for (std::size_t i = 0; i < s; ++i) mst[i] += st.buses[k][i];
  if (run_chain) fx::chain_process_master(chain, mst, s);
  // With no route 2 bus in the mix, the master chain holds the sole bus alone and its ramp can
  // wait until here. Route 0 buses are already scaled and join later.
  if (sole >= 0 && !any_route2) fxs.stream_ramps[sole].apply(mst, frames);

  if (fxs.idle_skip && run_chain) {
    if (input_silent && !busy) {
      // The chain's own outputs decide: a delay or reverb tail keeps the chain running.
      if (loudness_peak(ins, s) >= 1e-5f || loudness_peak(mst, s) >= 1e-5f) {
        idle.quiet_frames = 0;
      } else {
        idle.quiet_frames += frames;
        // Three seconds of unbroken quiet are needed: 144000 frames at 48000 Hz, reached in the
        // 563rd block of 256 frames.
        if (idle.quiet_frames >= saturating_frames(3.0f * chain_rate)) {
          idle.idle = true;
          fx::chain_idle_reset(chain);
          post_rt_log({RtLogKind::ChainIdle, 0, 0,
                       static_cast<float>(double(idle.quiet_frames) / std::max(double(chain_rate), 1.0))});
        }
      }
    } else {
      // Input, or a chain that needs blocks, also restarts the count, so separate quiet spells
      // never add up.
      idle.quiet_frames = 0;
    }
  }

  for (std::size_t k = 0; k < 4; ++k)
    if (routes[k] == 0)
      for (std::size_t i = 0; i < s; ++i) mst[i] += st.buses[k][i];
  // The volume comes after the idle decision, so turning it down cannot make a sounding chain look
  // quiet.
  const float* vol = st.volume_curve.data();
  for (std::size_t i = 0; i < frames; ++i) {
    mst[2 * i] *= vol[i];
    mst[2 * i + 1] *= vol[i];
  }
  for (std::size_t k = 0; k < 4; ++k) {
    float p = bus_peaks[k];
    // The other peaks were measured after their ramps; this bus was measured before its own, so
    // the ramp's target gain is multiplied in.
    if (static_cast<int>(k) == sole) p *= fxs.stream_ramps[k].target;
    raise_peak_meter(k, p);
  }
  const float out_peak = block_peak(mst, s);
  raise_peak_meter(4, out_peak);
  if (out_peak > 1.0f) output_clip_flag().store(true, std::memory_order_relaxed);
  fx_lock.unlock();
  if (diag) t5 = core::mono_now();

  for (std::size_t k = 0; k < 3; ++k) {
    auto& clone = st.stem_clones[k];
    if (!clone) continue;
    // The sole bus's stem is the insert chain's output; the others send their buses as they went
    // into the mix. No stem contains the master chain or the volume curve. Both locks are free by
    // now.
    const float* src = static_cast<int>(k) == sole ? ins : st.buses[k].data();
    for (std::size_t i = 0; i < frames; ++i) clone->send_frame(src[2 * i], src[2 * i + 1]);
  }

  output_stage(mst, frames, st.master_highpass, st.fade, st.master_stem ? &*st.master_stem : nullptr, device,
               channels);

  if (diag) {
    const core::Instant t6 = core::mono_now();
    DiagRecord r;
    r.kind = DiagRecord::Kind::Block;
    r.stream_us = micros(t0 - st.stream_start);
    r.frames = frames;
    // The first block has no predecessor and reports a gap of 0, so it cannot count as late.
    r.gap_us = st.previous_block_start ? micros(t0 - *st.previous_block_start) : 0;
    r.budget_us = std::max<std::uint64_t>(1, std::uint64_t(frames) * 1000000 / std::max<std::uint32_t>(st.rate, 1));
    r.total_us = micros(t6 - t0);
    r.vm_wait_us = micros(t2 - t1);
    r.render_us = micros(t3 - t2);
    r.fx_wait_us = micros(t4 - t3);
    r.fx_us = micros(t5 - t4);
    r.voices = voices;
    const std::uint64_t starts = vm.note_starts(), stops = vm.note_stops();
    // The engine's totals become differences since the previous block; a total that went down
    // gives 0 instead of wrapping round.
    r.note_starts = starts > st.note_starts_seen ? starts - st.note_starts_seen : 0;
    r.note_stops = stops > st.note_stops_seen ? stops - st.note_stops_seen : 0;
    r.rate = st.rate;
    // Updated for unsent blocks too, so the next gap and note counts are measured from the block
    // directly before.
    st.previous_block_start = t0;
    st.note_starts_seen = starts;
    st.note_stops_seen = stops;
    // The same limits as in format_block_line, so each line sent carries at least one raised flag.
    if (r.gap_us > r.budget_us + r.budget_us / 2 || r.total_us > r.budget_us) send_diag_record(r);
  }
}

}  // namespace

std::atomic<std::uint64_t>& audio_block_counter() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<std::uint64_t>& active_voice_count() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

std::atomic<std::uint64_t>& voice_lock_misses() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<bool>& first_callback_logged() {
  static std::atomic<bool> v{false};
  return v;
}
// Meters 0 to 3 are the buses and 4 is the final mix. Each holds the bit pattern of a float.
std::array<std::atomic<std::uint32_t>, 5>& stream_peak_meters() {
  static std::array<std::atomic<std::uint32_t>, 5> v{};
  return v;
}
std::atomic<bool>& output_clip_flag() {
  static std::atomic<bool> v{false};
  return v;
}

void raise_peak_meter(std::size_t i, float value) {
  // Drops zero, NaN and negative values; a negative float's sign bit would make its pattern
  // compare above every positive one.
  if (!(value > 0.0f)) return;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  auto& m = stream_peak_meters()[i];
  std::uint32_t cur = m.load(std::memory_order_relaxed);
  // Positive floats sort like their bit patterns (0.5 is 0x3F000000, 1.0 is 0x3F800000), so an
  // integer comparison finds the greater. A failed exchange reloads cur, and the loop ends once
  // the stored peak is at least as high.
  while (bits > cur && !m.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}

std::optional<std::string> output_device_pref() {
  std::lock_guard lock(pref_mutex());
  return device_pref_slot();
}
void set_output_device_pref(std::optional<std::string> name) {
  std::lock_guard lock(pref_mutex());
  device_pref_slot() = std::move(name);
}
namespace {
std::optional<std::string>& open_device_slot() {
  static std::optional<std::string> slot;
  return slot;
}
}  // namespace
// The name of the device last opened, which differs from the preference after a fallback; empty
// before the first open or when the name could not be read.
std::optional<std::string> open_output_device() {
  std::lock_guard lock(pref_mutex());
  return open_device_slot();
}
void set_open_output_device(std::optional<std::string> name) {
  std::lock_guard lock(pref_mutex());
  open_device_slot() = std::move(name);
}
std::uint32_t buffer_size_pref() { return buffer_pref_slot().load(); }
// A refused size leaves the stored one as it was. An accepted size is used the next time
// build_audio_engine runs.
bool set_buffer_size_pref(std::uint32_t frames) {
  switch (frames) {
    case 32: case 64: case 128: case 256: case 512: case 1024:
      buffer_pref_slot().store(frames);
      return true;
    default:
      return false;
  }
}

CallbackState make_callback_state(std::uint32_t rate, TapChannelPtr tap, std::shared_ptr<VoiceEngineLink> voices,
                                  std::shared_ptr<fx::FxShared> fx) {
  prepare_audio_thread_queues();
  CallbackState st;
  // All buffers get their full size here, so run_block never has to allocate them on the audio
  // thread.
  for (auto& b : st.buses) b.assign(2 * kMaxBlockFrames, 0.0f);
  for (auto& b : st.held_voice_buses) b.assign(2 * kMaxBlockFrames, 0.0f);
  st.insert_buffer.assign(2 * kMaxBlockFrames, 0.0f);
  st.master_buffer.assign(2 * kMaxBlockFrames, 0.0f);
  st.volume_curve.assign(kMaxBlockFrames, 1.0f);
  const double cutoffs[4] = {20.0, 20.0, 15.0, 15.0};
  const float r = static_cast<float>(rate);
  for (std::size_t k = 0; k < 4; ++k) {
    st.stream_highpass[k] = fx::stereo_highpass_new(cutoffs[k]);
    fx::stereo_biquad_set_sample_rate(st.stream_highpass[k], r);
  }
  st.master_highpass = fx::stereo_highpass_new(15.0);
  fx::stereo_biquad_set_sample_rate(st.master_highpass, r);
  st.fade = OutputFade::for_rate(rate);
  st.tap_receiver = std::move(tap);
  st.stream_start = core::mono_now();
  st.rate = rate;
  if (voices) {
    // Starting from the current totals keeps notes played before this stream out of the first
    // record. This must come before voices is moved away below.
    st.note_starts_seen = voices->note_starts();
    st.note_stops_seen = voices->note_stops();
  }
  st.voices = std::move(voices);
  st.fx = std::move(fx);
  return st;
}

void audio_output_callback(CallbackState& st, float* buffer, std::size_t samples, std::size_t channels) {
  ensure_flush_denormals();
  if (channels == 0) return;
  const std::size_t frames = samples / channels;
  for (std::size_t done = 0; done < frames;) {
    // A device may ask for more than the working buffers hold, so the request is served in pieces
    // of at most kMaxBlockFrames.
    const std::size_t piece = std::min(frames - done, kMaxBlockFrames);
    run_block(st, buffer + done * channels, piece, channels);
    done += piece;
  }
  // A trailing partial frame (never produced by a device) is silenced.
  for (std::size_t i = frames * channels; i < samples; ++i) buffer[i] = 0.0f;
}

// ---- set-up ------------------------------------------------------------------------------------

StreamConfig choose_stream_config(std::optional<DefaultRateChannels> def, const std::vector<SupportedRange>& ranges,
                                  std::uint32_t w) {
  auto fits = [](const SupportedRange& r, std::uint32_t rate) { return r.min_rate <= rate && rate <= r.max_rate; };
  auto buffer_for = [w](std::uint32_t rate) {
    // The size grows with the rate so that its duration stays about the same: a wanted 256 gives
    // 256 frames at 48000 Hz and 512 at 96000 Hz, both 5.3 ms, and 1024 at 192000 Hz.
    const unsigned shift = rate < 88200 ? 0 : rate < 176400 ? 1 : 2;
    const std::uint64_t b = std::uint64_t(w) << shift;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(b, 4096));
  };
  // The default rate is kept if it lies between 44100 and 192000 Hz and some range contains it;
  // the channel count then comes from the default, not from that range.
  if (def && def->rate >= 44100 && def->rate <= 192000)
    for (const auto& r : ranges)
      if (fits(r, def->rate)) return {def->rate, def->channels, buffer_for(def->rate)};
  // The rate is the outer loop, so 48000 Hz in the last range wins over 44100 Hz in the first.
  for (std::uint32_t c : {48000u, 44100u, 96000u, 88200u, 192000u, 176400u})
    for (const auto& r : ranges)
      if (fits(r, c)) return {c, r.channels, buffer_for(c)};
  // Ranges must not be empty; build_audio_engine returns an error before calling with none.
  const auto& first = ranges.front();
  return {first.max_rate, first.channels, buffer_for(first.max_rate)};
}

std::vector<std::string> enumerate_output_devices(platform::audio_device::Host& host) {
  std::vector<std::string> names;
  auto devices = host.output_devices();
  if (!devices) {
    core::log::warn("velmora::commands::devices", "Could not enumerate output devices: {}", devices.error());
    return names;
  }
  for (const auto& d : *devices) {
    auto name = d->name();
    if (!name) continue;
    // Only a repeat directly after its twin is dropped; the host's order is kept.
    if (!names.empty() && names.back() == *name) continue;
    names.push_back(std::move(*name));
  }
  return names;
}

core::Result<AudioEngine> build_audio_engine(const AudioEngineInputs& in,
                                             const core::Sender<StreamError>& stream_error_signal) {
  using platform::audio_device::DevicePtr;
  auto& host = *in.host;
  const std::optional<std::string> saved = output_device_pref();
  std::optional<std::string> reported;
  if (saved) {
    const auto listed = enumerate_output_devices(host);
    // Stays empty when the saved device is not listed, so the result does not name a device that
    // the default has replaced.
    if (std::find(listed.begin(), listed.end(), *saved) != listed.end()) reported = saved;
  }

  DevicePtr device;
  if (!saved) {
    device = host.default_output_device();
    if (!device) return core::err("No default output device available");
  } else {
    bool found = false;
    if (auto devices = host.output_devices()) {
      for (const auto& d : *devices) {
        auto nm = d->name();
        if (nm && *nm == *saved) found = true;
      }
    }
    if (!found) {
      core::log::warn(kTarget, "Saved output device '{}' not found; using system default", *saved);
      device = host.default_output_device();
      if (!device) return core::err("No default output device available");
    } else {
      if (auto devices = host.output_devices()) {
        for (const auto& d : *devices) {
          auto nm = d->name();
          if (nm && *nm == *saved) {
            device = d;
            break;
          }
        }
      }
      // The devices were listed a second time, and the saved one may have gone since the first
      // pass; the default then takes its place.
      if (!device) device = host.default_output_device();
      if (!device) return core::err("No output device available");
    }
  }

  if (core::log::enabled(core::log::Level::Info, kTarget)) {
    // The name is only wanted for this line: a device whose name cannot be read still opens.
    auto nm = device->name();
    core::log::info(kTarget, "Using audio device: {}", nm ? *nm : std::string("(name unavailable)"));
  }

  auto listed_configs = device->supported_output_configs();
  if (!listed_configs) return core::err(listed_configs.error());
  std::vector<SupportedRange> ranges;
  for (const auto& r : *listed_configs)
    if (r.channels > 0 && r.max_rate > 0 && r.min_rate <= r.max_rate) ranges.push_back(r);
  if (ranges.empty()) return core::err("No supported audio configurations found");

  StreamConfig cfg;
  const std::uint32_t wanted = buffer_size_pref();
  if (auto def = device->default_output_config(); def && def->rate > 0 && def->channels > 0) {
    cfg = choose_stream_config(DefaultRateChannels{def->rate, def->channels}, ranges, wanted);
    if (cfg.sample_rate == def->rate)
      core::log::info(kTarget, "Following the device's current rate: {} Hz", def->rate);
    else
      core::log::warn(kTarget, "Device default {} Hz unusable; fell back to {} Hz", def->rate, cfg.sample_rate);
  } else {
    cfg = choose_stream_config(std::nullopt, ranges, wanted);
    core::log::warn(kTarget, "Device reported no default config; fell back to {} Hz", cfg.sample_rate);
  }
  core::log::info(kTarget, "Audio config: {} Hz, {} channels, buffer size: {} samples", cfg.sample_rate, cfg.channels,
                  cfg.buffer_frames);
  core::log::info(kTarget, "Expected buffer latency: {:.2f}ms",
                  static_cast<float>(cfg.buffer_frames) / static_cast<float>(cfg.sample_rate) * 1000.0f);

  // The chain's rate-dependent state is prepared off the lock and installed under it.
  fx::fx_set_sample_rate(*in.fx, static_cast<float>(cfg.sample_rate), kMaxBlockFrames);
  {
    std::lock_guard lock(in.fx->mutex);
    in.fx->chain->idle.clear();
  }

  // The callback holds the state through a shared pointer, so copies of the callback use the same
  // filters and buffers, which live as long as any copy does.
  auto state = std::make_shared<CallbackState>(make_callback_state(cfg.sample_rate, in.tap, in.voices, in.fx));
  core::Sender<StreamError> signal = stream_error_signal;
  auto stream = device->build_output_stream(
      {cfg.channels, cfg.sample_rate, cfg.buffer_frames},
      [state](float* buf, std::size_t n, std::size_t ch) { audio_output_callback(*state, buf, n, ch); },
      [signal](const std::string& error) mutable {
        core::log::error(kTarget, "Audio stream error: {}", error);
        signal.try_send(StreamError{});
      });
  if (!stream) return core::err(stream.error());
  // A stream that does not start is a failed open: the supervisor retries it.
  if (auto played = (*stream)->play(); !played) return core::err(played.error());
  auto opened_name = device->name();
  // Recorded only once the stream plays, so a failed open leaves the earlier name in place.
  set_open_output_device(opened_name ? std::optional<std::string>(std::move(*opened_name)) : std::nullopt);
  return AudioEngine{std::move(*stream), cfg.sample_rate, reported};
}

}  // namespace velmora::audio
