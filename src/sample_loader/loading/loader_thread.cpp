/*
 * Turns queued load requests into decoded samples in the shared store, one request at a time on a
 * single thread. A tone's load first absorbs waiting duplicates, passes a folder and a memory
 * check, then has its files put in load order: up to kFastStartFiles are decoded here and the
 * remainder by a pool. Muted strings, load state, gap plan and pair partner follow in that order,
 * and unwanted tones are freed last. The store's lock is taken for lookups, insertions and
 * unloading but not for decoding, and a cancel flag polled between steps cuts a load short.
 */
#include "sample_loader/loading/loader_thread.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "sample_loader/instrument_samples.hpp"
#include "sample_loader/library_entry.hpp"
#include "sample_loader/loading/gap_plan.hpp"
#include "vfs/quoted.hpp"
#include "vfs/sample_listing.hpp"

namespace velmora::sample_loader::loading {
namespace fs = std::filesystem;
namespace {

using tone::tone_debug_name;
using Clock = std::chrono::steady_clock;

// Layers are stored from 0 but named from 1: layer 1 gives "dyn2", layer 3 gives "dyn4", and 4 or
// above gives "dyn?". No layer at all is "base".
std::string layer_name(const std::optional<std::uint64_t>& layer) {
  if (!layer) return "base";
  if (*layer < 4) return "dyn" + std::to_string(*layer + 1);
  return "dyn?";
}

std::vector<SampleFileEntry> entries_of(const std::vector<instrument_samples::ScannedSample>& scanned) {
  std::vector<SampleFileEntry> out;
  out.reserve(scanned.size());
  for (const auto& s : scanned) out.push_back(entry_from_scan(s));
  return out;
}

// Used for the partner; the main tone scans for itself because it also hands the raw scan to the
// memory estimate.
std::vector<SampleFileEntry> scan_entries(const fs::path& folder, const std::optional<fs::path>& noise) {
  return entries_of(instrument_samples::scan_instrument_samples(folder, noise));
}

// Takes no lock, so the caller must hold the store's lock at least shared. A tone without a table
// counts as 0.
std::size_t table_note_sum(const SampleLibrary& lib, Tone tone) {
  const auto it = lib.tone_tables.find(tone);
  if (it == lib.tone_tables.end()) return 0;
  std::size_t n = 0;
  for (const auto& row : it->second.layers) n += row.size();
  return n;
}

// Takes the store's lock exclusively, so it must be called without it. The new set replaces the
// tone's earlier one, even when empty, and duplicates in the list collapse.
void store_muted_strings(SampleLibrary& lib, Tone tone, const std::vector<std::uint8_t>& strings) {
  std::unique_lock g(lib.lock);
  lib.muted_strings[tone] = std::set<std::uint8_t>(strings.begin(), strings.end());
}

// Runs wholly on the loader thread, so its own members need no lock; only the store and the shared
// flags are seen from outside.
class Loader {
 public:
  // The decode context copies the library's tone table pointer here, so that pointer must be set
  // before the loader is built. The pool gets the same context, so both decoding paths work from
  // the same root and table.
  explicit Loader(LoaderThreadContext c) : c_(std::move(c)), lib_(*c_.library), ctx_{c_.audio_root, lib_.tones} {
    c_.pool.context = ctx_;
  }

  void run() {
    core::log::info(kLoadingTarget, "[loader] Background sample loader thread started");
    while (true) {
      auto req = c_.receiver.recv();
      if (!req) {
        core::log::info(kLoadingTarget, "[loader] Channel closed, shutting down");
        break;
      }
      if (req->kind == LoadRequest::Kind::Shutdown) {
        core::log::info(kLoadingTarget, "[loader] Shutdown requested");
        break;
      }
      // The flag is lowered again once the preloads are gone; the tone named in the request is the
      // one whose samples are kept.
      if (req->kind == LoadRequest::Kind::CancelPreloads) {
        c_.shared->cancel_flag.store(true);
        unload_preloaded_tones(lib_, *c_.shared, req->tone);
        c_.shared->cancel_flag.store(false);
      } else if (req->kind == LoadRequest::Kind::LoadSolfege) {
        load_solfege_samples(lib_, c_.audio_root);
      } else if (!serve(req->tone, req->depth)) {
        return;  // a Shutdown met while coalescing
      }
      // Runs once per request taken by recv(), including those skipped or failed. Duplicates
      // absorbed on the way add no call: four queued loads of one tone lead to a single one.
      if (c_.after_request) c_.after_request();
    }
    core::log::info(kLoadingTarget, "[loader] Background loader thread exiting");
  }

