#pragma once
// Which page connection made which press. Every page numbers its presses itself, from 1, so two
// pages (two browser tabs on one program) use the same numbers; each (connection, page id) pair
// gets a press id of its own in the ledger. When a connection closes while it holds presses (a
// reload, a closed tab), exactly its presses are let go.
//
// One connection holds at most `max_per_connection` presses (held, or ringing on after their
// release). A page has a few dozen keys; one that never ends its presses would otherwise grow the
// ledger without limit. A fresh press past the limit ends the connection's oldest press first.
//
// Any thread; the owners have their own mutex, never held together with the state's mutex.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::free_chords {

struct FreeVoiceState;

/// Presses one page connection may hold at once.
inline constexpr std::size_t kMaxPressesPerConnection = 256;

class PressOwners {
 public:
  explicit PressOwners(std::size_t max_per_connection = kMaxPressesPerConnection)
      : max_per_connection_(max_per_connection < 1 ? 1 : max_per_connection) {}

  /// A press the connection's start made room for: its ledger id and synth flag.
  struct Evicted {
    std::uint32_t ledger_id;
    bool synth;
  };
  struct Started {
    std::uint32_t ledger_id;
    std::optional<Evicted> evicted;  // the connection's oldest press, to be ended first
  };
  /// The ledger id of a press the connection starts; an id the connection already uses keeps its
  /// ledger id (the press replaces itself, as in the ledger) and becomes its newest. `synth` is the
  /// press's synth flag. A fresh id at the limit forgets the connection's oldest press and names it.
  Started start(std::uint64_t connection, std::uint32_t page_id, bool synth);
  /// The ledger id of a press of the connection, if it has one; `forget` ends the pairing.
  std::optional<std::uint32_t> find(std::uint64_t connection, std::uint32_t page_id, bool forget);
  /// Forgets every pairing (the ledger was emptied for every page).
  void clear();

  /// The presses a connection had, by synth flag.
  struct Taken {
    std::vector<std::uint32_t> synth;
    std::vector<std::uint32_t> other;
    bool empty() const { return synth.empty() && other.empty(); }
  };
  /// Takes every press of the connection, forgetting them.
  Taken take(std::uint64_t connection);
  std::size_t size() const;
  /// Presses the connection holds.
  std::size_t held_by(std::uint64_t connection) const;
  std::size_t max_per_connection() const { return max_per_connection_; }

 private:
  struct Owned {
    std::uint32_t ledger_id;
    bool synth;
    std::uint64_t seq;  // start order, for the oldest of a connection
  };
  void forget(std::map<std::pair<std::uint64_t, std::uint32_t>, Owned>::iterator it);

  const std::size_t max_per_connection_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, Owned> owned_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> order_;  // (connection, seq) -> page id
  std::unordered_map<std::uint64_t, std::size_t> counts_;
  std::uint32_t next_ = 0;
  std::uint64_t next_seq_ = 0;
};

/// Lets go of every press the connection still has (held, or ringing on after its release), as
/// the page's own finish would, in one batch per synth flag; returns how many there were. Takes
/// the state's mutex.
std::size_t free_release_connection(FreeVoiceState& state, std::uint64_t connection);

/// `free_press_finish_all` of one page: finishes every press the connection has, in ledger order,
/// with the command's synth flag; other pages' presses are left alone. Takes the state's mutex.
std::size_t free_finish_connection(FreeVoiceState& state, std::uint64_t connection, bool synth);

}  // namespace velmora::free_chords
