/*
 * Walks the RIFF chunks of a file as far as the "pdta" list, loads that list into one string and
 * turns its tables into zones. Reading resolves one preset to zones that each name an instrument,
 * and every instrument to zones that each name a sample. A lookup then passes a key and velocity
 * through both levels and collects the samples whose ranges hold them at each. Lookups use only
 * the stored zones and do not touch the file again. A missing table or a program that is not found
 * ends the read with no result.
 */
#include "soundfont_zones.hpp"

#include <cstring>
#include <fstream>
#include <map>
#include <vector>

namespace factory::soundfont {
namespace {

constexpr int kGenInstrument = 41, kGenKeyRange = 43, kGenVelRange = 44, kGenSampleId = 53;

// Little-endian, like u16 below. Each byte goes through unsigned char because a plain char of 0x80
// or more may be negative and would set the higher bits. The caller must make sure the bytes
// exist.
std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
int u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
int u8(const std::string& b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

struct Chunk {
  std::size_t at = 0, size = 0;
};

// The sub-chunks of the LIST chunk whose contents start at `from` and end at `to`.
std::map<std::string, Chunk> sub_chunks(const std::string& b, std::size_t from, std::size_t to) {
  std::map<std::string, Chunk> out;
  for (std::size_t at = from; at + 8 <= to;) {
    const std::string id = b.substr(at, 4);
    const std::size_t size = u32(b, at + 4);
    // A size running past the end stops the walk, and tables not reached stay absent from the map.
    if (at + 8 + size > to) break;
    out[id] = {at + 8, size};
    // Chunks are padded to an even length: a size of 5 advances 8 + 5 + 1 = 14 bytes.
    at += 8 + size + (size & 1);
  }
  return out;
}

// The two amount bytes are kept in both readings, since oper decides which applies: bytes 36 and
// 59 are the range 36 to 59, or the amount 36 + 59 * 256 = 15140.
struct Gen {
  int oper, amount, lo, hi;
};

}  // namespace

std::optional<PresetZones> PresetZones::read(const std::filesystem::path& sf2, int program) {
  // Only the "pdta" list is read: the sample data before it is most of the file.
  std::ifstream in(sf2, std::ios::binary);
  auto read_bytes = [&](std::size_t n) {
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    // A short read gives an empty string, which also ends the chunk loop below.
    return in ? out : std::string();
  };
  const std::string riff = read_bytes(12);
  if (riff.size() < 12 || riff.substr(0, 4) != "RIFF" || riff.substr(8, 4) != "sfbk") return std::nullopt;
  std::string b;
  for (std::string head = read_bytes(12); head.size() == 12; head = read_bytes(12)) {
    const std::size_t size = u32(head, 4);
    // The 12 bytes just read include four of the contents, so a smaller size would wrap around in
    // size - 4.
    if (size < 4) return std::nullopt;
    if (head.substr(0, 4) == "LIST" && head.substr(8, 4) == "pdta") {
      b = read_bytes(size - 4);
      break;
    }
    in.seekg(static_cast<std::streamoff>(size - 4 + (size & 1)), std::ios::cur);
  }
  if (b.empty()) return std::nullopt;
  std::map<std::string, Chunk> pdta = sub_chunks(b, 0, b.size());
  for (const char* id : {"phdr", "pbag", "pgen", "inst", "ibag", "igen"})
    if (!pdta.count(id)) return std::nullopt;

  auto gens = [&](const Chunk& c) {
    std::vector<Gen> out;
    for (std::size_t at = c.at; at + 4 <= c.at + c.size; at += 4)
      out.push_back({u16(b, at), u16(b, at + 2), u8(b, at + 2), u8(b, at + 3)});
    return out;
  };
  auto bags = [&](const Chunk& c) {
    std::vector<int> out;
    for (std::size_t at = c.at; at + 4 <= c.at + c.size; at += 4) out.push_back(u16(b, at));
    return out;
  };
  const std::vector<Gen> pgen = gens(pdta["pgen"]), igen = gens(pdta["igen"]);
  const std::vector<int> pbag = bags(pdta["pbag"]), ibag = bags(pdta["ibag"]);
  // Zones of bags [first, last) over `bag_gens` into `gen_list`; `target_gen` marks a local zone.
  auto zones_of = [&](int first, int last, const std::vector<int>& bag_gens, const std::vector<Gen>& gen_list,
                      int target_gen) {
    std::vector<Zone> out;
    Zone global;
    // A bag's generators end where the next bag's begin, so the last bag only closes the one
    // before it.
    for (int z = first; z < last && z + 1 < static_cast<int>(bag_gens.size()); ++z) {
      Zone zone = global;
      zone.target = -1;
      for (int g = bag_gens[static_cast<std::size_t>(z)]; g < bag_gens[static_cast<std::size_t>(z) + 1] &&
                                                          g < static_cast<int>(gen_list.size());
           ++g) {
        const Gen& gen = gen_list[static_cast<std::size_t>(g)];
        if (gen.oper == kGenKeyRange) {
          zone.key_lo = gen.lo;
          zone.key_hi = gen.hi;
        } else if (gen.oper == kGenVelRange) {
          zone.vel_lo = gen.lo;
          zone.vel_hi = gen.hi;
        } else if (gen.oper == target_gen) {
          zone.target = gen.amount;
        }
      }
      // Only a first zone without a target becomes the default for those after it; a later one is
      // dropped.
      if (zone.target >= 0)
        out.push_back(zone);
      else if (z == first)
        global = zone;
    }
    return out;
  };

  PresetZones result;
  const Chunk& phdr = pdta["phdr"];
  bool found = false;
  // Records are 38 bytes, and a preset's bags end where the next record's start, so the last
  // record is only an end mark: of 114 bytes, offsets 0 and 38 are tried, 76 is not.
  for (std::size_t at = phdr.at; at + 2 * 38 <= phdr.at + phdr.size; at += 38) {
    if (u16(b, at + 20) != program || u16(b, at + 22) != 0) continue;
    result.preset_zones_ = zones_of(u16(b, at + 24), u16(b, at + 38 + 24), pbag, pgen, kGenInstrument);
    found = true;
    break;
  }
  if (!found) return std::nullopt;
  const Chunk& inst = pdta["inst"];
  // Every instrument is kept in file order, even one without zones, because preset zones refer to
  // it by index.
  for (std::size_t at = inst.at; at + 2 * 22 <= inst.at + inst.size; at += 22)
    result.instruments_.push_back({zones_of(u16(b, at + 20), u16(b, at + 22 + 20), ibag, igen, kGenSampleId)});
  return result;
}

std::set<int> PresetZones::samples(int key, int velocity) const {
  std::set<int> out;
  auto holds = [&](const Zone& z) { return key >= z.key_lo && key <= z.key_hi && velocity >= z.vel_lo && velocity <= z.vel_hi; };
  for (const Zone& p : preset_zones_) {
    if (!holds(p) || p.target >= static_cast<int>(instruments_.size())) continue;
    for (const Zone& i : instruments_[static_cast<std::size_t>(p.target)].zones)
      if (holds(i)) out.insert(i.target);
  }
  return out;
}

}  // namespace factory::soundfont