 private:
  /// False when the thread must end at once.
  bool coalesce(Tone tone, LoadDepth& depth) {
    // Empties the channel without blocking. Loads of the same tone merge into the current one and
    // the last depth wins, even a lower one: COnly, CAndGs, Full loads once as Full. Other loads
    // are held back and resent after the loop; resending them at once would make try_recv return
    // them again without end.
    std::vector<LoadRequest> deferred;
    while (auto r = c_.receiver.try_recv()) {
      switch (r->kind) {
        case LoadRequest::Kind::Load:
          if (r->tone == tone) {
            core::log::info(kLoadingTarget, "[loader] Coalescing duplicate Load for {}", tone_debug_name(tone));
            depth = r->depth;
          } else {
            deferred.push_back(*r);
          }
          break;
        case LoadRequest::Kind::LoadSolfege: deferred.push_back(*r); break;
        // Served on the spot, so it takes effect ahead of the loads held back above, even those
        // queued before it.
        case LoadRequest::Kind::CancelPreloads: unload_preloaded_tones(lib_, *c_.shared, r->tone); break;
        case LoadRequest::Kind::Shutdown: core::log::info(kLoadingTarget, "[loader] Shutdown requested"); return false;
      }
    }
    // Deferred requests keep their order among themselves but go behind anything sent since the
    // channel was found empty.
    for (auto& r : deferred) (void)c_.self_sender.send(r);
    return true;
  }

  bool cancelled() const { return c_.shared->cancel_flag.load(); }

