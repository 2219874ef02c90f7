/*
 * Chooses which recording a pressed or released note plays, from a sample library that is shared
 * with a background loader. A lookup first asks for the tone's load where needed, then takes the
 * library's shared lock, maps velocity to a layer and searches string records or note tables for
 * the nearest recording. Where several takes exist, per-tone counters rotate through them. Small
 * mutexes guard the counters, string memory and postponed requests, and some are taken while the
 * library lock is held, so code must not wait for the library lock while holding one of them.
 */
#include "voice_manager/source/sample_source.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "core/log.hpp"
#include "sample_loader/library_entry.hpp"
#include "voice_manager/source/fret_choice.hpp"
#include "voice_manager/source/fret_maps.hpp"

namespace velmora::voice_manager {
namespace {

namespace ld = sample_loader::loading;
using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

constexpr std::string_view kNotesTarget = "velmora::notes";

// Plain int arguments keep the subtraction signed: 8-bit notes are widened before they get here,
// so 60 against 64 gives 4 and does not wrap.
int distance(int a, int b) { return std::abs(a - b); }

/// Nearest key of an ordered map to `note` (ties: the lower key); end() for an empty map.
template <typename Map>
typename Map::const_iterator nearest_key(const Map& map, int note) {
  if (map.empty()) return map.end();
  // The wanted note can lie above 255, since harmonic_sample adds 12. Unclamped, 267 would wrap to
  // 11 in an 8-bit key and find the wrong end of the map. The distances below still use the
  // unclamped note.
  const int clamped = std::clamp(note, 0, 255);
  auto hi = map.lower_bound(static_cast<typename Map::key_type>(clamped));
  if (hi == map.begin()) return hi;
  auto lo = std::prev(hi);
  if (hi == map.end()) return lo;
  // With keys 60 and 64 and note 62 both distances are 2, the strict comparison fails and 60 wins.
  return distance(hi->first, note) < distance(lo->first, note) ? hi : lo;
}

// Null for an empty map; otherwise a recording is returned however far its key is from the note.
template <typename Map>
Sample nearest_value(const Map& map, int note) {
  const auto it = nearest_key(map, note);
  return it == map.end() ? nullptr : it->second;
}

// The returned pointer refers into the map, so it may be used only while the lock that guards the
// map is held.
template <typename Map, typename Key>
const typename Map::mapped_type* find_in(const Map& map, const Key& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

/// The takes a key's round robin cycles through in one layer: its own takes and its neighbours'
/// (`neighbour_key_lookup`) where the key or a neighbour holds several takes in that layer. Where
/// each of them holds a single take there is nothing to rotate: a neighbour's take is another
/// recording played a semitone off, so the key keeps to its own sample.
SampleList own_key_pool(const std::map<std::pair<std::uint8_t, std::uint64_t>, SampleList>& lists, std::uint8_t note,
                        std::uint64_t layer) {
  const auto own = lists.find({note, layer});
  // A key without an entry of its own gives an empty pool here, even when its neighbours have
  // takes, because neighbour_key_lookup starts from the key's own entry. note_pool relies on the
  // empty result to start its wider search.
  if (own == lists.end() || own->second.size() > 1) return neighbour_key_lookup(lists, note, layer);
  // The neighbours are computed as int so that -1 and 256 can be seen and skipped; in 8 bits they
  // would wrap to 255 and 0.
  for (const int key : {static_cast<int>(note) - 1, static_cast<int>(note) + 1}) {
    if (key < 0 || key > 255) continue;
    const auto it = lists.find({static_cast<std::uint8_t>(key), layer});
    if (it != lists.end() && it->second.size() > 1) return neighbour_key_lookup(lists, note, layer);
  }
  return own->second;
}

}  // namespace

// The match is exact and case-sensitive; another name gives no slot.
std::optional<PlaySlot> play_slot_from_name(std::string_view name) noexcept {
  if (name == "main") return PlaySlot::Main;
  if (name == "bass") return PlaySlot::Bass;
  if (name == "melody") return PlaySlot::Melody;
  return std::nullopt;
}

// Layer 0 is the loudest and 3 the softest, so velocity 80 gives layer 1. The result indexes
// four-row tables and must stay within 0..3.
std::uint8_t velocity_layer(std::uint8_t v) noexcept {
  if (v >= 96) return 0;
  if (v >= 71) return 1;
  if (v >= 50) return 2;
  return 3;
}

// The inverse of velocity_layer, both ends inclusive. The two must change together, because
// velocity_position finds a layer with one and measures inside it with the other.
std::pair<std::uint8_t, std::uint8_t> velocity_layer_span(std::uint8_t layer) noexcept {
  switch (layer) {
    case 0: return {96, 127};
    case 1: return {71, 95};
    case 2: return {50, 70};
    default: return {0, 49};
  }
}

// The result serves as a layer key in the release table, where release_sample may go on to other
// layers. It is not a row index.
std::uint8_t release_layer(std::uint8_t v) noexcept {
  if (v >= 96) return 0;
  if (v >= 71) return 1;
  if (v >= 50) return 2;
  return 3;
}

// Finds the recording for a note in one velocity row, borrowing from other rows when its own has
// nothing close. With first_layer_flag set, row 0 stands apart: it borrows from no other row and
// no other row borrows from it.
Sample nearest_sample_in_row(const NoteRows& rows, std::uint8_t row, std::uint8_t note, bool first_layer_flag) {
  if (row > 3) return nullptr;
  const auto& wanted = rows[row];
  Sample best;
  int best_d = 0;
  if (const auto it = nearest_key(wanted, note); it != wanted.end()) {
    // A key within 4 semitones in the wanted row wins at once, even if another row holds the exact
    // note. With row 1 holding 64 and row 2 holding 60, note 60 in row 1 plays 64, keeping the
    // right dynamics.
    if (distance(it->first, note) <= 4) return it->second;
    best = it->second;
    best_d = distance(it->first, note);
  }
  // Order in which other rows are tried, indexed by the wanted row. It matters only for equal
  // distances, since a later row must be strictly nearer to replace the pick. For row 1 at note 60
  // with its nearest key at 50, a 63 in row 2 wins with distance 3.
  static constexpr std::uint8_t kOrder[4][3] = {{1, 2, 3}, {2, 0, 3}, {1, 3, 0}, {2, 1, 0}};
  if (first_layer_flag && row == 0) return best;
  for (std::uint8_t other : kOrder[row]) {
    if (first_layer_flag && other == 0) continue;
    const auto& r = rows[other];
    const auto it = nearest_key(r, note);
    if (it == r.end()) continue;
    const int d = distance(it->first, note);
    if (!best || d < best_d) {
      best = it->second;
      best_d = d;
    }
  }
  return best;
}

// Own takes come first, then those of the key below, then those of the key above, so a rising
// counter walks them in a fixed order. With 2 takes at 60, 1 at 59 and 3 at 61 the pool has 6. A
// key with no entry gets an empty pool.
SampleList neighbour_key_lookup(const std::map<std::pair<std::uint8_t, std::uint64_t>, SampleList>& lists,
                                std::uint8_t note, std::uint64_t layer) {
  SampleList out;
  const auto own = lists.find({note, layer});
  if (own == lists.end()) return out;
  out = own->second;
  if (note > 0) {
    if (const auto* below = find_in(lists, std::pair<std::uint8_t, std::uint64_t>{static_cast<std::uint8_t>(note - 1), layer}))
      out.insert(out.end(), below->begin(), below->end());
  }
  if (note < 255) {
    if (const auto* above = find_in(lists, std::pair<std::uint8_t, std::uint64_t>{static_cast<std::uint8_t>(note + 1), layer}))
      out.insert(out.end(), above->begin(), above->end());
  }
  return out;
}

// Gathers the takes one string offers for a fret: those of the note itself, then of the note
// below, then of the note above. The result is empty for a position beyond the records or a layer
// above 3. Callers must test for that before taking a modulus or the front.
SampleList collect_fret_candidates(const std::vector<StringRecord>& records, std::uint64_t position,
                                   std::uint8_t sample_note, std::uint8_t layer) {
  SampleList out;
  if (position >= records.size()) return out;
  const StringRecord& rec = records[position];
  // The two middle layers are searched as a pair and in the same order whichever was asked for, so
  // velocities 50 to 95 rotate through one common pool. Layers 0 and 3 are searched alone.
  std::uint8_t searched[2] = {layer, layer};
  std::size_t searched_count = 1;
  if (layer == 1 || layer == 2) {
    searched[0] = 1;
    searched[1] = 2;
    searched_count = 2;
  } else if (layer > 3) {
    return out;
  }
  std::vector<int> keys{sample_note};
  if (sample_note > 0) keys.push_back(sample_note - 1);
  if (sample_note < 255) keys.push_back(sample_note + 1);

  // Takes are told apart by name. A recording listed both as a layer's main sample and in its
  // round robin must enter once, or it would come up twice per cycle.
  auto taken = [&](const Sample& s) {
    return std::any_of(out.begin(), out.end(), [&](const Sample& t) { return t->name == s->name; });
  };
  for (int key : keys) {
    SampleList group;
    auto add = [&](const Sample& s) {
      // Null entries are dropped here because the name comparisons and the sort below dereference
      // each member.
      if (!s || taken(s)) return;
      if (std::any_of(group.begin(), group.end(), [&](const Sample& t) { return t->name == s->name; })) return;
      group.push_back(s);
    };
    const auto k = static_cast<std::uint8_t>(key);
    for (std::size_t i = 0; i < searched_count; ++i) {
      const std::uint8_t l = searched[i];
      if (const auto* main = find_in(rec.layers[l], k)) add(*main);
      if (const auto* rr = find_in(rec.round_robins, std::pair<std::uint8_t, std::uint64_t>{k, l}))
        for (const auto& s : *rr) add(s);
    }
    // Sorting within the key's group fixes the rotation order by name while the note's own takes
    // stay ahead of its neighbours'. fretted_sample_by_context depends on this when it takes the
    // front.
    std::stable_sort(group.begin(), group.end(), [](const Sample& a, const Sample& b) { return a->name < b->name; });
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

// ---- LibrarySampleSource ----

LibrarySampleSource::LibrarySampleSource(ld::SampleSourceHandle handle, ld::RamEnvironment ram)
    : handle_(std::move(handle)), ram_(std::move(ram)) {}

std::shared_ptr<LibrarySampleSource> make_sample_source(ld::SampleSourceHandle handle, ld::RamEnvironment ram) {
  return std::make_shared<LibrarySampleSource>(std::move(handle), std::move(ram));
}

namespace {

// Known means a load state already exists, Sent that this call created it and passed the request
// on, Busy that the write lock was taken and the caller should keep the request for later.
enum class RequestOutcome { Known, Sent, Busy };

/// One attempt at requesting a tone: never waits for the write lock.
RequestOutcome try_request_tone(const ld::SampleSourceHandle& h, Tone tone) {
  ld::SampleLibrary& lib = *h.library;
  {
    ReadLock g(lib.lock);
    // The usual case ends here under the shared lock, so repeated presses of a tone do not compete
    // for the write lock.
    if (lib.load_states.count(tone)) return RequestOutcome::Known;
  }
  WriteLock w(lib.lock, std::try_to_lock);
  if (!w.owns_lock()) return RequestOutcome::Busy;
  // Checked again because another thread may have added the state between the release of the
  // shared lock and this point.
  if (lib.load_states.count(tone)) return RequestOutcome::Known;
  // The state is stored before the request is sent, so a concurrent call finds the tone Known and
  // does not send a second request.
  lib.load_states[tone] = ld::LoadState::partial(0);
  // Released before logging and sending to keep the exclusive section down to the map update.
  w.unlock();
  core::log::info(ld::kLoadingTarget, "[LOAD] ensure_loaded({}): requesting background load", tone::tone_debug_name(tone));
  (void)h.loader.try_send(ld::LoadRequest::load(tone, ld::LoadDepth::Full));
  return RequestOutcome::Sent;
}

RequestOutcome try_request_solfege(const ld::SampleSourceHandle& h) {
  ld::SampleLibrary& lib = *h.library;
  const Tone solfege(tone::ToneVariant::Solfege);
  {
    ReadLock g(lib.lock);
    if (lib.solfege_requested && lib.load_states.count(solfege)) return RequestOutcome::Known;
  }
  WriteLock w(lib.lock, std::try_to_lock);
  if (!w.owns_lock()) return RequestOutcome::Busy;
  // Set even when a load state exists already, for instance after a plain request for the solfege
  // tone. The shared-lock check above needs both the flag and the state to return early next time.
  lib.solfege_requested = true;
  if (lib.load_states.count(solfege)) return RequestOutcome::Known;
  lib.load_states[solfege] = ld::LoadState::partial(0);
  w.unlock();
  core::log::info(ld::kLoadingTarget, "[solfege] load requested");
  (void)h.loader.try_send(ld::LoadRequest::load_solfege());
  return RequestOutcome::Sent;
}

}  // namespace

// Retries the requests that found the library busy. The queue is swapped out under its mutex,
// tried without it, and what is still busy is put back, so pending_mutex_ is not held while the
// library lock is taken.
void LibrarySampleSource::flush_pending_loads() {
  std::vector<Tone> tones;
  bool solfege = false;
  {
    std::lock_guard g(pending_mutex_);
    if (pending_loads_.empty() && !pending_solfege_) return;
    tones.swap(pending_loads_);
    solfege = std::exchange(pending_solfege_, false);
  }
  std::vector<Tone> still_busy;
  for (Tone t : tones) {
    if (try_request_tone(handle_, t) == RequestOutcome::Busy) still_busy.push_back(t);
  }
  const bool solfege_busy = solfege && try_request_solfege(handle_) == RequestOutcome::Busy;
  if (still_busy.empty() && !solfege_busy) return;
  std::lock_guard g(pending_mutex_);
  for (Tone t : still_busy) {
    // Another thread may have queued the same tone while the mutex was free, so it is added only
    // if absent.
    if (std::find(pending_loads_.begin(), pending_loads_.end(), t) == pending_loads_.end()) pending_loads_.push_back(t);
  }
  // Combined with the present value so that a solfege request queued in the meantime is not lost.
  pending_solfege_ = pending_solfege_ || solfege_busy;
}

// Retries postponed requests, then tries this tone and queues it if the library is busy. Call it
// before taking the library lock: it locks the same shared_mutex, which a thread must not lock
// twice.
void LibrarySampleSource::request_load(Tone tone) {
  flush_pending_loads();
  if (try_request_tone(handle_, tone) != RequestOutcome::Busy) return;
  std::lock_guard g(pending_mutex_);
  if (std::find(pending_loads_.begin(), pending_loads_.end(), tone) == pending_loads_.end()) pending_loads_.push_back(tone);
}

// Works as request_load does, with a flag in place of the queue, and has the same rule about not
// holding the library lock.
void LibrarySampleSource::request_solfege() {
  flush_pending_loads();
  if (try_request_solfege(handle_) != RequestOutcome::Busy) return;
  std::lock_guard g(pending_mutex_);
  pending_solfege_ = true;
}

// Returns the value before the increment, so a new selector starts at 0 and plays the first take.
// Selectors are bases a thousand apart plus a string number or key, with slap layers at 0 to 3, so
// articulations keep separate counters while the added number stays below 1000.
std::uint64_t LibrarySampleSource::next_articulation_counter(Tone tone, std::uint32_t selector) {
  std::lock_guard g(art_rr_mutex_);
  return articulation_round_robin_counters_[tone][selector]++;
}

// One counter per tone and played note, shared by all velocities and strings. The caller reduces
// it by the size of its current pool, which may differ from press to press.
std::uint64_t LibrarySampleSource::next_fret_counter(Tone tone, std::uint8_t note) {
  std::lock_guard g(fret_rr_mutex_);
  return fret_round_robin_counters_[tone][note]++;
}

std::array<std::optional<Tone>, 3> LibrarySampleSource::slot_tones() const {
  std::lock_guard g(slot_mutex_);
  return slot_tones_;
}

// Returns a copy, so the caller can read it without the mutex; empty for a tone with no remembered
// strings.
std::vector<std::uint64_t> LibrarySampleSource::string_memory_of(Tone tone) const {
  std::lock_guard g(string_memory_mutex_);
  const auto it = string_memory_.find(tone);
  return it == string_memory_.end() ? std::vector<std::uint64_t>{} : it->second;
}

// Tries a tone's string records first, then its plain note table, and may ask for a missing note
// to be made for later presses. The present press always gets what the library holds now, or null.
Sample LibrarySampleSource::lookup_sample(Tone tone, std::uint8_t note, std::uint8_t velocity,
                                          bool prefer_chord_strings, bool track_strings) {
  request_load(tone);
  ld::SampleLibrary& lib = *handle_.library;
  ReadLock g(lib.lock);
  const bool flag = tone::tone_flag_for_loading(tone, *lib.tones);
  const std::uint8_t layer = velocity_layer(velocity);

  if (const auto* records = find_in(lib.fret_layer_maps, tone); records && !records->empty()) {
    const ChordFretMap* context = find_in(lib.fret_chord_contexts, tone);
    std::optional<StringChoice> choice;
    {
      // Taken inside the library's shared lock. set_chord_context lets go of this mutex before it
      // touches the library lock, so the two are not acquired in opposite orders. The memory entry
      // is created only when strings are tracked.
      std::lock_guard m(string_memory_mutex_);
      std::vector<std::uint64_t>* memory = track_strings ? &string_memory_[tone] : nullptr;
      choice = choose_string(*records, context, note, prefer_chord_strings, track_strings, memory);
    }
    if (choice) {
      const SampleList candidates = collect_fret_candidates(*records, choice->first, choice->second, layer);
      if (!candidates.empty()) {
        const std::uint64_t c = next_fret_counter(tone, note);
        return candidates[c % candidates.size()];
      }
      // The string has no take at the fret or a semitone either side, so its nearest recording is
      // used instead, measured from the chosen sample note and not from the played note.
      if (choice->first < records->size()) {
        if (Sample s = nearest_sample_in_row((*records)[choice->first].layers, layer, choice->second, flag)) return s;
      }
    }
  }

  const auto* table = find_in(lib.tone_tables, tone);
  if (!table) return nullptr;
  Sample result = nearest_sample_in_row(table->layers, layer, note, flag);

  // Gap fill: ask for a planned note nearer than every real one, once per (layer, target).
  std::optional<std::uint8_t> ask;
  if (const auto* plan = find_in(lib.gap_plans, tone)) {
    const auto& targets = plan->layers[layer];
    const auto& row = table->layers[layer];
    std::optional<std::uint8_t> pending;
    for (const auto& [target, _] : targets) {
      if (row.count(target)) continue;
      if (!pending || distance(target, note) < distance(*pending, note)) pending = target;
    }
    if (pending) {
      // 255 stands for a row with no real key. With real keys 60 and 67 and note 62 the nearest
      // real distance is 2: a planned 63 at distance 1 is asked for, a planned 64 at distance 2 is
      // not.
      int nearest_real = 255;
      if (const auto it = nearest_key(row, note); it != row.end()) nearest_real = distance(it->first, note);
      if (distance(*pending, note) < nearest_real && !plan->requested.count({layer, *pending})) ask = pending;
    }
  }
  // The shared lock must go before the write lock is tried, as one thread may not hold both on the
  // same mutex. From here on the table and plan pointers found above must not be used; only the
  // copies in result and ask are.
  g.unlock();
  if (ask) {
    // Never wait for the write lock here: a busy store skips the request and a later press asks.
    WriteLock w(lib.lock, std::try_to_lock);
    if (w.owns_lock()) {
      // The plan is looked up afresh because it may have changed while no lock was held. Testing
      // with count first keeps operator[] from creating an empty plan.
      auto* plan = lib.gap_plans.count(tone) ? &lib.gap_plans[tone] : nullptr;
      // insert reports true only for the first caller, so two presses racing for the same target
      // send one request.
      const bool fresh = plan && plan->requested.insert({layer, *ask}).second;
      w.unlock();
      if (fresh) {
        core::log::debug(kNotesTarget, "gap-fill request tone={} layer={} target={} (this press plays the nearest real sample)",
                         tone::tone_debug_name(tone), layer, *ask);
        (void)handle_.gap_fill.try_send(ld::GapFillRequest{layer, tone, *ask});
      }
    }
  }
  return result;
}

// The fixed velocity 80 selects layer 1. String memory is neither read nor changed.
Sample LibrarySampleSource::sample_for_note(Tone tone, std::uint8_t note) {
  return lookup_sample(tone, note, 80, false, false);
}

Sample LibrarySampleSource::sample_for_velocity(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  return lookup_sample(tone, note, velocity, false, false);
}

Sample LibrarySampleSource::sample_full(Tone tone, std::uint8_t note, std::uint8_t velocity, bool prefer_chord_strings,
                                        bool track_strings) {
  return lookup_sample(tone, note, velocity, prefer_chord_strings, track_strings);
}

// Like lookup_sample, but goes straight to the chosen string's nearest recording, with no pool of
// takes and no fret counter.
Sample LibrarySampleSource::fretted_sample(Tone tone, std::uint8_t note, std::uint8_t velocity,
                                           bool prefer_chord_strings, bool track_strings) {
  request_load(tone);
  {
    ld::SampleLibrary& lib = *handle_.library;
    ReadLock g(lib.lock);
    const bool flag = tone::tone_flag_for_loading(tone, *lib.tones);
    const std::uint8_t layer = velocity_layer(velocity);
    if (const auto* records = find_in(lib.fret_layer_maps, tone); records && !records->empty()) {
      std::optional<StringChoice> choice;
      {
        std::lock_guard m(string_memory_mutex_);
        std::vector<std::uint64_t>* memory = track_strings ? &string_memory_[tone] : nullptr;
        choice = choose_string(*records, find_in(lib.fret_chord_contexts, tone), note, prefer_chord_strings,
                               track_strings, memory);
      }
      if (choice && choice->first < records->size()) {
        if (Sample s = nearest_sample_in_row((*records)[choice->first].layers, layer, choice->second, flag)) return s;
      }
    }
  }
  // The block above ends first so that its shared lock is released; lookup_sample requests the
  // load and takes the lock itself.
  return lookup_sample(tone, note, velocity, prefer_chord_strings, track_strings);
}

// Picks a string from the current chord alone. It uses no string memory and advances no counter,
// so repeated calls give the same recording while the library and chord stay unchanged.
Sample LibrarySampleSource::fretted_sample_by_context(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  request_load(tone);
  ld::SampleLibrary& lib = *handle_.library;
  ReadLock g(lib.lock);
  const bool flag = tone::tone_flag_for_loading(tone, *lib.tones);
  const std::uint8_t layer = velocity_layer(velocity);
  if (const auto* records = find_in(lib.fret_layer_maps, tone); records && !records->empty()) {
    const auto candidates = layer_candidates(*records);
    std::optional<StringChoice> choice;
    const ChordFretMap* context = find_in(lib.fret_chord_contexts, tone);
    if (context && !context->empty()) {
      if (const auto it = context->find(note); it != context->end()) {
        choice = it->second;
      } else {
        // The note is not part of the chord, so only the strings the chord uses are considered.
        // Sorting and removing duplicates gives the ascending order that the tie rule below needs:
        // if position 1 offers 60 and position 3 offers 64, note 62 goes to position 1.
        std::vector<std::uint64_t> used;
        for (const auto& [_, entry] : *context) used.push_back(entry.first);
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        int best_d = 0;
        for (std::uint64_t l : used) {
          // Chord entries are stored apart from the records, so a position is checked against the
          // present candidates before it is used as an index.
          if (l >= candidates.size()) continue;
          const auto nearest = nearest_offered(candidates[l], note);
          if (!nearest) continue;
          const int d = distance(*nearest, note);
          if (!choice || d < best_d) {  // ascending layers: ties keep the lower layer
            choice = StringChoice{l, *nearest};
            best_d = d;
          }
        }
      }
    } else {
      choice = first_layer_near(candidates, note);
    }
    if (choice) {
      const SampleList pool = collect_fret_candidates(*records, choice->first, choice->second, layer);
      // The front is the first by name of the note's own takes, or of a neighbour's if the note
      // has none.
      if (!pool.empty()) return pool.front();
      if (choice->first < records->size()) {
        if (Sample s = nearest_sample_in_row((*records)[choice->first].layers, layer, choice->second, flag)) return s;
      }
    }
  }
  const auto* table = find_in(lib.tone_tables, tone);
  return table ? nearest_sample_in_row(table->layers, layer, note, flag) : nullptr;
}

void LibrarySampleSource::clear_hand_cache() {
  // Declared outside the locked block so that the old map is freed after the mutex is released and
  // a lookup does not wait for it.
  decltype(string_memory_) old;
  {
    std::lock_guard g(string_memory_mutex_);
    old.swap(string_memory_);
  }
}

Sample LibrarySampleSource::stab_sample(Tone tone, std::uint8_t note) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* stabs = find_in(handle_.library->stab_samples, tone);
  return stabs ? nearest_value(*stabs, note) : nullptr;
}

namespace {
/// The round-robin pick of a note-keyed list table: nearest key to `wanted` (ties lower).
template <typename Next>
Sample pick_from_note_lists(const ld::NoteSampleLists* table, int wanted, std::uint32_t selector_base, Next&& next) {
  if (!table) return nullptr;
  const auto it = nearest_key(*table, wanted);
  if (it == table->end() || it->second.empty()) return nullptr;
  // The counter belongs to the key that was found, not to the wanted note, so notes that share a
  // recording key share its rotation. A palm mute found at key 45 uses selector 2045.
  const std::uint64_t c = next(selector_base + it->first);
  return it->second[c % it->second.size()];
}
}  // namespace

// Requests no load itself; a tone without palm mutes in the library gives null.
Sample LibrarySampleSource::palm_mute_sample(Tone tone, std::uint8_t note) {
  ReadLock g(handle_.library->lock);
  return pick_from_note_lists(find_in(handle_.library->palm_mute_samples, tone), note, 2000,
                              [&](std::uint32_t sel) { return next_articulation_counter(tone, sel); });
}

Sample LibrarySampleSource::harmonic_sample(Tone tone, std::uint8_t note) {
  ReadLock g(handle_.library->lock);
  // Harmonics are looked up an octave above the played note: 52 searches for 64 and, if that key
  // exists, counts under selector 3064.
  return pick_from_note_lists(find_in(handle_.library->harmonic_samples, tone), static_cast<int>(note) + 12, 3000,
                              [&](std::uint32_t sel) { return next_articulation_counter(tone, sel); });
}

namespace {
// The nearest key is settled before the velocity layer is looked at, so an empty layer at that key
// gives null with no search elsewhere and no counter advance. The layers of a key share one
// counter.
template <typename Next>
Sample articulation_note_sample(const ld::LayeredNoteSamples* table, std::uint8_t note, std::uint8_t velocity,
                                std::uint32_t offset, Next&& next) {
  if (!table) return nullptr;
  const auto it = nearest_key(*table, note);
  if (it == table->end()) return nullptr;
  const auto& list = it->second[velocity_layer(velocity)];
  if (list.empty()) return nullptr;
  const std::uint64_t c = next(offset + it->first);
  return list[c % list.size()];
}
}  // namespace

Sample LibrarySampleSource::ghost_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  ReadLock g(handle_.library->lock);
  return articulation_note_sample(find_in(handle_.library->ghost_samples, tone), note, velocity, 4000,
                                  [&](std::uint32_t sel) { return next_articulation_counter(tone, sel); });
}

Sample LibrarySampleSource::staccato_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  ReadLock g(handle_.library->lock);
  return articulation_note_sample(find_in(handle_.library->staccato_samples, tone), note, velocity, 5000,
                                  [&](std::uint32_t sel) { return next_articulation_counter(tone, sel); });
}

// Passing false for the flag lets row 0 borrow from softer rows when its own nearest key is more
// than 4 semitones away.
Sample LibrarySampleSource::first_layer_sample(Tone tone, std::uint8_t note) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* table = find_in(handle_.library->tone_tables, tone);
  return table ? nearest_sample_in_row(table->layers, 0, note, false) : nullptr;
}

