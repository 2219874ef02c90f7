#pragma once
// The user's override of the load-time sample conversion (VELMORA_RAM_POLICY) and the machine's
// physical memory figures. Neither keeps state: every call reads again. Any thread.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::app {

inline constexpr std::string_view kRamPolicyVar = "VELMORA_RAM_POLICY";

enum class RamPolicy : std::uint8_t {
  Auto = 0,   // convert only when the memory estimate calls for it
  Force = 1,  // every instrument converts at load
  Off = 2,    // no instrument converts at load
};

/// "auto", "force", "off".
std::string_view ram_policy_name(RamPolicy policy);

/// The policy for a value of the variable: none, text that is not UTF-8, and anything but "off"
/// or "force" (after trimming white space and lowering ASCII letters) give Auto.
RamPolicy ram_policy_from_value(std::optional<std::string_view> value);

/// The policy from VELMORA_RAM_POLICY now.
RamPolicy ram_policy();

/// Total and available physical memory in bytes.
struct SystemRam {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};

/// The machine's figures at the moment of the call; both 0 when they cannot be read.
SystemRam system_ram_bytes();

}  // namespace velmora::app
