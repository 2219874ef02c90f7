/*
 * Requests sample loads, files decoded samples into the shared SampleLibrary and takes them out
 * again. The request functions mark a tone in load_states where needed and send a LoadRequest to
 * the loader; insert_decoded_sample and store_articulation_set then fill the per-tone maps, and
 * unload_tone empties them. Functions that take a SampleLibrary leave its lock to the caller,
 * except unload_preloaded_tones and unload_solfege, which lock it themselves. Unloading collects
 * the removed handles first, so that the audio can be freed after the lock is released.
 */
#include "sample_loader/loading/sample_store.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"

namespace velmora::sample_loader::loading {
namespace {

using tone::tone_debug_name;

// Reads load_states and the tone tables, so the caller must hold the library lock, at least
// shared.
std::string status_text(const SampleLibrary& lib, Tone tone) {
  const auto it = lib.load_states.find(tone);
  if (it == lib.load_states.end()) return "not loaded";
  if (!it->second.is_complete()) return fmt::format("partial ({} samples)", it->second.count);
  return fmt::format("fully loaded ({} notes in dyn2)", layer1_notes(lib, tone));
}

// Appends the map's tones that are neither in `keep` nor already in `out`, so one `out` can be
// passed over several maps without duplicates. Solfege is skipped because unload_solfege removes
// it, together with its request flag.
template <typename Map>
void collect_keys(const Map& map, const std::vector<Tone>& keep, std::vector<Tone>& out) {
  for (const auto& [tone, _] : map) {
    if (tone.variant() == tone::ToneVariant::Solfege) continue;
    if (std::find(keep.begin(), keep.end(), tone) != keep.end()) continue;
    if (std::find(out.begin(), out.end(), tone) != out.end()) continue;
    out.push_back(tone);
  }
}

// Visits the entry before erasing it, which lets the visitor copy the handles out while they still
// exist. The visitor must not change this map, since the iterator is used again for the erase. A
// tone without an entry is ignored.
template <typename Map, typename Visit>
void take_entry(Map& map, Tone tone, Visit&& visit) {
  auto it = map.find(tone);
  if (it == map.end()) return;
  visit(it->second);
  map.erase(it);
}

}  // namespace

std::size_t layer1_notes(const SampleLibrary& lib, Tone tone) {
  const auto it = lib.tone_tables.find(tone);
  return it == lib.tone_tables.end() ? 0 : it->second.layers[1].size();
}

// Sends at most one request for a tone that has no load state. The partial(0) mark is set before
// sending, so later calls return early while the load is still pending.
void ensure_loaded(const SampleSourceHandle& h, Tone tone) {
  {
    std::shared_lock g(h.library->lock);
    if (h.library->load_states.count(tone)) return;
  }
  {
    std::unique_lock g(h.library->lock);
    // Checked again because another thread may have marked the tone between the two locks; without
    // this, both would send a request.
    if (h.library->load_states.count(tone)) return;
    h.library->load_states[tone] = LoadState::partial(0);
  }
  core::log::info(kLoadingTarget, "[LOAD] ensure_loaded({}): requesting background load", tone_debug_name(tone));
  (void)h.loader.send(LoadRequest::load(tone, LoadDepth::Full));
}

// Unlike ensure_loaded, this sends a full load even if the tone is already in memory; the status
// is only for the log.
void load_progressive(const SampleSourceHandle& h, Tone tone) {
  std::string status;
  {
    std::shared_lock g(h.library->lock);
    status = status_text(*h.library, tone);
  }
  core::log::info(kLoadingTarget, "[LOAD] load_progressive({}): already in memory = {}", tone_debug_name(tone), status);
  // Raised before the new request is sent: in the other order, the flag could be set when the new
  // load has already begun.
  h.shared->cancel_flag.store(true);
  (void)h.loader.send(LoadRequest::load(tone, LoadDepth::Full));
}

void stop_running_load(const SampleSourceHandle& h) { h.shared->cancel_flag.store(true); }

void request_solfege_load(const SampleSourceHandle& h) {
  const Tone solfege(tone::ToneVariant::Solfege);
  {
    std::shared_lock g(h.library->lock);
    // Both conditions are needed for the early return. If a load state exists but the request flag
    // is off, the exclusive section below still has to turn the flag on, and then returns without
    // a second request.
    if (h.library->solfege_requested && h.library->load_states.count(solfege)) return;
  }
  {
    std::unique_lock g(h.library->lock);
    h.library->solfege_requested = true;
    if (h.library->load_states.count(solfege)) return;
    h.library->load_states[solfege] = LoadState::partial(0);
  }
  core::log::info(kLoadingTarget, "[solfege] load requested");
  (void)h.loader.send(LoadRequest::load_solfege());
}

// Does nothing without a handle. No load state is set here, so a later ensure_loaded may send its
// own request if none has been recorded by then.
void preload_instrument(const SampleSourceHandle* h, std::uint16_t tone_code, std::int64_t depth) {
  if (!h) return;
  (void)h->loader.send(LoadRequest::load(tone::tone_from_code(tone_code), load_depth_from_int(depth)));
}

void cancel_preloads(const SampleSourceHandle* h, Tone current_tone) {
  if (!h) return;
  h->shared->cancel_flag.store(true);
  (void)h->loader.send(LoadRequest::cancel_preloads(current_tone));
}

void approve_instrument_ram(const SampleSourceHandle& h, Tone tone) {
  SampleLibrary& lib = *h.library;
  // The partner tone is approved along with the tone, both under one lock, so a reader holding the
  // lock sees both approvals or neither.
  const auto partner = tone::tone_pair_partner(tone, *lib.tones);
  {
    std::unique_lock g(lib.lock);
    lib.approved_tones.insert(tone);
    if (partner) lib.approved_tones.insert(*partner);
  }
  core::log::info("velmora::sample_loader::ram_estimate", "[ram] {}: load approved by the user (this session)",
                  tone_debug_name(tone));
  // No load of its own: the page selects the tone next (set_tone), and that request passes the gate.
}

void set_protected_tones(LoaderShared& shared, std::vector<Tone> tones) {
  std::unique_lock g(shared.protected_lock);
  shared.protected_tones = std::move(tones);
}

void set_sustain_flag(LoaderShared& shared, std::uint8_t mode) { shared.sustain_flag.store(mode); }

void fill_missing_layers(ToneSampleTable& t, std::uint8_t note, std::uint64_t layer, const SampleHandle& s,
                         bool first_layer_flag) {
  if (layer == 0 && first_layer_flag) return;
  if (layer != 0 && !first_layer_flag && !t.layers[0].count(note)) t.layers[0][note] = s;
  if (layer != 1 && !t.layers[1].count(note)) t.layers[1][note] = s;
  if (layer != 2 && !t.layers[2].count(note)) t.layers[2][note] = s;
}

namespace {
// A list keeps one sample per file: reloading a tone at another depth decodes some of its files
// again, and appending those would repeat them in the round-robin cycle and keep the old copies.
void add_or_replace(std::vector<SampleHandle>& list, SampleHandle s) {
  if (!s->name.empty()) {
    for (auto& existing : list) {
      if (existing->name == s->name) {
        existing = std::move(s);
        return;
      }
    }
  }
  list.push_back(std::move(s));
}
}  // namespace

// Files a sample under the first matching kind, so the order of the tests decides when an entry
// has several marks: a pedal sample goes to the pedal list even if it is also marked as a release.
// A layer of 4 or more without any other mark matches no branch, and the sample is dropped.
void insert_decoded_sample(SampleLibrary& lib, Tone tone, const SampleFileEntry& e, SampleHandle s) {
  if (e.pedal) {
    add_or_replace(lib.pedal_samples[tone], std::move(s));
  } else if (e.numbered_release) {
    lib.numbered_release_samples[tone][e.note] = std::move(s);
  } else if (e.release) {
    lib.release_samples[tone][{e.note, e.layer}] = std::move(s);
  } else if (e.stab) {
    lib.stab_samples[tone][e.note] = std::move(s);
  } else if (e.round_robin || e.letter_variant) {
    // Without a layer, the variant joins the list of layer 1.
    add_or_replace(lib.round_robin_lists[tone][{e.note, e.layer.value_or(1)}], std::move(s));
  } else if (e.layer && *e.layer < 4) {
    auto& table = lib.tone_tables[tone];
    table.layers[*e.layer][e.note] = s;
    fill_missing_layers(table, e.note, *e.layer, s, tone::tone_flag_for_loading(tone, *lib.tones));
    add_or_replace(lib.round_robin_lists[tone][{e.note, *e.layer}], std::move(s));
  } else if (!e.layer) {
    auto& table = lib.tone_tables[tone];
    // A sample without a layer serves all rows, but only where the note has no entry yet.
    for (auto& row : table.layers) row.try_emplace(e.note, s);
  }
}

// Returns copies of the keys, so the caller can erase map entries while going through the result.
// load_states is not consulted: a tone that has only a load mark is no candidate.
std::vector<Tone> collect_unload_candidates(const SampleLibrary& lib, const std::vector<Tone>& keep) {
  std::vector<Tone> out;
  collect_keys(lib.tone_tables, keep, out);
  collect_keys(lib.stab_samples, keep, out);
  collect_keys(lib.release_samples, keep, out);
  collect_keys(lib.numbered_release_samples, keep, out);
  collect_keys(lib.pedal_samples, keep, out);
  collect_keys(lib.round_robin_lists, keep, out);
  collect_keys(lib.fret_layer_maps, keep, out);
  collect_keys(lib.muted_string_samples, keep, out);
  collect_keys(lib.slap_samples, keep, out);
  collect_keys(lib.palm_mute_samples, keep, out);
  collect_keys(lib.harmonic_samples, keep, out);
  collect_keys(lib.ghost_samples, keep, out);
  collect_keys(lib.staccato_samples, keep, out);
  return out;
}

// Counts each decoded sample once by its address, and skips null handles. A layer 1 sample that
// also stands in for layers 0 and 2 and sits in a round-robin list has four handles but adds its
// bytes once.
std::uint64_t distinct_bytes(const std::vector<SampleHandle>& samples) {
  std::unordered_set<const DecodedSample*> seen;
  std::uint64_t bytes = 0;
  for (const auto& s : samples) {
    if (s && seen.insert(s.get()).second) bytes += s->bytes();
  }
  return bytes;
}

// Replaces the tone's previous sets. Empty sets also create entries, which makes the tone visible
// to collect_unload_candidates.
void store_articulation_set(SampleLibrary& lib, Tone tone, ArticulationSet set) {
  lib.muted_string_samples[tone] = std::move(set.muted_strings);
  lib.slap_samples[tone] = std::move(set.slap);
  lib.palm_mute_samples[tone] = std::move(set.palm_mutes);
  lib.harmonic_samples[tone] = std::move(set.harmonics);
  lib.ghost_samples[tone] = std::move(set.ghost);
  lib.staccato_samples[tone] = std::move(set.staccato);
}

// Appends the handles to `released` instead of dropping them, so the audio outlives the erased
// entries until the caller clears the vector. The load state and the plans stay; unload_tone
// erases those.
void remove_fret_entries(SampleLibrary& lib, Tone tone, std::vector<SampleHandle>& released) {
  auto push = [&](const SampleHandle& s) { released.push_back(s); };
  auto push_list = [&](const std::vector<SampleHandle>& v) {
    for (const auto& s : v) push(s);
  };
  take_entry(lib.fret_layer_maps, tone, [&](auto& records) {
    for (auto& r : records) {
      for (auto& row : r.layers)
        for (auto& [_, s] : row) push(s);
      for (auto& [_, v] : r.round_robins) push_list(v);
    }
  });
  take_entry(lib.muted_string_samples, tone, [&](auto& m) {
    for (auto& [_, strings] : m)
      for (auto& [_, v] : strings) push_list(v);
  });
  take_entry(lib.slap_samples, tone, [&](auto& layers) {
    for (auto& v : layers) push_list(v);
  });
  // These two maps share one type, as do the two in the next loop, so a single visitor serves each
  // pair.
  for (auto* table : {&lib.palm_mute_samples, &lib.harmonic_samples}) {
    take_entry(*table, tone, [&](auto& m) {
      for (auto& [_, v] : m) push_list(v);
    });
  }
  for (auto* table : {&lib.ghost_samples, &lib.staccato_samples}) {
    take_entry(*table, tone, [&](auto& m) {
      for (auto& [_, layers] : m)
        for (auto& v : layers) push_list(v);
    });
  }
}

std::uint64_t unload_tone(SampleLibrary& lib, Tone tone, std::vector<SampleHandle>& released) {
  // `released` may already hold handles of other tones; the byte count at the end starts from this
  // position and covers this tone alone.
  const std::size_t first = released.size();
  auto push = [&](const SampleHandle& s) { released.push_back(s); };
  take_entry(lib.tone_tables, tone, [&](ToneSampleTable& t) {
    for (auto& row : t.layers)
      for (auto& [_, s] : row) push(s);
  });
  lib.muted_strings.erase(tone);
  take_entry(lib.stab_samples, tone, [&](auto& m) {
    for (auto& [_, s] : m) push(s);
  });
  take_entry(lib.release_samples, tone, [&](auto& m) {
    for (auto& [_, s] : m) push(s);
  });
  take_entry(lib.numbered_release_samples, tone, [&](auto& m) {
    for (auto& [_, s] : m) push(s);
  });
  take_entry(lib.pedal_samples, tone, [&](auto& v) {
    for (auto& s : v) push(s);
  });
  take_entry(lib.round_robin_lists, tone, [&](auto& m) {
    for (auto& [_, v] : m)
      for (auto& s : v) push(s);
  });
  lib.load_states.erase(tone);
  remove_fret_entries(lib, tone, released);
  lib.fret_chord_contexts.erase(tone);
  lib.decode_plans.erase(tone);
  lib.gap_plans.erase(tone);
  return distinct_bytes(std::vector<SampleHandle>(released.begin() + static_cast<std::ptrdiff_t>(first), released.end()));
}

// Keeps the given tone, its partner and the protected tones. The protected list is copied before
// the library lock is taken, so the two locks are not held together.
void unload_preloaded_tones(SampleLibrary& lib, const LoaderShared& shared, Tone keep) {
  std::vector<Tone> keep_list = shared.protected_copy();
  keep_list.push_back(keep);
  if (auto partner = tone::tone_pair_partner(keep, *lib.tones)) keep_list.push_back(*partner);
  std::vector<SampleHandle> released;
  std::vector<std::pair<Tone, std::uint64_t>> freed;
  {
    std::unique_lock g(lib.lock);
    for (Tone t : collect_unload_candidates(lib, keep_list)) freed.emplace_back(t, unload_tone(lib, t, released));
  }
  released.clear();  // the audio is freed here, outside the store's lock
  for (const auto& [t, bytes] : freed) {
    core::log::info(kLoadingTarget, "[loader] Unloaded preloaded {} — {:.1f} MB freed", tone_debug_name(t),
                    static_cast<double>(bytes) / 1048576.0);
  }
}

std::uint64_t solfege_bytes(const SolfegeTables& t) {
  std::vector<SampleHandle> all;
  for (const auto& table : t.syllables)
    for (const auto& row : table.layers)
      for (const auto& [_, s] : row) all.push_back(s);
  for (const auto& table : t.ah)
    for (const auto& row : table.layers)
      for (const auto& [_, s] : row) all.push_back(s);
  return distinct_bytes(all);
}

void unload_solfege(SampleLibrary& lib) {
  const Tone solfege(tone::ToneVariant::Solfege);
  SolfegeTables old;
  std::uint64_t bytes = 0;
  {
    std::unique_lock g(lib.lock);
    // Nothing to do if solfege was neither requested nor marked as loading; this also avoids a log
    // line about an unload that did not happen.
    if (!lib.solfege_requested && !lib.load_states.count(solfege)) return;
    lib.solfege_requested = false;
    lib.load_states.erase(solfege);
    bytes = solfege_bytes(lib.solfege);
    // The swap leaves empty tables in the library and moves the audio to `old`, keeping the time
    // under the exclusive lock short. The bytes must be counted before it.
    std::swap(old, lib.solfege);
  }
  old = SolfegeTables{};  // freed outside the lock
  core::log::info(kLoadingTarget, "[solfege] switched off — unloaded ({:.1f} MB freed)",
                  static_cast<double>(bytes) / 1048576.0);
}

// Picks the largest unit that gives a whole part of at least 1 and drops trailing zeros: 1500000
// ns becomes "1.5ms". A negative duration counts as 0 and gives "0ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  std::uint64_t unit;
  const char* suffix;
  if (ns >= 1000000000ull) {
    unit = 1000000000ull, suffix = "s";
  } else if (ns >= 1000000ull) {
    unit = 1000000ull, suffix = "ms";
  } else if (ns >= 1000ull) {
    unit = 1000ull, suffix = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  const std::uint64_t whole = ns / unit, rest = ns % unit;
  if (rest == 0) return fmt::format("{}{}", whole, suffix);
  // The padding keeps the zeros after the decimal point: 1050 ns leaves a rest of 50, written
  // "050" and trimmed to "05", which gives 1.05 and not 1.5.
  std::string digits = fmt::format("{:0{}}", rest, unit == 1000000000ull ? 9 : unit == 1000000ull ? 6 : 3);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}{}", whole, digits, suffix);
}

}  // namespace velmora::sample_loader::loading
