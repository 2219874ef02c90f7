#include "free_chords/press_owners.hpp"

#include "free_chords/voices.hpp"

namespace velmora::free_chords {

std::uint32_t PressOwners::start(std::uint64_t connection, std::uint32_t page_id, bool synth) {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = owned_.try_emplace({connection, page_id}, Owned{0, synth});
  if (fresh) {
    if (++next_ == 0) ++next_;
    it->second.ledger_id = next_;
  }
  it->second.synth = synth;
  return it->second.ledger_id;
}

std::optional<std::uint32_t> PressOwners::find(std::uint64_t connection, std::uint32_t page_id, bool forget) {
  std::lock_guard lock(mutex_);
  auto it = owned_.find({connection, page_id});
  if (it == owned_.end()) return std::nullopt;
  const std::uint32_t id = it->second.ledger_id;
  if (forget) owned_.erase(it);
  return id;
}

void PressOwners::clear() {
  std::lock_guard lock(mutex_);
  owned_.clear();
}

PressOwners::Taken PressOwners::take(std::uint64_t connection) {
  std::lock_guard lock(mutex_);
  Taken out;
  auto it = owned_.lower_bound({connection, 0});
  while (it != owned_.end() && it->first.first == connection) {
    (it->second.synth ? out.synth : out.other).push_back(it->second.ledger_id);
    it = owned_.erase(it);
  }
  return out;
}

std::size_t PressOwners::size() const {
  std::lock_guard lock(mutex_);
  return owned_.size();
}

std::size_t free_release_connection(FreeVoiceState& state, std::uint64_t connection) {
  const PressOwners::Taken taken = state.owners.take(connection);
  if (!taken.other.empty()) free_press_finish(state, taken.other, false, false);
  if (!taken.synth.empty()) free_press_finish(state, taken.synth, true, false);
  return taken.synth.size() + taken.other.size();
}

}  // namespace velmora::free_chords
