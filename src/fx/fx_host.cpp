/*
 * Carries out the operations of the effects commands and the audio callback on one shared chain
 * behind a mutex. Loads follow a common path: read what is needed under the lock, build without
 * it, lock again, check that the build still fits, then swap it in. Displaced objects are kept in
 * locals that outlive the lock, so the callback never waits for them to be freed. Commands that
 * change the chain also clear its idle state. The stream gain ramps are plain state without
 * locking of their own.
 */
#include "fx/fx_host.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "core/log.hpp"
#include "nam_inference/model_files.hpp"

namespace velmora::fx {
namespace {

using Lock = std::unique_lock<std::mutex>;

// Runs one chain change under the lock and ends the idle state, as every effects command does.
template <class Change>
void change_chain(FxShared& shared, Change&& change) {
  // The change runs with the lock held and must not call a function that takes the same mutex:
  // std::mutex is not recursive, so the thread would block itself.
  Lock lock(shared.mutex);
  change(*shared.chain);
  shared.chain->idle.clear();
}

std::uint32_t rounded_rate(float rate) {
  // A zero, negative, infinite or NaN rate becomes 0; the checks come first because lround has no
  // defined result for non-finite values.
  return rate > 0.0f && std::isfinite(rate) ? static_cast<std::uint32_t>(std::lround(rate)) : 0;
}

SharedSamples share_pair(std::vector<float> left, std::vector<float>& right, SharedSamples& out_right) {
  auto l = std::make_shared<const std::vector<float>>(std::move(left));
  // Equal channels share one buffer, so a mono impulse is stored once. The right vector is moved
  // from only when the channels differ.
  out_right = (*l == right) ? l : std::make_shared<const std::vector<float>>(std::move(right));
  return l;
}

}  // namespace

// With priority inheritance, a thread holding the lock is raised to the priority of the highest
// one waiting, so a command thread cannot be held off the CPU by middling work while the audio
// callback waits for it.
bool make_priority_inheriting(std::mutex& m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT) == 0;
  if (ok) {
    // A std::mutex starts as a statically initialised pthread mutex and is never destroyed by its
    // destructor, so initialising it again with other attributes before first use is sound.
    pthread_mutex_t* h = m.native_handle();
    pthread_mutex_destroy(h);
    ok = pthread_mutex_init(h, &attr) == 0;
    // After a failed init the mutex would be unusable; this puts it back into its default state,
    // so locking still works without inheritance.
    if (!ok) *h = PTHREAD_MUTEX_INITIALIZER;
  }
  pthread_mutexattr_destroy(&attr);
  return ok;
}

FxShared::FxShared(std::size_t max_frames) : chain(std::make_unique<FxChain>(max_frames)) {
  // The result can be ignored, as the mutex works either way. The constructor is the right place
  // because nobody can have locked it yet.
  make_priority_inheriting(mutex);
}

void StreamGainRamp::set_length(float rate) {
  float frames = std::round(0.015f * rate);
  // At least one frame, because offer divides by the length. A rate of 48000 gives 720 frames.
  if (!(frames >= 1.0f)) frames = 1.0f;  // also NaN
  // Converting a float beyond the range of uint32 is undefined, so large values are capped before
  // the cast.
  length = frames >= 4294967295.0f ? 4294967295u : static_cast<std::uint32_t>(frames);
}

void StreamGainRamp::offer(float g) {
  if (!std::isfinite(g) || g == target) return;
  target = g;
  if (snap) {
    current = g;
    remaining = 0;
    step = 0.0f;
  } else if (g != current) {
    // A ramp starts from the gain reached so far, so a new target in mid-ramp causes no jump:
    // halfway from 1.0 to 0.5, a new target of 1.0 starts a full-length ramp from 0.75.
    start = current;
    total = remaining = length;
    step = (g - current) / static_cast<float>(length);
  } else {
    // The running ramp happens to be at the new target already, so it stops here and does not go
    // on to the old one.
    remaining = 0;
    step = 0.0f;
  }
}

float StreamGainRamp::next() {
  if (remaining > 0) {
    --remaining;
    // Computed from the start value and not by repeated adding, so rounding errors do not pile up,
    // and the last frame lands exactly on the target. Over 4 frames from 0 to 1 this gives 0.25,
    // 0.5, 0.75, 1.
    current = remaining == 0 ? target : start + step * static_cast<float>(total - remaining);
  }
  return current;
}