// Forgets the tone's string memory, computes the new fret map and installs it. Unlike the note
// lookups it waits for the write lock, so the chord is in place when it returns.
void LibrarySampleSource::set_chord_context(Tone tone, std::uint8_t bass, const std::vector<std::uint8_t>& notes,
                                            std::uint8_t capo) {
  {
    std::vector<std::uint64_t> old;
    {
      std::lock_guard g(string_memory_mutex_);
      if (auto it = string_memory_.find(tone); it != string_memory_.end()) {
        old.swap(it->second);
        string_memory_.erase(it);
      }
    }
  }
  ld::SampleLibrary& lib = *handle_.library;
  std::optional<ChordFretMap> map;
  {
    // The map is computed under the shared lock, so other lookups can go on; the exclusive lock is
    // needed only for the swap below.
    ReadLock g(lib.lock);
    if (const auto* records = find_in(lib.fret_layer_maps, tone); records && !records->empty()) {
      map = compute_chord_fret_map(*records, bass, notes, capo);
    }
  }
  // Declared before the write lock so that it is destroyed after it: the replaced map is freed
  // once the library is unlocked.
  ChordFretMap previous;
  {
    WriteLock w(lib.lock);
    auto it = lib.fret_chord_contexts.find(tone);
    // Without a map, as for a tone with no string records, an earlier chord context is removed so
    // that it cannot steer later lookups.
    if (!map) {
      if (it != lib.fret_chord_contexts.end()) {
        previous.swap(it->second);
        lib.fret_chord_contexts.erase(it);
      }
    } else if (it != lib.fret_chord_contexts.end()) {
      previous.swap(it->second);
      it->second = std::move(*map);
    } else {
      lib.fret_chord_contexts.emplace(tone, std::move(*map));
    }
  }
}

