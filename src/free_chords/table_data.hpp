#pragma once
// The scrambled chord table compiled from chord_table/generate.mjs (see that script for the
// layout) and the constants of its keystream.
#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::free_chords {

inline constexpr std::size_t kChordEntries = 2880;
inline constexpr std::size_t kChordDirectoryBytes = kChordEntries * 4;
inline constexpr std::size_t kChordEntryAreaBytes = 24284;
inline constexpr std::size_t kChordTableBytes = kChordDirectoryBytes + kChordEntryAreaBytes;

extern const std::uint64_t kChordTableSeed;
extern const std::uint64_t kChordDirectoryTweak;
extern const std::uint64_t kChordEntryTweak;
extern const std::uint64_t kChordIndexMultiplier;
extern const std::array<std::uint8_t, kChordTableBytes> kChordTableData;

}  // namespace velmora::free_chords
