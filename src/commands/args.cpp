/*
 * Looks up command arguments in the invoke message and words the refusals. The `arg` and `opt_arg`
 * templates build on `arg_value`, which tells an absent key (an empty optional) from a payload of
 * the wrong shape (an error).
 */
#include "commands/args.hpp"

#include <cmath>

namespace velmora::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view inner) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

core::Result<std::optional<nlohmann::json>> arg_value(const platform::shell::InvokeMessage& message,
                                                       std::string_view key, bool optional) {
  if (std::holds_alternative<std::vector<std::uint8_t>>(message.payload)) {
    return core::err(invalid_args(
        key, message.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", message.command, key)));
  }
  const auto& json = std::get<nlohmann::json>(message.payload);
  if (!json.is_object()) {
    if (optional) return std::optional<nlohmann::json>{};
    return core::err(invalid_args(key, message.command,
                                  fmt::format("command {} missing required key {}", message.command, key)));
  }
  auto it = json.find(std::string(key));
  if (it == json.end()) return std::optional<nlohmann::json>{};
  // A key whose value is null still counts as present here; `opt_arg` turns it into none, while
  // `arg` hands it to the decoder.
  return std::optional<nlohmann::json>(*it);
}

core::Result<float> finite_f32_arg(const platform::shell::InvokeMessage& message, std::string_view key) {
  auto v = arg<float>(message, key);
  if (!v) return v;
  // 1e39 is a valid JSON number but lies beyond the largest float, about 3.4e38, so it becomes
  // infinite on conversion and is refused. The raw value is fetched again so that the error can
  // quote what was sent.
  if (!std::isfinite(*v)) {
    auto raw = arg_value(message, key, false);
    std::string found = raw && *raw ? (*raw)->dump() : "?";
    return core::err(invalid_args(key, message.command, fmt::format("invalid value: {}, expected a finite f32", found)));
  }
  return v;
}

}  // namespace velmora::commands