void LibrarySampleSource::set_slot_tone(PlaySlot slot, Tone tone) {
  const auto i = static_cast<std::size_t>(slot);
  // A slot value beyond the array is ignored.
  if (i >= slot_tones_.size()) return;
  std::lock_guard g(slot_mutex_);
  slot_tones_[i] = tone;
}

void LibrarySampleSource::prepare_fret_layers(Tone tone) { warm_fret_layers(*this, tone); }

// Muted strings are stored by position and then by string number. The position comes from the
// chord if there is one, otherwise from the records, and another position is used when the
// preferred one lacks the string.
Sample LibrarySampleSource::muted_string_sample(Tone tone, std::uint8_t string_number) {
  const SampleList* list = nullptr;
  ld::SampleLibrary& lib = *handle_.library;
  ReadLock g(lib.lock);
  const auto* entry = find_in(lib.muted_string_samples, tone);
  const auto* records = find_in(lib.fret_layer_maps, tone);
  if (!entry || entry->empty() || !records) return nullptr;

  // Position 3 is the target when there are no records; otherwise the record number closest to 3
  // is taken. Numbers 1 and 5 are both 2 away, and the lower one, 1, wins.
  int position = 3;
  if (!records->empty()) {
    int best = -1;
    for (const auto& r : *records) {
      if (best < 0 || distance(r.number, 3) < distance(best, 3) ||
          (distance(r.number, 3) == distance(best, 3) && r.number < best)) {
        best = r.number;
      }
    }
    position = best;
  }
  // A chord overrides that choice with the highest record number among its strings. Its entries
  // hold indexes into the records, so each is checked against their size first; an empty chord
  // leaves the position as it was.
  if (const auto* context = find_in(lib.fret_chord_contexts, tone)) {
    int highest = -1;
    for (const auto& [_, e] : *context) {
      if (e.first < records->size()) highest = std::max(highest, static_cast<int>((*records)[e.first].number));
    }
    if (highest >= 0) position = highest;
  }
  if (const auto* strings = find_in(*entry, static_cast<std::uint16_t>(position))) {
    list = find_in(*strings, string_number);
  }
  // Only a missing string leads to the other positions, and the first that has it is used. A list
  // that is present but empty ends in null below.
  if (!list) {
    for (const auto& [_, strings] : *entry) {
      if ((list = find_in(strings, string_number))) break;
    }
  }
  if (!list || list->empty()) return nullptr;
  // The counter is kept per string number, so the rotation continues when the chord moves the
  // position.
  const std::uint64_t c = next_articulation_counter(tone, 1000u + string_number);
  return (*list)[c % list->size()];
}