void StreamGainRamp::apply(float* block, std::size_t frames) {
  // Cleared before the early returns, so that a block at unity gain also counts as the first one
  // and later targets ramp.
  snap = false;
  if (remaining == 0) {
    // The exact comparison works because a finished ramp assigns the target itself.
    if (current == 1.0f) return;
    for (std::size_t i = 0; i < 2 * frames; ++i) block[i] *= current;
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const float g = next();
    block[2 * i] *= g;
    block[2 * i + 1] *= g;
  }
}

void chain_idle_reset(FxChain& c) {
  // This function leaves peak_hold and clip_flags as they are.
  for (std::size_t m = 0; m < kModules; ++m) {
    c.peak_in[m] = c.peak_out[m] = 0.0f;
    c.level[m].set(c.sample_rate);
  }
  if (c.lufs) c.lufs->reset();
  c.spectrum_pre.reset();
  c.spectrum_post.reset();
  for (auto& band : c.ott.bands) {
    band.G = -100.0f;  // the band's level reading
    band.reduction_meter = band.lift_meter = 0.0f;
  }
}

void fx_set_sample_rate(FxShared& shared, float rate, std::size_t max_frames) {
  // The plan is built without the lock, so an impulse load, unload or length change may land in
  // between. A plan made from a source or length that is no longer the chain's is thrown away and
  // made again; the last attempt applies what is still valid.
  constexpr int kAttempts = 8;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<const IrSource> cab, rev;
    float rev_len = 1.0f;
    std::uint64_t gen = 0;
    std::size_t frames = max_frames;
    {
      Lock lock(shared.mutex);
      FxChain& c = *shared.chain;
      cab = c.cab_source;
      if (c.reverb.mode == ReverbMode::Ir && c.reverb.ir && c.reverb_source) {
        rev = c.reverb_source;
        rev_len = c.reverb.ir->length_requested;
        // Taking a new number marks reverb builds started earlier as older than this one.
        gen = ++c.reverb.ir->generation_counter;
      }
      // The work buffers never shrink: with 4096 frames in the chain, a request for 512 still
      // plans for 4096.
      frames = std::max(max_frames, c.max_frames);
    }
    RatePlan plan = chain_plan_rate(rate, frames, cab, rev, rev_len, gen);
    Retired retired;
    Lock lock(shared.mutex);
    FxChain& c = *shared.chain;
    // Comparing pointers is enough: the local copy keeps the old source alive, so a new one cannot
    // turn up at the same address.
    const bool cab_stale = plan.has_cab && c.cab_source != cab;
    const bool rev_stale = rev && (c.reverb_source != rev || c.reverb.mode != ReverbMode::Ir || !c.reverb.ir ||
                                   c.reverb.ir->length_requested != rev_len);
    const bool stale = cab_stale || rev_stale || c.cab_source != cab || c.reverb_source != rev;
    // On the eighth pass attempt + 1 equals kAttempts, so the loop goes on to apply the plan and
    // return, however often the chain changes.
    if (stale && attempt + 1 < kAttempts) {
      lock.unlock();
      continue;  // `plan` is freed at the end of this pass, after the lock
    }
    if (cab_stale) {
      retired.cab = std::move(plan.cab);
      plan.has_cab = false;
    }
    if (plan.reverb && rev_stale) {
      retired.reverb = std::move(*plan.reverb);
      plan.reverb.reset();
    }
    // The impulse prepared for the new rate replaces whatever is installed, also a build that
    // finished meanwhile for the old rate (those check the rate when they install and start
    // again); builds started after this point carry higher generations.
    if (plan.reverb && c.reverb.ir)
      plan.reverb->generation = std::max(plan.reverb->generation, c.reverb.ir->installed_generation);
    chain_apply_rate(c, std::move(plan), retired);
    c.idle.clear();
    lock.unlock();
    return;
  }
}

void fx_process(FxShared& shared, float* insert_block, float* master_block, std::size_t n) {
  // One lock for both stages means that a command from another thread takes effect between blocks,
  // not between the insert and the master stage.
  Lock lock(shared.mutex);
  FxChain& c = *shared.chain;
  if (insert_block) chain_process_inserts(c, insert_block, n);
  if (master_block) chain_process_master(c, master_block, n);
}

// Like the other commands built on change_chain, this waits for the lock and does not give up, so
// a requested change is not lost.
void fx_set_bypass(FxShared& shared, std::size_t m, bool bypassed) {
  change_chain(shared, [m, bypassed](FxChain& c) { set_bypass(c, m, bypassed); });
}

