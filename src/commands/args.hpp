#pragma once
// Argument decoding of every command: values by key from the invoke message's JSON object, with
// the fixed error texts.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json_reader.hpp"
#include "core/result.hpp"
#include "platform/shell/invoke.hpp"

namespace velmora::commands {

/// "invalid args `{key}` for command `{command}`: {inner}"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner);

/// The JSON value under `key`; none when the payload is an object without the key. Errors (already
/// wrapped): a bytes payload; for a required key, a payload that is not an object.
core::Result<std::optional<nlohmann::json>> arg_value(const platform::shell::InvokeMessage& message,
                                                       std::string_view key, bool optional);

/// A required argument decoded as T ("missing required key" when absent).
template <class T>
core::Result<T> arg(const platform::shell::InvokeMessage& message, std::string_view key) {
  auto v = arg_value(message, key, false);
  if (!v) return tl::unexpected(v.error());
  if (!*v) {
    return core::err(invalid_args(key, message.command,
                                  fmt::format("command {} missing required key {}", message.command, key)));
  }
  auto decoded = core::json::read_value<T>(**v);
  if (!decoded) return core::err(invalid_args(key, message.command, decoded.error()));
  return std::move(*decoded);
}

/// An optional argument: none when the key is absent, the value is null or the payload is not an
/// object.
template <class T>
core::Result<std::optional<T>> opt_arg(const platform::shell::InvokeMessage& message, std::string_view key) {
  auto v = arg_value(message, key, true);
  if (!v) return tl::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<T>{};
  auto decoded = core::json::read_value<T>(**v);
  if (!decoded) return core::err(invalid_args(key, message.command, decoded.error()));
  return std::optional<T>(std::move(*decoded));
}

/// A required 32-bit float argument that is finite after conversion (a number beyond the float
/// range is refused with the "invalid args" text).
core::Result<float> finite_f32_arg(const platform::shell::InvokeMessage& message, std::string_view key);

}  // namespace velmora::commands
