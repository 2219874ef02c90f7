/*
 * Keeps the pairing of (connection, page id) with ledger ids, and ends the presses of one
 * connection through it. Three containers under one mutex describe the same presses: the pairings,
 * their start order and a count per connection, so a change to one has to reach the others. The
 * two free functions take a connection's pairings out first and finish the presses afterwards,
 * when the owners' mutex is free again.
 */
#include "free_chords/press_owners.hpp"

#include "free_chords/voices.hpp"

namespace velmora::free_chords {

// The caller holds mutex_. The pairing is erased last because the order key is built from its seq,
// and a count that reaches zero is removed so closed connections leave nothing behind.
void PressOwners::forget(std::map<std::pair<std::uint64_t, std::uint32_t>, Owned>::iterator it) {
  const std::uint64_t connection = it->first.first;
  order_.erase({connection, it->second.seq});
  if (auto c = counts_.find(connection); c != counts_.end() && --c->second == 0) counts_.erase(c);
  owned_.erase(it);
}

PressOwners::Started PressOwners::start(std::uint64_t connection, std::uint32_t page_id, bool synth) {
  std::lock_guard lock(mutex_);
  Started out{0, std::nullopt};
  auto it = owned_.find({connection, page_id});
  if (it == owned_.end()) {
    // The limit is at least 1, so a connection at it has an oldest press to evict.
    if (counts_[connection] >= max_per_connection_) {
      // Keys sort by connection, then seq, so the first one from seq 0 is this connection's oldest
      // press.
      auto oldest = order_.lower_bound({connection, 0});
      auto victim = owned_.find({connection, oldest->second});
      out.evicted = Evicted{victim->second.ledger_id, victim->second.synth};
      forget(victim);
    }
    // Ledger ids skip 0 when the counter wraps: 4294967295 is followed by 1.
    if (++next_ == 0) ++next_;
    it = owned_.emplace(std::pair{connection, page_id}, Owned{next_, synth, 0}).first;
    ++counts_[connection];
  } else {
    // The old order entry has to go while its seq is still known; left behind, it would make a
    // later eviction pick this press as the oldest.
    order_.erase({connection, it->second.seq});
  }
  it->second.synth = synth;
  it->second.seq = next_seq_++;
  order_.emplace(std::pair{connection, it->second.seq}, page_id);
  out.ledger_id = it->second.ledger_id;
  return out;
}

std::optional<std::uint32_t> PressOwners::find(std::uint64_t connection, std::uint32_t page_id, bool forget_it) {
  std::lock_guard lock(mutex_);
  auto it = owned_.find({connection, page_id});
  if (it == owned_.end()) return std::nullopt;
  const std::uint32_t id = it->second.ledger_id;
  if (forget_it) forget(it);
  return id;
}

void PressOwners::clear() {
  std::lock_guard lock(mutex_);
  owned_.clear();
  order_.clear();
  counts_.clear();
}

// Lists come out in page id order, not start order, which is why free_finish_connection sorts them
// again.
PressOwners::Taken PressOwners::take(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  Taken out;
  auto it = owned_.lower_bound({connection, 0});
  while (it != owned_.end() && it->first.first == connection) {
    (it->second.synth ? out.synth : out.other).push_back(it->second.ledger_id);
    it = owned_.erase(it);
  }
  for (auto o = order_.lower_bound({connection, 0}); o != order_.end() && o->first.first == connection;)
    o = order_.erase(o);
  counts_.erase(connection);
  return out;
}

std::size_t PressOwners::size() const {
  std::lock_guard lock(mutex_);
  return owned_.size();
}

std::size_t PressOwners::held_by(std::uint64_t connection) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(connection);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t free_release_connection(FreeVoiceState& state, std::uint64_t connection) {
  const PressOwners::Taken taken = state.owners.take(connection);
  if (!taken.other.empty()) free_press_finish(state, taken.other, false, false);
  if (!taken.synth.empty()) free_press_finish(state, taken.synth, true, false);
  return taken.synth.size() + taken.other.size();
}

std::size_t free_finish_connection(FreeVoiceState& state, std::uint64_t connection, bool synth) {
  const PressOwners::Taken taken = state.owners.take(connection);
  std::vector<std::uint32_t> ids = taken.other;
  ids.insert(ids.end(), taken.synth.begin(), taken.synth.end());
  {
    // The lock covers only the sorting, because free_press_finish takes the state's mutex itself.
    std::lock_guard lock(state.mutex);
    ids = state.ledger.in_ledger_order(ids);
  }
  // An empty batch still runs, as the page's finish of an empty ledger does.
  free_press_finish(state, ids, synth, false);
  return ids.size();
}

}  // namespace velmora::free_chords