void fx_calibrate_module(FxShared& shared, std::size_t m) {
  change_chain(shared, [m](FxChain& c) { module_calibrate(c, m); });
}

void fx_start_gain_capture(FxShared& shared, std::size_t m) {
  change_chain(shared, [m](FxChain& c) { gain_capture_start(c, m); });
}

void fx_cancel_gain_capture(FxShared& shared, std::size_t m) {
  change_chain(shared, [m](FxChain& c) { gain_capture_cancel(c, m); });
}

void fx_stop_gain_capture(FxShared& shared, std::size_t m) {
  change_chain(shared, [m](FxChain& c) { gain_capture_stop(c, m); });
}

void fx_clip_compensate(FxShared& shared, std::size_t m) {
  change_chain(shared, [m](FxChain& c) { clip_compensate(c, m); });
}

FxMeters fx_get_meters(FxShared& shared) {
  Lock lock(shared.mutex);
  FxChain& c = *shared.chain;
  FxMeters r;
  r.peak_in = c.peak_in;
  r.peak_out = c.peak_out;
  r.peak_hold = c.peak_hold;
  for (std::size_t m = 0; m < kModules; ++m) {
    r.level_peak[m] = c.level[m].peak;
    // The lower bound keeps a mean square that rounding pushed slightly below zero from giving
    // NaN.
    r.level_rms[m] = std::sqrt(std::max(c.level[m].mean_square, 0.0f));
  }
  auto [a, b] = c.comp.meters();
  r.comp = {a, b};
  for (std::size_t i = 0; i < 3; ++i) {
    r.ott_reduction[i] = c.ott.bands[i].reduction_meter;
    r.ott_lift[i] = c.ott.bands[i].lift_meter;
  }
  r.clip_flags = c.clip_flags;
  // A flag reported here is gone for the next caller unless the chain raises it again, so two
  // pollers would take flags from each other.
  c.clip_flags = 0;
  return r;
}

float fx_get_module_output_gain_db(FxShared& shared, std::size_t m) {
  Lock lock(shared.mutex);
  if (m >= kModules) return 0.0f;
  // The floor keeps log10 away from zero, so a silent module reads -120 dB. A gain of 0.5 reads
  // about -6 dB.
  return 20.0f * std::log10(std::max(shared.chain->out_gain[m], 1e-6f));
}

std::optional<float> fx_get_lufs_short(FxShared& shared) {
  Lock lock(shared.mutex, std::try_to_lock);
  // A chain without a loudness meter also gives no value.
  if (!lock.owns_lock() || !shared.chain->lufs) return std::nullopt;
  return shared.chain->lufs->short_term();
}

void fx_set_spectrum_enabled(FxShared& shared, bool on) {
  Lock lock(shared.mutex);
  shared.chain->spectrum_post.set_enabled(on);
  shared.chain->spectrum_pre.set_enabled(on);
  shared.chain->idle.clear();
}

void fx_set_spectrum_smoothing(FxShared& shared, bool on) {
  Lock lock(shared.mutex);
  shared.chain->spectrum_post.set_smoothing(on);
  shared.chain->spectrum_pre.set_smoothing(on);
  shared.chain->idle.clear();
}

std::optional<SpectrumArrays> fx_get_spectrum(FxShared& shared) {
  Lock lock(shared.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const FxChain& c = *shared.chain;
  // The array is filled before the lock's destructor runs, so all eight readings belong to the
  // same moment.
  return SpectrumArrays{c.spectrum_post.shown_mid(), c.spectrum_post.shown_side(), c.spectrum_pre.shown_mid(),
                        c.spectrum_pre.shown_side(), c.spectrum_post.shown_left(), c.spectrum_post.shown_right(),
                        c.spectrum_pre.shown_left(), c.spectrum_pre.shown_right()};
}

std::string fx_set_cab_source(FxShared& shared, IrSource source) {
  // The decoded frames are kept in the chain as an immutable shared object, so fx_set_sample_rate
  // can prepare them again for another rate while a command replaces them.
  auto src = std::make_shared<const IrSource>(std::move(source));
  std::unique_ptr<CabEngine> retired;
  std::shared_ptr<const IrSource> old_source;
  std::size_t length = 0;
  // The chain's rate may change while the engine is built; build again for the new rate then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    float rate;
    {
      Lock lock(shared.mutex);
      rate = shared.chain->sample_rate;
    }
    std::uint32_t R = rounded_rate(rate);
    auto ch = prepare_ir_channels(src->frames, src->sample_rate, R, cab_max_frames(R));
    auto engine = cab_build_engine(ch.left, ch.right, rate);
    length = engine->stored_l.size();
    Lock lock(shared.mutex);
    FxChain& c = *shared.chain;
    // Up to three engines are thrown away when the rate moved during the build; the fourth is
    // installed in any case, so the command ends.
    if (c.sample_rate != rate && attempt < 3) {
      retired = std::move(engine);
      lock.unlock();
      // Freed explicitly after the unlock, because retired itself lives on into the next pass.
      retired.reset();
      continue;
    }
    retired = c.cab.install(std::move(engine));
    old_source = std::move(c.cab_source);
    // Engine and source change in the same locked step, so a rate change running at the same time
    // sees a different source pointer and plans again.
    c.cab_source = src;
    c.idle.clear();
    break;
  }
  return fmt::format("{} ({} samples)", src->name, length);
}

