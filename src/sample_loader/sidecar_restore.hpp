#pragma once
// Restores the loose instrument.json and _credit.txt of an instrument from its .velmora pack when
// they are missing on disk, keeping the packed tone code and id where they are free. The pack is
// never modified.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sample_loader/sidecar.hpp"
#include "sample_loader/sidecar_autogen.hpp"

namespace velmora::sample_loader::sidecar_restore {

namespace fs = std::filesystem;

struct PackedSidecar {
  fs::path folder;
  std::string raw;
  nlohmann::json object;
  std::optional<std::uint64_t> tone;
  std::optional<std::string> id;
  bool set_member = false;
};

bool packed_id_in_use(const PackedSidecar& packed, const std::set<std::string>& used_ids);

/// `candidates`: the instrument folder, then its existing hi, lo, S, A, T, B sub-folders (or the
/// solfege folder alone). Codes and ids restored or handed out enter `state`.
void restore_packed_sidecar(const std::vector<fs::path>& candidates, std::string_view category,
                            sidecar_autogen::AllocState& state, sidecar::PassReport* report);

}  // namespace velmora::sample_loader::sidecar_restore