std::vector<std::uint8_t> LibrarySampleSource::muted_string_list(Tone tone) {
  ReadLock g(handle_.library->lock);
  const auto* strings = find_in(handle_.library->muted_strings, tone);
  return strings ? std::vector<std::uint8_t>(strings->begin(), strings->end()) : std::vector<std::uint8_t>{};
}

// Examines the tone's folder under the audio root, not the loaded samples, so the answer does not
// depend on the load state. A tone without a folder gives false.
bool LibrarySampleSource::detect_palm_mutes(Tone tone) {
  const auto folder = sample_loader::library_entry::tone_folder_path(handle_.audio_root, tone, *handle_.library->tones);
  return folder && folder_has_palm_mutes(*folder);
}

Sample LibrarySampleSource::slap_mute_sample(Tone tone, std::uint8_t velocity) {
  ReadLock g(handle_.library->lock);
  const auto* slap = find_in(handle_.library->slap_samples, tone);
  if (!slap) return nullptr;
  const std::uint8_t layer = velocity_layer(velocity);
  const auto& list = (*slap)[layer];
  if (list.empty()) return nullptr;
  // The layer itself, 0 to 3, is the selector, which keeps slaps below the bases used by the other
  // articulations.
  const std::uint64_t c = next_articulation_counter(tone, layer);
  return list[c % list.size()];
}

