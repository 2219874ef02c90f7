/*
 * Looks up one boolean in instrument.json, first in a folder and then one level up, no further. A
 * file that is missing, too large, malformed or of the wrong shape gives an empty result, which
 * sends the lookup on to the parent, whereas an explicit false ends it.
 */
#include "tools/common/instrument_options.hpp"

#include "core/files.hpp"
#include "core/json_reader.hpp"

namespace velmora::tools {

std::optional<bool> read_extend_dips(const std::filesystem::path& instrument_json) {
  auto text = core::read_file_capped(instrument_json, kMaxInstrumentJsonBytes);
  if (!text) return std::nullopt;
  auto doc = core::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto behavior = doc->find("behavior");
  if (behavior == doc->end() || !behavior->is_object()) return std::nullopt;
  auto flag = behavior->find("extendDips");
  if (flag == behavior->end() || !flag->is_boolean()) return std::nullopt;
  return flag->get<bool>();
}

bool extend_dips_for_folder(const std::filesystem::path& folder) {
  if (auto v = read_extend_dips(folder / "instrument.json")) return *v;
  // "layer/" names the same folder as "layer": its parent is the one above, not "layer" itself.
  std::filesystem::path self = folder;
  if (!self.has_filename() && self.has_parent_path()) self = self.parent_path();
  // A root path is its own parent, so the second test keeps its file from being read twice.
  if (self.has_parent_path() && self.parent_path() != self)
    if (auto v = read_extend_dips(self.parent_path() / "instrument.json")) return *v;
  return false;
}

}  // namespace velmora::tools
