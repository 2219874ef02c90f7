/*
 * Turns the VELMORA_RAM_POLICY text into a policy and a policy into its name, and copies the
 * platform's memory figures into a plain pair.
 */
#include "app/memory_policy.hpp"

#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "platform/memory_status.hpp"

namespace velmora::app {

std::string_view ram_policy_name(RamPolicy policy) {
  switch (policy) {
    case RamPolicy::Force: return "force";
    case RamPolicy::Off: return "off";
    case RamPolicy::Auto: break;
  }
  return "auto";
}

RamPolicy ram_policy_from_value(std::optional<std::string_view> value) {
  // Text is checked as UTF-8 before trimming, so "off\xff" gives Auto.
  if (!value || !core::is_valid_utf8(*value)) return RamPolicy::Auto;
  const std::string word = core::to_ascii_lower(core::trim(*value));
  if (word == "off") return RamPolicy::Off;
  if (word == "force") return RamPolicy::Force;
  return RamPolicy::Auto;
}

RamPolicy ram_policy() {
  // getenv needs a terminated string; data() is one here because the constant views a whole
  // literal.
  const char* v = std::getenv(kRamPolicyVar.data());
  return ram_policy_from_value(v != nullptr ? std::optional<std::string_view>(v) : std::nullopt);
}

SystemRam system_ram_bytes() {
  const platform::MemoryStatus status = platform::read_memory_status();
  return {status.total_bytes, status.available_bytes};
}

}  // namespace velmora::app