  // Returns false only for a Shutdown found while coalescing. A missing folder, a held memory
  // check or a cancelled load returns true, since the request counts as served and the thread goes
  // on.
  bool serve(Tone tone, LoadDepth depth) {
    if (!coalesce(tone, depth)) return false;
    // Clears a cancel raised before this point, so only one arriving from here on stops this load.
    // It must come after coalescing and before the first check of the flag.
    c_.shared->cancel_flag.store(false);
    if (tone.variant() == tone::ToneVariant::Solfege) {
      {
        // load_solfege_samples loads nothing unless this is set, so an explicit load of the tone
        // has to switch it on first.
        std::unique_lock g(lib_.lock);
        lib_.solfege_requested = true;
      }
      load_solfege_samples(lib_, c_.audio_root);
      return true;
    }
    {
      std::shared_lock g(lib_.lock);
      const auto it = lib_.load_states.find(tone);
      std::string status = "nothing preloaded";
      if (it != lib_.load_states.end()) {
        // Only a Full request is skipped for a complete tone. A lower depth goes through the whole
        // load again and ends recorded as partial, for example 11 samples of a 30-file tone.
        if (it->second.is_complete() && depth == LoadDepth::Full) {
          g.unlock();
          core::log::info(kLoadingTarget, "[loader] {} already fully loaded, skipping", tone_debug_name(tone));
          return true;
        }
        status = it->second.is_complete() ? std::string("fully preloaded")
                                          : fmt::format("partial preload: {} samples, {} notes playable",
                                                        it->second.count, layer1_notes(lib_, tone));
      }
      // layer1_notes reads the store, so the status text is built under the lock, which is
      // released before logging.
      g.unlock();
      core::log::info(kLoadingTarget, "[LOAD] Load command for {} (depth={}): {}", tone_debug_name(tone),
                      load_depth_name(depth), status);
    }
    core::log::info(kLoadingTarget, "[loader] Starting progressive load of {} (depth={})", tone_debug_name(tone),
                    load_depth_name(depth));
    const auto folder = library_entry::tone_folder_path(c_.audio_root, tone, *lib_.tones);
    if (!folder) {
      core::log::warn(kLoadingTarget, "[loader] No directory mapping for {}", tone_debug_name(tone));
      return true;
    }
    // The error_code overloads report failures through ec instead of throwing, so an unreadable
    // folder ends in a warning rather than an exception leaving the thread.
    std::error_code ec;
    (void)fs::status(*folder, ec);
    if (ec || !fs::exists(*folder, ec)) {
      core::log::warn(kLoadingTarget, "[loader] Directory not found: {}", vfs::quoted_form(*folder));
      return true;
    }
    const auto noise = instrument_samples::piano_noise_folder(tone, c_.audio_root, c_.ram.second_location_now(), *lib_.tones);
    const auto scanned = instrument_samples::scan_instrument_samples(*folder, noise);
    const auto files = entries_of(scanned);

    // The memory estimate works from this scan rather than reading the folder a second time.
    const DecodeOptions options = decode_options_for_tone(lib_, c_.audio_root, tone, c_.ram, &scanned);
    // True means the load waits for approval. Nothing has been stored yet, so returning leaves the
    // tone as it was, and a later request for it runs this check again.
    if (announce_ram_confirm(lib_, c_.audio_root, tone, options, true, c_.ram)) return true;

    // Read once, so a pedal change during the load does not alter the order of the files; the
    // partner is planned with the same value.
    const bool interleave = c_.shared->sustain_flag.load() == 0;
    const auto plan = plan_load_groups(files, depth, interleave);
    core::log::info(kLoadingTarget, "[loader] {}: {} files to load (interleave_releases={})", tone_debug_name(tone),
                    plan.size(), interleave);
    {
      std::unique_lock g(lib_.lock);
      // try_emplace keeps an existing table, so samples from an earlier preload stay available
      // while the rest arrives.
      lib_.tone_tables.try_emplace(tone);
    }
    const auto start = Clock::now();
    std::uint64_t count = 0;
    bool was_cancelled = false;
    // A plan of 30 files gives 20 here and 10 for the pool; a plan of 5 is decoded entirely on
    // this thread.
    const std::size_t fast = std::min(kFastStartFiles, plan.size());
    std::string group;
    std::uint64_t group_count = 0;
    // The pool starts decoding the rest once the first note is in, while this thread goes on with
    // the fast start; its samples reach the store only after the fast start's.
    std::optional<DecodePool> bulk;
    for (std::size_t i = 0; i < fast; ++i) {
      // Checked before each file, so a cancel lets the current decode finish and its sample stays
      // in the store.
      if (cancelled()) {
        core::log::info(kLoadingTarget, "[loader] {} loading cancelled after {} samples", tone_debug_name(tone), count);
        was_cancelled = true;
        break;
      }
      if (i == 1 && overlap_bulk()) start_bulk(bulk, plan, fast, options);
      // The pool's results wait aside until the fast start is done, so that its workers do not
      // stall on a full result channel meanwhile.
      if (bulk) bulk->take_waiting();
      const auto& e = plan[i];
      const std::string label = load_group_label(e);
      // A change of label closes the previous group's report. The last group has no successor, so
      // it is reported after the loop.
      if (i > 0 && label != group) {
        core::log::info(kLoadingTarget, "[LOAD] {} group done: {} ({} samples, {} total so far)", tone_debug_name(tone),
                        group, group_count, count);
        group_count = 0;
      }
      group = label;
      auto s = decode_sample_file(e.path, e.note, e.meta_override, options, ctx_);
      if (!s) {
        core::log::warn(kLoadingTarget, "[loader] Failed to decode {}", vfs::quoted_form(e.path));
        continue;
      }
      auto handle = std::make_shared<const DecodedSample>(std::move(*s));
      {
        // The decode above ran without the lock; only the insertion holds it, which keeps readers
        // of the store waiting briefly.
        std::unique_lock g(lib_.lock);
        insert_decoded_sample(lib_, tone, e, std::move(handle));
      }
      ++count;
      ++group_count;
    }
    if (!group.empty()) {  // a fast start cancelled before its first file has no group to report
      core::log::info(kLoadingTarget, "[LOAD] {} fast-start group done: {} ({} samples, {} total so far)",
                      tone_debug_name(tone), group, group_count, count);
    }
    if (was_cancelled && bulk) bulk->abandon();
    // The muted strings are read from the folder while the pool decodes, not after it: the
    // listing then costs the load no time where the pool has processors of its own. Results
    // that arrive meanwhile wait aside, so the workers never stall on a full result channel.
    std::optional<std::vector<std::uint8_t>> muted;
    if (plan.size() > fast && !was_cancelled) {
      const auto bulk_start = Clock::now();
      // The pool already runs if it was started beside the fast start; on a single processor it
      // starts only now.
      if (!bulk) start_bulk(bulk, plan, fast, options);
      bulk->take_waiting();
      muted = vfs::filemap_muted_strings(*folder);
      bulk->take_waiting();
      const std::size_t remaining = bulk->job_count();
      const std::uint64_t inserted = bulk->collect(lib_, tone);
      // Files that fail to decode are missing from this number, so count can end below the plan's
      // size and keep the tone partial.
      count += inserted;
      core::log::info(kLoadingTarget, "[LOAD] {} bulk-parallel done: {}/{} samples in {}", tone_debug_name(tone),
                      inserted, remaining, format_elapsed(Clock::now() - bulk_start));
    }
    // Catches a cancel raised during the bulk phase or after the last check in the loop above.
    if (cancelled()) was_cancelled = true;
    core::log::info(kLoadingTarget, "[LOAD] {} total load took {} ({} samples)", tone_debug_name(tone),
                    format_elapsed(Clock::now() - start), count);

    bool failed = false;
    if (!was_cancelled) {
      // A plan that fitted in the fast start has not read the strings yet, so they are read here.
      // A cancelled load leaves the stored set unchanged.
      store_muted_strings(lib_, tone, muted ? *muted : vfs::filemap_muted_strings(*folder));
      if (depth == LoadDepth::Full) {
        std::size_t notes = 0;
        std::shared_ptr<LoadFailureNotifier> notifier;
        {
          // The notifier is copied out under the lock and called after its release, so the
          // callback may use the store itself.
          std::shared_lock g(lib_.lock);
          notes = table_note_sum(lib_, tone);
          notifier = lib_.load_failure_notifier;
        }
        // Counts what the table holds, not what this load added: if every file fails but earlier
        // preloaded notes remain, no failure is reported.
        if (notes == 0) {
          core::log::info(kLoadingTarget, "[loader] {} LOAD FAILED: 0 playable samples from {} files in {}",
                          tone_debug_name(tone), plan.size(), vfs::quoted_form(*folder));
          failed = true;
          if (notifier && *notifier) (*notifier)(tone, plan.size());
        }
      }
    }
    bool complete = false;
    {
      std::unique_lock g(lib_.lock);
      // One failed file is enough for partial: 29 of 30 decoded gives partial(29). An empty folder
      // would pass 0 >= 0, and `failed` is what keeps it from being complete. With a count of 0
      // the earlier state stays.
      if (count >= plan.size() && depth == LoadDepth::Full && !failed && !cancelled()) {
        lib_.load_states[tone] = LoadState::complete();
        complete = true;
      } else if (count > 0) {
        lib_.load_states[tone] = LoadState::partial(count);
        g.unlock();
        core::log::info(kLoadingTarget, "[loader] {} partially loaded ({}/{}, depth={})", tone_debug_name(tone), count,
                        plan.size(), load_depth_name(depth));
      }
    }
    if (complete) {
      core::log::info(kLoadingTarget, "[loader] {} fully loaded ({} samples)", tone_debug_name(tone), count);
      plan_gap_notes(lib_, tone, *folder);
    }

    // Partner and memory cleanup.
    std::vector<Tone> keep{tone};
    if (!cancelled()) {
      if (auto partner = tone::tone_pair_partner(tone, *lib_.tones)) {
        keep.push_back(*partner);
        bool partner_complete = false;
        {
          std::shared_lock g(lib_.lock);
          const auto it = lib_.load_states.find(*partner);
          partner_complete = it != lib_.load_states.end() && it->second.is_complete();
        }
        // A complete partner is left alone whatever the requested depth.
        if (!partner_complete) load_partner(*partner, depth, interleave);
      }
    }
    // A cancelled load frees nothing, so tones loaded earlier remain available.
    if (cancelled()) return true;
    // Copied now rather than at the start, so tones protected during the load are spared too.
    for (Tone t : c_.shared->protected_copy()) keep.push_back(t);
    std::vector<SampleHandle> released;
    std::vector<std::pair<Tone, std::uint64_t>> freed;
    {
      std::unique_lock g(lib_.lock);
      // unload_tone moves the sample handles into `released`, so dropping the last reference, and
      // with it the audio memory, can wait until the lock is gone.
      for (Tone t : collect_unload_candidates(lib_, keep)) freed.emplace_back(t, unload_tone(lib_, t, released));
    }
    released.clear();  // audio freed outside the store's lock
    for (const auto& [t, bytes] : freed) {
      core::log::info(kLoadingTarget, "[loader] Memory cleanup: unloaded {} — {:.1f} MB freed", tone_debug_name(t),
                      static_cast<double>(bytes) / 1048576.0);
    }
    return true;
  }

