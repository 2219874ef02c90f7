/*
 * Implements a lock-guarded map of instrument records and the single-value lookups built on it.
 * Lookups hold the shared lock while they copy their result out, so none returns a reference into
 * the map. Writers hold the exclusive lock for their whole change, while a full replacement builds
 * its new map and frees the old one outside the lock. The free functions each pick one field and a
 * fallback, and work on whichever table the caller passes.
 */
#include "tone/tone_info.hpp"

#include <utility>

namespace velmora::tone {
namespace {

// Storage that is constant-initialised and never destroyed: readers on detached threads may
// still look tones up while static objects are being destroyed at exit.
union TableStorage {
  constexpr TableStorage() : table() {}
  // A union does not destroy its member by itself, so this empty body leaves the lock and the map
  // alive at exit.
  ~TableStorage() {}
  ToneInfoTable table;
};

constinit TableStorage g_storage;

// Whether two folders have the same components, ignoring empty ones (a trailing separator) and
// "." ones.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto skip = [](const std::filesystem::path& component) { return component.empty() || component == "."; };
  auto ia = a.begin();
  auto ib = b.begin();
  while (true) {
    while (ia != a.end() && skip(*ia)) ++ia;
    while (ib != b.end() && skip(*ib)) ++ib;
    // Equal only when both run out together: "a/./b/" and "a/b" both reduce to a, b, while "a/b"
    // against "a/b/c" ends on one side first.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

template <typename T, typename Get>
T read_or(const ToneInfoTable& table, Tone tone, T fallback, Get get) {
  return table.read(tone, get).value_or(fallback);
}

}  // namespace

constinit ToneInfoTable& TONE_INFO_TABLE = g_storage.table;

std::optional<ToneInfo> ToneInfoTable::clone(Tone tone) const {
  return read(tone, [](const ToneInfo& info) { return info; });
}

bool ToneInfoTable::installed() const {
  std::shared_lock guard(lock_);
  return map_.has_value();
}

std::size_t ToneInfoTable::size() const {
  std::shared_lock guard(lock_);
  return map_ ? map_->size() : 0;
}

void ToneInfoTable::for_each(const std::function<void(Tone, const ToneInfo&)>& visit) const {
  std::shared_lock guard(lock_);
  if (!map_) return;
  for (const auto& [tone, info] : *map_) visit(tone, info);
}

void ToneInfoTable::replace_all(ToneInfoMap records) {
  // Holds the new records until the swap and the previous ones after it. Because the optional is
  // engaged even for empty input, the table counts as installed afterwards.
  std::optional<ToneInfoMap> old(std::move(records));
  {
    std::unique_lock guard(lock_);
    map_.swap(old);
  }
  // The previous records are freed here, outside the lock.
}

MergeCounts ToneInfoTable::merge(ToneInfoMap records) {
  MergeCounts counts;
  std::unique_lock guard(lock_);
  if (!map_) map_.emplace();
  for (auto& [tone, info] : records) {
    const auto [it, inserted] = map_->insert_or_assign(tone, std::move(info));
    ++(inserted ? counts.added : counts.replaced);
  }
  return counts;
}

std::size_t ToneInfoTable::add_missing(ToneInfoMap records) {
  std::size_t added = 0;
  std::unique_lock guard(lock_);
  if (!map_) map_.emplace();
  for (auto& [tone, info] : records) {
    if (map_->try_emplace(tone, std::move(info)).second) ++added;
  }
  return added;
}

bool ToneInfoTable::patch(Tone tone, const std::function<void(ToneInfo&)>& change) {
  std::unique_lock guard(lock_);
  if (!map_) return false;
  const auto it = map_->find(tone);
  if (it == map_->end()) return false;
  // Runs with the exclusive lock held, so the callback must not call back into this table: the
  // lock is not recursive.
  change(it->second);
  return true;
}

std::size_t ToneInfoTable::set_gain_db_for_folder(const std::filesystem::path& folder, float gain_db) {
  std::size_t count = 0;
  std::unique_lock guard(lock_);
  if (!map_) return 0;
  for (auto& [tone, info] : *map_) {
    if (same_folder(info.folder, folder)) {
      info.gain_db = gain_db;
      ++count;
    }
  }
  return count;
}

std::optional<ToneInfo> clone_tone_info(Tone tone, const ToneInfoTable& table) { return table.clone(tone); }

bool tone_flag_for_loading(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, false, [](const ToneInfo& i) { return i.dyn1_staccato; });
}

bool tone_flag_for_note_events(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, false, [](const ToneInfo& i) { return i.piano_family; });
}

bool tone_flag_for_render(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, false, [](const ToneInfo& i) { return i.tail_not_smooth; });
}

float tone_main_gain_db(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, 0.0f, [](const ToneInfo& i) { return i.gain_db; });
}

bool tone_note_on_flag_a(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, false, [](const ToneInfo& i) { return i.extend_didod; });
}

float tone_note_on_value(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, 0.0f, [](const ToneInfo& i) { return i.vary_tune_cents; });
}

bool tone_note_on_flag_b(Tone tone, const ToneInfoTable& table) {
  return read_or(table, tone, false, [](const ToneInfo& i) { return i.uses_phrase_start_dyn1; });
}

std::optional<Tone> tone_pair_partner(Tone tone, const ToneInfoTable& table) {
  // Two levels of optional meet here. A missing record gives an empty outer one and so the
  // fallback, while a record without a partner gives an engaged outer one around an empty inner
  // one; both come out as none.
  return read_or(table, tone, std::optional<Tone>{}, [](const ToneInfo& i) { return i.layer_split_partner; });
}

}  // namespace velmora::tone