core::Result<std::string> fx_load_ir(FxShared& shared, const std::string& path) {
  auto src = load_ir_file(path);
  if (!src) return core::err(src.error());
  src->name = file_name_of(path);
  return fx_set_cab_source(shared, std::move(*src));
}

void fx_unload_ir(FxShared& shared) {
  // Declared before the lock: locals are destroyed in reverse order, so even without the explicit
  // unlock these would be freed after the mutex is released.
  std::unique_ptr<CabEngine> retired;
  std::shared_ptr<const IrSource> old_source;
  Lock lock(shared.mutex);
  FxChain& c = *shared.chain;
  retired = c.cab.install(nullptr);
  old_source = std::move(c.cab_source);
  c.idle.clear();
  lock.unlock();
}

std::string fx_set_reverb_source(FxShared& shared, IrSource source) {
  auto src = std::make_shared<const IrSource>(std::move(source));
  std::size_t frames = 0;
  // As for the cabinet: a rate change while the build runs makes it start again for the new rate.
  for (int attempt = 0; attempt < 4; ++attempt) {
    float rate;
    float length;
    std::uint64_t gen;
    {
      Lock lock(shared.mutex);
      FxChain& c = *shared.chain;
      rate = c.sample_rate;
      // Algorithmic mode has no place for an impulse, so the source is dropped before any costly
      // work.
      if (c.reverb.mode != ReverbMode::Ir || !c.reverb.ir) {
        c.idle.clear();
        return fmt::format("{} (ignored: algorithmic reverb)", src->name);
      }
      length = c.reverb.ir->length_requested;
      // The number is taken when the build starts, not when it ends. If load 5 finishes after load
      // 6, its lower number gets it refused, and the most recent request wins.
      gen = ++c.reverb.ir->generation_counter;
    }
    std::uint32_t R = rounded_rate(rate);
    auto ch = prepare_ir_channels(src->frames, src->sample_rate, R, reverb_max_frames(R));
    frames = ch.left.size();
    SharedSamples right;
    SharedSamples left = share_pair(std::move(ch.left), ch.right, right);
    IrReverbBuild build = ir_reverb_from_impulse(left, right, length, rate, gen);
    IrReverbBuild retired;
    std::shared_ptr<const IrSource> old_source;
    Lock lock(shared.mutex);
    FxChain& c = *shared.chain;
    if (c.sample_rate != rate && attempt < 3) {
      retired = std::move(build);
      lock.unlock();
      continue;
    }
    if (c.reverb.mode == ReverbMode::Ir && c.reverb.ir) {
      // Tested before install, because install takes over the build and may move the installed
      // generation.
      bool fresh = build.generation >= c.reverb.ir->installed_generation;
      c.reverb.ir->install(std::move(build), retired);
      // The source is replaced only along with its impulse; otherwise a later rate change would
      // rebuild from a source that was refused.
      if (fresh) {
        old_source = std::move(c.reverb_source);
        c.reverb_source = src;
      }
    } else {
      // The mode changed while the build ran. The build is handed to a local that outlives the
      // lock.
      retired = std::move(build);
    }
    c.idle.clear();
    break;
  }
  return fmt::format("{} ({} samples)", src->name, frames);
}

core::Result<std::string> fx_load_reverb_ir(FxShared& shared, const std::string& path) {
  auto src = load_ir_file(path);
  if (!src) return core::err(src.error());
  src->name = file_name_of(path);
  return fx_set_reverb_source(shared, std::move(*src));
}