  // Same steps as the main load with fewer reports: a missing folder or a held memory check ends
  // it silently, and a partner with no playable sample does not reach the failure notifier. The
  // main tone's state is already recorded and is not affected.
  void load_partner(Tone p, LoadDepth depth, bool interleave) {
    const auto folder = library_entry::tone_folder_path(c_.audio_root, p, *lib_.tones);
    if (!folder) return;
    std::error_code ec;
    if (!fs::exists(*folder, ec)) return;
    const DecodeOptions gate = decode_options_for_tone(lib_, c_.audio_root, p, c_.ram);
    if (announce_ram_confirm(lib_, c_.audio_root, p, gate, true, c_.ram)) return;
    const auto noise = instrument_samples::piano_noise_folder(p, c_.audio_root, c_.ram.second_location_now(), *lib_.tones);
    const auto files = scan_entries(*folder, noise);
    const DecodeOptions options = decode_options_for_tone(lib_, c_.audio_root, p, c_.ram);
    const auto plan = plan_load_groups(files, depth, interleave);
    core::log::info(kLoadingTarget, "[loader] Also loading paired {} ({} files)", tone_debug_name(p), plan.size());
    {
      std::unique_lock g(lib_.lock);
      lib_.tone_tables.try_emplace(p);
    }
    std::uint64_t count = 0;
    bool was_cancelled = false;
    const std::size_t fast = std::min(kFastStartFiles, plan.size());
    std::optional<DecodePool> bulk;
    for (std::size_t i = 0; i < fast; ++i) {
      if (cancelled()) {
        was_cancelled = true;
        break;
      }
      if (i == 1 && overlap_bulk()) start_bulk(bulk, plan, fast, options);
      if (bulk) bulk->take_waiting();
      auto s = decode_sample_file(plan[i].path, plan[i].note, plan[i].meta_override, options, ctx_);
      if (!s) continue;
      auto handle = std::make_shared<const DecodedSample>(std::move(*s));
      {
        std::unique_lock g(lib_.lock);
        insert_decoded_sample(lib_, p, plan[i], std::move(handle));
      }
      ++count;
    }
    if (was_cancelled && bulk) bulk->abandon();
    if (plan.size() > fast && !was_cancelled) {
      const auto t0 = Clock::now();
      if (!bulk) start_bulk(bulk, plan, fast, options);
      const std::size_t remaining = bulk->job_count();
      const std::uint64_t inserted = bulk->collect(lib_, p);
      count += inserted;
      core::log::info(kLoadingTarget, "[LOAD] paired {} bulk-parallel done: {}/{} in {}", tone_debug_name(p), inserted,
                      remaining, format_elapsed(Clock::now() - t0));
    }
    if (!cancelled()) store_muted_strings(lib_, p, vfs::filemap_muted_strings(*folder));
    bool complete = false;
    {
      std::unique_lock g(lib_.lock);
      if (count >= plan.size() && depth == LoadDepth::Full && !cancelled()) {
        lib_.load_states[p] = LoadState::complete();
        complete = true;
      } else if (count > 0) {
        // As with the main tone, a load that added nothing leaves the earlier state in place.
        lib_.load_states[p] = LoadState::partial(count);
      }
    }
    if (complete) plan_gap_notes(lib_, p, *folder);
  }

