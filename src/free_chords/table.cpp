/*
 * Looks up pad chords in a scrambled constant table and names their notes. A packed token gives an
 * index, the index a four-byte directory record, and the record the place of an entry with the
 * notes and their spellings. Record and entry are copied before they are unscrambled, so the
 * shared table is never written. The "high" transform then works on the finished voicing, and the
 * chord view turns the result into names.
 */
#include "free_chords/table.hpp"

#include <algorithm>
#include <cstring>

#include "free_chords/table_data.hpp"

namespace velmora::free_chords {
namespace {

// Letters and pitch classes share one index. An accidental's index minus 2 is its shift in
// semitones, so "bb" is -2 and "#" is +1.
constexpr const char* kLetters = "CDEFGAB";
constexpr int kLetterPc[7] = {0, 2, 4, 5, 7, 9, 11};
constexpr const char* kAccidentals[5] = {"bb", "b", "", "#", "##"};

// One step of the SplitMix64 generator: advances the caller's state and returns the mixed word.
std::uint64_t splitmix_next(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Brings notes above 108 into 97..108 with the pitch class kept: 109 becomes 97, 120 becomes 108
// and 121 is 97 again.
std::uint8_t fold_high(std::uint8_t note) {
  if (note <= 108) return note;
  return static_cast<std::uint8_t>((note - 109) % 12 + 97);
}

}  // namespace

std::uint32_t pack_token(const ChordToken& t) {
  return std::uint32_t{t.key} | std::uint32_t{t.chord} << 8 | std::uint32_t{t.form} << 16 |
         std::uint32_t{t.range} << 24;
}

const std::vector<std::uint8_t>& ChordVoicing::group(std::size_t i) const {
  switch (i) {
    case 0: return bass;
    case 1: return low;
    case 2: return mid;
    default: return high;
  }
}
std::vector<std::uint8_t>& ChordVoicing::group(std::size_t i) {
  return const_cast<std::vector<std::uint8_t>&>(static_cast<const ChordVoicing&>(*this).group(i));
}

// Each 64-bit word covers eight bytes, lowest byte first, and a shorter tail uses only part of its
// word. The index enters the starting state, so a record can be unscrambled without going through
// those before it.
void unscramble_chord_bytes(std::uint64_t seed, std::uint64_t tweak, std::uint64_t index, std::uint8_t* bytes,
                            std::size_t count) {
  std::uint64_t state = seed ^ tweak ^ (index * kChordIndexMultiplier);
  for (std::size_t i = 0; i < count; i += 8) {
    const std::uint64_t word = splitmix_next(state);
    for (std::size_t b = 0; b < 8 && i + b < count; ++b) bytes[i + b] ^= static_cast<std::uint8_t>(word >> (8 * b));
  }
}

std::uint64_t chord_table_seed() { return kChordTableSeed; }

std::optional<ChordVoicing> chord_table_lookup(std::uint32_t token, bool high) {
  const std::uint32_t key = token & 0xFF, chord = (token >> 8) & 0xFF, form = (token >> 16) & 0xFF,
                      range = token >> 24;
  // These bounds keep the index inside the directory: the largest is 23 * 120 + 9 * 12 + 2 * 4 + 3
  // = 2879.
  if (range > 3 || form > 2 || key > 23 || chord > 9) return std::nullopt;
  const std::uint64_t index = key * 120 + chord * 12 + form * 4 + range;

  std::uint8_t record[4];
  std::memcpy(record, kChordTableData.data() + 4 * index, 4);
  unscramble_chord_bytes(chord_table_seed(), kChordDirectoryTweak, index, record, 4);
  // The record holds a 16-bit offset, low byte first, then a length; length 0 marks a chord the
  // table does not have.
  const std::size_t offset = record[0] | (std::size_t{record[1]} << 8);
  const std::size_t length = record[2];
  if (length == 0 || offset + length > kChordEntryAreaBytes) return std::nullopt;

  std::vector<std::uint8_t> entry(kChordTableData.begin() + kChordDirectoryBytes + offset,
                                  kChordTableData.begin() + kChordDirectoryBytes + offset + length);
  unscramble_chord_bytes(chord_table_seed(), kChordEntryTweak, index, entry.data(), entry.size());

  // The header byte holds four two-bit note counts, bass lowest: 0x56 means two bass notes and one
  // in each other group.
  const std::uint8_t h = entry[0];
  const std::size_t counts[4] = {std::size_t(h & 3), std::size_t((h >> 2) & 3), std::size_t((h >> 4) & 3),
                                 std::size_t(h >> 6)};
  ChordVoicing v;
  std::size_t pos = 1;
  for (std::size_t g = 0; g < 4; ++g) {
    if (pos + counts[g] > entry.size()) return std::nullopt;
    v.group(g).assign(entry.begin() + pos, entry.begin() + pos + counts[g]);
    pos += counts[g];
  }
  const std::size_t notes = counts[0] + counts[1] + counts[2] + counts[3];
  // Exactly one spelling byte per note must remain, so five notes make an entry of 1 + 5 + 5 = 11
  // bytes.
  if (entry.size() - pos != notes) return std::nullopt;
  v.spelling.assign(entry.begin() + pos, entry.end());
  if (!high) return v;

  // Shifts are whole octaves, so the spelling bytes stay valid as they are.
  const std::uint8_t shift = range == 2 ? 12 : 24;
  for (std::size_t g = 0; g < 4; ++g)
    for (auto& n : v.group(g)) n = static_cast<std::uint8_t>(n + shift);
  if (range == 2) {
    // Only the first match of the lowest note above the bass moves: 72, 76, 79 becomes 84, 76, 79.
    std::optional<std::uint8_t> lowest;
    for (std::size_t g = 1; g < 4; ++g)
      for (auto n : v.group(g)) lowest = lowest ? std::min(*lowest, n) : n;
    if (lowest) {
      bool done = false;
      for (std::size_t g = 1; g < 4 && !done; ++g)
        for (auto& n : v.group(g))
          if (n == *lowest) {
            n = static_cast<std::uint8_t>(n + 12);
            done = true;
            break;
          }
    }
  }
  // Folding comes last, so the search above compares the raised pitches before any of them wraps
  // down.
  for (std::size_t g = 0; g < 4; ++g)
    for (auto& n : v.group(g)) n = fold_high(n);
  return v;
}

std::vector<std::uint8_t> concat_four(const ChordVoicing& v) {
  std::vector<std::uint8_t> out;
  for (std::size_t g = 0; g < 4; ++g) out.insert(out.end(), v.group(g).begin(), v.group(g).end());
  return out;
}

// The spelling byte is letter * 5 + accidental. Note 60 with 33 gives B and "#", so y = 60 - 11 -
// 1 = 48 and the name is "B#3". Negative y is rounded down, not toward zero: note 0 with 33 has y
// = -12 and becomes "B#-2".
std::string note_name(std::uint8_t note, std::uint8_t spelling) {
  const int letter = (spelling / 5) % 7;
  const int a = spelling % 5;
  const int y = int{note} - kLetterPc[letter] - (a - 2);
  const int octave = (y >= 0 ? y / 12 : -((-y + 11) / 12)) - 1;
  return std::string(1, kLetters[letter]) + kAccidentals[a] + std::to_string(octave);
}

nlohmann::json free_chord_view(const ChordToken& token, bool high) {
  auto v = chord_table_lookup(pack_token(token), high);
  if (!v) return nullptr;
  const auto notes = concat_four(*v);
  const std::size_t named = std::min(notes.size(), v->spelling.size());
  nlohmann::json out = nlohmann::json::array();
  // Runs on across the groups, since notes and spellings are flat lists in the same order.
  std::size_t j = 0;
  for (std::size_t g = 0; g < 4; ++g) {
    nlohmann::json names = nlohmann::json::array();
    for (std::size_t k = 0; k < v->group(g).size(); ++k, ++j)
      if (j < named) names.push_back(note_name(notes[j], v->spelling[j]));
    out.push_back(std::move(names));
  }
  return out;
}

}  // namespace velmora::free_chords

namespace velmora::core::json {

free_chords::ChordToken Read<free_chords::ChordToken>::read(Reader& r) {
  static const RecordReader<free_chords::ChordToken> kToken =
      RecordReader<free_chords::ChordToken>("struct ChordToken")
          .field("key", &free_chords::ChordToken::key)
          .field("chord", &free_chords::ChordToken::chord)
          .field("form", &free_chords::ChordToken::form)
          .field("range", &free_chords::ChordToken::range);
  return kToken.read(r);
}

}  // namespace velmora::core::json
