#pragma once
// The key zones of a SoundFont preset: for a key and a velocity, which samples the preset plays.
// Two keys whose sample sets differ are played from different recordings, so a note made by
// transposing one of them cannot stand for the other. Read from the preset's and its instruments'
// key and velocity ranges (the generators of the "pdta" list); nothing else of the file is used.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace factory::soundfont {

class PresetZones {
 public:
  /// The preset `program` of bank 0 of the file, or none when the file cannot be read or has none.
  static std::optional<PresetZones> read(const std::filesystem::path& sf2, int program);

  /// Indices (into the file's sample headers) of the samples that `key` at `velocity` sounds.
  std::set<int> samples(int key, int velocity) const;

 private:
  struct Zone {
    int key_lo = 0, key_hi = 127, vel_lo = 0, vel_hi = 127;
    int target = -1;  // instrument (preset zones) or sample (instrument zones)
  };
  struct Instrument {
    std::vector<Zone> zones;
  };
  std::vector<Zone> preset_zones_;
  std::vector<Instrument> instruments_;
};

}  // namespace factory::soundfont