Sample LibrarySampleSource::release_sample(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* releases = find_in(handle_.library->release_samples, tone);
  if (!releases || releases->empty()) return nullptr;
  using LayerKey = std::optional<std::uint64_t>;
  // A velocity of 50..70 plays a layer-2 release where the instrument has them; without, it
  // looks on exactly as 71..95 does, so 50..95 share the layer-1 release.
  const std::uint8_t own = release_layer(velocity);
  // An empty key stands for releases without a layer. Velocity 60 tries 2, 1, none, 0, 3; velocity
  // 80 tries 1, none, 0, 3; velocity 30 tries 3, none, 1, 0. An earlier layer wins however far its
  // nearest note is.
  const LayerKey order[6] = {LayerKey(own), own == 2 ? LayerKey(1) : std::nullopt, std::nullopt, LayerKey(1), LayerKey(0),
                             LayerKey(3)};
  std::vector<LayerKey> tried;
  tried.reserve(6);
  // Scans the whole table for the nearest note among the accepted layers. The explicit note
  // comparison gives ties to the lower key whatever order the table is walked in.
  auto nearest_among = [&](auto&& accept) {
    Sample best;
    int best_d = 0;
    int best_note = 0;
    for (const auto& [key, s] : *releases) {
      if (!accept(key.second)) continue;
      const int d = distance(key.first, note);
      if (!best || d < best_d || (d == best_d && key.first < best_note)) {
        best = s;
        best_d = d;
        best_note = key.first;
      }
    }
    return best;
  };
  for (const LayerKey& k : order) {
    // The list can name a layer twice, as with layer 1 at velocity 80; the repeat is skipped.
    if (std::find(tried.begin(), tried.end(), k) != tried.end()) continue;
    tried.push_back(k);
    if (Sample s = nearest_among([&](const LayerKey& l) { return l == k; })) return s;
  }
  // Last resort: layers not tried so far, such as layer 2 for a velocity of 80.
  return nearest_among([&](const LayerKey& l) { return std::find(tried.begin(), tried.end(), l) == tried.end(); });
}

