#pragma once
// Which page connection made which press. Every page numbers its presses itself, from 1, so two
// pages (two browser tabs on one program) use the same numbers; each (connection, page id) pair
// gets a press id of its own in the ledger. When a connection closes while it holds presses (a
// reload, a closed tab), exactly its presses are let go.
//
// Any thread; the owners have their own mutex, never held together with the state's mutex.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::free_chords {

struct FreeVoiceState;

class PressOwners {
 public:
  /// The ledger id of a press the connection starts; an id the connection already uses keeps its
  /// ledger id (the press replaces itself, as in the ledger). `synth` is the press's synth flag.
  std::uint32_t start(std::uint64_t connection, std::uint32_t page_id, bool synth);
  /// The ledger id of a press of the connection, if it has one; `forget` ends the pairing.
  std::optional<std::uint32_t> find(std::uint64_t connection, std::uint32_t page_id, bool forget);
  /// Forgets every pairing (the ledger was emptied for every page).
  void clear();

  /// The presses a closed connection still had, by synth flag.
  struct Taken {
    std::vector<std::uint32_t> synth;
    std::vector<std::uint32_t> other;
    bool empty() const { return synth.empty() && other.empty(); }
  };
  /// Takes every press of the connection, forgetting them.
  Taken take(std::uint64_t connection);
  std::size_t size() const;

 private:
  struct Owned {
    std::uint32_t ledger_id;
    bool synth;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::uint64_t, std::uint32_t>, Owned> owned_;
  std::uint32_t next_ = 0;
};

/// Lets go of every press the connection still has (held, or ringing on after its release), as
/// the page's own finish would; returns how many there were. Takes the state's mutex.
std::size_t free_release_connection(FreeVoiceState& state, std::uint64_t connection);

}  // namespace velmora::free_chords