void fx_unload_reverb_ir(FxShared& shared) {
  IrReverbBuild retired;
  std::shared_ptr<const IrSource> old_source;
  Lock lock(shared.mutex);
  FxChain& c = *shared.chain;
  if (c.reverb.mode == ReverbMode::Ir && c.reverb.ir) {
    // A build still under way at this point is refused when it tries to install, so the unloaded
    // impulse does not come back.
    c.reverb.ir->unload(retired);
    old_source = std::move(c.reverb_source);
  }
  c.idle.clear();
  lock.unlock();
}

std::optional<std::pair<std::size_t, float>> fx_get_reverb_ir_info(FxShared& shared,
                                                                  const std::function<void()>& between_tries) {
  Lock lock(shared.mutex, std::try_to_lock);
  // The first attempt counts as one, so 50 tries mean up to 49 pauses, about 49 ms or a little
  // more with the default sleep.
  for (int tries = 1; !lock.owns_lock() && tries < kReverbInfoTries; ++tries) {
    // Runs without the lock held, so the callback may itself wait for whoever holds it to let go.
    if (between_tries) between_tries();
    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.try_lock();
  }
  if (!lock.owns_lock()) return std::nullopt;
  const FxChain& c = *shared.chain;
  if (c.reverb.mode != ReverbMode::Ir || !c.reverb.ir || !c.reverb.ir->has_impulse()) return std::nullopt;
  return std::pair<std::size_t, float>{c.reverb.ir->impulse_frames(), c.sample_rate};
}

core::Result<std::string> fx_load_nam(FxShared& shared, const std::string& path, const NamLoader& loader,
                                      const std::optional<std::string>& calibration_cab) {
  auto model = loader(path);
  if (!model) return core::err(model.error());
  NamModelPtr m = std::move(*model);
  const std::string name = file_name_of(path);
  // The gain comes from the first source that has one: the built-in table, the cache, then a
  // measurement, which is the costly step and runs only when the others fail.
  std::optional<float> db = nam_builtin_output_gain_db(name);
  if (!db) db = nam_cache_lookup(path);
  if (!db) {
    std::vector<float> cab;
    if (calibration_cab) {
      // A cabinet file that cannot be decoded is not an error; calibration then runs with an empty
      // impulse. Only the left channel is used.
      if (auto src = load_ir_file(*calibration_cab)) cab = prepare_ir_channels(src->frames, src->sample_rate, 48000, 4096).left;
    }
    db = nam_calibrate(*m, nam_test_signal(), nam_default_input_trim_db(name), cab);
    // Only a successful measurement is stored, so a failed one is tried again at the next load.
    if (db) nam_cache_store(path, *db);
  }
  // Comes after calibration, which works on this same model, and before the lock, so the callback
  // does not wait for it.
  m->prewarm(2048);
  std::optional<float> gain;
  // Decibels to a linear factor: -6 dB gives about 0.5. Without a known level the gain stays
  // empty.
  if (db) gain = std::pow(10.0f, *db / 20.0f);
  // Declared outside the locked scope, so the replaced model is destroyed after the mutex is
  // released.
  NamModelPtr dropped;
  {
    Lock lock(shared.mutex);
    FxChain& c = *shared.chain;
    dropped = c.nam.set_model(std::move(m), name == "02_Clean_Vintage.nam" ? -14.0f : 0.0f, gain);
    c.idle.clear();
  }
  return name;
}

core::Result<std::string> fx_load_nam(FxShared& shared, const std::string& path,
                                      const std::optional<std::string>& calibration_cab) {
  return fx_load_nam(
      shared, path, [](const std::string& p) { return nam_inference::load_nam_model(p); }, calibration_cab);
}

void fx_unload_nam(FxShared& shared) {
  // Receives both models that unload hands back, to be destroyed once the lock is gone.
  std::pair<NamModelPtr, NamModelPtr> dropped;
  Lock lock(shared.mutex);
  dropped = shared.chain->nam.unload();
  shared.chain->idle.clear();
  lock.unlock();
}

std::optional<float> fx_get_nam_output_gain_db(FxShared& shared) {
  Lock lock(shared.mutex, std::try_to_lock);
  // A busy lock gives no value, which a caller cannot tell apart from a model without a known
  // gain.
  if (!lock.owns_lock()) return std::nullopt;
  return shared.chain->nam.output_gain_db();
}

}  // namespace velmora::fx
