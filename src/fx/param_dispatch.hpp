#pragma once
// The single entry through which the front end changes a setting of the effects chain, by module
// name and parameter name. Unknown names are ignored silently; non-finite values are ignored
// before anything else happens.
#include <string_view>

#include "fx/fx_host.hpp"

namespace velmora::fx {

/// Takes the host lock itself (and releases it around the impulse-length build).
void dispatch_fx_param(FxShared& shared, std::string_view module, std::string_view param, float value);

/// Reads "N" (digits with at most one leading "+") as a module or band index; no value for
/// anything else or for N above 11.
std::optional<std::size_t> parse_fx_index(std::string_view text);

}  // namespace velmora::fx
