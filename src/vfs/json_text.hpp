#pragma once
// Parsing of the JSON files this module reads (pack index, sample maps, prefix mappings) into a
// generic document, with a size cap and the reader's nesting limit (128). Internal to vfs.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace velmora::vfs {

/// One JSON document (surrounding white space allowed). The error is the reader's text.
core::Result<nlohmann::json> parse_json_text(std::string_view text, std::uint64_t max_bytes);

}  // namespace velmora::vfs
