/*
 * Checks that the policy survives changes of case and outer white space in the variable's text,
 * that ram_policy reads the environment afresh, and that the machine's memory figures are
 * plausible.
 */
#include "app/memory_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::app {
namespace {

TEST(MemoryPolicy, ReadsTheVariableValue) {
  struct Case {
    std::optional<std::string_view> value;
    RamPolicy want;
  };
  // The literal "o\xff" "ff" is split because a hex escape takes every hex digit after it, so
  // "o\xffff" would be one oversized escape.
  const Case cases[] = {
      {"off", RamPolicy::Off},       {"OFF", RamPolicy::Off},         {"Off", RamPolicy::Off},
      {"  off\t\n", RamPolicy::Off}, {"\u3000off\u00a0", RamPolicy::Off},  // Unicode white space too
      {"offline", RamPolicy::Auto},  {"of f", RamPolicy::Auto},       {"force", RamPolicy::Force},
      {"FORCE", RamPolicy::Force},   {" Force ", RamPolicy::Force},   {"forced", RamPolicy::Auto},
      {"", RamPolicy::Auto},         {std::nullopt, RamPolicy::Auto}, {"auto", RamPolicy::Auto},
      {"o\xff" "ff", RamPolicy::Auto}, {"off\xff", RamPolicy::Auto},  // not valid text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ram_policy_from_value(c.value), c.want) << (c.value ? std::string(*c.value) : "<unset>");
  }
  EXPECT_EQ(ram_policy_name(RamPolicy::Auto), "auto");
  EXPECT_EQ(ram_policy_name(RamPolicy::Force), "force");
  EXPECT_EQ(ram_policy_name(RamPolicy::Off), "off");
}

// Changes the environment of the whole process, so no other thread may use it meanwhile; the last
// step unsets the variable again.
TEST(MemoryPolicy, ReadsTheEnvironmentOnEveryCall) {
  ::unsetenv("VELMORA_RAM_POLICY");
  EXPECT_EQ(ram_policy(), RamPolicy::Auto);
  ::setenv("VELMORA_RAM_POLICY", " FORCE", 1);
  EXPECT_EQ(ram_policy(), RamPolicy::Force);
  ::setenv("VELMORA_RAM_POLICY", "off", 1);
  EXPECT_EQ(ram_policy(), RamPolicy::Off);
  ::unsetenv("VELMORA_RAM_POLICY");
}

TEST(MemoryPolicy, SystemRamComesFromTheMachine) {
  const SystemRam ram = system_ram_bytes();
  // A failed read reports 0, so it fails here.
  EXPECT_GT(ram.total, 0u);
  EXPECT_LE(ram.available, ram.total);
}

}  // namespace
}  // namespace velmora::app