  /// Whether the pool starts while the fast start is still decoding: only with more than one
  /// processor, where its workers run beside this thread. On a single processor they could only
  /// take turns with it, which delays the first notes and finishes the load no sooner.
  bool overlap_bulk() const {
    // A configured count of 0 means ask the system. hardware_concurrency() may itself return 0
    // when it cannot tell, which counts here as more than one processor.
    const std::size_t processors = c_.pool.processors != 0 ? c_.pool.processors : std::thread::hardware_concurrency();
    return processors != 1;
  }

  /// Starts the decode pool over the planned files after the fast start (none when the plan fits
  /// in the fast start). A cancelled load drops the pool's unstarted jobs; what it has decoded is
  /// never inserted (the pool is abandoned when `bulk` goes out of scope uncollected).
  void start_bulk(std::optional<DecodePool>& bulk, const std::vector<SampleFileEntry>& plan, std::size_t fast,
                  const DecodeOptions& options) {
    // Does nothing once the pool exists, so the early and the late call cannot start it twice.
    if (bulk || plan.size() <= fast) return;
    std::vector<SampleFileEntry> rest(plan.begin() + static_cast<std::ptrdiff_t>(fast), plan.end());
    // The pool watches the shared cancel flag itself, which c_ keeps alive longer than any pool
    // made here.
    bulk.emplace(c_.shared->cancel_flag, std::move(rest), options, c_.pool);
  }

