#pragma once
// Result values: a value or an error text.
#include <string>
#include <tl/expected.hpp>

namespace velmora::core {

template <typename T>
using Result = tl::expected<T, std::string>;

/// The error side of a Result: `return core::err("no writable data dir");`
inline tl::unexpected<std::string> err(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace velmora::core
