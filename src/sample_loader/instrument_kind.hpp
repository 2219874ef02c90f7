#pragma once
// Instrument kind from folder names: the category folder, the folder under the role, the
// instrument folder's own name and, for orchestral instruments, the folder above it. Pure
// functions over names; any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "tone/instrument_type.hpp"

namespace velmora::sample_loader::instrument_kind {

using tone::InstrumentType;

/// White_Space trimmed, then Unicode lower-cased.
std::string normalized_name(std::string_view name);

/// Kind carried by an exact category folder name ("pianos" piano, "synth_*" synth, ...).
InstrumentType category_folder_type(std::string_view category);
bool is_wind_name(std::string_view name);
bool is_double_bass_name(std::string_view name);
/// Kind of an instrument folder name within a category (used by sidecar generation).
InstrumentType kind_from_category_and_name(std::string_view category, std::string_view name);
/// Kind of an instrument folder (or one of its part sub-folders) from its library-relative path;
/// callers pass the absolute path when the folder is not under the root.
InstrumentType instrument_kind_from_name(std::string_view category, const std::filesystem::path& relative);

}  // namespace velmora::sample_loader::instrument_kind