  // Must stay the first member: members are built in declaration order, and lib_ and ctx_ are both
  // made from it. It also owns the library that lib_ refers to.
  LoaderThreadContext c_;
  SampleLibrary& lib_;
  DecodeContext ctx_;
};

}  // namespace

// The first match wins, so a stab is "stabs" whatever its layer, and a round-robin that is also a
// letter variant counts as a round-robin.
std::string load_group_label(const SampleFileEntry& e) {
  if (e.stab) return "stabs";
  if (e.round_robin) return fmt::format("round-robins ({})", layer_name(e.layer));
  if (e.letter_variant) return fmt::format("letter-variants ({})", layer_name(e.layer));
  return fmt::format("{} notes", layer_name(e.layer));
}

void sample_loader_thread(LoaderThreadContext context) { Loader(std::move(context)).run(); }

core::Result<SampleLoaderSystem> start_sample_loader(fs::path audio_root, RamEnvironment ram, DecodePoolOptions pool,
                                                     const tone::ToneInfoTable* tones) {
  auto library = std::make_shared<SampleLibrary>();
  // Set before the thread starts, because the loader reads this pointer when it is built.
  library->tones = tones;
  auto shared = std::make_shared<LoaderShared>();
  auto [tx, rx] = core::unbounded<LoadRequest>();
  // tx is copied, not moved: the loader needs a sender to put deferred requests back, and the
  // returned handle needs its own.
  LoaderThreadContext ctx{std::move(rx), tx, audio_root, library, shared, std::move(ram), std::move(pool)};
  // Holding the context through a shared_ptr keeps the lambda copyable whatever the context
  // contains. The body moves the context out, so it can run only once.
  auto boxed = std::make_shared<LoaderThreadContext>(std::move(ctx));
  auto thread = core::spawn_thread({"sample-loader", 0}, [boxed] { sample_loader_thread(std::move(*boxed)); });
  if (!thread) return core::err("Failed to spawn sample loader thread");
  return SampleLoaderSystem{SampleSourceHandle{library, audio_root, tx, shared}, std::move(*thread)};
}

}  // namespace velmora::sample_loader::loading