Sample LibrarySampleSource::release_stab_sample(Tone tone, std::uint8_t note) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* stabs = find_in(handle_.library->numbered_release_samples, tone);
  return stabs ? nearest_value(*stabs, note) : nullptr;
}

// The caller supplies the index and it wraps around the list, so a running count can be passed.
// The empty test also guards the modulus against zero.
Sample LibrarySampleSource::pedal_down_sample(Tone tone, std::uint64_t index) {
  ReadLock g(handle_.library->lock);
  const auto* list = find_in(handle_.library->pedal_samples, tone);
  if (!list || list->empty()) return nullptr;
  return (*list)[index % list->size()];
}

bool LibrarySampleSource::has_pedal_down(Tone tone) {
  ReadLock g(handle_.library->lock);
  const auto* list = find_in(handle_.library->pedal_samples, tone);
  return list && !list->empty();
}

std::optional<SampleList> LibrarySampleSource::pool_for_velocity(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  return note_pool(tone, note, velocity_layer(velocity), false);
}

// Returns the takes a caller can rotate through itself. Tones with string records give no pool,
// because their takes depend on the string chosen for the note.
std::optional<SampleList> LibrarySampleSource::note_pool(Tone tone, std::uint8_t note, std::uint8_t layer,
                                                         bool merge_middle_layers) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const ld::SampleLibrary& lib = *handle_.library;
  if (const auto* records = find_in(lib.fret_layer_maps, tone); records && !records->empty()) return std::nullopt;
  const auto* lists = find_in(lib.round_robin_lists, tone);
  if (!lists) return std::nullopt;
  SampleList pool = own_key_pool(*lists, note, layer);
  if (merge_middle_layers && (layer == 1 || layer == 2)) {
    // The other middle layer is appended after the asked one, so layers 1 and 2 yield the same
    // takes in a different order.
    const SampleList other = own_key_pool(*lists, note, layer == 1 ? 2 : 1);
    pool.insert(pool.end(), other.begin(), other.end());
  }
  if (!pool.empty()) return pool;
  // The note has no takes of its own, so the nearest key in the asked layer lends its list, at any
  // distance and without its neighbours. With keys 57 and 63 and note 60 it is the list of 57.
  const SampleList* best = nullptr;
  int best_d = 0;
  for (const auto& [key, list] : *lists) {
    if (key.second != layer) continue;
    const int d = distance(key.first, note);
    if (!best || d < best_d) {  // keys ascend: ties keep the lower note
      best = &list;
      best_d = d;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

// Here an entry a semitone away is enough, although own_key_pool returns nothing without an entry
// at the note itself. Only the presence of an entry counts, not its length.
bool LibrarySampleSource::has_pool_near(Tone tone, std::uint8_t note, std::uint8_t layer) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* lists = find_in(handle_.library->round_robin_lists, tone);
  if (!lists) return false;
  using Key = std::pair<std::uint8_t, std::uint64_t>;
  if (lists->count(Key{note, layer})) return true;
  if (note > 0 && lists->count(Key{static_cast<std::uint8_t>(note - 1), layer})) return true;
  return note < 255 && lists->count(Key{static_cast<std::uint8_t>(note + 1), layer});
}

Sample LibrarySampleSource::solfege_sample(std::uint8_t first, std::uint8_t second, std::uint8_t note,
                                           std::uint8_t velocity, std::int8_t alteration) {
  request_solfege();
  // Three values of first and two of second make the index 0 to 5, for example 2 * 2 + 1 = 5.
  // Larger arguments would read past the table.
  if (first > 2 || second > 1) return nullptr;
  ReadLock g(handle_.library->lock);
  const auto& map = handle_.library->solfege.syllables[first * 2u + second].layers[velocity_layer(velocity)];
  if (map.empty()) return nullptr;
  // The note is fixed first, over the variants together, and only then is a variant looked for at
  // that note. A closer note therefore beats a matching alteration.
  std::optional<std::uint8_t> nearest;
  for (const auto& [key, _] : map) {
    if (!nearest || distance(key.first, note) < distance(*nearest, note)) nearest = key.first;
  }
  const std::uint8_t wanted = alteration == 0 ? 0 : (alteration > 0 ? 1 : 2);
  // Variant 1 stands for a positive alteration, 2 for a negative one. For -1 the order is 2, 0, 1
  // and then 2 again, a repeat that changes nothing.
  for (std::uint8_t variant : {wanted, std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
    if (const auto* s = find_in(map, std::pair<std::uint8_t, std::uint8_t>{*nearest, variant})) return *s;
  }
  return nullptr;
}

Sample LibrarySampleSource::solfege_ah_sample(std::uint8_t selector, std::uint8_t note, std::uint8_t velocity) {
  request_solfege();
  if (selector > 1) return nullptr;
  ReadLock g(handle_.library->lock);
  return nearest_value(handle_.library->solfege.ah[selector].layers[velocity_layer(velocity)], note);
}

// Tells how far a velocity lies, from 0 to 1, within the range of velocities that play the same
// recording. Without a table or a recording it returns 1.
float LibrarySampleSource::velocity_position(Tone tone, std::uint8_t note, std::uint8_t velocity) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* table = find_in(handle_.library->tone_tables, tone);
  if (!table) return 1.0f;
  const bool flag = tone::tone_flag_for_loading(tone, *handle_.library->tones);
  std::array<Sample, 4> results;
  for (std::uint8_t r = 0; r < 4; ++r) results[r] = nearest_sample_in_row(table->layers, r, note, flag);
  const std::uint8_t l = velocity_layer(velocity);
  const Sample& s = results[l];
  if (!s) return 1.0f;
  // q moves towards the softer layers and p towards the louder ones while they resolve to the same
  // recording. If rows 1 and 2 share one, velocity 80 lies in 50..95 and gives (80 - 50) / 45,
  // about 0.67.
  std::uint8_t q = l, p = l;
  while (q < 3 && results[q + 1] == s) ++q;
  while (p > 0 && results[p - 1] == s) --p;
  const float lo = velocity_layer_span(q).first;
  const float hi = velocity_layer_span(p).second;
  if (hi <= lo) return 1.0f;
  // The upper limit matters for velocities above 127, which fall in layer 0 but beyond its span.
  return std::min(1.0f, std::max(static_cast<float>(velocity) - lo, 0.0f) / (hi - lo));
}

// True only if the four rows resolve to one recording, counting what a row borrows from others. It
// is false while the tone has no table or row 0 finds nothing.
bool LibrarySampleSource::is_single_layer_at(Tone tone, std::uint8_t note) {
  request_load(tone);
  ReadLock g(handle_.library->lock);
  const auto* table = find_in(handle_.library->tone_tables, tone);
  if (!table) return false;
  const bool flag = tone::tone_flag_for_loading(tone, *handle_.library->tones);
  const Sample first = nearest_sample_in_row(table->layers, 0, note, flag);
  if (!first) return false;
  for (std::uint8_t r = 1; r < 4; ++r) {
    if (nearest_sample_in_row(table->layers, r, note, flag) != first) return false;
  }
  return true;
}

// Marks the layers that have a round-robin entry at some note of the tone. Layer keys of 4 and
// above are skipped because the result has four places.
std::array<bool, 4> LibrarySampleSource::pool_layers(Tone tone) {
  request_load(tone);
  std::array<bool, 4> out{};
  ReadLock g(handle_.library->lock);
  if (const auto* lists = find_in(handle_.library->round_robin_lists, tone)) {
    for (const auto& [key, _] : *lists)
      if (key.second < 4) out[key.second] = true;
  }
  return out;
}

}  // namespace velmora::voice_manager
